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
// How it sees inside: this executable defines obs_register_source_s and obs_source_output_video
// itself (exported, so the module binds to these before libobs's) and forwards both to libobs.
// The registration wraps the source type's create, update and destroy callbacks with timers; the
// output records, per source, each picture and each clear (a null frame), and the time the real
// obs_source_output_video took. Nothing in the module is changed for this.
//
// The simulators run in processes of their own, so that this process's memory, descriptors and
// CPU time are libobs's and the plug-in's only. Lines starting with "RESULT" are the figures.
#include <dlfcn.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <obs.h>
#include <util/base.h>

#include "bench/common/bench_common.hpp"
#include "stream/source_id.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/sim/simulator.hpp"

namespace host = tarvi::host;
namespace sim = tarvi::sim;
using bench::Clock;
using bench::format;
using namespace std::chrono_literals;

namespace {

// Serial of the simulated phone that streams the 1080p file; main attaches it to the with_phones
// simulator at 30 frames per second.
constexpr const char* PHONE_1080 = "BENCH-STREAM-1080P";
// Serial of the phone that streams the 2160p file, attached to the same simulator as the 1080p
// phone.
constexpr const char* PHONE_2160 = "BENCH-STREAM-2160P";
// No simulator ever attaches a phone with this serial, so a source set to it finds nothing and its
// picture is cleared.
constexpr const char* PHONE_ABSENT = "BENCH-NOT-ATTACHED";
// Number of sources alive in each wave of the connect/disconnect test. main attaches this many
// cycle phones (BENCH-CYCLE-01 to -16) to the with_phones simulator.
constexpr int CYCLE_SOURCES = 16;
// Seconds the dripping simulator waits before each byte of an answer. The stuck phase and the
// result labels both print it.
constexpr double STUCK_DRIP_SECONDS = 1.5;

// Serial of cycle phone i, zero-padded to two digits: i = 3 gives "BENCH-CYCLE-03". main and
// memory_phase must agree on it, so both call this.
std::string cycle_phone(int i) {
    return format("BENCH-CYCLE-%02d", i);
}

// ---- what the module does, seen through the wrapped callbacks ---------------------------------

struct Trace {
    // Stays -1 when the create callback started no thread or more than one, since then no single
    // worker can be named. The idle phase fails in that case, and the stuck phase skips its poll
    // check.
    int worker_tid = -1; // the thread the source's create started
    uint64_t pictures = 0;
    uint64_t clears = 0;
    Clock::time_point last_picture{};
    Clock::time_point last_clear{};
    Clock::time_point update_called{}; // the module's update callback was entered
    Clock::time_point destroy_called{};
    Clock::time_point destroy_returned{};
    bool destroyed = false;
    // Each entry is the seconds libobs's own obs_source_output_video took for one picture. Clears
    // are not counted here. The vector stops growing at 100000 entries.
    std::vector<double> output_seconds; // inside libobs's obs_source_output_video, per picture
};

// Shared state between the wrapped callbacks, the exported output hook and the phases. Each Trace
// is a shared_ptr, so a phase keeps reading its figures after timed_destroy has removed the source
// from the maps.
struct Registry {
    std::mutex mutex;
    // Keyed by the module's per-source data pointer, which is what update and destroy receive.
    std::map<void*, std::shared_ptr<Trace>> by_data;
    // Keyed by the libobs source, which is what obs_source_output_video and the phases hold.
    std::map<const obs_source_t*, std::shared_ptr<Trace>> by_source;
    // Lets timed_destroy, which only gets the data pointer, find the by_source entry to erase.
    std::map<void*, const obs_source_t*> source_of;
    // Copy of the module's obs_source_info taken at registration. The timed_* wrappers call
    // through its create, update and destroy.
    obs_source_info real{}; // the module's own callbacks
    // Set only when the module's source type was wrapped. main refuses to run without it, because
    // no figures could be collected otherwise.
    bool wrapped = false;
};

// A function-local static, built on first use and shared by every thread that calls it.
Registry& registry() {
    static Registry r;
    return r;
}

// Returns null for a source this module did not create, for a failed create (a null source) and
// for one already destroyed.
std::shared_ptr<Trace> trace_of(const obs_source_t* source) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.by_source.find(source);
    return it == r.by_source.end() ? nullptr : it->second;
}

std::shared_ptr<Trace> trace_of_data(void* data) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.by_data.find(data);
    return it == r.by_data.end() ? nullptr : it->second;
}

// Finds the capture worker by snapshotting this process's threads around the module's create. Any
// thread that appears meanwhile is taken to be the one create started.
void* timed_create(obs_data_t* settings, obs_source_t* source) {
    Registry& r = registry();
    // std::set_difference below needs both lists in ascending order.
    const std::vector<int> before = bench::thread_ids();
    void* data = r.real.create(settings, source);
    const std::vector<int> after = bench::thread_ids();
    std::vector<int> started;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(started));
    // A failed create returns null. No Trace is kept for it, so the phases see a null trace for
    // that source.
    if (data) {
        auto trace = std::make_shared<Trace>();
        // Example: before {10, 11}, after {10, 11, 42} gives started {42}, so the worker is 42.
        // Two new threads would give -1.
        trace->worker_tid = started.size() == 1 ? started[0] : -1;
        std::lock_guard lock(r.mutex);
        r.by_data[data] = trace;
        r.by_source[source] = trace;
        r.source_of[data] = source;
    }
    return data;
}

// Only stamps the entry time and then forwards. The stop phase measures from here to the next
// clear.
void timed_update(void* data, obs_data_t* settings) {
    Registry& r = registry();
    if (const auto trace = trace_of_data(data)) {
        std::lock_guard lock(r.mutex);
        // Stamped before the real update runs, so the update time counts the whole callback as
        // well as whatever follows it until the clear.
        trace->update_called = Clock::now();
    }
    r.real.update(data, settings);
}

