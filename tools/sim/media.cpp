/*
 * Turns H.264 video into a VideoLoop that a simulated phone can stream, and makes the test pattern
 * and test audio it sends. An Annex-B file from load_annexb_file, or the byte stream that
 * encode_pattern gets from libx264 through libavcodec, goes through split_annexb, which cuts it at
 * start codes. build_loop then groups the NAL units into length-prefixed access units and builds
 * the configuration payload. encode_pattern draws each picture with draw_pattern and checks that
 * it gets exactly one access unit per picture. audio_second computes its one-second PCM table on
 * the first call and returns the same table afterwards.
 */
#include "tools/sim/media.hpp"

#include "platform/byte_io.hpp"
#include "platform/h264_sps.hpp"
#include "tools/sim/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace tarvi::sim {
namespace {

// Values are the nal_unit_type field, the low five bits of a NAL header byte.
enum class NalType : uint8_t {
    Slice = 1,
    Idr = 5,
    Sei = 6,
    Sps = 7,
    Pps = 8,
    Aud = 9,
    EndOfSequence = 10,
    EndOfStream = 11,
    Filler = 12,
};

bool is_slice(NalType type) {
    // Relies on the numeric order: every type from 1 to 5 is a coded slice.
    return type >= NalType::Slice && type <= NalType::Idr;
}

// NAL types that, after a coded slice, can only belong to the next access unit.
bool opens_access_unit(NalType type) {
    // Types 14 to 18 have no enumerator, so they are tested on the raw value.
    return type == NalType::Sei || type == NalType::Sps || type == NalType::Pps ||
           type == NalType::Aud ||
           (static_cast<uint8_t>(type) >= 14 && static_cast<uint8_t>(type) <= 18);
}

struct Yuv {
    uint8_t y, u, v;
};

uint8_t clamp_byte(double value) {
    // Clamping before the cast makes out-of-range values saturate: -3.2 becomes 0 instead of
    // wrapping.
    return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
}

// BT.709, limited range: the colour description that the encoder writes into the SPS.
Yuv to_yuv(Rgb rgb) {
    // Example: white gives y = 1, so Y = 235 and U = V = 128. Black gives 16, 128, 128.
    const double r = rgb.r / 255.0, g = rgb.g / 255.0, b = rgb.b / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {clamp_byte(16 + 219 * y), clamp_byte(128 + 224 * (b - y) / 1.8556),
            clamp_byte(128 + 224 * (r - y) / 1.5748)};
}

// Fills [x0, x1) × [y0, y1) of a 4:2:0 picture; all four bounds are even.
void fill(uint8_t* planes[3], const int strides[3], int x0, int y0, int x1, int y1, Yuv c) {
    // Luma is filled at full resolution and chroma at half in both directions. With x0 = 2 and x1
    // = 6, chroma columns 1 and 2 are filled; odd bounds would be truncated.
    for (int y = y0; y < y1; ++y)
        std::fill_n(planes[0] + static_cast<std::ptrdiff_t>(y) * strides[0] + x0, x1 - x0, c.y);
    for (int y = y0 / 2; y < y1 / 2; ++y) {
        std::fill_n(planes[1] + static_cast<std::ptrdiff_t>(y) * strides[1] + x0 / 2, (x1 - x0) / 2,
                    c.u);
        std::fill_n(planes[2] + static_cast<std::ptrdiff_t>(y) * strides[2] + x0 / 2, (x1 - x0) / 2,
                    c.v);
    }
}

int even(int value) {
    // Rounds a non-negative value down to even: 7 becomes 6.
    return value & ~1;
}
int even(int64_t value) {
    // Narrows before masking. The one caller passes a value no larger than travel, which fits in
    // an int.
    return static_cast<int>(value) & ~1;
}

struct CodecContextFree {
    // The free functions take the pointer's address and null it, so freeing through the deleter's
    // local copy is enough.
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Moves every packet the encoder has ready to the end of `stream`; false on an encoder error.
[[nodiscard]] bool drain(AVCodecContext* context, AVPacket* packet, std::vector<uint8_t>& stream) {
    // EAGAIN (the encoder wants more input) and EOF (the encoder is fully flushed) both end the
    // loop as success.
    for (;;) {
        const int result = avcodec_receive_packet(context, packet);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return true;
        if (result < 0)
            return false;
        stream.insert(stream.end(), packet->data, packet->data + packet->size);
        // Releases the payload so the same AVPacket can be reused by the next receive.
        av_packet_unref(packet);
    }
}

} // namespace

// Scans for the 3-byte pattern 00 00 01. A 4-byte code 00 00 00 01 matches at its last three
// bytes, and close_unit trims its extra zero from the previous unit. Example: 00 00 00 01 67 AA 00
// 00 01 68 gives the units [67 AA] and [68]. Units are never empty, because close_unit drops
// zero-length ones.
std::vector<NalUnit> split_annexb(std::span<const uint8_t> stream) {
    std::vector<NalUnit> nals;
    const std::size_t size = stream.size();
    std::size_t begin = 0; // start of the current unit; 0 until the first start code
    bool inside = false;
    std::size_t i = 0;
    auto close_unit = [&](std::size_t end) {
        while (end > begin && stream[end - 1] == 0)
            --end; // trailing_zero_8bits and the first zero of a 4-byte start code
        if (end > begin)
            nals.push_back(stream.subspan(begin, end - begin));
    };
    // The last two bytes cannot start a start code. A stream with no start code yields an empty
    // vector.
    while (i + 3 <= size) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (inside)
                close_unit(i);
            inside = true;
            i += 3;
            // The unit begins at its header byte, just after the start code.
            begin = i;
        } else {
            ++i;
        }
    }
    if (inside)
        close_unit(size);
    return nals;
}

