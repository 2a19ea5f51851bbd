#include "bench/stream/receive_path.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/common/bench_common.hpp"
#include "bench/stream/session_clock.hpp"
#include "bench/stream/stream_bytes.hpp"
#include "stream/decoder.hpp"
#include "stream/packet.hpp"

namespace streambench {

namespace {

using bench::Clock;

struct Touching final : tarvi::video::Sink {
    std::size_t frames = 0;
    uint64_t checksum = 0;
    void picture(const tarvi::video::Picture& picture, int64_t) override {
        ++frames;
        const auto width = static_cast<uint32_t>(picture.width);
        const auto height = static_cast<uint32_t>(picture.height);
        checksum += touch(picture.planes[0], picture.bytes_per_row[0], width, height);
        checksum += touch(picture.planes[1], picture.bytes_per_row[1], (width + 1) / 2 * 2,
                          (height + 1) / 2);
    }
    void failed(int32_t, int64_t) override {}
};

} // namespace

PipelineResult run_pipeline(const std::vector<uint8_t>& bytes) {
    return through_socket(bytes, [](int fd) {
        PipelineResult result;
        uint64_t expected_pts = 0;
        bool delivered = false;
        tarvi::Decoder decoder(
            [&](const obs_source_frame& frame) {
                ++result.frames;
                delivered = delivered || frame.timestamp == expected_pts;
                result.checksum +=
                    touch(frame.data[0], frame.linesize[0], frame.width, frame.height);
                result.checksum += touch(frame.data[1], frame.linesize[1],
                                         (frame.width + 1) / 2 * 2, (frame.height + 1) / 2);
            },
            [&result](const obs_source_audio& audio) { result.checksum += audio.frames; },
            bench::timed_session);
        tarvi::Packet packet;
        while (tarvi::read_packet(fd, packet)) {
            ++result.packets;
            expected_pts = packet.timestamp;
            delivered = false;
            if (!decoder.consume(packet)) {
                std::fprintf(stderr, "consume refused packet %zu\n", result.packets);
                break;
            }
            if (packet.type == tarvi::PACKET_VIDEO && !delivered)
                ++result.held;
        }
        return result;
    });
}

std::size_t run_reading(const std::vector<uint8_t>& bytes) {
    return through_socket(bytes, [](int fd) {
        std::size_t packets = 0;
        tarvi::Packet packet;
        while (tarvi::read_packet(fd, packet))
            ++packets;
        return packets;
    });
}

std::size_t run_session(const tarvi::video::Format& format, const testmedia::PacketStream& stream,
                        int threads) {
    Touching touching;
    tarvi::video::SessionOptions options;
    options.thread_count = threads;
    auto session = bench::timed_session(format, touching, options);
    if (!session)
        return 0;
    for (std::size_t i = 0; i < stream.access_units.size(); ++i)
        session->decode(stream.access_units[i], static_cast<int64_t>(i));
    session->flush();
    return touching.frames;
}

RawDecoder::RawDecoder(const testmedia::PacketStream& stream) {
    // avcC: version, profile, compatibility, level, 4-byte lengths, one SPS, one PPS.
    const std::vector<uint8_t>& sps = stream.sps;
    const std::vector<uint8_t>& pps = stream.pps;
    extradata.resize(11 + sps.size() + pps.size());
    uint8_t* out = extradata.data();
    const uint8_t head[6] = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    out = std::copy(head, head + 6, out);
    *out++ = static_cast<uint8_t>(sps.size() >> 8);
    *out++ = static_cast<uint8_t>(sps.size());
    out = std::copy(sps.begin(), sps.end(), out);
    *out++ = 1;
    *out++ = static_cast<uint8_t>(pps.size() >> 8);
    *out++ = static_cast<uint8_t>(pps.size());
    std::copy(pps.begin(), pps.end(), out);
    for (const std::vector<uint8_t>& unit : stream.access_units) {
        AVPacket* packet = av_packet_alloc();
        av_new_packet(packet, static_cast<int>(unit.size()));
        std::memcpy(packet->data, unit.data(), unit.size());
        packets.push_back(packet);
    }
}

RawDecoder::~RawDecoder() {
    for (AVPacket* packet : packets)
        av_packet_free(&packet);
}

std::size_t RawDecoder::run(std::vector<double>* per_unit) const {
    AVCodecContext* context = open();
    AVFrame* frame = av_frame_alloc();
    std::size_t frames = 0;
    if (context) {
        for (AVPacket* packet : packets) {
            const Clock::time_point start = Clock::now();
            frames += decode(context, frame, packet);
            if (per_unit)
                per_unit->push_back(bench::seconds_between(start, Clock::now()));
        }
        frames += decode(context, frame, nullptr);
    }
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return frames;
}

std::vector<double> RawDecoder::paced(int fps, std::size_t count) const {
    std::vector<double> lateness;
    AVCodecContext* context = open();
    AVFrame* frame = av_frame_alloc();
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
    for (std::size_t k = 0; context && k < count; ++k) {
        const Clock::time_point due = start + k * interval;
        std::this_thread::sleep_until(due);
        decode(context, frame, packets[k % packets.size()]);
        lateness.push_back(bench::seconds_between(due, Clock::now()));
    }
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return lateness;
}

AVCodecContext* RawDecoder::open() const {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context)
        return nullptr;
    context->extradata =
        static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, extradata.data(), extradata.size());
    context->extradata_size = static_cast<int>(extradata.size());
    context->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_UNALIGNED;
    context->thread_count = 1;
    context->log_level_offset = AV_LOG_DEBUG;
    if (avcodec_open2(context, codec, nullptr) < 0)
        avcodec_free_context(&context);
    return context;
}

std::size_t RawDecoder::decode(AVCodecContext* context, AVFrame* frame, const AVPacket* packet) {
    std::size_t frames = 0;
    avcodec_send_packet(context, packet);
    while (avcodec_receive_frame(context, frame) == 0) {
        ++frames;
        av_frame_unref(frame);
    }
    return frames;
}

bool run_ffmpeg(const std::string& path) {
    return testmedia::run("ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + path +
                          "' -f null -");
}

} // namespace streambench