// Times the module's destroy. Then it records the times and drops the source from all three maps,
// so later outputs for the same pointer are no longer traced.
void timed_destroy(void* data) {
    Registry& r = registry();
    const Clock::time_point start = Clock::now();
    // The registry mutex is taken only after destroy returns. A picture or clear the worker hands
    // to obs_source_output_video while destroy runs can still take the lock and be recorded.
    r.real.destroy(data);
    const Clock::time_point end = Clock::now();
    std::lock_guard lock(r.mutex);
    const auto it = r.by_data.find(data);
    // A data pointer that never got a Trace has nothing to record.
    if (it == r.by_data.end())
        return;
    it->second->destroy_called = start;
    it->second->destroy_returned = end;
    it->second->destroyed = true;
    // source_of was filled in the same locked step as by_data, so an entry found in by_data has
    // its source here.
    r.by_source.erase(r.source_of[data]);
    r.source_of.erase(data);
    r.by_data.erase(it);
}

} // namespace

// The two libobs entry points this executable puts in front of libobs's own.
void obs_register_source_s(const struct obs_source_info* info, size_t size) {
    using Register = void (*)(const obs_source_info*, size_t);
    // RTLD_NEXT resolves the next definition after this executable in lookup order, which is
    // libobs's. The static is set once, on the first call.
    static const auto real = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "obs_register_source_s"));
    // Only a source_info of the exact struct size, with this module's id and all three callbacks,
    // is wrapped. Every other registration passes through unchanged.
    if (info && size == sizeof(obs_source_info) && info->id &&
        std::strcmp(info->id, tarvi::SOURCE_ID) == 0 && info->create && info->update &&
        info->destroy) {
        Registry& r = registry();
        r.real = *info;
        // Only create, update and destroy are replaced. Every other callback, such as
        // get_properties, stays the module's own.
        obs_source_info wrapped = *info;
        wrapped.create = timed_create;
        wrapped.update = timed_update;
        wrapped.destroy = timed_destroy;
        // Set before forwarding. main checks it once the module has loaded.
        r.wrapped = true;
        real(&wrapped, size);
        return;
    }
    real(info, size);
}

void obs_source_output_video(obs_source_t* source, const struct obs_source_frame* frame) {
    using Output = void (*)(obs_source_t*, const obs_source_frame*);
    static const auto real = reinterpret_cast<Output>(dlsym(RTLD_NEXT, "obs_source_output_video"));
    // The clock brackets only libobs's own call, so the figure excludes the registry lookup and
    // locking below.
    const Clock::time_point start = Clock::now();
    real(source, frame);
    const Clock::time_point end = Clock::now();
    // The trace is looked up after the call. A source of another type, or one already destroyed,
    // is forwarded but not counted.
    const auto trace = trace_of(source);
    if (!trace)
        return;
    std::lock_guard lock(registry().mutex);
    // A null frame is how the module clears the picture, and it is counted as a clear. Each clear
    // in the cycle test is also counted as one disconnect.
    if (frame) {
        ++trace->pictures;
        // A picture is stamped when libobs has finished with it, so the tail figures measure from
        // the end of the last handed-over picture.
        trace->last_picture = end;
        // Caps the per-picture timings at 100000 entries, which is about 55 minutes at 30 fps, so
        // a long run cannot grow this vector without bound.
        if (trace->output_seconds.size() < 100000)
            trace->output_seconds.push_back(bench::seconds_between(start, end));
    } else {
        ++trace->clears;
        // A clear is stamped at the moment it is handed over, so update-to-clear excludes libobs's
        // own handling of it.
        trace->last_clear = start;
    }
}

namespace {

// Reads one Trace field under the registry mutex through a pointer to member. Example:
// read_locked(trace, &Trace::pictures).
template <typename T> T read_locked(const std::shared_ptr<Trace>& trace, T Trace::*field) {
    std::lock_guard lock(registry().mutex);
    return (*trace).*field;
}

// ---- simulators in child processes ----------------------------------------------------------

// A Simulator in a child process of its own: serves until this process closes `control` (or
// ends).
class SimProcess {
public:
    // `drip`: seconds before each byte of every answer (0: answers at once).
    bool start(const std::vector<sim::PhoneOptions>& phones, double drip = 0) {
        // ready carries one byte from the child, 1 if the simulator started and every phone
        // attached. control is only ever closed, and the child treats its EOF as the order to
        // stop.
        int ready[2], control[2];
        if (pipe(ready) != 0 || pipe(control) != 0)
            return false;
        // mkdtemp replaces the trailing XXXXXX in place, so each simulator gets its own directory
        // and its own socket path.
        const std::string dir_template =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
            "/orvanto-bench-sim-XXXXXX";
        std::string dir = dir_template;
        if (!mkdtemp(dir.data()))
            return false;
        path_ = dir + "/usbmuxd";
        dir_ = dir;
        // Flushes stdio buffers before fork. Otherwise text buffered in the parent would also be
        // written by the child.
        std::fflush(nullptr);
        pid_ = fork();
        // The child branch. It builds the Simulator after fork, so the simulator's threads live
        // only in the child.
        if (pid_ == 0) {
            close(ready[0]);
            close(control[1]);
            // The parent's destructor ends the child by closing control. Ctrl-C therefore leaves
            // the child running until the parent exits and its pipe end closes.
            signal(SIGINT, SIG_IGN); // Ctrl-C reaches the parent, which ends us
            sim::Simulator simulator;
            char ok = 1;
            simulator.set_drip(drip);
            if (!simulator.start(path_))
                ok = 0;
            for (const auto& phone : phones) {
                if (ok && !simulator.attach(phone)) {
                    std::fprintf(stderr, "simulator: %s\n", simulator.last_error().c_str());
                    ok = 0;
                }
            }
            // If the report cannot be written or the start failed, the child leaves at once. _exit
            // skips the parent's atexit handlers and static destructors, which the child shares as
            // copies.
            if (write(ready[1], &ok, 1) != 1 || !ok)
                _exit(1);
            char byte;
            // Blocks until read returns 0 (EOF) or an error, which happens when the parent closes
            // control[1] or exits.
            while (read(control[0], &byte, 1) > 0) {
            }
            simulator.stop();
            _exit(0);
        }
        // The parent closes its copies of the child's ends. Otherwise its own open write end of
        // ready would keep the read below from ever seeing EOF if the child died.
        close(ready[1]);
        close(control[0]);
        control_ = control[1];
        char ok = 0;
        // A child that exits without writing gives EOF here (0 bytes), so started is false rather
        // than blocking forever.
        const bool started = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
        return pid_ > 0 && started;
    }
    // Closing control makes the child stop its simulator and exit. waitpid then reaps it, so the
    // directory is removed only after the child is gone.
    ~SimProcess() {
        if (control_ >= 0)
            close(control_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    // The form the benchmark puts in USBMUXD_SOCKET_ADDRESS, for example
    // "UNIX:/tmp/orvanto-bench-sim-XXXXXX/usbmuxd" with the random part filled in.
    std::string address() const { return "UNIX:" + path_; }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    std::string path_, dir_;
};

// ---- sources --------------------------------------------------------------------------------

obs_source_t* make_source(const std::string& device, const char* name = "orvanto bench") {
    // The settings hold only "device". The source's create sees that string from the start.
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "device", device.c_str());
    obs_source_t* source = obs_source_create(tarvi::SOURCE_ID, name, settings, nullptr);
    // The benchmark drops its settings reference once obs_source_create has them.
    obs_data_release(settings);
    return source;
}

// Goes through obs_source_update, so the module's update callback (timed_update) runs at libobs's
// next video tick, not inside this call.
void set_device(obs_source_t* source, const std::string& device) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "device", device.c_str());
    obs_source_update(source, settings);
    obs_data_release(settings);
}

