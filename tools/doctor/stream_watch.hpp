// The stream part of orvanto-doctor: every packet read from the phone goes through the product's
// own Pipeline, exactly as in the capture worker, and is measured on the way: picture size and
// profile, frame rate, bit rate, sound level, decode time and the phone clock's rate. There is
// no host here, so no render tick reports which picture it showed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/packet.hpp"
#include "stream/pipeline.hpp"
#include "stream/stream_decoder.hpp"
#include "stream/time.hpp"

namespace tarvi::doctor {

// What a stream showed; a figure stays empty until there is something to measure it on.
struct StreamFigures {
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    std::string profile; // H.264 profile of the last configuration; empty before one
    std::optional<double> fps;
    std::optional<double> bitrate_kbps;
    std::optional<uint32_t> audio_rate;
    std::optional<double> audio_peak_dbfs;
    std::optional<double> decode_ms_p50;
    std::optional<double> decode_ms_p99;
    // The phone clock's rate against this computer's; positive when the phone's runs fast.
    std::optional<double> clock_ppm;

    uint64_t packets = 0;
    uint64_t video_packets = 0;
    uint64_t audio_packets = 0;
    uint64_t pictures = 0;         // pictures that reached the host's side
    uint64_t pictures_dropped = 0; // pictures the decoder could not hand over
    double seconds = 0;            // from the first packet to the last
};

// The name of an H.264 profile from an SPS's profile_idc and constraint flags byte.
std::string profile_name(uint8_t profile_idc, uint8_t constraint_flags);

class StreamWatch {
public:
    StreamWatch();
    StreamWatch(const StreamWatch&) = delete;
    StreamWatch& operator=(const StreamWatch&) = delete;

    // Takes one packet that was read at `arrival` (the host's monotonic clock). A fault when the
    // pipeline refuses it: the plug-in would end the stream.
    [[nodiscard]] tarvi::ConsumeFault
    take(const tarvi::Packet& packet, tarvi::HostTime arrival,
         std::optional<std::size_t> waiting_before_read = std::nullopt);

    StreamFigures figures() const;

    // The last configuration's declared size and the size its SPS describes (0 when unread).
    struct DeclaredSize {
        uint32_t width = 0, height = 0;
        uint32_t sps_width = 0, sps_height = 0;
    };
    DeclaredSize last_configuration() const { return configuration_; }

private:
    // Counts what the pipeline hands on. A picture counts at the arrival of the packet it came
    // from.
    class Output final : public tarvi::PipelineOutput {
    public:
        void show(const tarvi::Picture& picture, tarvi::HostTime timestamp,
                  uint64_t number) override;
        void play(const tarvi::SoundBlock& sound, tarvi::HostTime timestamp) override;

        tarvi::HostTime arrival; // of the packet being taken
        uint64_t pictures = 0;
        tarvi::HostTime first_picture;
        tarvi::HostTime last_picture;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t sound_peak = 0; // largest |sample|, 0 to 32768
    };

    DeclaredSize configuration_;
    std::string profile_;

    uint64_t packets_ = 0;
    tarvi::HostTime first_arrival_;
    tarvi::HostTime last_arrival_;
    uint64_t video_packets_ = 0;
    uint64_t video_bytes_after_first_ = 0;
    tarvi::HostTime first_video_arrival_;
    tarvi::HostTime last_video_arrival_;
    uint64_t audio_packets_ = 0;
    std::vector<double> decode_ms_;
    Output output_;
    tarvi::Pipeline pipeline_; // last: it hands on into output_
};

} // namespace tarvi::doctor
