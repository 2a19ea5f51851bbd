#include "platform/video_decoder.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include "platform/h264_sps.hpp"
#include "platform/nv12_conversion.hpp"

namespace tarvi::video {

static_assert(UNSUPPORTED_PICTURE == AVERROR(ENOTSUP));

namespace {

// Largest parameter set an avcC record can carry (16-bit length).
constexpr std::size_t MAX_PARAMETER_SET_SIZE = 0xFFFF;

// Added by libavutil to the level of every message logged for our codec context (except
// AV_LOG_PANIC, which it never shifts). With this offset AV_LOG_FATAL..AV_LOG_TRACE (8..56)
// become 56..104: all at or below AV_LOG_DEBUG, so nothing shows at the default level, and all
// still below 256, because libavutil keeps only the low 8 bits of a level and a larger sum would
// wrap around into the important levels.
constexpr int LOG_LEVEL_OFFSET = AV_LOG_DEBUG;
static_assert(AV_LOG_TRACE + LOG_LEVEL_OFFSET < 256);
static_assert(AV_LOG_FATAL + LOG_LEVEL_OFFSET > AV_LOG_VERBOSE);

struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// Drops a frame's buffers when it goes out of scope.
struct FrameUnref {
    AVFrame* frame;
    ~FrameUnref() { av_frame_unref(frame); }
};

std::size_t align_up(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Full range to video range, rounded to nearest: luma 0..255 -> 16..235, chroma 0..255 ->
// 16..240 around 128. Both sums stay below 65535 - 256, where (v + 1 + (v >> 8)) >> 8 is exactly
// v / 255, so the SSE2 path and the scalar path give the same bytes.
constexpr uint16_t LUMA_SCALE = 219;
constexpr uint16_t LUMA_BIAS = 16 * 255 + 127;
constexpr uint16_t CHROMA_SCALE = 224;
constexpr uint16_t CHROMA_BIAS = 128 * 255 - 128 * 224 + 127;

inline uint8_t scale_sample(unsigned sample, unsigned scale, unsigned bias) {
    const unsigned v = sample * scale + bias;
    return static_cast<uint8_t>((v + 1 + (v >> 8)) >> 8);
}

#if defined(__SSE2__)
// Eight 16-bit samples (0..255) scaled as scale_sample does.
inline __m128i scale_samples(__m128i samples, __m128i scale, __m128i bias) {
    const __m128i v = _mm_add_epi16(_mm_mullo_epi16(samples, scale), bias);
    const __m128i one = _mm_set1_epi16(1);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, one), _mm_srli_epi16(v, 8)), 8);
}

inline __m128i scale_bytes(__m128i bytes, __m128i scale, __m128i bias) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = scale_samples(_mm_unpacklo_epi8(bytes, zero), scale, bias);
    const __m128i high = scale_samples(_mm_unpackhi_epi8(bytes, zero), scale, bias);
    return _mm_packus_epi16(low, high);
}
#endif

// dst[2i] = u[i], dst[2i + 1] = v[i] for i < count; full range input is moved to video range.
template <bool FullRange>
void interleave_row(uint8_t* __restrict dst, const uint8_t* __restrict u,
                    const uint8_t* __restrict v, std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i scale = _mm_set1_epi16(static_cast<short>(CHROMA_SCALE));
    const __m128i bias = _mm_set1_epi16(static_cast<short>(CHROMA_BIAS));
    for (; i + 16 <= count; i += 16) {
        __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
        __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
        if constexpr (FullRange) {
            cb = scale_bytes(cb, scale, bias);
            cr = scale_bytes(cr, scale, bias);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_unpacklo_epi8(cb, cr));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i + 16), _mm_unpackhi_epi8(cb, cr));
    }
