// host_frame: a decoded picture as libobs's frame record, NV12 in BT.709 video range.
#include "source/host_output.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <media-io/video-io.h>

namespace {

// One row per instantiated test; bytes_per_row holds the luma stride then the interleaved chroma
// stride, and either may exceed the width to model padded rows.
struct FrameCase {
    const char* label;
    uint32_t width, height;
    uint32_t bytes_per_row[2];
    uint64_t timestamp;
};

// The 6x4 case pads the rows to 16 and 8 bytes, the 1x1 case has timestamp zero, and the UHD case
// uses the largest signed 64-bit value, so the timestamp must pass through unchanged at both ends
// of its range.
const FrameCase FRAME_CASES[] = {
    {"PaddedRows6x4", 6, 4, {16, 8}, 1234567890123},
    {"OnePixelAtTimeZero", 1, 1, {1, 2}, 0},
    {"Uhd3840x2160AtTheLastInstant", 3840, 2160, {3840, 3840}, 0x7FFFFFFFFFFFFFFFull},
};

class HostFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(HostFrame, PlanesSizeAndTimestampInAVideoRangeNv12Record) {
    const FrameCase& row = GetParam();
    std::vector<uint8_t> luma(std::size_t{row.bytes_per_row[0]} * row.height);
    // NV12 chroma has half the rows, rounded up: height 4 gives 2 rows, and height 1 gives (1+1)/2
    // = 1 row.
    std::vector<uint8_t> chroma(std::size_t{row.bytes_per_row[1]} * ((row.height + 1) / 2));
    tarvi::Picture picture;
    picture.width = row.width;
    picture.height = row.height;
    picture.planes[0] = luma.data();
    picture.planes[1] = chroma.data();
    picture.bytes_per_row[0] = row.bytes_per_row[0];
    picture.bytes_per_row[1] = row.bytes_per_row[1];

    // The pointer checks below require the frame to refer to the picture's own planes, not to
    // copies of them.
    const obs_source_frame frame = tarvi::host_frame(picture, tarvi::host_time(row.timestamp));
    EXPECT_EQ(frame.data[0], luma.data());
    EXPECT_EQ(frame.data[1], chroma.data());
    EXPECT_EQ(frame.linesize[0], row.bytes_per_row[0]);
    EXPECT_EQ(frame.linesize[1], row.bytes_per_row[1]);
    EXPECT_EQ(frame.width, row.width);
    EXPECT_EQ(frame.height, row.height);
    EXPECT_EQ(frame.timestamp, row.timestamp);
    EXPECT_EQ(frame.format, VIDEO_FORMAT_NV12);
    EXPECT_FALSE(frame.full_range);

    obs_source_frame expected{};
    // The expected matrix and range come from libobs itself for BT.709 partial range, so memcmp
    // compares them bit for bit instead of against hand-written constants.
    ASSERT_TRUE(video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL,
                                            expected.color_matrix, expected.color_range_min,
                                            expected.color_range_max));
    EXPECT_EQ(0,
              std::memcmp(frame.color_matrix, expected.color_matrix, sizeof expected.color_matrix));
    EXPECT_EQ(0, std::memcmp(frame.color_range_min, expected.color_range_min,
                             sizeof expected.color_range_min));
    EXPECT_EQ(0, std::memcmp(frame.color_range_max, expected.color_range_max,
                             sizeof expected.color_range_max));
    EXPECT_NEAR(frame.color_range_min[0], 16.0 / 255.0, 1e-6); // video range, not full range

    // Every other field stays zero.
    for (int plane = 2; plane < MAX_AV_PLANES; ++plane) {
        // Only the first two planes are used by NV12.
        EXPECT_EQ(frame.data[plane], nullptr);
        EXPECT_EQ(frame.linesize[plane], 0u);
    }
    EXPECT_EQ(frame.max_luminance, 0);
    EXPECT_FALSE(frame.flip);
    EXPECT_EQ(frame.flags, 0);
    EXPECT_EQ(frame.trc, 0);
    EXPECT_EQ(frame.refs, 0);
    EXPECT_FALSE(frame.prev_frame);
}

// Each instance is named by its label, so every label must be a valid test-name suffix.
INSTANTIATE_TEST_SUITE_P(Pictures, HostFrame, testing::ValuesIn(FRAME_CASES),
                         [](const testing::TestParamInfo<FrameCase>& param_info) {
                             return std::string(param_info.param.label);
                         });

} // namespace
