// What the benchmarks share: the test streams they decode, simple statistics, process figures
// (CPU time, resident memory, descriptors) and the one-line results that scripts/bench.sh
// gathers into its table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// An H.264 stream made with the ffmpeg command line (libx264, zerolatency: no B-frames, one
// picture out per access unit in) from the moving testsrc2 pattern.
struct StreamKind {
    std::string label;   // for people: "1080p high"
    int width = 0;       //
    int height = 0;      //
    int fps = 30;        // the pattern's rate (and the pace of the paced runs)
    std::string profile; // "baseline" or "high"
    int frames = 0;      // pictures encoded
    int slices = 1;      // slices per picture (x264's sliced threads make one per thread)
};

// The streams measured against ffmpeg. `frames` keeps ffmpeg's own start-up (about 40 ms) a
// small part of each timed run.
std::vector<StreamKind> throughput_streams();
StreamKind stream_1080p30();
StreamKind stream_1080p60();
StreamKind stream_2160p30();

// Encodes `kind` into `directory` (reused when the same command already made it there); the
// path of the Annex-B file, or empty on failure.
std::string encode(const StreamKind& kind, const std::string& directory);

double median(std::vector<double> values);
// Nearest-rank percentile, p in [0, 100].
double percentile(std::vector<double> values, double p);
double seconds_between(Clock::time_point from, Clock::time_point to);

// CPU time (user + system) of this process, and of its waited-for children, in seconds.
double process_cpu_seconds();
double children_cpu_seconds();
// CPU time a thread of this process has run, in nanoseconds (from /proc/self/task/<tid>/schedstat,
// nanosecond resolution); -1 when it cannot be read.
int64_t thread_cpu_ns(int tid);
// The thread ids of this process.
std::vector<int> thread_ids();
// Resident set size now and its peak (VmHWM), in bytes.
uint64_t rss_bytes();
uint64_t peak_rss_bytes();
// Open descriptors of this process.
int open_descriptors();

// The machine's load averages and other work running beside the benchmark, as one line.
std::string machine_load();

// Prints one result line for scripts/bench.sh:
//   RESULT<TAB>figure<TAB>measured<TAB>target<TAB>met|missed|info
// `met` empty means informational (no target).
void result(const std::string& figure, const std::string& measured, const std::string& target,
            const char* met);
const char* met_if(bool condition);

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

} // namespace bench
