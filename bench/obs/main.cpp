// orvanto-bench-obs: the built orvanto.so in real libobs, fed by the phone simulator running in
// child processes. Measures
//   stop    the source's destroy callback during a stream and during the pause between scans,
//           and the time from its update callback (a new "device") to the picture being cleared;
//   stuck   against a daemon that answers one byte every 1.5 s (each byte inside a receive
//           time-out): how long obs_source_properties (the phone list) takes to return, and the
//           destroy callback while the source's worker is inside an exchange;
//   idle    the CPU time of the capture worker of a source with no phone attached (it scans once
//           a second against a simulator with no phones), and the process's CPU time beside
//           libobs alone;
//   memory  resident memory over a long stream, and over many connect/disconnect cycles, with
//           the open descriptors before and after.
//
// How it sees inside: this executable puts its own obs_register_source_s and
// obs_source_output_video in front of libobs's and wraps the module's callbacks (trace.hpp).
// Nothing in the module is changed for this.
//
// The simulators run in processes of their own (sim_process.hpp), so that this process's memory,
// descriptors and CPU time are libobs's and the plug-in's only. Lines starting with "RESULT" are
// the figures. The parts live in stop_phase.cpp, stuck_phase.cpp, idle_phase.cpp and
// memory_phase.cpp; this file reads the options and starts the simulators and libobs.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <obs.h>
#include <util/base.h>

#include "bench/obs/obs_bench.hpp"
#include "bench/obs/phases.hpp"
#include "bench/obs/sim_process.hpp"
#include "bench/obs/trace.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/sim/simulator.hpp"

namespace host = tarvi::host;
namespace sim = tarvi::sim;
using namespace obsbench;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: orvanto-bench-obs [--stop] [--stuck] [--idle] [--memory] [--outliers]\n"
                 "         [--long]\n"
                 "         [--media DIR] [--module PATH] [--reps N] [--idle-seconds S]\n"
                 "         [--stream-seconds S] [--cycles N]\n"
                 "Without --stop, --stuck, --idle or --memory, runs all four. --long streams for "
                 "600 s.\n"
                 "--outliers (only when named): resident memory over 100 connections, each "
                 "with one\ntimestamp off by a random amount.\n");
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--stop") {
            o.stop = true;
        } else if (arg == "--stuck") {
            o.stuck = true;
        } else if (arg == "--idle") {
            o.idle = true;
        } else if (arg == "--memory") {
            o.memory = true;
        } else if (arg == "--outliers") {
            o.outliers = true;
        } else if (arg == "--long") {
            o.stream_seconds = 600;
        } else if (arg == "--media" && has_value) {
            o.media = argv[++i];
        } else if (arg == "--module" && has_value) {
            o.module = argv[++i];
        } else if (arg == "--reps" && has_value) {
            o.reps = std::atoi(argv[++i]);
        } else if (arg == "--idle-seconds" && has_value) {
            o.idle_seconds = std::atof(argv[++i]);
        } else if (arg == "--stream-seconds" && has_value) {
            o.stream_seconds = std::atof(argv[++i]);
        } else if (arg == "--cycles" && has_value) {
            o.cycles = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    if (!o.stop && !o.stuck && !o.idle && !o.memory && !o.outliers)
        o.stop = o.stuck = o.idle = o.memory = true;
    return o.reps > 0 && o.idle_seconds > 0 && o.stream_seconds > 10 && o.cycles > 0;
}

// A directory of its own for the encoded streams unless --media names one; `temporary` tells
// main to remove it at the end.
bool make_media_dir(Options& options, bool& temporary) {
    if (!options.media.empty())
        return true;
    options.media = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    "/orvanto-bench-XXXXXX";
    if (!mkdtemp(options.media.data()))
        return false;
    temporary = true;
    return true;
}

