// What the module does, seen through the wrapped callbacks.
//
// This executable defines obs_register_source_s and obs_source_output_video itself (exported, so
// the module binds to these before libobs's) and forwards both to libobs (see trace.cpp). The
// registration wraps the source type's create, update and destroy callbacks with timers; the
// output records, per source, each picture and each clear (a null frame), and the time the real
// obs_source_output_video took. Nothing in the module is changed for this.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <obs.h>

#include "bench/common/bench_common.hpp"

namespace obsbench {

struct Trace {
    int worker_tid = -1; // the thread the source's create started
    uint64_t pictures = 0;
    uint64_t clears = 0;
    bench::Clock::time_point last_picture{};
    bench::Clock::time_point last_clear{};
    bench::Clock::time_point update_called{}; // the module's update callback was entered
    bench::Clock::time_point destroy_called{};
    bench::Clock::time_point destroy_returned{};
    bool destroyed = false;
    std::vector<double> output_seconds; // inside libobs's obs_source_output_video, per picture
};

struct Registry {
    std::mutex mutex;
    std::map<void*, std::shared_ptr<Trace>> by_data;
    std::map<const obs_source_t*, std::shared_ptr<Trace>> by_source;
    std::map<void*, const obs_source_t*> source_of;
    obs_source_info real{}; // the module's own callbacks
    bool wrapped = false;
};

Registry& registry();

std::shared_ptr<Trace> trace_of(const obs_source_t* source);

template <typename T> T read_locked(const std::shared_ptr<Trace>& trace, T Trace::* field) {
    std::lock_guard lock(registry().mutex);
    return (*trace).*field;
}

} // namespace obsbench
