/*
 * Helpers shared by the phases: making a plug-in source from a "device" setting, changing that
 * setting, and polling a condition against a deadline. They also release a source and wait for its
 * trace to record the destroy, and format timings in milliseconds.
 */
#include "bench/obs/obs_bench.hpp"

#include <thread>

#include "bench/obs/trace.hpp"
#include "stream/source_id.hpp"

using namespace std::chrono_literals;

namespace obsbench {

std::string cycle_phone(int i) {
    return format("BENCH-CYCLE-%02d", i);
}

std::string outlier_phone(int i) {
    return format("BENCH-OUTLIER-%03d", i);
}

obs_source_t* make_source(const std::string& device, const char* name) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "device", device.c_str());
    obs_source_t* source = obs_source_create(tarvi::SOURCE_ID, name, settings, nullptr);
    obs_data_release(settings);
    return source;
}

void set_device(obs_source_t* source, const std::string& device) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "device", device.c_str());
    obs_source_update(source, settings);
    obs_data_release(settings);
}

// The condition is checked before the deadline, so one already true returns at once even with a
// zero timeout; after that it is polled every millisecond.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool release_and_wait(obs_source_t* source, const std::shared_ptr<Trace>& trace) {
    obs_source_release(source);
    // Gives the destroy callback up to 30 s; false means the trace never recorded it.
    return wait_for([&] { return read_locked(trace, &Trace::destroyed); }, 30s);
}

double ms(double seconds) {
    return seconds * 1e3;
}

// Max is the 100th percentile; both figures are converted from seconds to milliseconds.
std::string median_max(const std::vector<double>& seconds) {
    return format("median %.2f ms, max %.2f ms (%zu runs)", ms(bench::median(seconds)),
                  ms(bench::percentile(seconds, 100)), seconds.size());
}

} // namespace obsbench