#endif
    for (; i < count; ++i) {
        if constexpr (FullRange) {
            dst[2 * i] = scale_sample(u[i], CHROMA_SCALE, CHROMA_BIAS);
            dst[2 * i + 1] = scale_sample(v[i], CHROMA_SCALE, CHROMA_BIAS);
        } else {
            dst[2 * i] = u[i];
            dst[2 * i + 1] = v[i];
        }
    }
}

void scale_luma_row(uint8_t* __restrict dst, const uint8_t* __restrict src, std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i scale = _mm_set1_epi16(static_cast<short>(LUMA_SCALE));
    const __m128i bias = _mm_set1_epi16(static_cast<short>(LUMA_BIAS));
    for (; i + 16 <= count; i += 16) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), scale_bytes(y, scale, bias));
    }
#endif
    for (; i < count; ++i)
        dst[i] = scale_sample(src[i], LUMA_SCALE, LUMA_BIAS);
}

bool is_full_range(const AVFrame& frame) {
    return frame.format == AV_PIX_FMT_YUVJ420P || frame.color_range == AVCOL_RANGE_JPEG;
}

bool is_420_8bit(const AVFrame& frame) {
    return frame.format == AV_PIX_FMT_YUV420P || frame.format == AV_PIX_FMT_YUVJ420P;
}

} // namespace

// ---- Format ----

