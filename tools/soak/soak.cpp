// orvanto-soak: one Orvanto source in a headless libobs against a simulated phone that
// misbehaves at random for minutes on end: it disconnects, stalls, sends bad packets, refuses
// connections, is unplugged in the middle of a stream or goes away for a while, and the user
// switches the source between the phone and automatic choice. After every fault a healthy phone
// must stream again. The process's descriptors and resident memory are sampled throughout; a
// table of figures is printed at the end, and the exit status is 0 only when every stream
// recovered and neither descriptors nor memory grew.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream/source_id.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/sim/simulator.hpp"

namespace host = tarvi::host;
namespace sim = tarvi::sim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSerial = "00008110-50AK00000000SOAK";
constexpr uint32_t kPhoneId = 7;
constexpr auto kRecoveryTimeout = 15s; // a healthy phone must stream again within this
constexpr auto kWarmUp = 60s;          // memory figures are compared from here on

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: orvanto-soak [options]\n"
                 "  --minutes M       run at least this long (default 10)\n"
                 "  --connections N   and until the source opened this many tunnels (default\n"
                 "                    1000), but never longer than three times --minutes\n"
                 "  --seed S          seed of the random faults (default 1)\n"
                 "  --module PATH     the orvanto.so to load (default: the one built with this)\n"
                 "SIGINT or SIGTERM ends the run after the current episode, with the figures.\n");
}

// Set by SIGINT and SIGTERM: the run ends after the current episode, with the usual clean-up
// (the virtual display included) and the table of what was reached.
volatile std::sig_atomic_t interrupted = 0;

void on_signal(int) {
    interrupted = 1;
}

// ---- process figures ----

std::size_t open_descriptors() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        closedir(dir);
        --count; // the directory's own descriptor
    }
    return count;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The allocator's figures over all its arenas, in MiB: what it has handed out and not had back
// (what the process holds), and what it has taken from the system (that, plus what it keeps for
// reuse; RSS counts both).
struct Heap {
    double in_use = 0;
    double held = 0;
};

Heap heap_figures() {
    const struct mallinfo2 info = mallinfo2();
    constexpr double MIB = 1024.0 * 1024.0;
    return {static_cast<double>(info.uordblks + info.hblkhd) / MIB,
            static_cast<double>(info.arena + info.hblkhd) / MIB};
}

struct Sample {
    double seconds;
    std::size_t descriptors;
    long rss_kib;
    Heap heap;
};

// Samples the figures once a second on a thread of its own.
class Sampler {
public:
    Sampler() : start_(Clock::now()), thread_([this] { run(); }) {}
    ~Sampler() { stop(); }
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Sample> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    void take() {
        const Sample sample{std::chrono::duration<double>(Clock::now() - start_).count(),
                            open_descriptors(), resident_kib(), heap_figures()};
        std::lock_guard lock(mutex_);
        samples_.push_back(sample);
    }

private:
    void run() {
        while (!stopping_) {
            take();
            for (int i = 0; i < 10 && !stopping_; ++i)
                std::this_thread::sleep_for(100ms);
        }
    }
    Clock::time_point start_;
    mutable std::mutex mutex_;
    std::vector<Sample> samples_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// ---- faults ----

enum class Fault {
    Disconnect,    // the phone closes the tunnel after a while
    Stall,         // the phone stops sending, tunnel open: dropped after the 2-second time-out
    BadPacket,     // one of the simulator's bad packets
    Refuse,        // Connect refused: the app is not running
    Unplug,        // the phone goes away in the middle of a stream
    Absent,        // no phone for a while
    SwitchSetting, // the user picks the phone, or automatic, in the middle of a stream
};
constexpr const char* kFaultNames[] = {"disconnect", "stall",  "bad packet",   "refuse",
                                       "unplug",     "absent", "switch device"};
constexpr std::size_t kFaultCount = std::size(kFaultNames);

constexpr sim::BadPacket kBadPackets[] = {
    sim::BadPacket::BadMagic,          sim::BadPacket::ReservedBits,
    sim::BadPacket::OddAudioLength,    sim::BadPacket::OversizeLength,
    sim::BadPacket::VideoBeforeConfig, sim::BadPacket::BadConfiguration,
};

struct Totals {
    uint64_t episodes = 0;
    uint64_t faults[kFaultCount] = {};
    uint64_t tunnels = 0; // Connect answered with success, summed over every attachment
    uint64_t refused = 0;
    uint64_t recoveries = 0;
    uint64_t failed_recoveries = 0;
    double longest_recovery = 0; // seconds from a healthy phone's arrival to its pictures
};

class Soak {
public:
    Soak(sim::Simulator& simulator, obs_source_t* source, host::FrameCounter& frames, uint32_t seed)
        : sim_(simulator), source_(source), frames_(frames), rng_(seed) {}