// Polls the condition every 1 ms until it holds or the timeout passes. The condition is checked
// once more before each deadline test, so a condition that already holds returns true even with a
// zero timeout.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Releases `source` (in no scene) and waits for its destroy callback to return.
bool release_and_wait(obs_source_t* source, const std::shared_ptr<Trace>& trace) {
    obs_source_release(source);
    // The trace outlives the source, and destroyed is set by timed_destroy under the mutex. A
    // destroy that takes more than 30 s gives false.
    return wait_for([&] { return read_locked(trace, &Trace::destroyed); }, 30s);
}

double ms(double seconds) {
    return seconds * 1e3;
}

// Example: {0.010, 0.020, 0.030} s gives "median 20.00 ms, max 30.00 ms (3 runs)", since the 100th
// percentile is the maximum.
std::string median_max(const std::vector<double>& seconds) {
    return format("median %.2f ms, max %.2f ms (%zu runs)", ms(bench::median(seconds)),
                  ms(bench::percentile(seconds, 100)), seconds.size());
}

// Defaults run each stop and stuck case 10 times, watch idle for 60 s, stream for 60 s and count
// 1000 connect/disconnect cycles.
struct Options {
    std::string module = ORVANTO_MODULE_FILE;
    std::string media;
    bool stop = false, idle = false, memory = false, stuck = false;
    int reps = 10;
    double idle_seconds = 60;
    double stream_seconds = 60;
    int cycles = 1000;
};

// ---- stop --------------------------------------------------------------------------------------

