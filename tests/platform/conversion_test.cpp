// Nv12Converter: pictures of other formats made into NV12, video range, BT.709, by one converter
// whose scaler follows the format, size and range of the pictures it is given.
#include "platform/nv12_conversion.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace {

using tarvi::video::Nv12Converter;
using tarvi::video::Picture;

struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame of one solid colour: `values` are the samples of planes 0, 1 and 2 (for GBR planes:
// green, blue, red), at the format's own bit depth.
FramePtr solid_frame(AVPixelFormat format, int width, int height, AVColorRange range,
                     const int (&values)[3]) {
    FramePtr frame(av_frame_alloc());
    if (!frame)
        return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->color_range = range;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    const int planes = descriptor->nb_components;
    for (int plane = 0; plane < planes; ++plane) {
        const bool chroma = plane > 0 && !(descriptor->flags & AV_PIX_FMT_FLAG_RGB);
        const int plane_width =
            chroma ? -((-width) >> descriptor->log2_chroma_w) : width; // rounded up
        const int plane_height = chroma ? -((-height) >> descriptor->log2_chroma_h) : height;
        for (int y = 0; y < plane_height; ++y) {
            uint8_t* row =
                frame->data[plane] + static_cast<std::ptrdiff_t>(y) * frame->linesize[plane];
            for (int x = 0; x < plane_width; ++x) {
                if (descriptor->comp[0].depth > 8) {
                    row[2 * x] = static_cast<uint8_t>(values[plane]);
                    row[2 * x + 1] = static_cast<uint8_t>(values[plane] >> 8);
                } else {
                    row[x] = static_cast<uint8_t>(values[plane]);
                }
            }
        }
    }
    return frame;
}

// Empty when every luma sample is within 1 of `y` and every chroma pair within 1 of (cb, cr).
std::string check_nv12(const Picture& picture, int width, int height, int y, int cb, int cr) {
    if (picture.plane_count != 2 || picture.width != width || picture.height != height)
        return "not a " + std::to_string(width) + "x" + std::to_string(height) + " NV12 picture";
    const auto off = [](int got, int want) { return std::abs(got - want) > 1; };
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) {
            const int got = picture.planes[0][row * picture.bytes_per_row[0] + x];
            if (off(got, y))
                return "luma " + std::to_string(got) + " at " + std::to_string(x) + "," +
                       std::to_string(row) + ", expected " + std::to_string(y);
        }
    for (int row = 0; row < (height + 1) / 2; ++row)
        for (int x = 0; x < (width + 1) / 2; ++x) {
            const uint8_t* pair = picture.planes[1] + row * picture.bytes_per_row[1] + 2 * x;
            if (off(pair[0], cb) || off(pair[1], cr))
                return "chroma " + std::to_string(pair[0]) + "," + std::to_string(pair[1]) +
                       " at " + std::to_string(x) + "," + std::to_string(row) + ", expected " +
                       std::to_string(cb) + "," + std::to_string(cr);
        }
    return {};
}

TEST(Nv12Converter, OneConverterFollowsFormatSizeAndRange) {
    struct Row {
        const char* label;
        AVPixelFormat format;
        int width, height;
        AVColorRange range;
        int values[3];
        int y, cb, cr; // expected NV12 samples
    };
    // Rows follow one another on the same converter, so each one changes what its scaler was
    // made for: the format, the size, or only the range.
    const Row rows[] = {
        {"4:2:2", AV_PIX_FMT_YUV422P, 64, 48, AVCOL_RANGE_MPEG, {81, 90, 240}, 81, 90, 240},
        {"4:4:4, odd size",
         AV_PIX_FMT_YUV444P,
         33,
         17,
         AVCOL_RANGE_MPEG,
         {81, 90, 240},
         81,
         90,
         240},
        {"4:4:4, full range",
         AV_PIX_FMT_YUV444P,
         33,
         17,
         AVCOL_RANGE_JPEG,
         {255, 0, 255},
         235,
         16,
         240},
        {"J format",
         AV_PIX_FMT_YUVJ422P,
         64,
         48,
         AVCOL_RANGE_UNSPECIFIED,
         {0, 128, 255},
         16,
         128,
         240},
        {"10-bit 4:2:0",
         AV_PIX_FMT_YUV420P10LE,
         64,
         48,
         AVCOL_RANGE_MPEG,
         {324, 360, 960},
         81,
         90,
         240},
        {"monochrome", AV_PIX_FMT_GRAY8, 64, 48, AVCOL_RANGE_MPEG, {81, 0, 0}, 81, 128, 128},
        // Red coded as RGB becomes BT.709 red (BT.601 would give 81, 90, 240).
        {"RGB 4:4:4", AV_PIX_FMT_GBRP, 64, 48, AVCOL_RANGE_JPEG, {0, 0, 255}, 63, 102, 240},
        {"4:2:2 again", AV_PIX_FMT_YUV422P, 64, 48, AVCOL_RANGE_MPEG, {81, 90, 240}, 81, 90, 240},
    };
    Nv12Converter converter;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const FramePtr frame =
            solid_frame(row.format, row.width, row.height, row.range, row.values);
        ASSERT_NE(frame, nullptr);
        Picture picture;
        ASSERT_TRUE(converter.convert(*frame, picture));
        EXPECT_EQ(check_nv12(picture, row.width, row.height, row.y, row.cb, row.cr), "");
        EXPECT_EQ(picture.bytes_per_row[0] % 16, 0u);
        EXPECT_EQ(picture.bytes_per_row[1] % 16, 0u);
    }
}

TEST(Nv12Converter, FormatsWithoutAConversionAreRefused) {
    const int values[3] = {0, 0, 0};
    Nv12Converter converter;
    Picture picture;
    // A hardware surface has no pixels to convert.
    const FramePtr frame = solid_frame(AV_PIX_FMT_YUV422P, 16, 16, AVCOL_RANGE_MPEG, values);
    ASSERT_NE(frame, nullptr);
    frame->format = AV_PIX_FMT_VAAPI;
    EXPECT_FALSE(converter.convert(*frame, picture));
    frame->format = AV_PIX_FMT_YUV422P;
    frame->width = 0;
    EXPECT_FALSE(converter.convert(*frame, picture));
}

} // namespace