std::shared_ptr<const VideoLoop> build_loop(const std::vector<NalUnit>& nals, int fps,
                                            uint32_t width, uint32_t height, std::string& error) {
    auto loop = std::make_shared<VideoLoop>();
    loop->fps = fps;
    std::vector<uint8_t> unit;
    bool unit_has_slice = false;
    // Units without a slice, such as a trailing SEI, are discarded. clear() gives the moved-from
    // vector a defined empty state.
    auto finish_unit = [&] {
        if (unit_has_slice)
            loop->units.push_back(std::move(unit));
        unit.clear();
        unit_has_slice = false;
    };
    for (const NalUnit& nal : nals) {
        // nal[0] exists for units from split_annexb, which are never empty.
        const auto type = static_cast<NalType>(nal[0] & 0x1F);
        if (unit_has_slice) {
            // The top bit of the second byte starts the slice header's first_mb_in_slice ue(v)
            // code, and a leading 1 bit encodes the value 0, so this slice starts a new picture.
            const bool first_slice = is_slice(type) && nal.size() >= 2 && (nal[1] & 0x80) != 0;
            // Checked only once the current unit has a slice, so an SEI that comes before a slice
            // stays in that slice's unit.
            if (opens_access_unit(type) || first_slice)
                finish_unit();
        }
        switch (type) {
        case NalType::Sps:
            // Only the first SPS and PPS are kept, and later ones are dropped. continue keeps
            // parameter sets out of the units; they appear only in config.
            if (loop->sps.empty())
                loop->sps.assign(nal.begin(), nal.end());
            continue;
        case NalType::Pps:
            if (loop->pps.empty())
                loop->pps.assign(nal.begin(), nal.end());
            continue;
        case NalType::Aud:
        case NalType::EndOfSequence: // would end the decoder's sequence at every loop
        case NalType::EndOfStream:
        case NalType::Filler:
            continue;
        default:
            break;
        }
        // Each kept NAL unit gets a 4-byte big-endian length prefix, as the units field requires.
        tarvi::append_be32(unit, static_cast<uint32_t>(nal.size()));
        unit.insert(unit.end(), nal.begin(), nal.end());
        unit_has_slice = unit_has_slice || is_slice(type);
    }
    // Flushes the last access unit of the stream.
    finish_unit();

    if (loop->sps.empty() || loop->pps.empty()) {
        error = "no sequence or picture parameter set in the stream";
        return nullptr;
    }
    if (loop->units.empty()) {
        error = "no coded picture in the stream";
        return nullptr;
    }
    // If either dimension is 0, both are replaced by the values read from the SPS.
    if (width == 0 || height == 0) {
        const auto info = tarvi::h264::parse_sps(loop->sps.data(), loop->sps.size());
        if (!info) {
            error = "the sequence parameter set cannot be read";
            return nullptr;
        }
        width = info->width;
        height = info->height;
    }
    loop->width = width;
    loop->height = height;
    // Layout: width, height, SPS length and PPS length as 4-byte big-endian values, then the SPS
    // and PPS bytes. Example: a 10-byte SPS and a 4-byte PPS give 16 + 14 = 30 bytes.
    tarvi::append_be32(loop->config, width);
    tarvi::append_be32(loop->config, height);
    tarvi::append_be32(loop->config, static_cast<uint32_t>(loop->sps.size()));
    tarvi::append_be32(loop->config, static_cast<uint32_t>(loop->pps.size()));
    loop->config.insert(loop->config.end(), loop->sps.begin(), loop->sps.end());
    loop->config.insert(loop->config.end(), loop->pps.begin(), loop->pps.end());
    return loop;
}