std::optional<Format> Format::from_h264_parameter_sets(const uint8_t* sps, std::size_t sps_size,
                                                       const uint8_t* pps, std::size_t pps_size,
                                                       int nal_length_size) {
    if (!sps || !pps || sps_size == 0 || pps_size == 0)
        return std::nullopt;
    if (sps_size > MAX_PARAMETER_SET_SIZE || pps_size > MAX_PARAMETER_SET_SIZE)
        return std::nullopt;
    if (nal_length_size != 1 && nal_length_size != 2 && nal_length_size != 4)
        return std::nullopt;
    if ((pps[0] & 0x1F) != 8)
        return std::nullopt;
    const std::optional<h264::SpsInfo> info = h264::parse_sps(sps, sps_size);
    if (!info || info->width == 0 || info->height == 0 || info->width > INT32_MAX ||
        info->height > INT32_MAX)
        return std::nullopt;
    try {
        Format format;
        format.sps_.assign(sps, sps + sps_size);
        format.pps_.assign(pps, pps + pps_size);
        format.nal_length_size_ = nal_length_size;
        format.dimensions_.width = static_cast<int32_t>(info->width);
        format.dimensions_.height = static_cast<int32_t>(info->height);
        return format;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

bool Format::equals(const Format& other) const {
    return nal_length_size_ == other.nal_length_size_ && sps_ == other.sps_ && pps_ == other.pps_;
}

// ---- Decoder ----

namespace {

// The libavcodec backend.
class AvcodecDecoder final : public Decoder {
public:
    explicit AvcodecDecoder(Sink& output) : sink(output) {}

    int32_t decode(std::span<const uint8_t> access_unit, int64_t pts) override;
    void set_effort(Effort effort) override;
    void flush() override;

    CodecContextPtr context;
    FramePtr frame;
    PacketPtr packet;
    Sink& sink;
    int nal_length_size = 4;
    uint64_t format_pixels = 0; // picture size of the format, in pixels

    // False when the units are not well formed or a parameter set among them does not parse or
    // describes a larger picture than the format. Such a unit never reaches libavcodec, which
    // would complain about it in the host's log.
    bool acceptable(const uint8_t* data, std::size_t size) const;
    // Plane 1 (and plane 0 for full range pictures), reused from picture to picture.
    std::vector<uint8_t> chroma;
    std::vector<uint8_t> luma;
    // Every other picture format, made into NV12 by libswscale.
    Nv12Converter converter;

    // Receives and delivers every picture the decoder has ready.
    void drain();
    void deliver(const AVFrame& frame);
};

bool AvcodecDecoder::acceptable(const uint8_t* data, std::size_t size) const {
    const auto length_size = static_cast<std::size_t>(nal_length_size);
    std::size_t offset = 0;
    while (offset < size) {
        if (size - offset < length_size)
            return false;
        std::size_t length = 0;
        for (std::size_t i = 0; i < length_size; ++i)
            length = length << 8 | data[offset + i];
        offset += length_size;
        if (length == 0 || length > size - offset)
            return false;
        if ((data[offset] & 0x1F) == 7) {
            const std::optional<h264::SpsInfo> info = h264::parse_sps(data + offset, length);
            if (!info || uint64_t{info->width} * info->height > format_pixels)
                return false;
        }
        offset += length;
    }
    return true;
}

void AvcodecDecoder::deliver(const AVFrame& source) {
    if (!is_420_8bit(source)) {
        Picture converted;
        if (converter.convert(source, converted))
            sink.picture(converted, source.pts);
        else
            sink.failed(UNSUPPORTED_PICTURE, source.pts);
        return;
    }
    if (source.width <= 0 || source.height <= 0 || source.linesize[0] <= 0 ||
        source.linesize[1] <= 0 || source.linesize[2] <= 0) {
        sink.failed(UNSUPPORTED_PICTURE, source.pts);
        return;
    }
    const auto width = static_cast<std::size_t>(source.width);
    const auto height = static_cast<std::size_t>(source.height);
    const std::size_t chroma_width = (width + 1) / 2;
    const std::size_t chroma_height = (height + 1) / 2;
    const std::size_t chroma_stride = align_up(2 * chroma_width, 64);
    const bool full_range = is_full_range(source);

    Picture picture;
    picture.width = source.width;
    picture.height = source.height;
    picture.plane_count = 2;
    try {
        if (chroma.size() < chroma_stride * chroma_height)
            chroma.resize(chroma_stride * chroma_height);
        if (full_range && luma.size() < align_up(width, 64) * height)
            luma.resize(align_up(width, 64) * height);
    } catch (const std::bad_alloc&) {
        sink.failed(AVERROR(ENOMEM), source.pts);
        return;
    }

    for (std::size_t row = 0; row < chroma_height; ++row) {
        uint8_t* dst = chroma.data() + row * chroma_stride;
        const uint8_t* u = source.data[1] + row * static_cast<std::size_t>(source.linesize[1]);
        const uint8_t* v = source.data[2] + row * static_cast<std::size_t>(source.linesize[2]);
        if (full_range)
            interleave_row<true>(dst, u, v, chroma_width);
        else
            interleave_row<false>(dst, u, v, chroma_width);
    }
    if (full_range) {
        const std::size_t luma_stride = align_up(width, 64);
        for (std::size_t row = 0; row < height; ++row)
            scale_luma_row(luma.data() + row * luma_stride,
                           source.data[0] + row * static_cast<std::size_t>(source.linesize[0]),
                           width);
        picture.planes[0] = luma.data();
        picture.bytes_per_row[0] = static_cast<uint32_t>(luma_stride);
    } else {
        picture.planes[0] = source.data[0];
        picture.bytes_per_row[0] = static_cast<uint32_t>(source.linesize[0]);
    }
    picture.planes[1] = chroma.data();
    picture.bytes_per_row[1] = static_cast<uint32_t>(chroma_stride);
    sink.picture(picture, source.pts);
}

void AvcodecDecoder::drain() {
    for (;;) {
        const int result = avcodec_receive_frame(context.get(), frame.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return;
        if (result < 0) {
            sink.failed(result, 0);
            return;
        }
        const FrameUnref unref{frame.get()};
        deliver(*frame);
    }
}

int32_t AvcodecDecoder::decode(std::span<const uint8_t> access_unit, int64_t pts) {
    const uint8_t* data = access_unit.data();
    const std::size_t size = access_unit.size();
    if (!data || size == 0 ||
        size > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return AVERROR(EINVAL);
    if (!acceptable(data, size))
        return AVERROR_INVALIDDATA;
    AVPacket* unit = packet.get();
    if (av_new_packet(unit, static_cast<int>(size)) < 0) // zeroes the padding
        return AVERROR(ENOMEM);
    std::memcpy(unit->data, data, size);
    unit->pts = pts;
    int result = avcodec_send_packet(context.get(), unit);
    if (result == AVERROR(EAGAIN)) {
        // Not expected, as every picture is taken out after each unit; make room and retry.
        drain();
        result = avcodec_send_packet(context.get(), unit);
    }
    av_packet_unref(unit);
    drain();
    return result;
}

void AvcodecDecoder::set_effort(Effort effort) {
    AVCodecContext* ctx = context.get();
    ctx->skip_loop_filter = effort == Effort::Full ? AVDISCARD_DEFAULT : AVDISCARD_NONKEY;
    ctx->skip_frame = effort == Effort::SkipUnreferenced ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
}

void AvcodecDecoder::flush() {
    // Enter draining mode, take out every held picture, then return to normal decoding.
    const int result = avcodec_send_packet(context.get(), nullptr);
    if (result == 0 || result == AVERROR_EOF)
        drain();
    avcodec_flush_buffers(context.get());
}

} // namespace

std::unique_ptr<Decoder> Decoder::create(const Format& format, Sink& sink,
                                         const DecoderOptions& options) {
    const std::vector<uint8_t>& sps = format.sps();
    const std::vector<uint8_t>& pps = format.pps();
    if (sps.size() < 4 || pps.empty())
        return nullptr;
    try {
        auto impl = std::make_unique<AvcodecDecoder>(sink);
        impl->nal_length_size = format.nal_length_size();
        impl->frame.reset(av_frame_alloc());
        impl->packet.reset(av_packet_alloc());
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!impl->frame || !impl->packet || !codec)
            return nullptr;
        impl->context.reset(avcodec_alloc_context3(codec));
        AVCodecContext* ctx = impl->context.get();
        if (!ctx)
            return nullptr;

        // avcC record: version, profile, compatibility, level, length size, one SPS, one PPS.
        const std::size_t extradata_size = 11 + sps.size() + pps.size();
        auto* extradata =
            static_cast<uint8_t*>(av_mallocz(extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!extradata)
            return nullptr;
        ctx->extradata = extradata; // freed with the context
        ctx->extradata_size = static_cast<int>(extradata_size);
        uint8_t* out = extradata;
        *out++ = 1;
        *out++ = sps[1];
        *out++ = sps[2];
        *out++ = sps[3];
        *out++ = static_cast<uint8_t>(0xFC | (format.nal_length_size() - 1));
        *out++ = 0xE1;
        *out++ = static_cast<uint8_t>(sps.size() >> 8);
        *out++ = static_cast<uint8_t>(sps.size());
        out = std::copy(sps.begin(), sps.end(), out);
        *out++ = 1;
        *out++ = static_cast<uint8_t>(pps.size() >> 8);
        *out++ = static_cast<uint8_t>(pps.size());
        std::copy(pps.begin(), pps.end(), out);

        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_UNALIGNED;
        ctx->thread_count = std::max(1, options.thread_count);
        ctx->thread_type = FF_THREAD_SLICE;
        ctx->log_level_offset = LOG_LEVEL_OFFSET;
        // A parameter set sent inside an access unit may change the picture size: `decode`
        // refuses units that would enlarge it. As a second line, libavcodec allocates no picture
        // beyond the format's size plus room for macroblock and stride alignment.
        const Dimensions size = format.dimensions();
        impl->format_pixels =
            static_cast<uint64_t>(size.width) * static_cast<uint64_t>(size.height);
        ctx->max_pixels = (static_cast<int64_t>(size.width) + 128) * (size.height + 64);

        if (avcodec_open2(ctx, codec, nullptr) < 0)
            return nullptr;
        return impl;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace tarvi::video
