// orvanto-bench-stream: the phone stream's whole receive path against the ffmpeg command line.
//
// The receive path is what the capture worker runs for a connection: a writer thread (standing
// in for usbmuxd) puts the phone's packets (configuration, video, 48 kHz audio) into a Unix
// socket; read_packet and Decoder::consume turn them into NV12 pictures handed to a sink. Three
// measurements, each selectable (all of them by default):
//
//   --throughput  720p baseline, 1080p high, 1080x1920 high and 2160p high streams. Each round
//                 times, back to back and in alternating order,
//                   ffmpeg    `ffmpeg -threads 1 -i stream.h264 -f null -`
//                   pipeline  the recorded packet stream through the receive path, into a sink
//                             that reads every row of both planes
//                 and the figure is the median over the rounds of pipeline / ffmpeg, in wall
//                 time (and in CPU time: this process against the ffmpeg child). --detail adds
//                 libavcodec's send/receive alone, Session::decode alone, and reading alone.
//   --latency     a writer paced at 30 fps, 1080p and 2160p. Per picture: from the moment the
//                 last byte of its packet is written into the socket to the return of the sink,
//                 less the time spent inside the decompression session for it (Session::decode
//                 less its sink, timed by bench/stream/session_clock). Also counts pictures held
//                 back: a video packet whose picture did not reach the sink before its consume
//                 returned.
//   --realtime    1080p60 and 2160p30 streams paced for --seconds (60) with the whole process
//                 (writer included) on one core. Lateness of picture k is its delivery time less
//                 (stream start + k / fps); a picture is late when that exceeds one frame
//                 interval. ffmpeg -threads 1 on the same stream and core is the reference: when
//                 ffmpeg alone cannot decode at the stream's rate, no plug-in can.
//
// Encoded streams are kept in --media DIR (default: a temporary folder removed at the end).
// Lines starting with "RESULT" are the figures, collected by scripts/bench.sh.
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/common/bench_common.hpp"
#include "bench/stream/session_clock.hpp"
#include "platform/byte_io.hpp"
#include "platform/socket.hpp"
#include "platform/video_decompression.hpp"
#include "stream/decoder.hpp"
#include "stream/packet.hpp"
#include "tests/support/media.hpp"

namespace {

using bench::Clock;
using bench::format;

struct Options {
    std::string media;
    int rounds = 5;
    bool throughput = false;
    bool latency = false;
    bool realtime = false;
    bool detail = false;
    double latency_seconds = 20;
    double realtime_seconds = 60;
    int session_threads = 0; // --detail: Session::decode with this many threads as well
    int cpu = 0;             // the core of the real-time runs
    // --size: one high-profile stream of this size replaces the throughput list.
    int width = 0;
    int height = 0;
    int frames = 300;
    int slices = 1;
};

void usage() {
    std::fprintf(stderr,
                 "usage: orvanto-bench-stream [--throughput] [--latency] [--realtime] [--detail]\n"
                 "         [--media DIR] [--rounds N] [--latency-seconds S] [--seconds S]\n"
                 "         [--cpu N] [--size WxH [--frames N] [--slices N]] [--session-threads N]\n"
                 "Without --throughput, --latency or --realtime, runs all three.\n");
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--throughput") {
            options.throughput = true;
        } else if (arg == "--latency") {
            options.latency = true;
        } else if (arg == "--realtime") {
            options.realtime = true;
        } else if (arg == "--detail") {
            options.detail = true;
        } else if (arg == "--media" && has_value) {
            options.media = argv[++i];
        } else if (arg == "--rounds" && has_value) {
            options.rounds = std::atoi(argv[++i]);
        } else if (arg == "--latency-seconds" && has_value) {
            options.latency_seconds = std::atof(argv[++i]);
        } else if (arg == "--seconds" && has_value) {
            options.realtime_seconds = std::atof(argv[++i]);
        } else if (arg == "--cpu" && has_value) {
            options.cpu = std::atoi(argv[++i]);
        } else if (arg == "--size" && has_value) {
            if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2)
                return false;
        } else if (arg == "--frames" && has_value) {
            options.frames = std::atoi(argv[++i]);
        } else if (arg == "--slices" && has_value) {
            options.slices = std::atoi(argv[++i]);
        } else if (arg == "--session-threads" && has_value) {
            options.session_threads = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    if (!options.throughput && !options.latency && !options.realtime)
        options.throughput = options.latency = options.realtime = true;
    return options.rounds > 0 && options.frames > 0 && options.slices > 0 &&
           options.latency_seconds > 0 && options.realtime_seconds > 0 && options.cpu >= 0 &&
           options.session_threads >= 0 && (options.width == 0) == (options.height == 0);
}

