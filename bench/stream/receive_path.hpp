// The receive path, as fast as it goes: the recorded stream through socket, reader, the
// connection's Pipeline and a sink; its pieces alone (reading, Session::decode, libavcodec's
// send/receive); and the ffmpeg command line on the same stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/video_decompression.hpp"
#include "stream/packet.hpp"
#include "stream/pipeline.hpp"
#include "stream/time.hpp"
#include "tools/media/test_media.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace streambench {

// The options of the connection's pipeline here: a fixed seed, sessions timed by
// bench/stream/session_clock, and no render interval (there is no host).
tarvi::PipelineOptions pipeline_options();

// The timestamp `pipeline` gives the picture of the video packet it has just taken: the packet's
// instant on the continuous phone timeline, on the host's clock, plus the delay at which
// pictures show. Holds while the timeline is not weighing a jump, as with the streams here.
tarvi::HostTime picture_timestamp(const tarvi::Pipeline& pipeline, const tarvi::Packet& packet);

// The instant `time` of the benchmark's clock on the host's (both are CLOCK_MONOTONIC).
tarvi::HostTime host_instant(std::chrono::steady_clock::time_point time);

struct PipelineResult {
    std::size_t frames = 0;
    std::size_t packets = 0;
    std::size_t held = 0; // video packets whose picture had not reached the sink by take's return
    uint64_t checksum = 0;
};

// The recording through the pipeline as fast as it goes. Each packet is stamped as read at its
// own timestamp, as if the phone sent it then and it was read at once, so that the pipeline does
// the work of a live stream read on time: stamped when read, the packets would drag the clock's
// mapping along when read faster than a phone sends, and make the catch-up skip work that ffmpeg
// does when read slower.
PipelineResult run_pipeline(const std::vector<uint8_t>& bytes);

std::size_t run_reading(const std::vector<uint8_t>& bytes);

std::size_t run_session(const tarvi::video::Format& format, const testmedia::PacketStream& stream,
                        int threads);

// libavcodec alone: the same settings as the session, packets prepared beforehand.
class RawDecoder {
public:
    explicit RawDecoder(const testmedia::PacketStream& stream);
    ~RawDecoder();
    RawDecoder(const RawDecoder&) = delete;
    RawDecoder& operator=(const RawDecoder&) = delete;

    // Decodes every unit; with `per_unit`, the wall time of each unit's send and receive calls.
    std::size_t run(std::vector<double>* per_unit = nullptr) const;

    // Decodes `count` units (looping) at `fps` from now on, each when it is due; the lateness of
    // each picture (done - due), or empty on failure.
    std::vector<double> paced(int fps, std::size_t count) const;

private:
    // A decoder with the session's settings; null on failure.
    AVCodecContext* open() const;

    // Sends one packet (null: drains) and takes out every picture; the number of pictures.
    static std::size_t decode(AVCodecContext* context, AVFrame* frame, const AVPacket* packet);

    std::vector<AVPacket*> packets;
    std::vector<uint8_t> extradata;
};

bool run_ffmpeg(const std::string& path);

} // namespace streambench
