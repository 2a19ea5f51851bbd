/*
 * Builds the decoder tests' sample streams from recipes and checks decoded pictures against
 * ffmpeg's. A recipe names a stream, its encoder options and source, its picture size and how
 * ffmpeg's own NV12 decoding, the oracle, is made; load encodes or finds it through the test media
 * helpers, splits it into packets and keeps the result for the rest of the process. Pictures are
 * compared as compact NV12: full luma rows, then half-height rows of interleaved chroma, odd sizes
 * rounded up for chroma.
 */
#include "tests/support/fixtures.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace testsupport {

namespace {

// Without an explicit input the source is testsrc2 at the recipe's size and 30 frames per second.
SampleRecipe make(std::string name, uint32_t width, uint32_t height, int frames, std::string codec,
                  std::string input = {}) {
    SampleRecipe recipe;
    recipe.stream.name = std::move(name);
    recipe.stream.input = input.empty() ? "testsrc2=size=" + std::to_string(width) + "x" +
                                              std::to_string(height) + ":rate=30"
                                        : std::move(input);
    recipe.stream.frames = frames;
    recipe.stream.codec = std::move(codec);
    recipe.width = width;
    recipe.height = height;
    return recipe;
}

const std::string ZEROLATENCY_HIGH = "-pix_fmt yuv420p -profile:v high -tune zerolatency";

} // namespace

// Whole pictures in the oracle; 640x480 gives 460800 bytes each, so a 4608000-byte oracle holds
// 10.
std::size_t Sample::oracle_frames() const {
    const std::size_t size = nv12_size(width, height);
    return size == 0 ? 0 : oracle.size() / size;
}

// An empty access-unit list fails even when zero frames were asked for.
testing::AssertionResult Sample::usable() const {
    if (packets.sps.empty() || packets.pps.empty())
        return testing::AssertionFailure() << name << ": no SPS or PPS";
    if (packets.access_units.empty() || packets.access_units.size() != expected_frames)
        return testing::AssertionFailure() << name << ": " << packets.access_units.size()
                                           << " access units, " << expected_frames << " asked for";
    if (with_oracle) {
        const std::size_t size = nv12_size(width, height);
        // A zero size counts as unusable, as oracle_frames would report no pictures for it.
        if (oracle.empty() || size == 0 || oracle.size() % size != 0)
            return testing::AssertionFailure()
                   << name << ": ffmpeg's decoding is missing or not whole pictures";
    }
    return testing::AssertionSuccess();
}

std::vector<uint8_t> Sample::config() const {
    return testmedia::config_payload(width, height, packets.sps, packets.pps);
}

const Sample& load(const SampleRecipe& recipe) {
    // Samples stay here until the process ends, so the returned reference remains valid; a failed
    // load is kept too and never retried.
    static std::map<std::string, std::unique_ptr<Sample>> loaded;
    // The key is the stream name and with_oracle only, so two recipes must differ in name to get
    // separate samples.
    const std::string key = recipe.stream.name + "|" + std::to_string(recipe.with_oracle);
    if (auto found = loaded.find(key); found != loaded.end())
        return *found->second;
    auto sample = std::make_unique<Sample>();
    sample->name = recipe.stream.name;
    sample->width = recipe.width;
    sample->height = recipe.height;
    sample->with_oracle = recipe.with_oracle;
    sample->expected_frames = static_cast<std::size_t>(recipe.stream.frames);
    // An empty path means ffmpeg failed; the sample then keeps no packets and usable reports that.
    const std::string path = testmedia::encode(recipe.stream, testsupport::media_cache_dir());
    EXPECT_FALSE(path.empty()) << "ffmpeg could not encode " << recipe.stream.name;
    if (!path.empty()) {
        const std::vector<uint8_t> annex_b = testmedia::read_file(path);
        sample->packets = testmedia::to_packets(annex_b);
        EXPECT_FALSE(sample->packets.sps.empty()) << recipe.stream.name;
        EXPECT_FALSE(sample->packets.pps.empty()) << recipe.stream.name;
        EXPECT_EQ(sample->packets.access_units.size(),
                  static_cast<std::size_t>(recipe.stream.frames))
            << recipe.stream.name;
        if (recipe.with_oracle) {
            sample->oracle =
                testmedia::ffmpeg_nv12(path, recipe.oracle_input_options, recipe.oracle_filters);
            EXPECT_FALSE(sample->oracle.empty()) << "ffmpeg could not decode " << path;
            EXPECT_EQ(sample->oracle.size() % nv12_size(recipe.width, recipe.height), 0u)
                << "oracle size is not a whole number of " << recipe.width << "x" << recipe.height
                << " pictures";
        }
    }
    return *loaded.emplace(key, std::move(sample)).first->second;
}