// ---- the phone's bytes ------------------------------------------------------------------------

void put_header(uint8_t* out, uint32_t type, uint32_t length, uint64_t timestamp) {
    std::memcpy(out, "TR01", 4);
    tarvi::store_be32(out + 4, type);
    tarvi::store_be32(out + 8, length);
    tarvi::store_be64(out + 12, timestamp);
    tarvi::store_be32(out + 20, 0);
}

void append_packet(std::vector<uint8_t>& out, uint32_t type, uint64_t timestamp,
                   const std::vector<uint8_t>& payload) {
    uint8_t header[tarvi::PACKET_HEADER_SIZE];
    put_header(header, type, static_cast<uint32_t>(payload.size()), timestamp);
    out.insert(out.end(), header, header + sizeof header);
    out.insert(out.end(), payload.begin(), payload.end());
}

uint64_t frame_timestamp(std::size_t index, int fps) {
    return 1'000'000'000ull + index * 1'000'000'000ull / static_cast<uint64_t>(fps);
}

// One audio block per picture, as much sound as a frame interval holds.
std::vector<uint8_t> audio_block(int fps) {
    return std::vector<uint8_t>(static_cast<std::size_t>(48000 / fps) * 2, 0x11);
}

// A recording of what the phone sends for `stream`: the configuration, then per picture an audio
// block and the access unit.
std::vector<uint8_t> recording(const testmedia::PacketStream& stream, int width, int height,
                               int fps) {
    std::vector<uint8_t> out;
    append_packet(out, tarvi::PACKET_CONFIG, 0,
                  testmedia::config_payload(static_cast<uint32_t>(width),
                                            static_cast<uint32_t>(height), stream.sps, stream.pps));
    const std::vector<uint8_t> audio = audio_block(fps);
    for (std::size_t i = 0; i < stream.access_units.size(); ++i) {
        append_packet(out, tarvi::PACKET_AUDIO, frame_timestamp(i, fps), audio);
        append_packet(out, tarvi::PACKET_VIDEO, frame_timestamp(i, fps), stream.access_units[i]);
    }
    return out;
}

// A connected socket pair; the benchmark cannot run without one.
tarvi::SocketPair socket_pair() {
    tarvi::SocketPair pair = tarvi::make_socket_pair();
    if (!pair.first || !pair.second) {
        std::perror("socketpair");
        std::exit(1);
    }
    return pair;
}

// Feeds `bytes` into a socket from a thread of its own and gives `reader` the other end.
template <typename Reader> auto through_socket(const std::vector<uint8_t>& bytes, Reader reader) {
    tarvi::SocketPair pair = socket_pair(); // first: the reader's end, second: the writer's
    std::thread writer([&bytes, &pair] {
        tarvi::write_all(pair.second.get(), bytes.data(), bytes.size());
        pair.second.reset();
    });
    auto result = reader(pair.first.get());
    writer.join();
    return result;
}

// Reads a little from every row of a plane, as a consumer of the picture would.
uint64_t touch(const uint8_t* plane, uint32_t stride, uint32_t row_bytes, uint32_t rows) {
    uint64_t sum = 0;
    for (uint32_t row = 0; row < rows; ++row) {
        const uint8_t* p = plane + std::size_t{row} * stride;
        sum += p[0] + p[row_bytes / 2] + p[row_bytes - 1];
    }
    return sum;
}

// ---- the receive path, as fast as it goes -------------------------------------------------------

struct PipelineResult {
    std::size_t frames = 0;
    std::size_t packets = 0;
    std::size_t held =
        0; // video packets whose picture had not reached the sink by consume's return
    uint64_t checksum = 0;
};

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