    void episode() {
        const auto fault = static_cast<Fault>(rng_() % kFaultCount);
        ++totals_.episodes;
        ++totals_.faults[static_cast<std::size_t>(fault)];
        sim::PhoneOptions phone = base_phone();
        switch (fault) {
        case Fault::Disconnect: {
            // Every stream of this phone ends after a while; the source reconnects each time.
            phone.disconnect_after = seconds(0.1, 1.5);
            attach(phone);
            const uint64_t streams = 1 + rng_() % 4;
            wait_for_tunnels(streams, std::chrono::seconds(5 * streams));
            wait_until_not_streaming(10s);
            break;
        }
        case Fault::Stall:
            phone.stall_after = seconds(0.0, 1.0);
            attach(phone);
            wait_for_tunnels(1, 10s);
            wait_until_not_streaming(10s);
            break;
        case Fault::BadPacket:
            phone.bad_packet = kBadPackets[rng_() % std::size(kBadPackets)];
            phone.bad_after = seconds(0.0, 1.0);
            attach(phone);
            // The bad packet ends the first stream; the phone is connected again at once.
            wait_for_tunnels(2, 10s);
            break;
        case Fault::Refuse:
            phone.refuse = true;
            attach(phone);
            static_cast<void>(
                host::wait_until([&] { return sim_.stats(kSerial).refused >= 1; }, 10s));
            break;
        case Fault::Unplug:
            attach(phone);
            wait_for_tunnels(1, 10s);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds(0.0, 1.5)));
            break;
        case Fault::Absent:
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds(0.2, 2.5)));
            break;
        case Fault::SwitchSetting:
            attach(phone);
            wait_for_tunnels(1, 10s);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds(0.0, 1.0)));
            chosen_ = !chosen_;
            set_device(chosen_ ? kSerial : "");
            break;
        }
        detach();
        recover();
    }

    const Totals& totals() const { return totals_; }

