// Stuck daemon: against a daemon that answers one byte at a time (each byte inside a receive
// time-out), how long obs_source_properties (the phone list) takes to return, and the destroy
// callback while the source's worker is inside an exchange.
#include <sys/syscall.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/obs/phases.hpp"
#include "bench/obs/sim_process.hpp"
#include "bench/obs/trace.hpp"

namespace {

// True when thread `tid` of this process is blocked in poll: the capture worker waits there, and
// only there, during an exchange with the daemon (its pause waits on a condition variable).
bool waiting_in_poll(int tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long call = -1;
    if (!(file >> call))
        return false;
#ifdef SYS_poll
    if (call == SYS_poll)
        return true;
#endif
    return call == SYS_ppoll;
}

} // namespace

namespace obsbench {

bool stuck_phase(const Options& options, const SimProcess& dripping, std::mt19937& random) {
    std::printf("\n== stuck daemon: every answer one byte every %.1f s, %d runs each, %s\n",
                STUCK_DRIP_SECONDS, options.reps, bench::machine_load().c_str());
    setenv("USBMUXD_SOCKET_ADDRESS", dripping.address().c_str(), 1);
    bool ok = true;

    // The properties panel of a source, built on this thread as OBS builds it on its UI thread;
    // the source's own worker is talking to the same daemon meanwhile.
    std::vector<double> panel;
    std::size_t items_beyond_automatic = 0;
    obs_source_t* source = make_source("");
    const auto trace = trace_of(source);
    for (int rep = 0; rep < options.reps && trace; ++rep) {
        const Clock::time_point start = Clock::now();
        obs_properties_t* props = obs_source_properties(source);
        panel.push_back(bench::seconds_between(start, Clock::now()));
        if (obs_property_t* list = obs_properties_get(props, "device"))
            items_beyond_automatic += obs_property_list_item_count(list) - 1;
        obs_properties_destroy(props);
    }
    if (!trace || !release_and_wait(source, trace) || panel.empty()) {
        std::fprintf(stderr, "stuck: the source could not be made or destroyed\n");
        ok = false;
    }
    std::printf("obs_source_properties: %s; items other than \"Automatic\": %zu\n",
                median_max(panel).c_str(), items_beyond_automatic);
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
    std::uniform_int_distribution<int> into_exchange(100, 1500);
    for (int rep = 0; rep < options.reps && ok; ++rep) {
        obs_source_t* stuck = make_source("");
        const auto stuck_trace = trace_of(stuck);
        if (!stuck_trace) {
            ok = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(into_exchange(random)));
        const int tid = read_locked(stuck_trace, &Trace::worker_tid);
        if (tid >= 0) {
            ++known;
            inside += waiting_in_poll(tid) ? 1 : 0;
        }
        const Clock::time_point released = Clock::now();
        ok = release_and_wait(stuck, stuck_trace) && ok;
        std::lock_guard lock(registry().mutex);
        destroy.push_back(
            bench::seconds_between(stuck_trace->destroy_called, stuck_trace->destroy_returned));
        host_side.push_back(bench::seconds_between(released, stuck_trace->destroy_returned));
    }
    std::printf("destroy during an exchange: callback %s; obs_source_release -> destroy returned "
                "%s; worker seen waiting in the exchange just before: %d of %d\n",
                median_max(destroy).c_str(), median_max(host_side).c_str(), inside, known);
    bench::result("Stuck daemon: destroy while the worker is inside an exchange",
                  format("median %.1f ms, max %.1f ms (in the exchange: %d of %d checked)",
                         ms(bench::median(destroy)), ms(bench::percentile(destroy, 100)), inside,
                         known),
                  "<= 100 ms",
                  bench::met_if(!destroy.empty() && bench::percentile(destroy, 100) <= 0.100 &&
                                inside == known));
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    return ok;
}

} // namespace obsbench
