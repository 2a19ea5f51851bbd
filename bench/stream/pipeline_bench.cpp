// orvanto-bench-stream: the phone stream pipeline against the ffmpeg command line.
//
// A 1080p H.264 stream is encoded with the ffmpeg command line (libx264, high profile,
// zerolatency) into a temporary folder. Each round then times, in an order that changes from
// round to round:
//   ffmpeg     `ffmpeg -threads 1 -i stream.h264 -f null -` (the reference)
//   pipeline   a writer thread puts our packets (configuration, video, 48 kHz audio) into a
//              socket; read_packet + Decoder::consume deliver NV12 frames to a sink that touches
//              every row of both planes
//   avcodec    libavcodec send/receive alone, in this process, on the same access units already
//              in memory with padding (no copy, no NV12), same decoder settings
//   session    video::Session::decode on the access units in memory (copy, NAL check,
//              send/receive, NV12 interleave, callback)
//   reading    the writer thread and read_packet alone, without decoding
// and prints the medians of wall time and of CPU time (this process and its children; other
// load on the machine disturbs wall time more than CPU time), the pipeline/ffmpeg ratios and the
// time per packet spent outside libavcodec's send and receive calls, which the decompression layer
// measures in the same runs.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

#include "platform/video_decompression.hpp"
#include "stream/decoder.hpp"
#include "stream/packet.hpp"
#include "tests/decoder/media.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int width = 1920;
    int height = 1080;
    int frames = 300;
    int rounds = 5;
    int session_threads = 1;
    bool keep = false;
};

void usage() {
    std::fprintf(stderr, "usage: orvanto-bench-stream [--size WxH] [--frames N] [--rounds N] "
                         "[--session-threads N] [--keep]\n");
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--size" && has_value) {
            if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2)
                return false;
        } else if (arg == "--frames" && has_value) {
            options.frames = std::atoi(argv[++i]);
        } else if (arg == "--rounds" && has_value) {
            options.rounds = std::atoi(argv[++i]);
        } else if (arg == "--session-threads" && has_value) {
            options.session_threads = std::atoi(argv[++i]);
        } else if (arg == "--keep") {
            options.keep = true;
        } else {
            return false;
        }
    }
    return options.width > 0 && options.height > 0 && options.frames > 0 && options.rounds > 0 &&
           options.session_threads > 0;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }
    return total;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void put_header(std::vector<uint8_t>& out, uint32_t type, uint32_t length, uint64_t timestamp) {
    out.insert(out.end(), {'T', 'R', '0', '1'});
    testmedia::put_be32(out, type);
    testmedia::put_be32(out, length);
    testmedia::put_be32(out, static_cast<uint32_t>(timestamp >> 32));
    testmedia::put_be32(out, static_cast<uint32_t>(timestamp));
    testmedia::put_be32(out, 0);
}