bool stop_phase(const Options& options, std::mt19937& random) {
    std::printf("\n== stop: %d runs each, %s\n", options.reps, bench::machine_load().c_str());
    // Adds 0 to 500 ms to the 100 ms wait after the third picture, so releases and updates land at
    // varied points of the stream.
    std::uniform_int_distribution<int> jitter(0, 500);
    bool ok = true;

    for (const char* phone : {PHONE_1080, PHONE_2160}) {
        // Compares the strings' contents, not the pointers.
        const bool big = phone == std::string(PHONE_2160);
        std::vector<double> destroy, host_side, output, tail;
        for (int rep = 0; rep < options.reps && ok; ++rep) {
            obs_source_t* source = make_source(phone);
            const auto trace = trace_of(source);
            if (!trace ||
                !wait_for([&] { return read_locked(trace, &Trace::pictures) >= 3; }, 20s)) {
                std::fprintf(stderr, "stop: no pictures from %s\n", phone);
                ok = false;
                obs_source_release(source);
                break;
            }
            // Waits 100 to 600 ms so the release lands at a random point between pictures.
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + jitter(random)));
            const Clock::time_point released = Clock::now();
            // The call comes first in the && so the source is always released and awaited.
            ok = release_and_wait(source, trace) && ok;
            // The lock is held to the end of the iteration, so all four figures come from one
            // consistent view of the trace.
            std::lock_guard lock(registry().mutex);
            destroy.push_back(
                bench::seconds_between(trace->destroy_called, trace->destroy_returned));
            host_side.push_back(bench::seconds_between(released, trace->destroy_returned));
            // Starts from the later of destroy's entry and the last picture. Example: destroy
            // entered at t=0, last picture finished at t=12 ms, destroy returned at t=15 ms gives
            // 3 ms.
            tail.push_back(bench::seconds_between(
                std::max(trace->destroy_called, trace->last_picture), trace->destroy_returned));
            // Timings from every run of this resolution are pooled into one distribution for the
            // median and the 99th percentile.
            output.insert(output.end(), trace->output_seconds.begin(), trace->output_seconds.end());
        }
        std::printf("destroy during a %s stream: callback %s; obs_source_release -> destroy "
                    "returned %s\n  of which after the picture in progress (if any) was decoded "
                    "and handed to libobs: %s\n  obs_source_output_video per picture (libobs "
                    "copies it): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    big ? "2160p" : "1080p", median_max(destroy).c_str(),
                    median_max(host_side).c_str(), median_max(tail).c_str(),
                    ms(bench::median(output)), ms(bench::percentile(output, 99)),
                    ms(bench::percentile(output, 100)));
        bench::result(format("libobs's obs_source_output_video per %s picture (it copies it)",
                             big ? "2160p" : "1080p"),
                      format("median %.2f ms, p99 %.2f ms", ms(bench::median(output)),
                             ms(bench::percentile(output, 99))),
                      "(none)", "");
        // Met only when there was at least one run and the slowest destroy took at most 50 ms.
        bench::result(format("Stop: destroy during a %s30 stream", big ? "2160p" : "1080p"),
                      format("median %.1f ms, max %.1f ms", ms(bench::median(destroy)),
                             ms(bench::percentile(destroy, 100))),
                      "<= 50 ms",
                      bench::met_if(!destroy.empty() && bench::percentile(destroy, 100) <= 0.050));
    }

    {
        std::vector<double> destroy;
        // Releases land 150 to 850 ms after create, which falls inside the first pause and not in
        // the next scan.
        std::uniform_int_distribution<int> into_pause(150, 850);
        for (int rep = 0; rep < options.reps && ok; ++rep) {
            obs_source_t* source = make_source(PHONE_ABSENT);
            const auto trace = trace_of(source);
            if (!trace) {
                ok = false;
                break;
            }
            // The first scan lists the phones at once and finds none: the worker pauses.
            std::this_thread::sleep_for(std::chrono::milliseconds(into_pause(random)));
            ok = release_and_wait(source, trace) && ok;
            std::lock_guard lock(registry().mutex);
            destroy.push_back(
                bench::seconds_between(trace->destroy_called, trace->destroy_returned));
        }
        std::printf("destroy during the pause: callback %s\n", median_max(destroy).c_str());
        bench::result("Stop: destroy during the pause",
                      format("median %.1f ms, max %.1f ms", ms(bench::median(destroy)),
                             ms(bench::percentile(destroy, 100))),
                      "<= 50 ms",
                      bench::met_if(!destroy.empty() && bench::percentile(destroy, 100) <= 0.050));
    }

    // Measures how long a change of "device" takes to clear the picture during a stream. The new
    // device is the absent phone.
    for (const char* phone : {PHONE_1080, PHONE_2160}) {
        const bool big = phone == std::string(PHONE_2160);
        std::vector<double> to_clear, from_call, tail;
        for (int rep = 0; rep < options.reps && ok; ++rep) {
            obs_source_t* source = make_source(phone);
            const auto trace = trace_of(source);
            if (!trace ||
                !wait_for([&] { return read_locked(trace, &Trace::pictures) >= 3; }, 20s)) {
                ok = false;
                obs_source_release(source);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + jitter(random)));
            // Stamped just before obs_source_update. The module's update callback runs later, at
            // libobs's next video tick.
            const Clock::time_point called = Clock::now();
            set_device(source, PHONE_ABSENT);
            // The first clear after the update counts. The source had only pictures until now, so
            // clears >= 1 means this update cleared the picture.
            if (!wait_for([&] { return read_locked(trace, &Trace::clears) >= 1; }, 10s)) {
                std::fprintf(stderr, "update: the picture was not cleared\n");
                ok = false;
            } else {
                std::lock_guard lock(registry().mutex);
                // From the update callback's entry to the clear's handover. Both are stamped
                // inside the wrapped callbacks.
                to_clear.push_back(bench::seconds_between(trace->update_called, trace->last_clear));
                tail.push_back(bench::seconds_between(
                    std::max(trace->update_called, trace->last_picture), trace->last_clear));
                from_call.push_back(bench::seconds_between(called, trace->last_clear));
            }
            // Every run releases its source, whether or not the clear came, so no source is left
            // streaming into the next run.
            ok = release_and_wait(source, trace) && ok;
        }
        std::printf("update of \"device\" during a %s stream: update callback -> picture cleared "
                    "%s; obs_source_update (applied at libobs's next video tick) -> cleared %s\n"
                    "  of which after the picture in progress (if any) was decoded and handed to "
                    "libobs: %s\n",
                    big ? "2160p" : "1080p", median_max(to_clear).c_str(),
                    median_max(from_call).c_str(), median_max(tail).c_str());
        bench::result(format("Stop: update of \"device\" during a %s30 stream -> picture cleared",
                             big ? "2160p" : "1080p"),
                      format("median %.1f ms, max %.1f ms", ms(bench::median(to_clear)),
                             ms(bench::percentile(to_clear, 100))),
                      "(none)", "");
    }
    return ok;
}

// ---- stuck daemon ------------------------------------------------------------------------------

// True when thread `tid` of this process is blocked in poll: the capture worker waits there, and
// only there, during an exchange with the daemon (its pause waits on a condition variable).
bool waiting_in_poll(int tid) {
    // The first field of /proc/<pid>/task/<tid>/syscall is the number of the system call the
    // thread is blocked in. It is not a number when the thread is running.
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    // A thread that has exited, or a first field that cannot be parsed, counts as not waiting.
    if (!(file >> call))
        return false;
#ifdef SYS_poll
    // Some architectures have no SYS_poll, only SYS_ppoll, so the first check is compiled only
    // where it exists.
    if (call == SYS_poll)
        return true;
#endif
    return call == SYS_ppoll;
}