private:
    sim::PhoneOptions base_phone() {
        sim::PhoneOptions phone;
        phone.serial = kSerial;
        phone.id = kPhoneId;
        phone.width = 640;
        phone.height = 480;
        return phone;
    }

    double seconds(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(rng_);
    }

    void attach(const sim::PhoneOptions& phone) {
        if (!sim_.attach(phone)) {
            std::fprintf(stderr, "orvanto-soak: the simulator refused a phone: %s\n",
                         sim_.last_error().c_str());
            std::exit(2);
        }
        attached_ = true;
    }

    // Unplugs the phone, adding its counters to the totals first.
    void detach() {
        if (!attached_)
            return;
        const sim::PhoneStats stats = sim_.stats(kSerial);
        sim_.detach(kSerial);
        totals_.tunnels += stats.connections;
        totals_.refused += stats.refused;
        attached_ = false;
    }

    // These waits only pace a fault: whether the source came through it is judged by recover().
    void wait_for_tunnels(uint64_t count, std::chrono::milliseconds timeout) {
        static_cast<void>(
            host::wait_until([&] { return sim_.stats(kSerial).connections >= count; }, timeout));
    }

    void wait_until_not_streaming(std::chrono::milliseconds timeout) {
        static_cast<void>(
            host::wait_until([&] { return !sim_.stats(kSerial).streaming; }, timeout));
    }

    void set_device(const char* device) {
        obs_data_t* settings = obs_data_create();
        obs_data_set_string(settings, "device", device);
        obs_source_update(source_, settings);
        obs_data_release(settings);
    }

    // A healthy phone arrives: its pictures must reach the source again.
    void recover() {
        attach(base_phone());
        const auto start = Clock::now();
        const uint64_t before = frames_.frames();
        const bool ok =
            host::wait_until([&] { return frames_.frames() >= before + 5; }, kRecoveryTimeout);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (ok) {
            ++totals_.recoveries;
            totals_.longest_recovery = std::max(totals_.longest_recovery, took);
        } else {
            ++totals_.failed_recoveries;
            std::fprintf(stderr, "orvanto-soak: no pictures %.0f s after episode %llu\n", took,
                         static_cast<unsigned long long>(totals_.episodes));
        }
        // Streams for a moment more, then is unplugged with the next fault.
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds(0.0, 0.5)));
        detach();
    }

    sim::Simulator& sim_;
    obs_source_t* source_;
    host::FrameCounter& frames_;
    std::mt19937 rng_;
    Totals totals_;
    bool attached_ = false;
    bool chosen_ = false;
};

struct Range {
    double first = 0, min = 0, max = 0, last = 0;
};

template <typename Get> Range range_of(const std::vector<Sample>& samples, Get get) {
    Range range;
    if (samples.empty())
        return range;
    range.first = range.min = range.max = get(samples.front());
    for (const Sample& sample : samples) {
        range.min = std::min(range.min, get(sample));
        range.max = std::max(range.max, get(sample));
    }
    range.last = get(samples.back());
    return range;
}

struct Options {
    std::string module = ORVANTO_MODULE_FILE;
    double minutes = 10;
    uint64_t connections = 1000;
    uint32_t seed = 1;
};

// Reads the command line into `options`; an exit code when the program is to end at once.
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--minutes" && has_value) {
            options.minutes = std::atof(argv[++i]);
        } else if (arg == "--connections" && has_value) {
            options.connections = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--seed" && has_value) {
            options.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--module" && has_value) {
            options.module = argv[++i];
        } else {
            usage(stderr);
            return 2;
        }
    }
    return std::nullopt;
}

// Starts libobs, loads the module and makes the source; null (after saying why) on failure.
obs_source_t* start_source(const Options& options, host::VirtualDisplay& display,
                           host::LogCapture& log) {
    if (!display.ok() || !host::startup({640, 480, 30})) {
        std::fprintf(stderr, "orvanto-soak: libobs could not be started\n");
        return nullptr;
    }
    log.watch_module(options.module);
    if (!host::load_module(options.module)) {
        std::fprintf(stderr, "orvanto-soak: %s could not be loaded\n", options.module.c_str());
        return nullptr;
    }
    obs_post_load_modules();

    obs_data_t* settings = obs_data_create();
    obs_source_t* source = obs_source_create(tarvi::SOURCE_ID, "orvanto soak", settings, nullptr);
    obs_data_release(settings);
    if (!source)
        std::fprintf(stderr, "orvanto-soak: no %s source\n", tarvi::SOURCE_ID);
    return source;
}

struct Outcome {
    Totals totals;
    uint64_t frames = 0, audio_frames = 0;
};

