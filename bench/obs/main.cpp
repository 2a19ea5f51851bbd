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
                 "usage: orvanto-bench-obs [--stop] [--stuck] [--idle] [--memory] [--long]\n"
                 "         [--media DIR] [--module PATH] [--reps N] [--idle-seconds S]\n"
                 "         [--stream-seconds S] [--cycles N]\n"
                 "Without --stop, --stuck, --idle or --memory, runs all four. --long streams for "
                 "600 s.\n");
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
    if (!o.stop && !o.stuck && !o.idle && !o.memory)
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
                                            const std::string& file_2160) {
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
    const std::string file_1080 = bench::encode(bench::stream_1080p30(), options.media);
    const std::string file_2160 = bench::encode(bench::stream_2160p30(), options.media);
    if (file_1080.empty() || file_2160.empty()) {
        std::fprintf(stderr, "ffmpeg could not encode the streams\n");
        return 1;
    }

    const std::vector<sim::PhoneOptions> phones = bench_phones(file_1080, file_2160);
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