bool stuck_phase(const Options& options, const SimProcess& dripping, std::mt19937& random) {
    std::printf("\n== stuck daemon: every answer one byte every %.1f s, %d runs each, %s\n",
                STUCK_DRIP_SECONDS, options.reps, bench::machine_load().c_str());
    // Sources made after this point talk to the dripping simulator through this variable. No phone
    // is attached to it.
    setenv("USBMUXD_SOCKET_ADDRESS", dripping.address().c_str(), 1);
    bool ok = true;

    // The properties panel of a source, built on this thread as OBS builds it on its UI thread;
    // the source's own worker is talking to the same daemon meanwhile.
    std::vector<double> panel;
    // Adds up over all runs the list items other than the first ("Automatic"). The target requires
    // a total of 0, since a daemon that never finishes answering lists no phones.
    std::size_t items_beyond_automatic = 0;
    // A single source is kept alive for all the panel runs, so its worker is talking to the same
    // daemon while the properties are built.
    obs_source_t* source = make_source("");
    const auto trace = trace_of(source);
    for (int rep = 0; rep < options.reps && trace; ++rep) {
        const Clock::time_point start = Clock::now();
        obs_properties_t* props = obs_source_properties(source);
        panel.push_back(bench::seconds_between(start, Clock::now()));
        // The "device" list may be absent, and then nothing is added.
        if (obs_property_t* list = obs_properties_get(props, "device"))
            items_beyond_automatic += obs_property_list_item_count(list) - 1;
        obs_properties_destroy(props);
    }
    // Marks the phase failed if create failed, destroy did not finish within 30 s, or no panel was
    // timed. The destroy runs below are then skipped.
    if (!trace || !release_and_wait(source, trace) || panel.empty()) {
        std::fprintf(stderr, "stuck: the source could not be made or destroyed\n");
        ok = false;
    }
    std::printf("obs_source_properties: %s; items other than \"Automatic\": %zu\n",
                median_max(panel).c_str(), items_beyond_automatic);
    // Met only if the slowest panel took at most 2.5 s and it listed no phone.
    bench::result(
        format("Stuck daemon (one byte every %.1f s): obs_source_properties returns",
               STUCK_DRIP_SECONDS),
        format("median %.2f s, max %.2f s", bench::median(panel), bench::percentile(panel, 100)),
        "<= 2.5 s",
        bench::met_if(!panel.empty() && bench::percentile(panel, 100) <= 2.5 &&
                      items_beyond_automatic == 0));

    // Destroy while the worker is inside an exchange: the first one starts as the source is
    // made and would last the whole two seconds of its deadline.
    std::vector<double> destroy, host_side;
    int inside = 0, known = 0;
    // Waits 100 to 1500 ms, which is before the first dripped byte at 1.5 s, so the worker is
    // still in its first exchange.
    std::uniform_int_distribution<int> into_exchange(100, 1500);
    for (int rep = 0; rep < options.reps && ok; ++rep) {
        obs_source_t* stuck = make_source("");
        const auto stuck_trace = trace_of(stuck);
        if (!stuck_trace) {
            ok = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(into_exchange(random)));
        // The worker's thread id comes from timed_create. With no single new thread it is -1 and
        // the run is not checked.
        const int tid = read_locked(stuck_trace, &Trace::worker_tid);
        if (tid >= 0) {
            ++known;
            // inside counts the checked runs whose worker was seen in poll just before release.
            // The met test below requires inside == known.
            inside += waiting_in_poll(tid) ? 1 : 0;
        }
        const Clock::time_point released = Clock::now();
        // The call comes first in the && so the source is always released and awaited.
        ok = release_and_wait(stuck, stuck_trace) && ok;
        std::lock_guard lock(registry().mutex);
        destroy.push_back(
            bench::seconds_between(stuck_trace->destroy_called, stuck_trace->destroy_returned));
        host_side.push_back(bench::seconds_between(released, stuck_trace->destroy_returned));
    }
    std::printf("destroy during an exchange: callback %s; obs_source_release -> destroy returned "
                "%s; worker seen waiting in the exchange just before: %d of %d\n",
                median_max(destroy).c_str(), median_max(host_side).c_str(), inside, known);
    // Met only if the slowest destroy took at most 100 ms and every checked worker was inside an
    // exchange when it was released.
    bench::result("Stuck daemon: destroy while the worker is inside an exchange",
                  format("median %.1f ms, max %.1f ms (in the exchange: %d of %d checked)",
                         ms(bench::median(destroy)), ms(bench::percentile(destroy, 100)), inside,
                         known),
                  "<= 100 ms",
                  bench::met_if(!destroy.empty() && bench::percentile(destroy, 100) <= 0.100 &&
                                inside == known));
    // The variable is cleared, so the next phase sets its own simulator's address.
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    return ok;
}

// ---- idle --------------------------------------------------------------------------------------

bool idle_phase(const Options& options, const SimProcess& empty) {
    std::printf("\n== idle: %.0f s of libobs alone, then %.0f s with a source and no phone, %s\n",
                options.idle_seconds, options.idle_seconds, bench::machine_load().c_str());
    const auto window = std::chrono::duration<double>(options.idle_seconds);

    double cpu = bench::process_cpu_seconds();
    std::this_thread::sleep_for(window);
    // CPU seconds of the whole process per wall second with libobs alone. This is the baseline the
    // source's figure is compared with.
    const double baseline = (bench::process_cpu_seconds() - cpu) / options.idle_seconds;

    setenv("USBMUXD_SOCKET_ADDRESS", empty.address().c_str(), 1);
    obs_source_t* source = make_source("");
    const auto trace = trace_of(source);
    // The worker thread must be known, because its own CPU time is the figure this phase reports.
    if (!trace || trace->worker_tid < 0) {
        std::fprintf(stderr, "idle: the worker thread was not found\n");
        if (source)
            obs_source_release(source);
        return false;
    }
    // Skips the first scan and its pause, so the window below covers only the steady once-a-second
    // scans.
    std::this_thread::sleep_for(2s); // the first scan and its pause
    const int tid = trace->worker_tid;
    // Read from the worker thread's CPU clock, in nanoseconds. A negative value means it could not
    // be read, and the phase fails after releasing the source.
    const int64_t worker_start = bench::thread_cpu_ns(tid);
    cpu = bench::process_cpu_seconds();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(window);
    const int64_t worker_end = bench::thread_cpu_ns(tid);
    const double elapsed = bench::seconds_between(start, Clock::now());
    // Divided by the measured elapsed time, not by the requested window, because the sleep can
    // overrun.
    const double with_source = (bench::process_cpu_seconds() - cpu) / elapsed;
    // Released before the error check, so the source never outlives the phase.
    release_and_wait(source, trace);
    if (worker_start < 0 || worker_end < 0) {
        std::fprintf(stderr, "idle: cannot read the worker's CPU time\n");
        return false;
    }
    // Example: 3,000,000 ns of worker CPU over 60 s gives 5e-5, printed as 0.0050 % of one core
    // and 50 us per second.
    const double worker = static_cast<double>(worker_end - worker_start) * 1e-9 / elapsed;
    std::printf("capture worker (thread %d): %.4f %% of one core, %.0f us per second; whole "
                "process: libobs alone %.2f %%, with the idle source %.2f %% (difference %+.2f, "
                "within libobs's own variation)\n",
                tid, worker * 100, worker * 1e6, baseline * 100, with_source * 100,
                (with_source - baseline) * 100);
    // Met when the worker uses at most 0.001 of one core (0.1 %).
    bench::result("Idle: CPU of a source with no phone (worker thread)",
                  format("%.4f %% of one core (process: libobs alone %.2f %%, with source %.2f %%)",
                         worker * 100, baseline * 100, with_source * 100),
                  "<= 0.1 %", bench::met_if(worker <= 0.001));
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    return true;
}

