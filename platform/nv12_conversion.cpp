/*
 * Converts a decoded libav frame into two NV12 planes that the converter owns, through a
 * libswscale context cached on format, size and range. convert first folds the J formats into
 * their plain format plus a full-range flag, and rebuilds the context when any cached key differs.
 * It then grows the reused buffers, whose rows are padded to 64 bytes, runs sws_scale, and points
 * `picture` at the buffers. release drops the context and both buffers; the next convert rebuilds
 * them.
 */
#include "platform/nv12_conversion.hpp"

#include <climits>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tarvi::video {

namespace {

// Rows start at multiples of this many bytes: libswscale's vector code wants at least 16 and
// warns in the host's log about anything less.
constexpr std::size_t ROW_ALIGNMENT = 64;

std::size_t align_up(std::size_t value, std::size_t alignment) {
    // `alignment` must be nonzero; align_up(100, 64) gives (163 / 64) * 64 = 128.
    return (value + alignment - 1) / alignment * alignment;
}

// The "J" formats are the plain ones in full range; libswscale takes the range separately and
// complains about the J formats.
AVPixelFormat without_j(AVPixelFormat format, bool& full_range) {
    // `full_range` is only ever set, never cleared, so for non-J formats the value the caller
    // derived from color_range survives.
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        full_range = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        full_range = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        full_range = true;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        full_range = true;
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        full_range = true;
        return AV_PIX_FMT_YUV411P;
    default:
        return format;
    }
}

} // namespace

const int Nv12Converter::SCALER_FLAGS = SWS_BICUBIC | SWS_ACCURATE_RND;

void Nv12Converter::SwsContextDeleter::operator()(SwsContext* context) const noexcept {
    sws_freeContext(context);
}

void Nv12Converter::BufferDeleter::operator()(uint8_t* buffer) const noexcept {
    av_free(buffer);
}

Nv12Converter::Nv12Converter() = default;
Nv12Converter::~Nv12Converter() = default;
Nv12Converter::Nv12Converter(Nv12Converter&&) noexcept = default;
Nv12Converter& Nv12Converter::operator=(Nv12Converter&&) noexcept = default;

// Zero capacities make the next ensure_buffer allocate afresh, and format_ -1 matches no real
// format.
void Nv12Converter::release() noexcept {
    context_.reset();
    format_ = -1;
    luma_.reset();
    chroma_.reset();
    luma_capacity_ = 0;
    chroma_capacity_ = 0;
}

bool Nv12Converter::ensure_buffer(Buffer& buffer, std::size_t& capacity,
                                  std::size_t size) noexcept {
    // Buffers only grow, so a smaller frame reuses a larger buffer. The old one is freed first, so
    // two never coexist. After a failed allocation the capacity stays 0, so the next call tries
    // again.
    if (capacity >= size)
        return true;
    buffer.reset();
    capacity = 0;
    // av_malloc aligns to what libswscale's vector code needs; the slack covers its widest store.
    buffer.reset(static_cast<uint8_t*>(av_malloc(size + ROW_ALIGNMENT)));
    if (!buffer)
        return false;
    capacity = size;
    return true;
}

bool Nv12Converter::convert(const AVFrame& frame, Picture& picture) noexcept {
    if (frame.width <= 0 || frame.height <= 0)
        return false;
    bool full_range = frame.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = without_j(static_cast<AVPixelFormat>(frame.format), full_range);
    if (!sws_isSupportedInput(format))
        return false;

    if (!context_ || format_ != format || width_ != frame.width || height_ != frame.height ||
        full_range_ != full_range) {
        // The cache key is invalidated before rebuilding, so an early return below always forces a
        // rebuild on the next call.
        context_.reset();
        format_ = -1;
        context_.reset(sws_getContext(frame.width, frame.height, format, frame.width, frame.height,
                                      AV_PIX_FMT_NV12, SCALER_FLAGS, nullptr, nullptr, nullptr));
        if (!context_)
            return false;
        // Samples keep their meaning: YUV sources only change range, subsampling and depth;
        // RGB-coded sources are turned into BT.709 YUV. The host's frame says BT.709, video
        // range.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        // Arguments: source table and range, destination table, video range (0), brightness 0,
        // then contrast and saturation 1 << 16, which is 1.0 in libswscale's 16.16 fixed point.
        if (sws_setColorspaceDetails(context_.get(), bt709, full_range ? 1 : 0, bt709, 0, 0,
                                     1 << 16, 1 << 16) < 0) {
            context_.reset();
            return false;
        }
        format_ = format;
        width_ = frame.width;
        height_ = frame.height;
        full_range_ = full_range;
    }

    const auto width = static_cast<std::size_t>(frame.width);
    const auto height = static_cast<std::size_t>(frame.height);
    const std::size_t luma_stride = align_up(width, ROW_ALIGNMENT);
    // Each NV12 chroma row interleaves U and V for every pair of luma columns. Width 1919 gives
    // 960 pairs, so 1920 bytes, already a multiple of 64. Height 1081 gives 541 chroma rows.
    const std::size_t chroma_stride = align_up(2 * ((width + 1) / 2), ROW_ALIGNMENT);
    const std::size_t chroma_rows = (height + 1) / 2;
    // libswscale and the int strides below take row sizes as int.
    if (luma_stride > INT_MAX || chroma_stride > INT_MAX)
        return false;
    if (!ensure_buffer(luma_, luma_capacity_, luma_stride * height) ||
        !ensure_buffer(chroma_, chroma_capacity_, chroma_stride * chroma_rows))
        return false;

    uint8_t* const planes[4] = {luma_.get(), chroma_.get(), nullptr, nullptr};
    const int strides[4] = {static_cast<int>(luma_stride), static_cast<int>(chroma_stride), 0, 0};
    // sws_scale returns the height it wrote; anything short of the full frame counts as failure,
    // and the cached context is kept.
    if (sws_scale(context_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) !=
        frame.height)
        return false;

    // `picture` is written only on success; every earlier return leaves it as it was.
    picture.width = frame.width;
    picture.height = frame.height;
    picture.plane_count = 2;
    picture.planes[0] = luma_.get();
    picture.planes[1] = chroma_.get();
    picture.bytes_per_row[0] = static_cast<uint32_t>(luma_stride);
    picture.bytes_per_row[1] = static_cast<uint32_t>(chroma_stride);
    return true;
}

} // namespace tarvi::video