// The bytes the phone would send: the configuration, then per picture one audio block of a
// frame's duration (1600 samples at 30 fps) and the access unit.
std::vector<uint8_t> wire_bytes(const testmedia::PacketStream& stream, int width, int height) {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> config = testmedia::config_payload(
        static_cast<uint32_t>(width), static_cast<uint32_t>(height), stream.sps, stream.pps);
    put_header(out, tarvi::PACKET_CONFIG, static_cast<uint32_t>(config.size()), 0);
    out.insert(out.end(), config.begin(), config.end());
    const std::vector<uint8_t> audio(3200, 0x11);
    for (std::size_t i = 0; i < stream.access_units.size(); ++i) {
        const uint64_t timestamp = testmedia::timestamp_of(i);
        put_header(out, tarvi::PACKET_AUDIO, static_cast<uint32_t>(audio.size()), timestamp);
        out.insert(out.end(), audio.begin(), audio.end());
        const std::vector<uint8_t>& unit = stream.access_units[i];
        put_header(out, tarvi::PACKET_VIDEO, static_cast<uint32_t>(unit.size()), timestamp);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// Feeds `bytes` into one end of a socket pair from a thread of its own and gives `reader` the
// other end; returns the reader's result.
template <typename Reader> auto through_socket(const std::vector<uint8_t>& bytes, Reader reader) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    std::thread writer([&bytes, fd = fds[1]] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    auto result = reader(fds[0]);
    writer.join();
    ::close(fds[0]);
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

struct PipelineResult {
    std::size_t frames = 0;
    std::size_t packets = 0;
    uint64_t checksum = 0;
};

PipelineResult run_pipeline(const std::vector<uint8_t>& bytes) {
    return through_socket(bytes, [](int fd) {
        PipelineResult result;
        tarvi::Decoder decoder(
            [&result](const obs_source_frame& frame) {
                ++result.frames;
                result.checksum +=
                    touch(frame.data[0], frame.linesize[0], frame.width, frame.height);
                result.checksum += touch(frame.data[1], frame.linesize[1],
                                         (frame.width + 1) / 2 * 2, (frame.height + 1) / 2);
            },
            [&result](const obs_source_audio& audio) { result.checksum += audio.frames; });
        tarvi::Packet packet;
        while (tarvi::read_packet(fd, packet)) {
            ++result.packets;
            if (!decoder.consume(packet)) {
                std::fprintf(stderr, "consume refused packet %zu\n", result.packets);
                break;
            }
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

struct Touching {
    std::size_t frames = 0;
    uint64_t checksum = 0;
    static void callback(void* context, int32_t status, const tarvi::video::Picture* picture,
                         int64_t) {
        auto* self = static_cast<Touching*>(context);
        if (status != 0 || !picture)
            return;
        ++self->frames;
        const auto width = static_cast<uint32_t>(picture->width);
        const auto height = static_cast<uint32_t>(picture->height);
        self->checksum += touch(picture->planes[0], picture->bytes_per_row[0], width, height);
        self->checksum += touch(picture->planes[1], picture->bytes_per_row[1], (width + 1) / 2 * 2,
                                (height + 1) / 2);
    }
};

std::size_t run_session(const tarvi::video::Format& format, const testmedia::PacketStream& stream,
                        int threads) {
    Touching touching;
    tarvi::video::SessionOptions options;
    options.thread_count = threads;
    auto session = tarvi::video::Session::create(format, &Touching::callback, &touching, options);
    if (!session)
        return 0;
    for (std::size_t i = 0; i < stream.access_units.size(); ++i) {
        const std::vector<uint8_t>& unit = stream.access_units[i];
        session->decode(unit.data(), unit.size(), static_cast<int64_t>(i));
    }
    session->wait_for_asynchronous_frames();
    return touching.frames;
}

// libavcodec alone: the same settings as the session, packets prepared beforehand.
struct RawDecoder {
    std::vector<AVPacket*> packets;
    std::vector<uint8_t> extradata;

    RawDecoder(const testmedia::PacketStream& stream) {
        const std::vector<uint8_t>& sps = stream.sps;
        const std::vector<uint8_t>& pps = stream.pps;
        extradata = {1,
                     sps[1],
                     sps[2],
                     sps[3],
                     0xFF,
                     0xE1,
                     static_cast<uint8_t>(sps.size() >> 8),
                     static_cast<uint8_t>(sps.size())};
        extradata.insert(extradata.end(), sps.begin(), sps.end());
        extradata.insert(extradata.end(), {1, static_cast<uint8_t>(pps.size() >> 8),
                                           static_cast<uint8_t>(pps.size())});
        extradata.insert(extradata.end(), pps.begin(), pps.end());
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

    std::size_t run() const {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        context->extradata =
            static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(context->extradata, extradata.data(), extradata.size());
        context->extradata_size = static_cast<int>(extradata.size());
        context->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_UNALIGNED;
        context->thread_count = 1;
        context->log_level_offset = AV_LOG_DEBUG;
        std::size_t frames = 0;
        AVFrame* frame = av_frame_alloc();
        if (avcodec_open2(context, codec, nullptr) == 0) {
            const auto receive = [&] {
                while (avcodec_receive_frame(context, frame) == 0) {
                    ++frames;
                    av_frame_unref(frame);
                }
            };
            for (AVPacket* packet : packets) {
                avcodec_send_packet(context, packet);
                receive();
            }
            avcodec_send_packet(context, nullptr);
            receive();
        }
        av_frame_free(&frame);
        avcodec_free_context(&context);
        return frames;
    }
};

bool run_ffmpeg(const std::string& path) {
    return testmedia::run("ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + path +
                          "' -f null -");
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string directory = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvanto-bench-XXXXXX";
    if (!mkdtemp(directory.data())) {
        std::perror("mkdtemp");
        return 1;
    }

    const std::string size = std::to_string(options.width) + "x" + std::to_string(options.height);
    testmedia::StreamSpec spec;
    spec.name = "bench-high-" + size;
    spec.input = "testsrc2=size=" + size + ":rate=30";
    spec.frames = options.frames;
    spec.codec = "-pix_fmt yuv420p -profile:v high -tune zerolatency";
    std::printf("encoding %d frames of %s (libx264 high, zerolatency) into %s ...\n",
                options.frames, size.c_str(), directory.c_str());
    std::fflush(stdout);
    const std::string path = testmedia::encode(spec, directory);
    if (path.empty()) {
        std::fprintf(stderr, "ffmpeg could not encode the stream\n");
        return 1;
    }
    const testmedia::PacketStream stream = testmedia::to_packets(testmedia::read_file(path));
    const std::vector<uint8_t> bytes = wire_bytes(stream, options.width, options.height);
    const std::size_t units = stream.access_units.size();
    std::optional<tarvi::video::Format> format = tarvi::video::Format::from_h264_parameter_sets(
        stream.sps.data(), stream.sps.size(), stream.pps.data(), stream.pps.size(), 4);
    if (!format || units == 0) {
        std::fprintf(stderr, "the encoded stream has no usable parameter sets or pictures\n");
        return 1;
    }
    const RawDecoder raw(stream);

    struct Row {
        const char* name = "";
        std::function<bool()> run;
        std::vector<double> times;
        std::vector<double> cpu;
        std::vector<double> outside; // wall time outside libavcodec's send/receive calls
    };
    std::vector<Row> rows;
    const auto add = [&rows](const char* name, std::function<bool()> run) {
        Row row;
        row.name = name;
        row.run = std::move(run);
        rows.push_back(std::move(row));
    };
    add("ffmpeg -threads 1 CLI", [&] { return run_ffmpeg(path); });
    add("pipeline (socket, read_packet, consume, sink)", [&] {
        const PipelineResult r = run_pipeline(bytes);
        return r.frames == units && r.packets == 2 * units + 1;
    });
    add("libavcodec send/receive alone", [&] { return raw.run() == units; });
    add("Session::decode (copy, check, decode, NV12)",
        [&] { return run_session(*format, stream, 1) == units; });
    if (options.session_threads > 1)
        add("Session::decode, slice threads",
            [&] { return run_session(*format, stream, options.session_threads) == units; });
    add("socket + read_packet alone", [&] { return run_reading(bytes) == 2 * units + 1; });

    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t k = 0; k < rows.size(); ++k) {
            // Rotate the order so that no row always runs first or after the same neighbour.
            Row& row = rows[(k + static_cast<std::size_t>(round)) % rows.size()];
            const double cpu_start = cpu_seconds();
            const uint64_t inside_start = tarvi::video::call_counts().decoder_nanoseconds;
            const Clock::time_point start = Clock::now();
            if (!row.run()) {
                std::fprintf(stderr, "round %d: %s failed\n", round, row.name);
                return 1;
            }
            row.times.push_back(seconds_since(start));
            row.cpu.push_back(cpu_seconds() - cpu_start);
            const uint64_t inside = tarvi::video::call_counts().decoder_nanoseconds - inside_start;
            row.outside.push_back(row.times.back() - static_cast<double>(inside) * 1e-9);
        }
    }

    const double packets = static_cast<double>(units);
    std::printf("\n%zu access units, %zu bytes on the wire, %d rounds (medians)\n\n", units,
                bytes.size(), options.rounds);
    std::printf("%-46s %9s %9s %9s %9s\n", "", "wall ms", "us/frame", "fps", "cpu ms");
    for (const Row& row : rows) {
        const double t = median(row.times);
        std::printf("%-46s %9.1f %9.1f %9.1f %9.1f\n", row.name, t * 1e3, t * 1e6 / packets,
                    packets / t, median(row.cpu) * 1e3);
    }
    const auto ratio = [&](std::size_t a, std::size_t b) {
        return median(rows[a].times) / median(rows[b].times);
    };
    const auto cpu_ratio = [&](std::size_t a, std::size_t b) {
        return median(rows[a].cpu) / median(rows[b].cpu);
    };
    const auto us_per_packet = [&](const std::vector<double>& seconds) {
        return median(seconds) * 1e6 / packets;
    };
    const Row& pipeline = rows[1];
    const Row& avcodec = rows[2];
    const Row& session = rows[3];
    const Row& reading = rows.back();
    std::printf("\npipeline / ffmpeg CLI: wall %.3f, cpu %.3f (target <= 1.05)\n", ratio(1, 0),
                cpu_ratio(1, 0));
    std::printf("pipeline / libavcodec alone: wall %.3f, cpu %.3f\n", ratio(1, 2), cpu_ratio(1, 2));
    std::printf("\nper packet, outside libavcodec's send/receive (measured in the same runs):\n");
    std::printf("  pipeline: %.1f us of %.1f us\n", us_per_packet(pipeline.outside),
                us_per_packet(pipeline.times));
    std::printf("  session:  %.1f us of %.1f us (copy, NAL check, NV12 interleave, callback)\n",
                us_per_packet(session.outside), us_per_packet(session.times));
    std::printf(
        "  socket + read_packet alone (writer thread included): %.1f us wall, %.1f us cpu\n",
        us_per_packet(reading.times), us_per_packet(reading.cpu));
    (void)avcodec;

    if (!options.keep)
        testmedia::run("rm -rf '" + directory + "'");
    return 0;
}