// Runs episodes until the time and the connections asked for are reached (or three times the
// time, or an interruption), with a progress line every minute.
Outcome run_episodes(const Options& options, sim::Simulator& simulator, obs_source_t* source,
                     Clock::time_point start) {
    const auto least = std::chrono::duration<double>(options.minutes * 60);
    const auto most = least * 3;
    Outcome outcome;
    host::Stage stage(source);
    host::FrameCounter counter(source);
    host::AudioTap audio(source);
    Soak soak(simulator, source, counter, options.seed);
    auto last_report = start;
    for (;;) {
        const auto elapsed = Clock::now() - start;
        const uint64_t opened = soak.totals().tunnels;
        if (elapsed >= most || (elapsed >= least && opened >= options.connections) || interrupted)
            break;
        soak.episode();
        if (Clock::now() - last_report >= 60s) {
            last_report = Clock::now();
            std::printf("%6.0f s  %6llu episodes  %6llu tunnels  %3zu descriptors  %7ld KiB RSS"
                        "  %6.1f MiB heap\n",
                        std::chrono::duration<double>(Clock::now() - start).count(),
                        static_cast<unsigned long long>(soak.totals().episodes),
                        static_cast<unsigned long long>(opened), open_descriptors(), resident_kib(),
                        heap_figures().in_use);
            std::fflush(stdout);
        }
    }
    outcome.totals = soak.totals();
    outcome.frames = counter.frames();
    outcome.audio_frames = audio.frames();
    return outcome;
}

// The ranges of the samples that the verdict and the report use.
struct Figures {
    Range fds, rss, rss_all, heap, held, rss_late, heap_late;
};

Figures figures_of(const std::vector<Sample>& samples) {
    // Memory is compared from the end of the warm-up, when libobs, the GL driver and the
    // decoder have made their one-time allocations.
    std::vector<Sample> settled;
    for (const Sample& sample : samples) {
        if (sample.seconds >= std::chrono::duration<double>(kWarmUp).count())
            settled.push_back(sample);
    }
    if (settled.empty())
        settled = samples;
    Figures f;
    f.fds = range_of(samples, [](const Sample& s) { return double(s.descriptors); });
    f.rss =
        range_of(settled, [](const Sample& s) { return static_cast<double>(s.rss_kib) / 1024.0; });
    f.rss_all =
        range_of(samples, [](const Sample& s) { return static_cast<double>(s.rss_kib) / 1024.0; });
    f.heap = range_of(settled, [](const Sample& s) { return s.heap.in_use; });
    f.held = range_of(settled, [](const Sample& s) { return s.heap.held; });
    std::vector<Sample> second_half;
    for (const Sample& sample : samples) {
        if (sample.seconds >= samples.back().seconds / 2)
            second_half.push_back(sample);
    }
    f.rss_late = range_of(second_half,
                          [](const Sample& s) { return static_cast<double>(s.rss_kib) / 1024.0; });
    f.heap_late = range_of(second_half, [](const Sample& s) { return s.heap.in_use; });
    return f;
}