// libavcodec alone: the same settings as the session, packets prepared beforehand.
class RawDecoder {
public:
    explicit RawDecoder(const testmedia::PacketStream& stream) {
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
    ~RawDecoder() {
        for (AVPacket* packet : packets)
            av_packet_free(&packet);
    }
    RawDecoder(const RawDecoder&) = delete;
    RawDecoder& operator=(const RawDecoder&) = delete;

    // Decodes every unit; with `per_unit`, the wall time of each unit's send and receive calls.
    std::size_t run(std::vector<double>* per_unit = nullptr) const {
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

    // Decodes `count` units (looping) at `fps` from now on, each when it is due; the lateness of
    // each picture (done - due), or empty on failure.
    std::vector<double> paced(int fps, std::size_t count) const {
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

private:
    // A decoder with the session's settings; null on failure.
    AVCodecContext* open() const {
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

    // Sends one packet (null: drains) and takes out every picture; the number of pictures.
    static std::size_t decode(AVCodecContext* context, AVFrame* frame, const AVPacket* packet) {
        std::size_t frames = 0;
        avcodec_send_packet(context, packet);
        while (avcodec_receive_frame(context, frame) == 0) {
            ++frames;
            av_frame_unref(frame);
        }
        return frames;
    }

    std::vector<AVPacket*> packets;
    std::vector<uint8_t> extradata;
};

bool run_ffmpeg(const std::string& path) {
    return testmedia::run("ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + path +
                          "' -f null -");
}

// ---- streams ------------------------------------------------------------------------------------

struct Loaded {
    bench::StreamKind kind;
    std::string path;
    testmedia::PacketStream packets;
    std::optional<tarvi::video::Format> format;
    std::vector<uint8_t> wire; // the recording, for the throughput runs
};

std::optional<Loaded> load(const bench::StreamKind& kind, const std::string& media,
                           bool with_recording) {
    std::printf("stream %s (%dx%d, %d fps, %s, %d slice%s, %d pictures): ", kind.label.c_str(),
                kind.width, kind.height, kind.fps, kind.profile.c_str(), kind.slices,
                kind.slices == 1 ? "" : "s", kind.frames);
    std::fflush(stdout);
    Loaded loaded;
    loaded.kind = kind;
    loaded.path = bench::encode(kind, media);
    if (loaded.path.empty()) {
        std::fprintf(stderr, "ffmpeg could not encode %s\n", kind.label.c_str());
        return std::nullopt;
    }
    loaded.packets = testmedia::to_packets(testmedia::read_file(loaded.path));
    const auto& p = loaded.packets;
    loaded.format = tarvi::video::Format::from_h264_parameter_sets(p.sps.data(), p.sps.size(),
                                                                   p.pps.data(), p.pps.size(), 4);
    if (!loaded.format || p.access_units.empty()) {
        std::fprintf(stderr, "%s has no usable parameter sets or pictures\n", loaded.path.c_str());
        return std::nullopt;
    }
    std::size_t bytes = 0;
    for (const auto& unit : p.access_units)
        bytes += unit.size();
    std::printf("%.1f Mbit/s at %d fps\n",
                double(bytes) * 8 * kind.fps / double(p.access_units.size()) / 1e6, kind.fps);
    if (with_recording)
        loaded.wire = recording(p, kind.width, kind.height, kind.fps);
    return loaded;
}

// Video packets consumed, and those whose picture had not reached the sink when consume returned.
struct Held {
    std::size_t consumed = 0;
    std::size_t held = 0;
};

// ---- throughput --------------------------------------------------------------------------------

struct Timing {
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> outside; // wall time outside the decompression session
};

template <typename Run> bool timed(Timing& timing, bool child, Run run) {
    const double cpu_start = child ? bench::children_cpu_seconds() : bench::process_cpu_seconds();
    const uint64_t inside_start = bench::session_nanoseconds();
    const Clock::time_point start = Clock::now();
    if (!run())
        return false;
    const double wall = bench::seconds_between(start, Clock::now());
    const double cpu =
        (child ? bench::children_cpu_seconds() : bench::process_cpu_seconds()) - cpu_start;
    timing.wall.push_back(wall);
    timing.cpu.push_back(cpu);
    timing.outside.push_back(
        wall - static_cast<double>(bench::session_nanoseconds() - inside_start) * 1e-9);
    return true;
}

bool throughput(const Options& options, std::vector<Loaded>& streams, Held& held) {
    struct Rows {
        Timing ffmpeg, pipeline, avcodec, session, threaded, reading;
        std::vector<double> wall_ratio, cpu_ratio;
        std::unique_ptr<RawDecoder> raw;
    };
    std::vector<Rows> rows(streams.size());
    if (options.detail)
        for (std::size_t s = 0; s < streams.size(); ++s)
            rows[s].raw = std::make_unique<RawDecoder>(streams[s].packets);

    std::printf("\n== throughput: %d rounds, %s\n", options.rounds, bench::machine_load().c_str());
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t s = 0; s < streams.size(); ++s) {
            Loaded& stream = streams[s];
            Rows& r = rows[s];
            const std::size_t units = stream.packets.access_units.size();
            const auto ffmpeg = [&] {
                return timed(r.ffmpeg, true, [&] { return run_ffmpeg(stream.path); });
            };
            const auto pipeline = [&] {
                return timed(r.pipeline, false, [&] {
                    const PipelineResult result = run_pipeline(stream.wire);
                    held.held += result.held;
                    held.consumed += units;
                    return result.frames == units && result.packets == 2 * units + 1;
                });
            };
            // Alternate which of the pair goes first.
            const bool ok = (round + static_cast<int>(s)) % 2 == 0 ? ffmpeg() && pipeline()
                                                                   : pipeline() && ffmpeg();
            if (!ok) {
                std::fprintf(stderr, "round %d, %s: a run failed\n", round,
                             stream.kind.label.c_str());
                return false;
            }
            r.wall_ratio.push_back(r.pipeline.wall.back() / r.ffmpeg.wall.back());
            r.cpu_ratio.push_back(r.pipeline.cpu.back() / r.ffmpeg.cpu.back());
            if (options.detail) {
                const tarvi::video::Format& format = *stream.format;
                const auto& packets = stream.packets;
                timed(r.avcodec, false, [&] { return r.raw->run() == units; });
                timed(r.session, false, [&] { return run_session(format, packets, 1) == units; });
                if (options.session_threads > 1)
                    timed(r.threaded, false, [&] {
                        return run_session(format, packets, options.session_threads) == units;
                    });
                timed(r.reading, false, [&] { return run_reading(stream.wire) == 2 * units + 1; });
            }
        }
        std::printf("  round %d done (%s)\n", round + 1, bench::machine_load().c_str());
        std::fflush(stdout);
    }

    for (std::size_t s = 0; s < streams.size(); ++s) {
        const Loaded& stream = streams[s];
        const Rows& r = rows[s];
        const double units = static_cast<double>(stream.packets.access_units.size());
        std::printf("\n%s, %.0f pictures (medians of %d rounds)\n", stream.kind.label.c_str(),
                    units, options.rounds);
        std::printf("  %-44s %9s %9s %9s %9s\n", "", "wall ms", "us/frame", "fps", "cpu ms");
        const auto line = [&](const char* name, const Timing& t) {
            if (t.wall.empty())
                return;
            const double wall = bench::median(t.wall);
            std::printf("  %-44s %9.1f %9.1f %9.1f %9.1f\n", name, wall * 1e3, wall * 1e6 / units,
                        units / wall, bench::median(t.cpu) * 1e3);
        };
        line("ffmpeg -threads 1 CLI", r.ffmpeg);
        line("pipeline (socket, read_packet, consume, sink)", r.pipeline);
        line("libavcodec send/receive alone", r.avcodec);
        line("Session::decode (copy, check, decode, NV12)", r.session);
        line("Session::decode, slice threads", r.threaded);
        line("socket + read_packet alone", r.reading);
        std::printf("  per picture outside the decompression session: pipeline %.1f us",
                    bench::median(r.pipeline.outside) * 1e6 / units);
        if (!r.session.outside.empty())
            std::printf(", Session::decode %.1f us",
                        bench::median(r.session.outside) * 1e6 / units);
        std::printf("\n  pipeline / ffmpeg per round (wall):");
        for (const double ratio : r.wall_ratio)
            std::printf(" %.3f", ratio);
        std::printf("\n");
        const double wall = bench::median(r.wall_ratio);
        const double cpu = bench::median(r.cpu_ratio);
        bench::result(
            format("Throughput %s: pipeline / ffmpeg -threads 1", stream.kind.label.c_str()),
            format("%.3f wall (rounds %.2f to %.2f), %.3f cpu", wall,
                   *std::min_element(r.wall_ratio.begin(), r.wall_ratio.end()),
                   *std::max_element(r.wall_ratio.begin(), r.wall_ratio.end()), cpu),
            "<= 1.05", bench::met_if(wall <= 1.05));
    }
    return true;
}

// ---- paced runs ---------------------------------------------------------------------------------

struct PacedFrame {
    Clock::time_point written{};   // the last byte of the video packet goes into the socket
    Clock::time_point ready{};     // the reader is done with the previous picture's packets
    Clock::time_point read{};      // read_packet returned the video packet
    Clock::time_point delivered{}; // the sink returns
    uint64_t inside_ns = 0;        // inside the decompression session for this picture
    bool synchronous = false;      // delivered before the packet's consume returned
    bool seen = false;
};

struct PacedRun {
    Clock::time_point start{}; // when picture 0 is due
    std::chrono::nanoseconds interval{};
    std::vector<PacedFrame> frames;
    std::size_t delivered = 0;
    std::size_t held = 0;
};

// Writes `count` pictures of `stream` (looping) at `fps`, each after one audio block, and takes
// them through the receive path on this thread. Without `decode`, only reads them: how long the
// reader takes to wake up and read, with nothing of ours around it.
PacedRun run_paced(const Loaded& stream, int fps, std::size_t count, bool decode = true,
                   std::chrono::nanoseconds spin = {}) {
    PacedRun run;
    run.interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    run.frames.resize(count);
    const auto& units = stream.packets.access_units;
    const std::vector<uint8_t> config = testmedia::config_payload(
        static_cast<uint32_t>(stream.kind.width), static_cast<uint32_t>(stream.kind.height),
        stream.packets.sps, stream.packets.pps);
    const std::vector<uint8_t> audio = audio_block(fps);

    tarvi::SocketPair pair = socket_pair(); // first: the reader's end, second: the writer's
    run.start = Clock::now() + std::chrono::milliseconds(200);
    std::thread writer([&] {
        uint8_t header[tarvi::PACKET_HEADER_SIZE];
        put_header(header, tarvi::PACKET_CONFIG, static_cast<uint32_t>(config.size()), 0);
        iovec first[2] = {{header, sizeof header},
                          {const_cast<uint8_t*>(config.data()), config.size()}};
        bool ok = tarvi::write_all(pair.second.get(), first);
        for (std::size_t k = 0; ok && k < count; ++k) {
            std::this_thread::sleep_until(run.start + k * run.interval);
            const uint64_t timestamp = frame_timestamp(k, fps);
            uint8_t audio_header[tarvi::PACKET_HEADER_SIZE];
            put_header(audio_header, tarvi::PACKET_AUDIO, static_cast<uint32_t>(audio.size()),
                       timestamp);
            const std::vector<uint8_t>& unit = units[k % units.size()];
            put_header(header, tarvi::PACKET_VIDEO, static_cast<uint32_t>(unit.size()), timestamp);
            // All but the video packet's last byte, then that byte: its write is the start of
            // the picture's latency, and the reader cannot finish the packet before it.
            iovec parts[3] = {{audio_header, sizeof audio_header},
                              {const_cast<uint8_t*>(audio.data()), audio.size()},
                              {header, sizeof header}};
            iovec body{const_cast<uint8_t*>(unit.data()), unit.size() - 1};
            iovec last{const_cast<uint8_t*>(unit.data() + unit.size() - 1), 1};
            ok = tarvi::write_all(pair.second.get(), parts) &&
                 tarvi::write_all(pair.second.get(), {&body, 1});
            run.frames[k].written = Clock::now();
            ok = ok && tarvi::write_all(pair.second.get(), {&last, 1});
        }
        pair.second.reset();
    });

    std::size_t index = 0;
    uint64_t inside_start = 0;
    uint64_t expected_pts = 0;
    bool synchronous = false;
    tarvi::Decoder decoder(
        [&](const obs_source_frame& frame) {
            if (index < count && frame.timestamp == expected_pts) {
                PacedFrame& f = run.frames[index];
                f.inside_ns = bench::session_nanoseconds() - inside_start;
                f.seen = true;
                synchronous = true;
                ++run.delivered;
                f.delivered = Clock::now(); // last: the sink returns now
            }
        },
        [](const obs_source_audio&) {}, bench::timed_session);
    tarvi::Packet packet;
    if (count > 0)
        run.frames[0].ready = Clock::now();
    while (tarvi::read_packet(pair.first.get(), packet)) {
        const bool video = packet.type == tarvi::PACKET_VIDEO;
        if (video) {
            if (index < count)
                run.frames[index].read = Clock::now();
            expected_pts = packet.timestamp;
            synchronous = false;
            inside_start = bench::session_nanoseconds();
        }
        if (!decode) {
            if (video && index < count) {
                run.frames[index].seen = synchronous = true;
                run.frames[index].delivered = run.frames[index].read;
                ++run.delivered;
                const Clock::time_point until = Clock::now() + spin;
                while (Clock::now() < until) {
                }
            }
        } else if (!decoder.consume(packet)) {
            std::fprintf(stderr, "consume refused a packet\n");
            break;
        }
        if (video) {
            if (index < count)
                run.frames[index].synchronous = synchronous;
            if (!synchronous)
                ++run.held;
            ++index;
            if (index < count)
                run.frames[index].ready = Clock::now();
        }
    }
    writer.join();
    return run;
}

std::string milliseconds(double seconds) {
    return format("%.3f", seconds * 1e3);
}

void latency(const Options& options, const std::vector<Loaded>& streams, Held& held) {
    std::printf("\n== added latency: paced at 30 fps for %.0f s per stream, %s\n",
                options.latency_seconds, bench::machine_load().c_str());
    for (const Loaded& stream : streams) {
        const int fps = 30;
        const auto count = static_cast<std::size_t>(options.latency_seconds * fps);
        const PacedRun run = run_paced(stream, fps, count);
        // A packet that arrives while the previous picture is still being decoded waits for
        // that decode: its latency then counts from when the reader was free again.
        std::vector<double> added, total, inside, reading, processing;
        std::size_t queued = 0;
        for (const PacedFrame& f : run.frames) {
            if (!f.seen)
                continue;
            const double whole = bench::seconds_between(f.written, f.delivered);
            const double waited = std::max(0.0, bench::seconds_between(f.written, f.ready));
            queued += waited > 0;
            total.push_back(whole);
            inside.push_back(static_cast<double>(f.inside_ns) * 1e-9);
            added.push_back(whole - waited - inside.back());
            // The two parts of the added latency: the reader waking up and taking the rest of
            // the packet from the socket, then consume outside the decompression session (checks,
            // the sink).
            reading.push_back(bench::seconds_between(std::max(f.written, f.ready), f.read));
            processing.push_back(bench::seconds_between(f.read, f.delivered) - inside.back());
        }
        held.held += run.held;
        held.consumed += count;
        const auto spread = [](const std::vector<double>& v) {
            return format("p50 %s, p99 %s, max %s ms",
                          milliseconds(bench::percentile(v, 50)).c_str(),
                          milliseconds(bench::percentile(v, 99)).c_str(),
                          milliseconds(bench::percentile(v, 100)).c_str());
        };
        const double p50 = bench::percentile(added, 50);
        const double p99 = bench::percentile(added, 99);
        const double max = bench::percentile(added, 100);
        std::printf("%s30: %zu of %zu pictures (%zu arrived while the previous one was still "
                    "being decoded); written -> sink returned: p50 %s ms, p99 %s ms, max %s ms; "
                    "inside the session: p50 %s ms, max %s ms\n",
                    stream.kind.label.c_str(), run.delivered, count, queued,
                    milliseconds(bench::percentile(total, 50)).c_str(),
                    milliseconds(bench::percentile(total, 99)).c_str(),
                    milliseconds(bench::percentile(total, 100)).c_str(),
                    milliseconds(bench::percentile(inside, 50)).c_str(),
                    milliseconds(bench::percentile(inside, 100)).c_str());
        std::printf("  added latency %s\n    of which the reader waking and reading the packet's "
                    "rest: %s\n    of which consume outside the decompression session (checks, "
                    "sink): %s\n",
                    spread(added).c_str(), spread(reading).c_str(), spread(processing).c_str());
        // The same writer with a reader that only reads: the machine's own wake-up latency.
        const PacedRun bare = run_paced(stream, fps, count, false);
        std::vector<double> wake;
        for (const PacedFrame& f : bare.frames)
            if (f.seen)
                wake.push_back(bench::seconds_between(std::max(f.written, f.ready), f.read));
        std::printf(
            "    for comparison, a reader that only reads (no decoding): wakes and reads in "
            "%s\n",
            spread(wake).c_str());
        // And a reader that only reads, then keeps its CPU busy for as long as a decode takes:
        // how late the scheduler wakes a thread that works in bursts like the decoder.
        const auto busy =
            std::chrono::nanoseconds(static_cast<int64_t>(bench::percentile(inside, 50) * 1e9));
        const PacedRun spinning = run_paced(stream, fps, count, false, busy);
        std::vector<double> bursty_wake;
        for (const PacedFrame& f : spinning.frames)
            if (f.seen)
                bursty_wake.push_back(bench::seconds_between(std::max(f.written, f.ready), f.read));
        std::printf("    and one that only reads, then keeps the CPU busy for as long as a decode "
                    "takes: wakes and reads in %s\n",
                    spread(bursty_wake).c_str());
        const bool is_1080 = stream.kind.height == 1080;
        bench::result(format("Added latency %dp30 (p50 / p99 / max)", stream.kind.height),
                      format("%s / %s / %s ms", milliseconds(p50).c_str(),
                             milliseconds(p99).c_str(), milliseconds(max).c_str()),
                      is_1080 ? "p99 <= 0.5 ms" : "(none)",
                      is_1080 ? bench::met_if(p99 <= 0.0005 && run.delivered == count) : "");
        bench::result(format("Added latency %dp30, its parts (p99): the worker waking and "
                             "reading / consume outside the decompression session",
                             stream.kind.height),
                      format("%s / %s ms (a reader without our code, busy as long as a decode: "
                             "wakes in %s ms)",
                             milliseconds(bench::percentile(reading, 99)).c_str(),
                             milliseconds(bench::percentile(processing, 99)).c_str(),
                             milliseconds(bench::percentile(bursty_wake, 99)).c_str()),
                      "(parts of the above)", "");
    }
}

// ---- real time on one core ----------------------------------------------------------------------

// Puts every thread of this process on `cpu`; threads and children made later inherit it.
bool pin_to(int cpu, cpu_set_t& previous) {
    sched_getaffinity(0, sizeof previous, &previous);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    bool ok = true;
    for (const int tid : bench::thread_ids())
        ok = sched_setaffinity(tid, sizeof set, &set) == 0 && ok;
    return ok;
}

void unpin(const cpu_set_t& previous) {
    for (const int tid : bench::thread_ids())
        sched_setaffinity(tid, sizeof previous, &previous);
}

void realtime(const Options& options, const std::vector<Loaded>& streams, Held& held) {
    std::printf("\n== real time: %.0f s per stream, the whole process on core %d, %s\n",
                options.realtime_seconds, options.cpu, bench::machine_load().c_str());
    cpu_set_t previous;
    if (!pin_to(options.cpu, previous)) {
        std::fprintf(stderr, "cannot pin the process to core %d\n", options.cpu);
        return;
    }
    for (const Loaded& stream : streams) {
        const int fps = stream.kind.fps;
        const std::string name = format("%dp%d", stream.kind.height, fps);
        // The reference: ffmpeg alone on the same stream and core.
        std::vector<double> ffmpeg_fps;
        for (int i = 0; i < 3; ++i) {
            const Clock::time_point start = Clock::now();
            run_ffmpeg(stream.path);
            ffmpeg_fps.push_back(double(stream.packets.access_units.size()) /
                                 bench::seconds_between(start, Clock::now()));
        }
        const double reference = bench::median(ffmpeg_fps);
        // libavcodec alone, per access unit: the least of three passes is what the unit costs on
        // this core when nothing else intervenes.
        std::vector<double> unit_cost;
        {
            const RawDecoder raw(stream.packets);
            std::vector<std::vector<double>> passes(3);
            for (auto& pass : passes)
                raw.run(&pass);
            unit_cost = passes[0];
            for (const auto& pass : passes)
                for (std::size_t i = 0; i < unit_cost.size() && i < pass.size(); ++i)
                    unit_cost[i] = std::min(unit_cost[i], pass[i]);
        }

        const auto count = static_cast<std::size_t>(options.realtime_seconds * fps);
        const PacedRun run = run_paced(stream, fps, count);
        held.held += run.held;
        held.consumed += count;
        const double interval = std::chrono::duration<double>(run.interval).count();
        std::size_t late = 0, own_decode = 0, behind = 0;
        std::string details; // the first late pictures, where their time went
        double worst = -1e9;
        std::vector<double> lateness;
        for (std::size_t k = 0; k < count; ++k) {
            const PacedFrame& f = run.frames[k];
            if (!f.seen) {
                ++late;
                continue;
            }
            const double l = bench::seconds_between(run.start + k * run.interval, f.delivered);
            lateness.push_back(l);
            worst = std::max(worst, l);
            if (l > interval) {
                ++late;
                if (late <= 5)
                    details += format(
                        "\n    picture %zu, %s ms late: written %s ms after it was due, read %s ms "
                        "after that, %s ms inside the session, %s ms in the rest of consume",
                        k, milliseconds(l).c_str(),
                        milliseconds(
                            bench::seconds_between(run.start + k * run.interval, f.written))
                            .c_str(),
                        milliseconds(bench::seconds_between(std::max(f.written, f.ready), f.read))
                            .c_str(),
                        milliseconds(static_cast<double>(f.inside_ns) * 1e-9).c_str(),
                        milliseconds(bench::seconds_between(f.read, f.delivered) -
                                     static_cast<double>(f.inside_ns) * 1e-9)
                            .c_str());
                // Why: its own decode took longer than an interval, or it waited for an earlier
                // picture's decode to finish.
                if (static_cast<double>(f.inside_ns) * 1e-9 > interval)
                    ++own_decode;
                else if (f.ready > f.written)
                    ++behind;
            }
        }
        // The same schedule on the same core with libavcodec alone (no socket, no plug-in code):
        // how many pictures the machine itself makes late.
        std::size_t reference_late = 0;
        double reference_worst = 0;
        for (const double l : RawDecoder(stream.packets).paced(fps, count)) {
            reference_late += l > interval;
            reference_worst = std::max(reference_worst, l);
        }
        const std::size_t slow_units = static_cast<std::size_t>(std::count_if(
            unit_cost.begin(), unit_cost.end(), [&](double t) { return t > interval; }));
        std::printf("%s: %zu of %zu pictures delivered; lateness p50 %s ms, p99 %s ms, max %s ms;"
                    " %zu later than one interval (%.1f ms); ffmpeg -threads 1 alone on this "
                    "core: %.1f fps\n",
                    name.c_str(), run.delivered, count,
                    milliseconds(bench::percentile(lateness, 50)).c_str(),
                    milliseconds(bench::percentile(lateness, 99)).c_str(),
                    milliseconds(worst).c_str(), late, interval * 1e3, reference);
        std::printf("  late pictures whose own decode took longer than an interval: %zu; that "
                    "waited for an earlier decode: %zu; other: %zu%s\n"
                    "  libavcodec alone on this core, per access unit (least of 3 passes): p50 %s "
                    "ms, max %s ms; %zu of %zu units take longer than an interval\n",
                    own_decode, behind, late - own_decode - behind, details.c_str(),
                    milliseconds(bench::percentile(unit_cost, 50)).c_str(),
                    milliseconds(bench::percentile(unit_cost, 100)).c_str(), slow_units,
                    unit_cost.size());
        std::printf("  libavcodec alone on the same schedule and core, right after: %zu of %zu "
                    "late, max lateness %s ms\n",
                    reference_late, count, milliseconds(reference_worst).c_str());
        const bool ffmpeg_keeps_up = reference >= fps && slow_units == 0;
        bench::result(
            format("Real time %s, %.0f s on one core", name.c_str(), options.realtime_seconds),
            format("max lateness %s ms, %zu of %zu late (libavcodec alone on the same schedule: "
                   "%zu late, max %s ms; ffmpeg alone: %.0f fps)",
                   milliseconds(worst).c_str(), late, count, reference_late,
                   milliseconds(reference_worst).c_str(), reference),
            format("0 late by > %.1f ms", interval * 1e3),
            late == 0                                ? "met"
            : ffmpeg_keeps_up && reference_late == 0 ? "missed"
                                                     : "missed (libavcodec alone too)");
    }
    unpin(previous);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    std::string media = options.media;
    bool temporary = false;
    if (media.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        media = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvanto-bench-XXXXXX";
        if (!mkdtemp(media.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        temporary = true;
    } else {
        testmedia::run("mkdir -p '" + media + "'");
    }
    std::printf("orvanto-bench-stream: %s; streams in %s\n", bench::machine_load().c_str(),
                media.c_str());

    Held held;
    bool ok = true;
    if (options.throughput) {
        std::vector<bench::StreamKind> kinds = bench::throughput_streams();
        if (options.width > 0) {
            bench::StreamKind custom;
            custom.label =
                format("%dx%d high, %d slices", options.width, options.height, options.slices);
            custom.width = options.width;
            custom.height = options.height;
            custom.profile = "high";
            custom.frames = options.frames;
            custom.slices = options.slices;
            kinds = {custom};
        }
        std::vector<Loaded> streams;
        for (const auto& kind : kinds) {
            std::optional<Loaded> loaded = load(kind, media, true);
            if (!loaded)
                return 1;
            streams.push_back(std::move(*loaded));
        }
        ok = throughput(options, streams, held) && ok;
    }
    if (options.latency) {
        std::vector<Loaded> streams;
        for (const auto& kind : {bench::stream_1080p30(), bench::stream_2160p30()}) {
            std::optional<Loaded> loaded = load(kind, media, false);
            if (!loaded)
                return 1;
            streams.push_back(std::move(*loaded));
        }
        latency(options, streams, held);
    }
    if (options.realtime) {
        std::vector<Loaded> streams;
        for (const auto& kind : {bench::stream_1080p60(), bench::stream_2160p30()}) {
            std::optional<Loaded> loaded = load(kind, media, false);
            if (!loaded)
                return 1;
            streams.push_back(std::move(*loaded));
        }
        realtime(options, streams, held);
    }
    bench::result("Pictures held back inside the plug-in (zerolatency streams)",
                  format("%zu of %zu video packets", held.held, held.consumed), "0",
                  bench::met_if(held.held == 0 && held.consumed > 0));

    if (temporary)
        testmedia::run("rm -rf '" + media + "'");
    return ok ? 0 : 1;
}