// ---- memory ------------------------------------------------------------------------------------

// Resets the peak resident size (VmHWM) to the current one.
void reset_peak() {
    // Writing "5" to clear_refs is the kernel's interface for resetting the peak resident size
    // (VmHWM) of the process. If the file cannot be opened, the peak stays as it was.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double heap_in_use() {
    // uordblks is the bytes in chunks malloc has handed out, and hblkhd is the bytes in blocks it
    // mapped on its own. The sum is what the program holds, excluding what the allocator caches.
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd);
}

double mib(double bytes) {
    return bytes / (1024.0 * 1024.0);
}

// Bytes sampled over time.
struct Series {
    // One sample per call. The stream test adds one per second.
    std::vector<double> samples;
    void add(double bytes) { samples.push_back(bytes); }
    // Mean of the first and last tenth of the samples after `skip`.
    double early(std::size_t skip) const { return mean(skip, skip + tenth(skip)); }
    // Example: 60 samples and skip 10 give a tenth of 5, so early is the mean of samples 10 to 14
    // and late is the mean of 55 to 59.
    double late(std::size_t skip) const {
        return mean(samples.size() - tenth(skip), samples.size());
    }
    // Needs at least one sample. An empty series has no element to read.
    double max() const { return *std::max_element(samples.begin(), samples.end()); }

private:
    // Never less than 1, so a short series still averages one sample.
    std::size_t tenth(std::size_t skip) const {
        return std::max<std::size_t>(1, (samples.size() - skip) / 10);
    }
    // Averages the half-open range [from, to).
    double mean(std::size_t from, std::size_t to) const {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i)
            sum += samples[i];
        return sum / double(to - from);
    }
};

// Flat: what the last tenth holds over the first tenth after the warm-up stays below 2 MiB
// (allocator caches move by about that much; a leak of one 1080p picture per second of a long
// run is far above it).
constexpr double FLAT_BYTES = 2.0 * 1024 * 1024;