// Prints the summary and the verdict; true when the run passed.
bool report(const Options& options, const Outcome& outcome, const Figures& f, double elapsed,
            std::size_t module_lines) {
    const Totals& totals = outcome.totals;
    // Flat: no descriptor more at the end than at the start, and memory levelled off: over the
    // second half of the run, what the process holds on the heap grows by no more than buffers
    // in flight, and RSS little more (the allocator keeps freed memory for reuse, and libobs and
    // the GL driver map some of their own). Caches filled in the first minutes are no leak; a
    // leak keeps growing.
    const bool fds_flat = f.fds.last <= f.fds.first;
    const bool heap_flat = f.heap_late.last - f.heap_late.first <= 4.0;
    const bool rss_flat = f.rss_late.last - f.rss_late.first <= 8.0;
    const bool recovered = totals.failed_recoveries == 0 && totals.recoveries > 0;
    std::printf("\norvanto-soak: seed %u\n", options.seed);
    std::printf("  %-34s %10.0f s\n", "duration", elapsed);
    std::printf("  %-34s %10llu\n", "episodes (fault, then recovery)",
                static_cast<unsigned long long>(totals.episodes));
    for (std::size_t i = 0; i < kFaultCount; ++i)
        std::printf("    %-32s %10llu\n", kFaultNames[i],
                    static_cast<unsigned long long>(totals.faults[i]));
    std::printf("  %-34s %10llu\n", "tunnels opened",
                static_cast<unsigned long long>(totals.tunnels));
    std::printf("  %-34s %10llu\n", "connections refused",
                static_cast<unsigned long long>(totals.refused));
    std::printf("  %-34s %6llu / %llu\n", "streams recovered",
                static_cast<unsigned long long>(totals.recoveries),
                static_cast<unsigned long long>(totals.recoveries + totals.failed_recoveries));
    std::printf("  %-34s %10.1f s\n", "slowest recovery", totals.longest_recovery);
    std::printf("  %-34s %10llu\n", "video frames output",
                static_cast<unsigned long long>(outcome.frames));
    std::printf("  %-34s %10.0f s\n", "audio output",
                static_cast<double>(outcome.audio_frames) / 48000.0);
    std::printf("  %-34s %4.0f start %4.0f min %4.0f max %4.0f end\n", "descriptors", f.fds.first,
                f.fds.min, f.fds.max, f.fds.last);
    std::printf("  %-34s %4.0f start %4.0f min %4.0f max %4.0f end\n", "RSS MiB, whole run",
                f.rss_all.first, f.rss_all.min, f.rss_all.max, f.rss_all.last);
    std::printf("  %-34s %4.0f start %4.0f min %4.0f max %4.0f end\n", "RSS MiB, after warm-up",
                f.rss.first, f.rss.min, f.rss.max, f.rss.last);
    std::printf("  %-34s %4.0f start %4.0f min %4.0f max %4.0f end\n", "RSS MiB, second half",
                f.rss_late.first, f.rss_late.min, f.rss_late.max, f.rss_late.last);
    std::printf("  %-34s %4.0f start %4.0f min %4.0f max %4.0f end\n",
                "heap in use MiB, after warm-up", f.heap.first, f.heap.min, f.heap.max,
                f.heap.last);
    std::printf("  %-34s %4.0f start %4.0f min %4.0f max %4.0f end\n",
                "heap in use MiB, second half", f.heap_late.first, f.heap_late.min, f.heap_late.max,
                f.heap_late.last);
    std::printf("  %-34s %4.0f start %4.0f min %4.0f max %4.0f end\n",
                "heap from the system MiB, warm", f.held.first, f.held.min, f.held.max,
                f.held.last);
    std::printf("  %-34s %10zu\n", "module lines in the host log", module_lines);
    const bool ok = recovered && fds_flat && heap_flat && rss_flat && module_lines == 0;
    std::string verdict = ok ? "ok" : "FAILED:";
    if (!recovered)
        verdict += " recovery";
    if (!fds_flat)
        verdict += " descriptors";
    if (!heap_flat)
        verdict += " heap";
    if (!rss_flat)
        verdict += " RSS";
    if (module_lines != 0)
        verdict += " log";
    std::printf("  %-34s %s\n", "verdict", verdict.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> exit_code = parse_options(argc, argv, options))
        return *exit_code;

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    sim::Simulator simulator;
    if (!simulator.start()) {
        std::fprintf(stderr, "orvanto-soak: the simulator could not start: %s\n",
                     simulator.last_error().c_str());
        return 1;
    }
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + simulator.path()).c_str(), 1);
    host::VirtualDisplay display;
    host::LogCapture log;
    obs_source_t* source = start_source(options, display, log);
    if (!source)
        return 1;

    const auto start = Clock::now();
    Sampler sampler;
    const Outcome outcome = run_episodes(options, simulator, source, start);
    host::release_and_wait(source);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // The source and its worker are gone: one more sample once the simulator has closed its
    // ends of their connections too.
    std::this_thread::sleep_for(2s);
    sampler.stop();
    sampler.take();
    const std::vector<Sample> samples = sampler.samples();
    host::shutdown();
    const std::size_t module_lines = log.module_lines().size();

    return report(options, outcome, figures_of(samples), elapsed, module_lines) ? 0 : 1;
}
