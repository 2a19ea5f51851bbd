// What the parts of orvanto-bench-obs share: the options, the simulated phones' names, and the
// helpers that make, change and release a source.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <obs.h>

#include "bench/common/bench_common.hpp"

namespace obsbench {

using bench::Clock;
using bench::format;

struct Trace;

inline constexpr const char* PHONE_1080 = "BENCH-STREAM-1080P";
inline constexpr const char* PHONE_2160 = "BENCH-STREAM-2160P";
inline constexpr const char* PHONE_ABSENT = "BENCH-NOT-ATTACHED";
inline constexpr int CYCLE_SOURCES = 16;
// Phones whose streams each carry one timestamp off by an amount of their own.
inline constexpr int OUTLIER_PHONES = 100;
inline constexpr int OUTLIER_SOURCES = 10; // at a time
inline constexpr double STUCK_DRIP_SECONDS = 1.5;

std::string cycle_phone(int i);
std::string outlier_phone(int i);

struct Options {
    std::string module = ORVANTO_MODULE_FILE;
    std::string media;
    bool stop = false, idle = false, memory = false, stuck = false;
    bool outliers = false;
    int reps = 10;
    double idle_seconds = 60;
    double stream_seconds = 60;
    int cycles = 1000;
};

// ---- sources --------------------------------------------------------------------------------

obs_source_t* make_source(const std::string& device, const char* name = "orvanto bench");
void set_device(obs_source_t* source, const std::string& device);
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// Releases `source` (in no scene) and waits for its destroy callback to return.
bool release_and_wait(obs_source_t* source, const std::shared_ptr<Trace>& trace);

double ms(double seconds);
std::string median_max(const std::vector<double>& seconds);

} // namespace obsbench
