/*
 * Feeds each packet from the phone through a Pipeline and measures the stream on the way. `take`
 * reads a configuration packet's declared size and SPS itself, notes arrival times and per-packet
 * counts, and times the pipeline's work on each video packet. The pipeline calls back into the
 * nested Output, which counts pictures at the arrival of the packet being taken and tracks the
 * sound peak. `figures` turns all of this into a StreamFigures at any moment, leaving a figure
 * empty until enough has been seen to measure it.
 */
#include "tools/doctor/stream_watch.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/byte_io.hpp"
#include "platform/h264_sps.hpp"

namespace tarvi::doctor {

namespace {

// Bytes ahead of the SPS in a configuration payload: declared width at 0, height at 4, SPS size at
// 8.
constexpr std::size_t CONFIG_HEADER_SIZE = 16;

double seconds(tarvi::Nanoseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

// The value below which `fraction` of the sorted `values` lie (nearest rank).
double percentile(std::vector<double> values, double fraction) {
    // `values` is taken by value, so sorting leaves the caller's vector unchanged; callers pass
    // only non-empty vectors, since index 0 is read otherwise.
    std::sort(values.begin(), values.end());
    // Nearest rank: with 100 values and 0.99, rank is ceil(99.0) = 99, read at index 98; with 3
    // values and 0.50, rank is ceil(1.5) = 2, index 1.
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

} // namespace

std::string profile_name(uint8_t profile_idc, uint8_t constraint_flags) {
    switch (profile_idc) {
    case 66:
        // Bit 0x40 of the constraint byte is constraint_set1_flag, which turns Baseline into
        // Constrained Baseline.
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
    // An unlisted profile_idc still gets a name, such as "profile 118".
    default:
        return "profile " + std::to_string(profile_idc);
    }
}

// output_ is declared before pipeline_, so it is already built when the pipeline receives it.
StreamWatch::StreamWatch() : pipeline_(output_) {}

void StreamWatch::Output::show(const tarvi::Picture& picture, tarvi::HostTime, uint64_t) {
    // The post-increment makes the first picture set first_picture; the picture's own timestamp is
    // not used, only the arrival that take stored before calling the pipeline.
    if (pictures++ == 0)
        first_picture = arrival;
    last_picture = arrival;
    width = picture.width;
    height = picture.height;
}

void StreamWatch::Output::play(const tarvi::SoundBlock& sound, tarvi::HostTime) {
    for (uint32_t i = 0; i < sound.frames; ++i) {
        const int32_t sample = sound.samples[i];
        // Only the first `frames` entries of `samples` are read.
        sound_peak = std::max(sound_peak, static_cast<uint32_t>(sample < 0 ? -sample : sample));
    }
}

tarvi::ConsumeFault StreamWatch::take(const tarvi::Packet& packet, tarvi::HostTime arrival,
                                      std::optional<std::size_t> waiting_before_read) {
    // Must be set before pipeline_.take below, since show() reads it while the pipeline hands on
    // pictures.
    output_.arrival = arrival;
    if (packets_++ == 0)
        first_arrival_ = arrival;
    last_arrival_ = arrival;

    if (packet.type == tarvi::PacketType::Config && packet.payload.size() >= CONFIG_HEADER_SIZE) {
        // Read here as well, so that a refused configuration can be told about.
        const uint8_t* bytes = packet.payload.data();
        // The SPS size is zeroed here and filled only if the SPS parses, so a configuration with
        // an unreadable SPS reports 0, never the previous one's.
        configuration_ = {load_be32(bytes), load_be32(bytes + 4), 0, 0};
        const uint32_t sps_size = load_be32(bytes + 8);
        // Size 4 or more keeps sps[1] and sps[2] in range; the subtraction cannot wrap, because
        // the payload is at least CONFIG_HEADER_SIZE bytes.
        if (sps_size >= 4 && sps_size <= packet.payload.size() - CONFIG_HEADER_SIZE) {
            const uint8_t* sps = bytes + CONFIG_HEADER_SIZE;
            // In an H.264 SPS NAL unit, byte 0 is the NAL header, byte 1 profile_idc and byte 2
            // the constraint flags.
            profile_ = profile_name(sps[1], sps[2]);
            if (const auto info = tarvi::h264::parse_sps(sps, sps_size)) {
                configuration_.sps_width = info->width;
                configuration_.sps_height = info->height;
            }
        }
    }

    const bool video = packet.type == tarvi::PacketType::Video;
    // The drop count is read before the take so that a change after it shows the catch-up dropped
    // this packet's picture.
    const uint64_t dropped = pipeline_.catch_up().counts().dropped;
    const auto start = std::chrono::steady_clock::now();
    const tarvi::ConsumeFault fault = pipeline_.take(packet, arrival, waiting_before_read);
    const bool accepted = fault == tarvi::ConsumeFault::None;
    if (video && accepted) {
        // A picture the catch-up dropped was not decoded: its time says nothing of decoding.
        if (pipeline_.catch_up().counts().dropped == dropped)
            decode_ms_.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
        // The first video packet's bytes are left out: N packets span N-1 intervals, so two
        // packets 0.5 s apart with 1000 bytes in the second give 1000 × 8 / 0.5 / 1000 = 16 kbps.
        if (video_packets_++ == 0)
            first_video_arrival_ = arrival;
        else
            video_bytes_after_first_ += packet.payload.size();
        last_video_arrival_ = arrival;
    } else if (packet.type == tarvi::PacketType::Audio && accepted) {
        // Refused audio packets, like refused video ones, are not counted.
        ++audio_packets_;
    }
    return fault;
}

StreamFigures StreamWatch::figures() const {
    StreamFigures f;
    f.packets = packets_;
    f.video_packets = video_packets_;
    f.audio_packets = audio_packets_;
    f.pictures = output_.pictures;
    f.pictures_dropped = pipeline_.pictures_failed();
    f.seconds = seconds(last_arrival_ - first_arrival_);
    f.profile = profile_;
    // A decoded picture's size wins over what the configuration declares; without either, width
    // and height stay empty.
    if (output_.pictures > 0) {
        f.width = output_.width;
        f.height = output_.height;
    } else if (configuration_.width != 0) {
        f.width = configuration_.width;
        f.height = configuration_.height;
    }
    // Rate over the intervals between pictures: 31 pictures whose arrivals span 1 s give 30 fps.
    // Two pictures from the same packet share one arrival, so the span test prevents a division by
    // zero.
    if (output_.pictures >= 2 && output_.last_picture > output_.first_picture)
        f.fps = static_cast<double>(output_.pictures - 1) /
                seconds(output_.last_picture - output_.first_picture);
    if (video_packets_ >= 2 && last_video_arrival_ > first_video_arrival_)
        f.bitrate_kbps = static_cast<double>(video_bytes_after_first_) * 8.0 /
                         seconds(last_video_arrival_ - first_video_arrival_) / 1000.0;
    if (audio_packets_ > 0) {
        f.audio_rate = tarvi::SOUND_RATE;
        // Digital silence reads as one step of 16 bits, not minus infinity.
        f.audio_peak_dbfs =
            20.0 * std::log10(static_cast<double>(std::max(output_.sound_peak, 1u)) / 32768.0);
    }
    if (!decode_ms_.empty()) {
        f.decode_ms_p50 = percentile(decode_ms_, 0.50);
        f.decode_ms_p99 = percentile(decode_ms_, 0.99);
    }
    // phone_ppm is reported only once the pipeline's clock knows the rate.
    if (pipeline_.clock().rate_known())
        f.clock_ppm = pipeline_.clock().phone_ppm();
    return f;
}

} // namespace tarvi::doctor