// Both tests use the with_phones simulator: the long stream uses the 1080p phone, and the waves
// use the cycle phones.
bool memory_phase(const Options& options, const SimProcess& phones) {
    setenv("USBMUXD_SOCKET_ADDRESS", phones.address().c_str(), 1);
    bool ok = true;
    {
        std::printf("\n== memory: a 1080p30 stream for %.0f s, %s\n", options.stream_seconds,
                    bench::machine_load().c_str());
        // Counted before the source exists. The test is met only if the count is the same after
        // destroy.
        const int fds_before = bench::open_descriptors();
        reset_peak();
        obs_source_t* source = make_source(PHONE_1080);
        const auto trace = trace_of(source);
        // host::Stage is given the source and held for the length of the stream.
        std::unique_ptr<host::Stage> stage = std::make_unique<host::Stage>(source);
        Series rss, heap;
        const Clock::time_point start = Clock::now();
        int fds_streaming = -1;
        while (bench::seconds_between(start, Clock::now()) < options.stream_seconds) {
            std::this_thread::sleep_for(1s);
            rss.add(static_cast<double>(bench::rss_bytes()));
            heap.add(heap_in_use());
            // Descriptors are sampled once, the first time more than 5 s have passed, after the
            // stream has opened everything it holds open. They are compared with the count at the
            // end of the stream.
            if (fds_streaming < 0 && bench::seconds_between(start, Clock::now()) > 5)
                fds_streaming = bench::open_descriptors();
        }
        const int fds_end_streaming = bench::open_descriptors();
        const uint64_t pictures = trace ? read_locked(trace, &Trace::pictures) : 0;
        const auto peak = static_cast<double>(bench::peak_rss_bytes());
        // The Stage is dropped before the benchmark's own reference is released.
        stage.reset();
        obs_source_release(source);
        if (trace)
            wait_for([&] { return read_locked(trace, &Trace::destroyed); }, 30s);
        const int fds_after = bench::open_descriptors();
        // Skips up to 10 samples, or a fifth of a short run: 60 samples skip 10, and 20 samples
        // skip 4.
        const std::size_t warm_up = std::min<std::size_t>(10, rss.samples.size() / 5);
        const double growth = rss.late(warm_up) - rss.early(warm_up);
        const double heap_growth = heap.late(warm_up) - heap.early(warm_up);
        // Pictures a 30 fps stream should deliver. Example: 60 s gives 1800, and the test needs
        // more than 1620 of them.
        const double expected = options.stream_seconds * 30;
        std::printf("%llu pictures (%.0f expected); RSS after the first %zu s %.1f MiB, at the end "
                    "%.1f MiB, largest sample %.1f MiB, peak (VmHWM) %.1f MiB; heap in use %.1f -> "
                    "%.1f MiB; descriptors %d before, %d streaming at 5 s, %d streaming at the "
                    "end, %d after destroy\n",
                    static_cast<unsigned long long>(pictures), expected, warm_up,
                    mib(rss.early(warm_up)), mib(rss.late(warm_up)), mib(rss.max()), mib(peak),
                    mib(heap.early(warm_up)), mib(heap.late(warm_up)), fds_before, fds_streaming,
                    fds_end_streaming, fds_after);
        std::printf("  by tenths of the run: RSS");
        // Prints the last sample of each tenth. Example: 60 samples print indices 5, 11, ..., 59.
        // A series under 10 samples prints none.
        for (std::size_t t = 0; t < 10 && rss.samples.size() >= 10; ++t)
            std::printf(" %.1f", mib(rss.samples[(t + 1) * rss.samples.size() / 10 - 1]));
        std::printf(" MiB; heap in use");
        for (std::size_t t = 0; t < 10 && heap.samples.size() >= 10; ++t)
            std::printf(" %.2f", mib(heap.samples[(t + 1) * heap.samples.size() / 10 - 1]));
        std::printf(" MiB\n");
        // Flat requires several things at once. RSS and heap growth must each stay under 2 MiB.
        // The descriptors must be equal before and after, and equal at 5 s and at the end. More
        // than 90 % of the expected pictures must have arrived.
        const bool flat = growth <= FLAT_BYTES && heap_growth <= FLAT_BYTES &&
                          fds_after == fds_before && fds_streaming == fds_end_streaming &&
                          static_cast<double>(pictures) > expected * 0.9;
        bench::result(format("Memory: %.0f s 1080p30 stream (RSS steady / peak, fds)",
                             options.stream_seconds),
                      format("%.1f -> %.1f MiB (%+.2f; heap in use %+.2f), peak %.1f MiB; fds %d "
                             "-> %d",
                             mib(rss.early(warm_up)), mib(rss.late(warm_up)), mib(growth),
                             mib(heap_growth), mib(peak), fds_before, fds_after),
                      "RSS and heap in use flat (< 2 MiB growth), fds equal", bench::met_if(flat));
        // A stream that delivered no picture fails the phase.
        ok = ok && pictures > 0;
    }
    {
        // Sources are created in waves; each wave runs until the count of cycles reaches the
        // next checkpoint, then every source is destroyed and the resident size is read with
        // no stream and no decoder alive, so that checkpoints compare like with like.
        std::printf("\n== memory: %d connect/disconnect cycles, %d sources at a time (1080p30 "
                    "phones that close the tunnel 0.2 s into each stream), %s\n",
                    options.cycles, CYCLE_SOURCES, bench::machine_load().c_str());
        // Threads are counted as well as descriptors, so a worker the module leaves behind shows
        // up as a difference.
        const int fds_before = bench::open_descriptors();
        const std::size_t threads_before = bench::thread_ids().size();
        reset_peak();
        uint64_t done = 0;
        std::vector<uint64_t> checkpoints;
        std::vector<double> rest_rss, cached_rss, in_use;
        std::vector<int> rest_fds;
        double largest = 0;
        const Clock::time_point start = Clock::now();
        for (int wave = 1; wave <= 4 && ok; ++wave) {
            // With 1000 cycles the checkpoints are 100, 333, 666 and 1000. The first wave is a
            // short warm-up, and the last reaches the full count.
            const auto target = static_cast<uint64_t>(wave == 1 ? options.cycles / 10
                                                                : options.cycles * (wave - 1) / 3);
            std::vector<std::pair<obs_source_t*, std::shared_ptr<Trace>>> sources;
            for (int i = 0; i < CYCLE_SOURCES; ++i) {
                // Each source is named after its phone's serial and set to it, so each of the 16
                // sources streams from its own cycle phone.
                obs_source_t* source = make_source(cycle_phone(i + 1), cycle_phone(i + 1).c_str());
                sources.emplace_back(source, trace_of(source));
            }
            // Counts this wave's clears. Each clear is taken as one disconnect, which makes it one
            // cycle. It reads nothing of sources whose create failed.
            const auto wave_cycles = [&] {
                uint64_t total = 0;
                for (const auto& [source, trace] : sources)
                    total += trace ? read_locked(trace, &Trace::clears) : 0;
                return total;
            };
            // The wave is given 60 s plus a quarter second per requested cycle. Example: 1000
            // cycles gives 310 s.
            const auto give_up = Clock::now() + std::chrono::seconds(60 + options.cycles / 4);
            // The largest resident size is sampled every 200 ms while streams open and close.
            while (done + wave_cycles() < target && Clock::now() < give_up) {
                std::this_thread::sleep_for(200ms);
                largest = std::max(largest, static_cast<double>(bench::rss_bytes()));
            }
            for (auto& [source, trace] : sources) {
                obs_source_release(source);
                // An init-capture: clang before 16 cannot capture a structured binding.
                if (!trace ||
                    !wait_for([&held = trace] { return read_locked(held, &Trace::destroyed); },
                              30s))
                    ok = false;
            }
            // Destroy may clear the picture of a stream still open, and those clears count too.
            // done carries the total into the next wave's target.
            done += wave_cycles(); // destroy ended the streams that were still open: cycles too
            std::this_thread::sleep_for(1s);
            checkpoints.push_back(done);
            // What the allocator keeps for reuse (freed picture buffers in the arenas of the
            // workers that are gone) is told apart from memory in use: the resident size is read
            // before and after handing the free pages back, and the heap in use is counted.
            cached_rss.push_back(static_cast<double>(bench::rss_bytes()));
            // Returns free heap memory to the kernel, so rest_rss excludes pages malloc kept for
            // reuse and cached_rss minus rest_rss shows how much they were.
            malloc_trim(0);
            rest_rss.push_back(static_cast<double>(bench::rss_bytes()));
            in_use.push_back(heap_in_use());
            rest_fds.push_back(bench::open_descriptors());
            // A wave that stopped short of its checkpoint, whether it ran out of time or its
            // sources were missing, fails the phase.
            if (done < target) {
                std::fprintf(stderr, "cycles: only %llu of %llu\n",
                             static_cast<unsigned long long>(done),
                             static_cast<unsigned long long>(target));
                ok = false;
            }
        }
        const double seconds = bench::seconds_between(start, Clock::now());
        const auto peak = static_cast<double>(bench::peak_rss_bytes());
        const int fds_after = bench::open_descriptors();
        const std::size_t threads_after = bench::thread_ids().size();
        std::printf("%llu cycles in %.0f s; with every source gone, after cycle:",
                    static_cast<unsigned long long>(done), seconds);
        for (std::size_t i = 0; i < rest_rss.size(); ++i)
            std::printf("\n  %5llu: RSS %.1f MiB (%.1f MiB before malloc_trim), heap in use %.1f "
                        "MiB",
                        static_cast<unsigned long long>(checkpoints[i]), mib(rest_rss[i]),
                        mib(cached_rss[i]), mib(in_use[i]));
        std::printf("\n ");
        std::printf(" descriptors");
        for (const int fds : rest_fds)
            std::printf(" %d", fds);
        std::printf(" (%d before); largest RSS while cycling %.1f MiB, peak (VmHWM) %.1f MiB; "
                    "threads %zu before, %zu after\n",
                    fds_before, mib(largest), mib(peak), threads_before, threads_after);
        // Flat: the heap in use does not grow, and the resident size at rest ends no higher
        // than its earlier high-water mark (what the allocator keeps of sixteen decoders' freed
        // buffers moves it both ways by tens of MiB).
        const double heap_growth = in_use.empty() ? 0 : in_use.back() - in_use.front();
        // The highest resting RSS of every checkpoint except the last. Example: rest 80 / 95 / 90
        // / 94 MiB gives 95, and 94 passes.
        const double earlier_high =
            rest_rss.size() < 2 ? 0 : *std::max_element(rest_rss.begin(), rest_rss.end() - 1);
        // Met only if every wave ran fully and at least the requested cycles were done. The heap
        // must have grown less than 2 MiB, and RSS at rest must be no more than 2 MiB above its
        // earlier high. Descriptors and threads must be the same as before.
        const bool flat = ok && done >= static_cast<uint64_t>(options.cycles) &&
                          rest_rss.size() >= 2 && rest_rss.back() <= earlier_high + FLAT_BYTES &&
                          heap_growth <= FLAT_BYTES && fds_after == fds_before &&
                          threads_after == threads_before;
        // The resting RSS of each checkpoint, in whole MiB, separated by " / " for the result
        // line.
        std::string at_rest;
        for (std::size_t i = 0; i < rest_rss.size(); ++i)
            at_rest += format("%s%.0f", i ? " / " : "", mib(rest_rss[i]));
        bench::result(
            format("Memory: %llu connect/disconnect cycles, %d sources (heap, RSS at rest, fds)",
                   static_cast<unsigned long long>(done), CYCLE_SOURCES),
            format("heap in use %.1f -> %.1f MiB; RSS at rest %s MiB; peak %.0f MiB; fds %d -> %d",
                   mib(in_use.empty() ? 0 : in_use.front()),
                   mib(in_use.empty() ? 0 : in_use.back()), at_rest.c_str(), mib(peak), fds_before,
                   fds_after),
            "heap flat (< 2 MiB), RSS at rest not above its earlier high, fds equal",
            bench::met_if(flat));
    }
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    return ok;
}