SampleRecipe baseline_640x480() {
    return make("baseline-640x480", 640, 480, 10,
                "-pix_fmt yuv420p -profile:v baseline -tune zerolatency");
}
SampleRecipe high_640x480() {
    return make("high-640x480", 640, 480, 10, ZEROLATENCY_HIGH);
}
SampleRecipe high_1920x1080() {
    return make("high-1920x1080", 1920, 1080, 6, "-preset veryfast " + ZEROLATENCY_HIGH);
}
SampleRecipe baseline_1080x1920() {
    return make("baseline-1080x1920", 1080, 1920, 5,
                "-preset veryfast -pix_fmt yuv420p -profile:v baseline -tune zerolatency");
}
SampleRecipe high_3840x2160() {
    return make("high-3840x2160", 3840, 2160, 3, "-preset veryfast " + ZEROLATENCY_HIGH);
}
SampleRecipe high_2160x3840() {
    SampleRecipe recipe =
        make("high-2160x3840", 2160, 3840, 1, "-preset ultrafast " + ZEROLATENCY_HIGH);
    recipe.with_oracle = false;
    return recipe;
}
SampleRecipe sliced_1920x1080() {
    return make("sliced-1920x1080", 1920, 1080, 6,
                "-preset veryfast " + ZEROLATENCY_HIGH + " -threads 4");
}
// Encoded from a 640x480 source and cropped in the bitstream by 10 columns and 10 rows, giving
// 630x470; the input option asks ffmpeg's oracle for that exact crop.
SampleRecipe cropped_630x470() {
    SampleRecipe recipe =
        make("cropped-630x470", 630, 470, 6, ZEROLATENCY_HIGH, "testsrc2=size=640x480:rate=30");
    recipe.stream.filter = "h264_metadata=crop_left=6:crop_right=4:crop_top=2:crop_bottom=8";
    recipe.oracle_input_options = "-flags unaligned";
    return recipe;
}
SampleRecipe full_range_640x480() {
    SampleRecipe recipe = make("fullrange-640x480", 640, 480, 6,
                               "-pix_fmt yuvj420p -profile:v high -tune zerolatency");
    recipe.oracle_filters = "scale=in_range=full:out_range=limited";
    return recipe;
}
SampleRecipe bframes_640x480() {
    return make("bframes-640x480", 640, 480, 30, "-pix_fmt yuv420p -profile:v high");
}
// Pictures that are not 8-bit 4:2:0 are made NV12 by libswscale, as the ffmpeg command line does
// with these scaler settings (the decompression layer's Nv12Converter::SCALER_FLAGS).
const std::string TO_VIDEO_RANGE_BT709 =
    "scale=in_color_matrix=bt709:out_color_matrix=bt709:out_range=tv:flags=bicubic+accurate_rnd";

// Every converted recipe is 640x480 with three frames; a caller needing another size changes it
// afterwards, as the cropped 4:2:2 recipe does.
SampleRecipe converted(std::string name, std::string codec) {
    SampleRecipe recipe =
        make(std::move(name), 640, 480, 3, std::move(codec) + " -tune zerolatency");
    recipe.oracle_filters = TO_VIDEO_RANGE_BT709;
    return recipe;
}

SampleRecipe high422_640x480() {
    return converted("high422-640x480", "-pix_fmt yuv422p -profile:v high422");
}
SampleRecipe high444_640x480() {
    return converted("high444-640x480", "-pix_fmt yuv444p -profile:v high444");
}
SampleRecipe high10_640x480() {
    return converted("high10-640x480", "-pix_fmt yuv420p10le -profile:v high10");
}
SampleRecipe high422_10bit_640x480() {
    return converted("high422-10bit-640x480", "-pix_fmt yuv422p10le -profile:v high422");
}
SampleRecipe full_range_high444_640x480() {
    return converted("fullrange-high444-640x480", "-pix_fmt yuvj444p -profile:v high444");
}
SampleRecipe cropped_high422_630x470() {
    SampleRecipe recipe =
        converted("cropped-high422-630x470", "-pix_fmt yuv422p -profile:v high422");
    // Set after converted because the source stays 640x480; the bitstream crop brings it down to
    // 630x470.
    recipe.width = 630;
    recipe.height = 470;
    recipe.stream.filter = "h264_metadata=crop_left=6:crop_right=4:crop_top=2:crop_bottom=8";
    recipe.oracle_input_options = "-flags unaligned";
    return recipe;
}
// The gray source is 2162 rows high and cropped to 2161 before encoding, giving the odd height; no
// oracle is made for it.
SampleRecipe high444_3840x2161() {
    SampleRecipe recipe = make("high444-3840x2161", 3840, 2161, 1,
                               "-preset ultrafast -pix_fmt yuv444p -profile:v high444",
                               "color=c=gray:s=3840x2162:r=30,format=yuv444p,crop=3840:2161:0:0");
    recipe.with_oracle = false;
    return recipe;
}

