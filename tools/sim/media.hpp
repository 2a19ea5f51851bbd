// What a simulated phone sends: a loop of H.264 access units with their parameter sets, and the
// PCM audio that goes with the built-in test pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarvi::sim {

// Length of the pre-encoded test-pattern loop. A whole number of seconds, so that the flash (the
// first 100 ms of every second) falls on the same frames in every pass of the loop.
inline constexpr int PATTERN_LOOP_SECONDS = 2;

inline constexpr int AUDIO_RATE = 48000;
inline constexpr int16_t TONE_AMPLITUDE = 1036;  // about -30 dBFS
inline constexpr int16_t BEEP_AMPLITUDE = 16422; // about -6 dBFS
inline constexpr int TONE_HZ = 440;
inline constexpr int BEEP_HZ = 1000;
inline constexpr int BEEP_SAMPLES = AUDIO_RATE / 10; // the first 100 ms of every second

// One video source, ready to stream: immutable once built and shared by every stream that uses it.
struct VideoLoop {
    uint32_t width = 0;
    uint32_t height = 0;
    int fps = 30;
    std::vector<uint8_t> sps; // NAL units with their header byte, no start code
    std::vector<uint8_t> pps;
    // Access units in stream order, each as 4-byte big-endian length-prefixed NAL units, without
    // delimiters and parameter sets.
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> config; // the configuration packet's payload
};

// A NAL unit inside an Annex-B byte stream: its bytes without start code or trailing zeros.
using NalUnit = std::span<const uint8_t>;

// Splits an Annex-B byte stream at its start codes. Bytes before the first start code are skipped.
std::vector<NalUnit> split_annexb(std::span<const uint8_t> stream);

// Groups NAL units into access units (a new unit begins at a delimiter, SEI or parameter set
// after a coded slice, or at a slice whose first_mb_in_slice is 0 after a coded slice) and builds
// the loop: the first SPS and PPS become the configuration; delimiters, parameter sets, fillers
// and end-of-sequence/stream units are dropped; units left without a coded slice are skipped.
// The picture size is read from the SPS when `width`/`height` are 0. Null with a reason in
// `error` when the stream has no SPS, PPS or coded slice, or an SPS that cannot be read.
[[nodiscard]] std::shared_ptr<const VideoLoop> build_loop(const std::vector<NalUnit>& nals, int fps,
                                                          uint32_t width, uint32_t height,
                                                          std::string& error);

// Reads an Annex-B file and builds its loop.
[[nodiscard]] std::shared_ptr<const VideoLoop> load_annexb_file(const std::string& path, int fps,
                                                                std::string& error);

// Encodes PATTERN_LOOP_SECONDS of the built-in moving test pattern with x264 (baseline, one slice,
// no B-frames, an IDR only at the loop start), from stream frame `first` on: unit i of the loop
// shows frame `first + i` (the pattern repeats every loop, so only `first` modulo its length
// matters). A `first` other than 0 is a new encoder's loop for a stream that resumes there.
[[nodiscard]] std::shared_ptr<const VideoLoop>
encode_pattern(int width, int height, int fps, std::string& error, uint64_t first = 0);

// True when stream frame `index` at `fps` lies in the first 100 ms of a second of stream time.
inline bool flash_frame(uint64_t index, int fps) {
    return (index % static_cast<uint64_t>(fps)) * 10 < static_cast<uint64_t>(fps);
}

// Draws frame `index` of the test pattern into 8-bit 4:2:0 planes (BT.709, limited range).
// `width` and `height` are even.
void draw_pattern(uint8_t* planes[3], const int strides[3], int width, int height, uint64_t index,
                  int fps);

// One second of the test audio, 48000 mono samples: the tone, and the beep in the first 100 ms.
// Both frequencies are whole numbers of cycles per second, so the second repeats seamlessly.
const std::vector<int16_t>& audio_second();

} // namespace tarvi::sim
