// orvanto-bench-stream: the phone stream's whole receive path against the ffmpeg command line.
//
// The receive path is what the capture worker runs for a connection: a writer thread (standing
// in for usbmuxd) puts the phone's packets (configuration, video, 48 kHz audio) into a Unix
// socket; read_packet reads them and the connection's tarvi::Pipeline (timeline, clock recovery,
// catch-up, decoder, sound retimer) turns them into NV12 pictures and sound for a sink. Three
// measurements, each selectable (all of them by default):
//
//   --throughput  720p baseline, 1080p high, 1080x1920 high and 2160p high streams. Each round
//                 times, back to back and in alternating order,
//                   ffmpeg    `ffmpeg -threads 1 -i stream.h264 -f null -`
//                   pipeline  the recorded packet stream through the receive path, into a sink
//                             that reads every row of both planes
//                 and the figure is the median over the rounds of pipeline / ffmpeg, in wall
//                 time (and in CPU time: this process against the ffmpeg child). --detail adds
//                 libavcodec's send/receive alone, Decoder::decode alone, and reading alone.
//   --latency     a writer paced at 30 fps, 1080p and 2160p. Per picture: from the moment the
//                 last byte of its packet is written into the socket to the return of the sink,
//                 less the time spent inside the video decoder for it (Decoder::decode
//                 less its sink, timed by bench/stream/session_clock). Also counts pictures held
//                 back: a video packet whose picture did not reach the sink before the
//                 pipeline's take returned.
//   --realtime    1080p60 and 2160p30 streams paced for --seconds (60) with the whole process
//                 (writer included) on one core. Lateness of picture k is its delivery time less
//                 (stream start + k / fps); a picture is late when that exceeds one frame
//                 interval (a picture the catch-up dropped counts as late). ffmpeg -threads 1 on
//                 the same stream and core is the reference: when ffmpeg alone cannot decode at
//                 the stream's rate, no plug-in can.
//
// Encoded streams are kept in --media DIR (default: a temporary folder removed at the end).
// Lines starting with "RESULT" are the figures, collected by scripts/bench.sh.
//
// The files: stream_bytes.cpp (what the phone sends, a socket to send it through), receive_path.cpp
// (the receive path and its pieces as fast as they go, ffmpeg), streams.cpp (encoding and loading),
// throughput.cpp, paced.cpp (paced runs), latency.cpp and realtime.cpp; this file reads the options
// and runs the measurements chosen.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/bench_common.hpp"
#include "bench/stream/pipeline_bench.hpp"
#include "tools/media/test_media.hpp"

using namespace streambench;

namespace {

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

// The folder for the encoded streams: --media (made when missing), or a new temporary one, which
// `temporary` then asks to remove at the end. False when no folder could be made.
bool media_folder(const Options& options, std::string& media, bool& temporary) {
    media = options.media;
    temporary = false;
    if (media.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        media = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvanto-bench-XXXXXX";
        if (!mkdtemp(media.data())) {
            std::perror("mkdtemp");
            return false;
        }
        temporary = true;
    } else {
        if (!testmedia::run("mkdir -p '" + media + "'")) {
            std::fprintf(stderr, "cannot make %s\n", media.c_str());
            return false;
        }
    }
    return true;
}

// The throughput list, or the one --size stream that replaces it.
std::vector<bench::StreamKind> throughput_kinds(const Options& options) {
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
    return kinds;
}

// Every stream of `kinds`, loaded in turn; nullopt as soon as one cannot be.
std::optional<std::vector<Loaded>> load_all(const std::vector<bench::StreamKind>& kinds,
                                            const std::string& media, bool with_recording) {
    std::vector<Loaded> streams;
    for (const auto& kind : kinds) {
        std::optional<Loaded> loaded = load(kind, media, with_recording);
        if (!loaded)
            return std::nullopt;
        streams.push_back(std::move(*loaded));
    }
    return streams;
}

// Runs the measurements chosen, counting the pictures held back into `held`. Nullopt when a
// stream could not be loaded; otherwise false when a throughput run failed.
std::optional<bool> measure(const Options& options, const std::string& media, Held& held) {
    bool ok = true;
    if (options.throughput) {
        std::optional<std::vector<Loaded>> streams =
            load_all(throughput_kinds(options), media, true);
        if (!streams)
            return std::nullopt;
        ok = throughput(options, *streams, held) && ok;
    }
    if (options.latency) {
        std::optional<std::vector<Loaded>> streams =
            load_all({bench::stream_1080p30(), bench::stream_2160p30()}, media, false);
        if (!streams)
            return std::nullopt;
        latency(options, *streams, held);
    }
    if (options.realtime) {
        std::optional<std::vector<Loaded>> streams =
            load_all({bench::stream_1080p60(), bench::stream_2160p30()}, media, false);
        if (!streams)
            return std::nullopt;
        realtime(options, *streams, held);
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    std::string media;
    bool temporary = false;
    if (!media_folder(options, media, temporary))
        return 1;
    std::printf("orvanto-bench-stream: %s; streams in %s\n", bench::machine_load().c_str(),
                media.c_str());

    Held held;
    const std::optional<bool> ok = measure(options, media, held);
    if (!ok)
        return 1;
    bench::result("Pictures held back inside the plug-in (zerolatency streams)",
                  format("%zu of %zu video packets", held.held, held.taken), "0",
                  bench::met_if(held.held == 0 && held.taken > 0));

    if (temporary && !testmedia::run("rm -rf '" + media + "'"))
        std::fprintf(stderr, "cannot remove %s\n", media.c_str());
    return *ok ? 0 : 1;
}