// The phones of the simulator with phones: one streaming 1080p, one 2160p, and the cycling
// phones that close the tunnel 0.2 s into each stream.
std::vector<sim::PhoneOptions> bench_phones(const std::string& file_1080,
                                            const std::string& file_2160, bool outliers) {
    std::vector<sim::PhoneOptions> phones;
    const auto phone = [&](const std::string& serial, const std::string& file) {
        sim::PhoneOptions p;
        p.serial = serial;
        p.id = static_cast<uint32_t>(phones.size() + 1);
        p.h264_file = file;
        p.fps = 30;
        phones.push_back(p);
        return &phones.back();
    };
    phone(PHONE_1080, file_1080);
    phone(PHONE_2160, file_2160);
    for (int i = 1; i <= CYCLE_SOURCES; ++i)
        phone(cycle_phone(i), file_1080)->disconnect_after = 0.2;
    // The outlier phones (the built-in 720p pattern): each stream sends one video or audio
    // timestamp off by up to 18 minutes either way, or one in five by up to 2^62 ns, then ends.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> minutes(-18 * 60 * 1000.0, 18 * 60 * 1000.0);
    std::uniform_real_distribution<double> huge(-sim::MAX_TIMESTAMP_OFFSET_MS,
                                                sim::MAX_TIMESTAMP_OFFSET_MS);
    for (int i = 1; outliers && i <= OUTLIER_PHONES; ++i) {
        sim::PhoneOptions* p = phone(outlier_phone(i), "");
        p->width = 1280;
        p->height = 720;
        p->outlier_ms = i % 5 == 0 ? huge(random) : minutes(random);
        p->outlier_after = 0.3;
        p->outlier_kind = i % 2 ? sim::OutlierKind::Video : sim::OutlierKind::Audio;
        p->disconnect_after = 1.0;
    }
    return phones;
}

struct Simulators {
    SimProcess with_phones, without_phones, dripping;
};

// The simulators start before this process has any thread (fork keeps only the caller's).
bool start_simulators(Simulators& sims, const std::vector<sim::PhoneOptions>& phones) {
    return sims.with_phones.start(phones) && sims.without_phones.start({}) &&
           sims.dripping.start({}, STUCK_DRIP_SECONDS);
}

// Headless libobs with the module loaded and its callbacks wrapped; prints why not.
bool start_libobs(const Options& options, const host::VirtualDisplay& display) {
    if (!display.ok() || !host::startup({640, 480, 30})) {
        std::fprintf(stderr, "libobs could not be started\n");
        return false;
    }
    if (!host::load_module(options.module) || !registry().wrapped) {
        std::fprintf(stderr, "the module could not be loaded, or its callbacks not wrapped\n");
        return false;
    }
    obs_post_load_modules();
    return true;
}

bool run_phases(const Options& options, const Simulators& sims) {
    std::mt19937 random(7);
    bool ok = true;
    if (options.idle)
        ok = idle_phase(options, sims.without_phones) && ok;
    if (options.stop) {
        setenv("USBMUXD_SOCKET_ADDRESS", sims.with_phones.address().c_str(), 1);
        ok = stop_phase(options, random) && ok;
        unsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    if (options.stuck)
        ok = stuck_phase(options, sims.dripping, random) && ok;
    if (options.memory)
        ok = memory_phase(options, sims.with_phones) && ok;
    if (options.outliers)
        ok = outlier_memory_phase(options, sims.with_phones) && ok;
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    bool temporary = false;
    if (!make_media_dir(options, temporary))
        return 1;
    std::printf("orvanto-bench-obs: %s\n", bench::machine_load().c_str());
    // The encoded streams are for the other phases; the outlier phones send the pattern.
    const bool encoded = options.stop || options.stuck || options.idle || options.memory;
    const std::string file_1080 =
        encoded ? bench::encode(bench::stream_1080p30(), options.media) : "";
    const std::string file_2160 =
        encoded ? bench::encode(bench::stream_2160p30(), options.media) : "";
    if (encoded && (file_1080.empty() || file_2160.empty())) {
        std::fprintf(stderr, "ffmpeg could not encode the streams\n");
        return 1;
    }

    const std::vector<sim::PhoneOptions> phones =
        bench_phones(file_1080, file_2160, options.outliers);
    Simulators sims;
    if (!start_simulators(sims, phones)) {
        std::fprintf(stderr, "the simulators could not start\n");
        return 1;
    }
    // libobs's own log lines would bury the figures.
    base_set_log_handler([](int, const char*, va_list, void*) {}, nullptr);
    host::VirtualDisplay display;
    if (!start_libobs(options, display))
        return 1;

    const bool ok = run_phases(options, sims);

    host::shutdown();
    if (temporary)
        std::system(("rm -rf '" + options.media + "'").c_str());
    return ok ? 0 : 1;
}
