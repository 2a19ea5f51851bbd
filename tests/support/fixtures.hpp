// The test streams of the decoder tests and helpers to compare pictures with ffmpeg's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/media/test_media.hpp"

// GCC 14 takes any reference returned by a call with a temporary argument for a reference into
// that temporary (a known false positive of -Wdangling-reference); no_dangling tells it otherwise.
#if __has_cpp_attribute(gnu::no_dangling)
#define FIXTURES_NO_DANGLING [[gnu::no_dangling]]
#else
#define FIXTURES_NO_DANGLING
#endif

namespace testsupport {

// One encoded test stream with its packets and, when asked for, ffmpeg's NV12 decoding.
struct Sample {
    std::string name;
    uint32_t width = 0; // picture size the SPS describes
    uint32_t height = 0;
    testmedia::PacketStream packets;
    std::vector<uint8_t> oracle; // back-to-back NV12 pictures of width x height
    bool with_oracle = false;
    std::size_t expected_frames = 0; // access units the recipe asked for
    // Success when encoding (and decoding for the oracle) worked: the parameter sets, every
    // access unit asked for, and an oracle of whole pictures. A sample is loaded once per
    // process, so a test checks this on each sample it uses, even one that an earlier test
    // already loaded (the failure of that first load is reported only once).
    testing::AssertionResult usable() const;
    std::size_t oracle_frames() const;
    std::vector<uint8_t> config() const;
};

struct SampleRecipe {
    testmedia::StreamRecipe stream;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string oracle_input_options; // ffmpeg options before -i
    std::string oracle_filters;       // ffmpeg -vf graph before the NV12 conversion
    bool with_oracle = true;
};

// Encodes (or finds in the cache) and loads a sample; each is loaded once per process and kept
// until it ends, so the reference never refers to the recipe. Fails the current test (and
// returns a sample that is not usable) when ffmpeg fails; the tests that load it later learn
// that from `usable()` alone.
FIXTURES_NO_DANGLING const Sample& load(const SampleRecipe& recipe);

// The streams used across the tests. All 8-bit 4:2:0 unless their name says otherwise.
SampleRecipe baseline_640x480();   // zerolatency: one picture per access unit, at once
SampleRecipe high_640x480();       // zerolatency
SampleRecipe high_1920x1080();     // zerolatency; coded as 1088 rows and cropped
SampleRecipe baseline_1080x1920(); // portrait; chroma rows not a multiple of 16 bytes
SampleRecipe high_3840x2160();     // a few frames at the largest accepted size
SampleRecipe high_2160x3840();     // one frame, portrait at the pixel cap
SampleRecipe sliced_1920x1080();   // four slices per picture
SampleRecipe cropped_630x470();    // left and top crops that are not macroblock-aligned
SampleRecipe full_range_640x480(); // yuvj420p; oracle converted to video range
SampleRecipe bframes_640x480();    // x264 defaults: B-frames, pictures reordered
// Not 8-bit 4:2:0: their oracles are ffmpeg's conversion to NV12, video range, BT.709.
SampleRecipe high422_640x480();            // 4:2:2
SampleRecipe high444_640x480();            // 4:4:4
SampleRecipe high10_640x480();             // 10-bit 4:2:0
SampleRecipe high422_10bit_640x480();      // 10-bit 4:2:2
SampleRecipe full_range_high444_640x480(); // yuvj444p
SampleRecipe cropped_high422_630x470();    // 4:2:2, left and top crops that are not aligned
SampleRecipe high444_3840x2161(); // one frame, 4:4:4 (allows an odd height), above the pixel cap

// Compact NV12 copy of a picture: `height` rows of `width` luma bytes, then (height + 1) / 2 rows
// of 2 * ((width + 1) / 2) chroma bytes.
std::vector<uint8_t> compact_nv12(const uint8_t* const planes[2], const uint32_t strides[2],
                                  uint32_t width, uint32_t height);
std::size_t nv12_size(uint32_t width, uint32_t height);

// Empty when `picture` (compact NV12) equals picture `index` of the oracle within `tolerance`
// per byte; else where the first difference is.
std::string compare_with_oracle(const Sample& sample, std::size_t index,
                                const std::vector<uint8_t>& picture, int tolerance = 0);

// Number of slice NAL units (types 1 and 5) in a length-prefixed access unit.
std::size_t slice_count(const std::vector<uint8_t>& access_unit);

} // namespace testsupport