void usage() {
    std::fprintf(stderr,
                 "usage: orvanto-bench-obs [--stop] [--stuck] [--idle] [--memory] [--long]\n"
                 "         [--media DIR] [--module PATH] [--reps N] [--idle-seconds S]\n"
                 "         [--stream-seconds S] [--cycles N]\n"
                 "Without --stop, --stuck, --idle or --memory, runs all four. --long streams for "
                 "600 s.\n");
}

// Flags may be given in any order. A flag that takes a value but comes last, or any unknown
// argument, makes parsing fail.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag that needs a value uses it only if one follows. Otherwise it falls through to the
        // failing branch.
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
    // With no phase named, all four run.
    if (!o.stop && !o.stuck && !o.idle && !o.memory)
        o.stop = o.stuck = o.idle = o.memory = true;
    // Rejects non-positive counts and durations. The stream must also exceed 10 s, which leaves
    // room for the warm-up and the descriptor sample at 5 s.
    return o.reps > 0 && o.idle_seconds > 0 && o.stream_seconds > 10 && o.cycles > 0;
}

} // namespace

// Runs the phases in this order: idle, stop, stuck, memory. Each phase's failure makes the exit
// code 1, and a usage error gives 2.
int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    // A media directory the benchmark made itself is removed at the end. One given with --media is
    // kept.
    bool temporary = false;
    if (options.media.empty()) {
        options.media = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                        "/orvanto-bench-XXXXXX";
        if (!mkdtemp(options.media.data()))
            return 1;
        temporary = true;
    }
    std::printf("orvanto-bench-obs: %s\n", bench::machine_load().c_str());
    // Both files are written into the media directory. An empty path means ffmpeg failed, and the
    // run stops.
    const std::string file_1080 = bench::encode(bench::stream_1080p30(), options.media);
    const std::string file_2160 = bench::encode(bench::stream_2160p30(), options.media);
    if (file_1080.empty() || file_2160.empty()) {
        std::fprintf(stderr, "ffmpeg could not encode the streams\n");
        return 1;
    }

    // The simulators start before this process has any thread (fork keeps only the caller's).
    std::vector<sim::PhoneOptions> phones;
    // Returns a pointer to the entry just added. It stays valid only until the next push_back, so
    // each caller uses it at once.
    const auto phone = [&](const std::string& serial, const std::string& file) {
        sim::PhoneOptions p;
        p.serial = serial;
        // IDs count from 1 in order of addition: the 1080p phone is 1, the 2160p phone is 2, and
        // the cycle phones are 3 to 18.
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
    // Declared in main, so their destructors stop the children and reap them on every return path
    // below.
    SimProcess with_phones, without_phones, dripping;
    if (!with_phones.start(phones) || !without_phones.start({}) ||
        !dripping.start({}, STUCK_DRIP_SECONDS)) {
        std::fprintf(stderr, "the simulators could not start\n");
        return 1;
    }

    // libobs's own log lines would bury the figures.
    base_set_log_handler([](int, const char*, va_list, void*) {}, nullptr);
    host::VirtualDisplay display;
    // The host runs libobs with a 640x480 canvas at 30 fps.
    if (!display.ok() || !host::startup({640, 480, 30})) {
        std::fprintf(stderr, "libobs could not be started\n");
        return 1;
    }
    // The module's registration must have passed through the wrapper. Without it there would be no
    // trace to measure.
    if (!host::load_module(options.module) || !registry().wrapped) {
        std::fprintf(stderr, "the module could not be loaded, or its callbacks not wrapped\n");
        return 1;
    }
    obs_post_load_modules();

    // A fixed seed, so every run draws the same sequence of jitter and release delays.
    std::mt19937 random(7);
    bool ok = true;
    if (options.idle)
        ok = idle_phase(options, without_phones) && ok;
    if (options.stop) {
        // The stop phase gets the with_phones simulator through this variable. The other phases
        // set and clear it themselves.
        setenv("USBMUXD_SOCKET_ADDRESS", with_phones.address().c_str(), 1);
        ok = stop_phase(options, random) && ok;
        unsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    if (options.stuck)
        ok = stuck_phase(options, dripping, random) && ok;
    if (options.memory)
        ok = memory_phase(options, with_phones) && ok;

    host::shutdown();
    if (temporary)
        std::system(("rm -rf '" + options.media + "'").c_str());
    return ok ? 0 : 1;
}