// Luma is width x height; chroma is two bytes for each of ceil(width/2) x ceil(height/2) samples,
// so 630x470 gives 296100 + 2*315*235 = 444150.
std::size_t nv12_size(uint32_t width, uint32_t height) {
    return std::size_t{width} * height + 2 * std::size_t{(width + 1) / 2} * ((height + 1) / 2);
}

// Drops each row's padding: rows are read at the plane's stride and written back to back, so each
// stride must be at least that plane's row width.
std::vector<uint8_t> compact_nv12(const uint8_t* const planes[2], const uint32_t strides[2],
                                  uint32_t width, uint32_t height) {
    std::vector<uint8_t> out(nv12_size(width, height));
    uint8_t* dst = out.data();
    for (uint32_t row = 0; row < height; ++row, dst += width)
        std::memcpy(dst, planes[0] + std::size_t{row} * strides[0], width);
    // Interleaved U and V bytes per chroma row: 630 wide gives 630 bytes, 631 wide gives 632.
    const std::size_t chroma_row = 2 * std::size_t{(width + 1) / 2};
    for (uint32_t row = 0; row < (height + 1) / 2; ++row, dst += chroma_row)
        std::memcpy(dst, planes[1] + std::size_t{row} * strides[1], chroma_row);
    return out;
}

std::string compare_with_oracle(const Sample& sample, std::size_t index,
                                const std::vector<uint8_t>& picture, int tolerance) {
    const std::size_t size = nv12_size(sample.width, sample.height);
    if (picture.size() != size)
        return "picture has " + std::to_string(picture.size()) + " bytes, expected " +
               std::to_string(size);
    // Checked before indexing, so a short oracle gives a message instead of a read past its end.
    if ((index + 1) * size > sample.oracle.size())
        return "oracle has no picture " + std::to_string(index);
    const uint8_t* expected = sample.oracle.data() + index * size;
    const std::size_t luma = std::size_t{sample.width} * sample.height;
    // Reports only the first byte off by more than tolerance, located by plane, row and byte
    // within that plane's rows.
    for (std::size_t i = 0; i < size; ++i) {
        if (std::abs(int{picture[i]} - int{expected[i]}) > tolerance) {
            const bool in_luma = i < luma;
            const std::size_t row_bytes =
                in_luma ? sample.width : 2 * std::size_t{(sample.width + 1) / 2};
            // Chroma offsets count from the start of the chroma plane, so row 0 is the first
            // chroma row.
            const std::size_t offset = in_luma ? i : i - luma;
            return std::string(in_luma ? "luma" : "chroma") + " row " +
                   std::to_string(offset / row_bytes) + " byte " +
                   std::to_string(offset % row_bytes) + ": " + std::to_string(picture[i]) +
                   " instead of " + std::to_string(expected[i]);
        }
    }
    return {};
}

// Walks NAL units with four-byte big-endian length prefixes; 00 00 00 05 65 .. counts an IDR slice
// and moves 9 bytes on.
std::size_t slice_count(const std::vector<uint8_t>& access_unit) {
    std::size_t count = 0;
    std::size_t offset = 0;
    // Needs room for a length and a header byte; a length that runs past the end stops the walk at
    // the next check.
    while (offset + 4 < access_unit.size()) {
        const std::size_t length =
            std::size_t{access_unit[offset]} << 24 | std::size_t{access_unit[offset + 1]} << 16 |
            std::size_t{access_unit[offset + 2]} << 8 | access_unit[offset + 3];
        const int type = access_unit[offset + 4] & 0x1F;
        // Parameter sets, SEI and other unit types are stepped over without being counted.
        count += type == 1 || type == 5;
        offset += 4 + length;
    }
    return count;
}

} // namespace testsupport
