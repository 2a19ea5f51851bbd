// The four parts of the benchmark, each printing its figures and RESULT lines; each returns false
// when it could not measure what it set out to.
#pragma once

#include <random>

#include "bench/obs/obs_bench.hpp"

namespace obsbench {

class SimProcess;

// The source's destroy callback during a stream and during the pause between scans, and its
// update callback to the picture being cleared. Expects USBMUXD_SOCKET_ADDRESS set to the
// simulator with the phones.
bool stop_phase(const Options& options, std::mt19937& random);
// Against a daemon that answers one byte at a time: the phone list and destroy mid-exchange.
bool stuck_phase(const Options& options, const SimProcess& dripping, std::mt19937& random);
// The CPU time of a source with no phone attached, beside libobs alone.
bool idle_phase(const Options& options, const SimProcess& empty);
// Resident memory and descriptors over a long stream and over many connect/disconnect cycles.
bool memory_phase(const Options& options, const SimProcess& phones);
// Resident memory over OUTLIER_PHONES connections, each with a stray timestamp of its own.
bool outlier_memory_phase(const Options& options, const SimProcess& phones);

} // namespace obsbench