std::shared_ptr<const VideoLoop> load_annexb_file(const std::string& path, int fps,
                                                  std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return nullptr;
    }
    // Reads the whole file into memory; istreambuf_iterator does not skip whitespace bytes.
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    // Reaching the end of the file is expected, so only bad(), a read error, counts as failure.
    if (in.bad()) {
        error = "cannot read " + path;
        return nullptr;
    }
    // Passing 0 × 0 makes build_loop take the size from the SPS.
    auto loop = build_loop(split_annexb(bytes), fps, 0, 0, error);
    if (!loop)
        error = path + ": " + error;
    return loop;
}

void draw_pattern(uint8_t* planes[3], const int strides[3], int width, int height, uint64_t index,
                  int fps) {
    // For 1280×720, the eight bars fill rows 0–539 and are 160 wide, the grey strip covers columns
    // 0–1119 below them, and the flash square covers 1120–1279.
    const int bars_bottom = even(height * 3 / 4);
    for (int i = 0; i < 8; ++i)
        fill(planes, strides, even(width * i / 8), 0, even(width * (i + 1) / 8), bars_bottom,
             to_yuv(PATTERN_BARS[i]));
    const int flash_left = even(width * 7 / 8);
    fill(planes, strides, 0, bars_bottom, flash_left, height, to_yuv({32, 32, 32}));

    // The box crosses the grey strip once per loop.
    const int strip = height - bars_bottom;
    // For 720 rows: strip = 180, box = 90, box_top = 540 + even(45) = 584.
    const int box = std::max(2, even(strip / 2));
    const int box_top = bars_bottom + even((strip - box) / 2);
    const auto loop_frames = static_cast<uint64_t>(PATTERN_LOOP_SECONDS) * fps;
    const int64_t travel = std::max(0, flash_left - box);
    // The 64-bit product cannot overflow. Example: travel = 1030 at frame 30 of 60 gives 515,
    // which becomes 514. index % loop_frames brings the box back to the left edge each loop.
    const int box_left = even(travel * static_cast<int64_t>(index % loop_frames) /
                              static_cast<int64_t>(loop_frames));
    fill(planes, strides, box_left, box_top, box_left + box, box_top + box,
         to_yuv({255, 255, 255}));

    // At 30 fps, frames 0–2 of each second are white, because 3 × 10 is not below 30.
    const Rgb flash = flash_frame(index, fps) ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    fill(planes, strides, flash_left, bars_bottom, width, height, to_yuv(flash));
}

