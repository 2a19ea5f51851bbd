// Stop: the source's destroy callback during a stream and during the pause between scans, and the
// time from its update callback (a new "device") to the picture being cleared.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "bench/obs/phases.hpp"
#include "bench/obs/trace.hpp"

using namespace std::chrono_literals;

namespace obsbench {

// Runs three measurements in turn: destroy during a stream at each size, destroy during the
// worker's pause, and update of "device" until the picture clears. A failure turns ok false, which
// ends every remaining loop, but later sections still print and report their possibly empty
// samples, and empty ones are reported as not met.
bool stop_phase(const Options& options, std::mt19937& random) {
    std::printf("\n== stop: %d runs each, %s\n", options.reps, bench::machine_load().c_str());
    // Adds 0–500 ms to a 100 ms wait after the third picture, so the release or update lands at
    // varying points between pictures.
    std::uniform_int_distribution<int> jitter(0, 500);
    bool ok = true;

    for (const char* phone : {PHONE_1080, PHONE_2160}) {
        // Compares contents rather than pointers.
        const bool big = phone == std::string(PHONE_2160);
        std::vector<double> destroy, host_side, output, tail;
        for (int rep = 0; rep < options.reps && ok; ++rep) {
            obs_source_t* source = make_source(phone);
            const auto trace = trace_of(source);
            // Timing starts only once at least three pictures have arrived within 20 s; otherwise
            // the source is released without waiting for its destroy.
            if (!trace ||
                !wait_for([&] { return read_locked(trace, &Trace::pictures) >= 3; }, 20s)) {
                std::fprintf(stderr, "stop: no pictures from %s\n", phone);
                ok = false;
                obs_source_release(source);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + jitter(random)));
            // Taken just before the release, so host_side also includes libobs's own work before
            // it calls the destroy callback.
            const Clock::time_point released = Clock::now();
            ok = release_and_wait(source, trace) && ok;
            // The trace's fields are read under the registry mutex.
            std::lock_guard lock(registry().mutex);
            destroy.push_back(
                bench::seconds_between(trace->destroy_called, trace->destroy_returned));
            host_side.push_back(bench::seconds_between(released, trace->destroy_returned));
            // Measured from the later of the destroy call and the last picture. For example,
            // destroy called at 10 ms, last picture at 25 ms and return at 30 ms gives 5 ms.
            tail.push_back(bench::seconds_between(
                std::max(trace->destroy_called, trace->last_picture), trace->destroy_returned));
            // Pools every per-picture duration from all runs, so the p99 is taken over pictures,
            // not over runs.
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
        // Met only when the slowest run's destroy callback took at most 50 ms.
        bench::result(format("Stop: destroy during a %s30 stream", big ? "2160p" : "1080p"),
                      format("median %.1f ms, max %.1f ms", ms(bench::median(destroy)),
                             ms(bench::percentile(destroy, 100))),
                      "<= 50 ms",
                      bench::met_if(!destroy.empty() && bench::percentile(destroy, 100) <= 0.050));
    }

    {
        std::vector<double> destroy;
        std::uniform_int_distribution<int> into_pause(150, 850);
        for (int rep = 0; rep < options.reps && ok; ++rep) {
            // No phone by this name is attached, so the worker finds none and pauses between
            // scans.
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
            // Taken before set_device, so from_call includes the wait until libobs applies the
            // update.
            const Clock::time_point called = Clock::now();
            set_device(source, PHONE_ABSENT);
            // Waits up to 10 s for a clear to be counted. On a timeout no sample is kept, but the
            // source is still released below.
            if (!wait_for([&] { return read_locked(trace, &Trace::clears) >= 1; }, 10s)) {
                std::fprintf(stderr, "update: the picture was not cleared\n");
                ok = false;
            } else {
                std::lock_guard lock(registry().mutex);
                to_clear.push_back(bench::seconds_between(trace->update_called, trace->last_clear));
                tail.push_back(bench::seconds_between(
                    std::max(trace->update_called, trace->last_picture), trace->last_clear));
                from_call.push_back(bench::seconds_between(called, trace->last_clear));
            }
            // The source is released whether or not the clear was seen.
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

} // namespace obsbench
