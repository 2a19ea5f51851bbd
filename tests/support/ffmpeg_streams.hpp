// H.264 streams for the tests, as files: made by the ffmpeg command line (cached in the media
// cache by their command line) or stored there by their contents; FFmpeg's view of a stream,
// from ffprobe and the trace_headers bitstream filter; and the NAL units of an Annex-B stream.
#pragma once

#include "tests/support/bit_writer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A raw Annex-B stream from the ffmpeg CLI, cached under the media cache by its command line.
std::string generated_stream(const std::string& ffmpeg_args);

// Stores `stream` in the media cache under a name taken from its contents.
std::string stored_stream(const Bytes& stream);

struct Oracle {
    uint32_t width = 0;
    uint32_t height = 0;
    int profile_idc = -1;
    int chroma_format_idc = 1; // when the SPS has no such field
};

// FFmpeg's view of a stream: the picture size from ffprobe, and profile_idc and
// chroma_format_idc from the trace_headers bitstream filter, which prints every SPS field.
// The answer is cached beside the stream, keyed by the stream's contents.
Oracle ask_ffmpeg(const std::string& path);

// NAL units of an Annex-B stream, without start codes or trailing zero bytes.
std::vector<Bytes> split_nal_units(const Bytes& stream);

bool is_sps(const Bytes& nal);

Bytes join_nal_units(const std::vector<Bytes>& units);

} // namespace testsupport