std::shared_ptr<const VideoLoop> encode_pattern(int width, int height, int fps, std::string& error,
                                                uint64_t first) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        error = "libavcodec has no libx264 encoder";
        return nullptr;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    FramePtr frame(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!context || !frame || !packet) {
        error = "out of memory";
        return nullptr;
    }
    // For example, 2 s × 30 fps = 60 pictures.
    const int loop_frames = PATTERN_LOOP_SECONDS * fps;
    // Keep the encoder's informational messages off the terminal: FFmpeg keeps only the low 8
    // bits of a level, and 32 moves even fatal messages (8) below the default threshold.
    context->log_level_offset = 32;
    context->width = width;
    context->height = height;
    context->time_base = AVRational{1, fps};
    context->framerate = AVRational{fps, 1};
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    // With scenecut=0 below, these settings leave the first picture as the loop's only keyframe,
    // so every replay starts at an IDR.
    context->gop_size = loop_frames;
    context->keyint_min = loop_frames;
    context->max_b_frames = 0;
    context->thread_count = 1; // one slice per picture
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    // MPEG range is the limited range that to_yuv produces.
    context->color_range = AVCOL_RANGE_MPEG;
    av_opt_set(context->priv_data, "preset", "veryfast", 0);
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    av_opt_set(context->priv_data, "profile", "baseline", 0);
    av_opt_set(context->priv_data, "x264-params", "scenecut=0", 0);
    if (avcodec_open2(context.get(), codec, nullptr) < 0) {
        error = "the H.264 encoder refused " + std::to_string(width) + "x" +
                std::to_string(height) + " at " + std::to_string(fps) + " fps";
        return nullptr;
    }
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        error = "out of memory";
        return nullptr;
    }

    std::vector<uint8_t> stream;
    for (int i = 0; i < loop_frames; ++i) {
        // The encoder may still hold a reference to the frame's buffers; this gives the frame its
        // own buffers before drawing over them.
        if (av_frame_make_writable(frame.get()) < 0) {
            error = "out of memory";
            return nullptr;
        }
        const int strides[3] = {frame->linesize[0], frame->linesize[1], frame->linesize[2]};
        // Frame first + i, so that the pattern matches the stream frame this unit will be sent as.
        draw_pattern(frame->data, strides, width, height, first + static_cast<uint64_t>(i), fps);
        frame->pts = i;
        frame->pict_type = i == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(context.get(), frame.get()) < 0 ||
            !drain(context.get(), packet.get(), stream)) {
            error = "the H.264 encoder failed";
            return nullptr;
        }
    }
    // A null frame puts the encoder in flush mode, and drain then collects the remaining packets
    // until EOF.
    if (avcodec_send_frame(context.get(), nullptr) < 0 ||
        !drain(context.get(), packet.get(), stream)) {
        error = "the H.264 encoder failed";
        return nullptr;
    }
    auto loop = build_loop(split_annexb(stream), fps, static_cast<uint32_t>(width),
                           static_cast<uint32_t>(height), error);
    // If build_loop failed, loop is null and error is already set, so null is returned. Example:
    // 60 pictures must give 60 units.
    if (loop && loop->units.size() != static_cast<std::size_t>(loop_frames)) {
        error = "the H.264 encoder gave " + std::to_string(loop->units.size()) +
                " access units for " + std::to_string(loop_frames) + " pictures";
        return nullptr;
    }
    return loop;
}

const std::vector<int16_t>& audio_second() {
    // A function-local static is initialised once, even under concurrent first calls.
    static const std::vector<int16_t> samples = [] {
        std::vector<int16_t> out(AUDIO_RATE);
        for (int n = 0; n < AUDIO_RATE; ++n) {
            // The first 4800 samples are the 1000 Hz beep and the rest the 440 Hz tone. Phase
            // comes from n itself, and at n = 4800 both tones have completed whole cycles (100 and
            // 44), so the switch happens at phase zero.
            const bool beep = n < BEEP_SAMPLES;
            const double hz = beep ? BEEP_HZ : TONE_HZ;
            const double amplitude = beep ? BEEP_AMPLITUDE : TONE_AMPLITUDE;
            const double phase = 2 * std::numbers::pi * hz * n / AUDIO_RATE;
            // Amplitudes of at most 16422 fit in an int16_t.
            out[n] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
        }
        return out;
    }();
    return samples;
}

} // namespace tarvi::sim
