// H.264 test media: streams encoded by the ffmpeg command line (cached between runs), their
// conversion from Annex-B into the phone's packets, and ffmpeg's own NV12 decoding as an oracle.
// Shared by the tests and the benchmarks; uses no test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testmedia {

// An Annex-B stream made from a lavfi source with libx264. Every access unit starts with an
// access unit delimiter (the encoder is always given aud=1).
struct StreamRecipe {
    std::string name;   // readable part of the cache file name
    std::string input;  // lavfi source graph, e.g. "testsrc2=size=640x480:rate=30"
    int frames = 0;     // pictures to encode
    std::string codec;  // ffmpeg output options, e.g. "-profile:v high -tune zerolatency"
    std::string filter; // optional bitstream filter for the output ("-bsf:v" value)
};

// Path of the encoded stream in `directory`, made on first use and reused after that (the file
// name holds a hash of the command line); empty on failure.
[[nodiscard]] std::string encode(const StreamRecipe& recipe, const std::string& directory);

// ffmpeg's decoding of `h264_path` as back-to-back NV12 pictures, rows of exactly `width` bytes
// (cached next to the stream). `input_options` go before "-i", `filters` into "-vf".
std::vector<uint8_t> ffmpeg_nv12(const std::string& h264_path,
                                 const std::string& input_options = "",
                                 const std::string& filters = "");

// The NAL units of an Annex-B stream, without their start codes.
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> stream);

// A stream in the form the phone sends it: the first SPS and PPS, and each access unit as 4-byte
// big-endian length-prefixed NAL units. Access unit delimiters and parameter sets are left out of
// the access units; everything else (SEI, slices) is kept.
struct PacketStream {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    std::vector<std::vector<uint8_t>> access_units;
};
PacketStream to_packets(std::span<const uint8_t> annex_b);

// Runs `command` through /bin/sh; true when it exits with status 0.
[[nodiscard]] bool run(const std::string& command);

std::vector<uint8_t> read_file(const std::string& path);

// A configuration payload: width, height, SPS length, PPS length (big-endian), SPS, PPS.
std::vector<uint8_t> config_payload(uint32_t width, uint32_t height, std::span<const uint8_t> sps,
                                    std::span<const uint8_t> pps);

// Appends `value` as 4 big-endian bytes.
void put_be32(std::vector<uint8_t>& out, uint32_t value);

// Presentation time given to access unit `index` of a test stream: about 30 per second, from an
// arbitrary start, in nanoseconds.
uint64_t timestamp_of(std::size_t index);

} // namespace testmedia
