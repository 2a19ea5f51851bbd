/*
 * Implements the shared benchmark helpers. It builds the StreamKind list and turns each kind into
 * an ffmpeg recipe for testmedia::encode. It computes median and nearest-rank percentile on sorted
 * copies of the samples, and reads process figures from getrusage and the files under /proc/self
 * and /proc/loadavg. Each reader opens its source afresh on every call, so the helpers share no
 * state and may be called in any order. Figures reach the bench script through result, which
 * flushes each line so a reader on the pipe sees it at once.
 */
#include "bench/common/bench_common.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tools/media/test_media.hpp"

namespace bench {

namespace {

// Builds a StreamKind field by field; `slices` defaults to 1, so only the sliced throughput stream
// passes it.
StreamKind kind(const char* label, int width, int height, int fps, const char* profile, int frames,
                int slices = 1) {
    StreamKind k;
    k.label = label;
    k.width = width;
    k.height = height;
    k.fps = fps;
    k.profile = profile;
    k.frames = frames;
    k.slices = slices;
    return k;
}

double seconds_of(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// `who` is RUSAGE_SELF or RUSAGE_CHILDREN; user and system time are summed, so waiting on I/O
// counts in neither.
double cpu_of(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// The value of `key` ("VmHWM:") in /proc/self/status, in bytes.
uint64_t status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matches `key` only at the start of a line; strtoull skips the spaces after it and stops
        // at the " kB" unit. Returns 0 when the file cannot be read or no line matches.
        if (line.rfind(key, 0) == 0)
            return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    }
    return 0;
}

} // namespace

std::vector<StreamKind> throughput_streams() {
    return {
        kind("720p baseline", 1280, 720, 30, "baseline", 1200),
        kind("1080p high", 1920, 1080, 30, "high", 600),
        kind("1080x1920 high", 1080, 1920, 30, "high", 600),
        kind("2160p high", 3840, 2160, 30, "high", 240),
        // Several slices per picture: what slice threading can decode in parallel.
        kind("1080p high, 4 slices", 1920, 1080, 30, "high", 600, 4),
    };
}

StreamKind stream_1080p30() {
    return kind("1080p high", 1920, 1080, 30, "high", 600);
}

StreamKind stream_1080p60() {
    return kind("1080p60 high", 1920, 1080, 60, "high", 600);
}

StreamKind stream_2160p30() {
    return kind("2160p high", 3840, 2160, 30, "high", 240);
}

std::string encode(const StreamKind& k, const std::string& directory) {
    testmedia::StreamRecipe recipe;
    // The name carries every parameter that changes the encoding, so two kinds never share one
    // file in `directory`.
    recipe.name =
        format("%dx%d-%d-%s-%dslice", k.width, k.height, k.fps, k.profile.c_str(), k.slices);
    recipe.input = format("testsrc2=size=%dx%d:rate=%d", k.width, k.height, k.fps);
    recipe.frames = k.frames;
    // x264 with zerolatency uses sliced threads: one slice per encoder thread.
    recipe.codec = format("-pix_fmt yuv420p -profile:v %s -tune zerolatency -threads %d",
                          k.profile.c_str(), k.slices);
    return testmedia::encode(recipe, directory);
}

double median(std::vector<double> values) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Odd sizes take the middle element; for 4 values the mean of the second and third is
    // returned.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank is ceil(p/100 * n). With 10 values and p = 90, rank 9 gives values[8]. With p =
    // 0 the rank is 0 and is clamped up to 1, giving the smallest value. With p = 100 the rank is
    // 10, giving the largest.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double process_cpu_seconds() {
    return cpu_of(RUSAGE_SELF);
}

double children_cpu_seconds() {
    return cpu_of(RUSAGE_CHILDREN);
}

int64_t thread_cpu_ns(int tid) {
    // The first field of schedstat is the time the thread has spent on a CPU, in nanoseconds. A
    // thread that has exited has no such file, and -1 is returned.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ns = -1;
    if (!(in >> ns))
        return -1;
    return ns;
}

std::vector<int> thread_ids() {
    std::vector<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            // Skips the "." and ".." entries; every other name is a numeric thread id. If the
            // directory cannot be opened, the list is empty.
            if (entry->d_name[0] != '.')
                ids.push_back(std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

uint64_t rss_bytes() {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t peak_rss_bytes() {
    return status_kib("VmHWM:");
}

int open_descriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        closedir(dir);
    }
    return count - 1; // the directory's own descriptor
}

std::string machine_load() {
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    return format("load average %.2f %.2f %.2f on %ld cores", one, five, fifteen,
                  sysconf(_SC_NPROCESSORS_ONLN));
}

void result(const std::string& figure, const std::string& measured, const std::string& target,
            const char* met) {
    std::printf("RESULT\t%s\t%s\t%s\t%s\n", figure.c_str(), measured.c_str(), target.c_str(),
                met && *met ? met : "info");
    std::fflush(stdout);
}

const char* met_if(bool condition) {
    return condition ? "met" : "missed";
}

std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    char buffer[1024];
    // vsnprintf truncates anything past 1023 characters and always terminates the buffer.
    std::vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return buffer;
}

} // namespace bench
