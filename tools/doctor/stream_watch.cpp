#include "tools/doctor/stream_watch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/byte_io.hpp"
#include "platform/h264_sps.hpp"

namespace tarvi::doctor {

namespace {

constexpr uint32_t AUDIO_RATE = 48000; // the rate the decoder gives the host for every block
constexpr std::size_t CONFIG_HEADER_SIZE = 16;

// The value below which `fraction` of the sorted `values` lie (nearest rank).
double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

} // namespace

std::string profile_name(uint8_t profile_idc, uint8_t constraint_flags) {
    switch (profile_idc) {
    case 66:
        return (constraint_flags & 0x40) ? "Constrained Baseline" : "Baseline";
    case 77:
        return "Main";
    case 88:
        return "Extended";
    case 100:
        return "High";
    case 110:
        return "High 10";
    case 122:
        return "High 4:2:2";
    case 244:
        return "High 4:4:4 Predictive";
    case 44:
        return "CAVLC 4:4:4 Intra";
    default:
        return "profile " + std::to_string(profile_idc);
    }
}

StreamWatch::StreamWatch()
    : decoder_(std::make_unique<tarvi::Decoder>(
          [this](const obs_source_frame& frame) { on_picture(frame); },
          [this](const obs_source_audio& audio) { on_audio(audio); })) {}

void StreamWatch::on_picture(const obs_source_frame& frame) {
    if (pictures_++ == 0)
        first_picture_ns_ = now_ns_;
    last_picture_ns_ = now_ns_;
    picture_width_ = frame.width;
    picture_height_ = frame.height;
}

void StreamWatch::on_audio(const obs_source_audio& audio) {
    const uint8_t* bytes = audio.data[0];
    for (uint32_t i = 0; i < audio.frames; ++i) {
        const auto sample =
            static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
        const uint32_t magnitude =
            sample < 0 ? static_cast<uint32_t>(-int32_t{sample}) : static_cast<uint32_t>(sample);
        audio_peak_ = std::max(audio_peak_, magnitude);
    }
}

bool StreamWatch::take(const tarvi::Packet& packet, uint64_t arrival_ns,
                       tarvi::ConsumeFault& fault) {
    clock_.observe(packet.timestamp, arrival_ns);
    now_ns_ = arrival_ns;
    if (packets_++ == 0)
        first_arrival_ = arrival_ns;
    last_arrival_ = arrival_ns;

    if (packet.type == tarvi::PACKET_CONFIG && packet.payload.size() >= CONFIG_HEADER_SIZE) {
        // Read here as well, so that a refused configuration can be told about.
        const uint8_t* bytes = packet.payload.data();
        configuration_ = {load_be32(bytes), load_be32(bytes + 4), 0, 0};
        const uint32_t sps_size = load_be32(bytes + 8);
        if (sps_size >= 4 && sps_size <= packet.payload.size() - CONFIG_HEADER_SIZE) {
            const uint8_t* sps = bytes + CONFIG_HEADER_SIZE;
            profile_ = profile_name(sps[1], sps[2]);
            if (const auto info = tarvi::h264::parse_sps(sps, sps_size)) {
                configuration_.sps_width = info->width;
                configuration_.sps_height = info->height;
            }
        }
    }

    const bool video = packet.type == tarvi::PACKET_VIDEO;
    const auto start = std::chrono::steady_clock::now();
    const bool accepted = decoder_->consume(packet, fault);
    if (video && accepted) {
        decode_ms_.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (video_packets_++ == 0)
            first_video_arrival_ = arrival_ns;
        else
            video_bytes_after_first_ += packet.payload.size();
        last_video_arrival_ = arrival_ns;
    } else if (packet.type == tarvi::PACKET_AUDIO && accepted) {
        ++audio_packets_;
    }
    return accepted;
}

StreamFigures StreamWatch::figures() const {
    StreamFigures f;
    f.packets = packets_;
    f.video_packets = video_packets_;
    f.audio_packets = audio_packets_;
    f.pictures = pictures_;
    f.pictures_dropped = decoder_->pictures_dropped();
    f.seconds = static_cast<double>(last_arrival_ - first_arrival_) * 1e-9;
    f.profile = profile_;
    if (pictures_ > 0) {
        f.width = picture_width_;
        f.height = picture_height_;
    } else if (configuration_.width != 0) {
        f.width = configuration_.width;
        f.height = configuration_.height;
    }
    if (pictures_ >= 2 && last_picture_ns_ > first_picture_ns_)
        f.fps = static_cast<double>(pictures_ - 1) /
                (static_cast<double>(last_picture_ns_ - first_picture_ns_) * 1e-9);
    if (video_packets_ >= 2 && last_video_arrival_ > first_video_arrival_)
        f.bitrate_kbps = static_cast<double>(video_bytes_after_first_) * 8.0 /
                         (static_cast<double>(last_video_arrival_ - first_video_arrival_) * 1e-9) /
                         1000.0;
    if (audio_packets_ > 0) {
        f.audio_rate = AUDIO_RATE;
        // Digital silence reads as one step of 16 bits, not minus infinity.
        f.audio_peak_dbfs =
            20.0 * std::log10(static_cast<double>(std::max(audio_peak_, 1u)) / 32768.0);
    }
    if (!decode_ms_.empty()) {
        f.decode_ms_p50 = percentile(decode_ms_, 0.50);
        f.decode_ms_p99 = percentile(decode_ms_, 0.99);
    }
    if (clock_.rate_known())
        f.clock_ppm = clock_.phone_ppm();
    return f;
}

} // namespace tarvi::doctor
