// The receive path, as fast as it goes: the recorded stream through socket, reader, decoder and
// sink; its pieces alone (reading, Session::decode, libavcodec's send/receive); and the ffmpeg
// command line on the same stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/video_decompression.hpp"
#include "tests/support/media.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace streambench {

struct PipelineResult {
    std::size_t frames = 0;
    std::size_t packets = 0;
    std::size_t held =
        0; // video packets whose picture had not reached the sink by consume's return
    uint64_t checksum = 0;
};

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
