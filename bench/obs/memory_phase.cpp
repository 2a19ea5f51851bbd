// Resident memory, the heap in use and the open descriptors over a long stream, and over many
// connect/disconnect cycles.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "bench/obs/phases.hpp"
#include "bench/obs/sim_process.hpp"
#include "bench/obs/trace.hpp"
#include "tools/host/obs_host.hpp"

namespace host = tarvi::host;
using namespace std::chrono_literals;

namespace {

using obsbench::Clock;
using obsbench::format;
using obsbench::Options;
using obsbench::Trace;

// Resets the peak resident size (VmHWM) to the current one.
void reset_peak() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double heap_in_use() {
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<double>(heap.uordblks + heap.hblkhd);
}

double mib(double bytes) {
    return bytes / (1024.0 * 1024.0);
}

// Bytes sampled over time.
struct Series {
    std::vector<double> samples;
    void add(double bytes) { samples.push_back(bytes); }
    // Mean of the first and last tenth of the samples after `skip`.
    double early(std::size_t skip) const { return mean(skip, skip + tenth(skip)); }
    double late(std::size_t skip) const {
        return mean(samples.size() - tenth(skip), samples.size());
    }
    double max() const { return *std::max_element(samples.begin(), samples.end()); }

private:
    std::size_t tenth(std::size_t skip) const {
        return std::max<std::size_t>(1, (samples.size() - skip) / 10);
    }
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

// ---- one long stream ----------------------------------------------------------------------------

struct StreamFigures {
    Series rss, heap;
    int fds_before = -1;
    int fds_streaming = -1; // 5 s into the stream
    int fds_end_streaming = -1;
    int fds_after = -1; // once the source is destroyed
    uint64_t pictures = 0;
    double peak = 0;
};

// Streams from the 1080p phone for the length of the run, sampling once a second, then
// destroys the source.
StreamFigures measure_stream(const Options& options) {
    StreamFigures f;
    f.fds_before = bench::open_descriptors();
    reset_peak();
    obs_source_t* source = obsbench::make_source(obsbench::PHONE_1080);
    const auto trace = obsbench::trace_of(source);
    std::unique_ptr<host::Stage> stage = std::make_unique<host::Stage>(source);
    const Clock::time_point start = Clock::now();
    while (bench::seconds_between(start, Clock::now()) < options.stream_seconds) {
        std::this_thread::sleep_for(1s);
        f.rss.add(static_cast<double>(bench::rss_bytes()));
        f.heap.add(heap_in_use());
        if (f.fds_streaming < 0 && bench::seconds_between(start, Clock::now()) > 5)
            f.fds_streaming = bench::open_descriptors();
    }
    f.fds_end_streaming = bench::open_descriptors();
    f.pictures = trace ? obsbench::read_locked(trace, &Trace::pictures) : 0;
    f.peak = static_cast<double>(bench::peak_rss_bytes());
    stage.reset();
    obs_source_release(source);
    if (trace)
        obsbench::wait_for([&] { return obsbench::read_locked(trace, &Trace::destroyed); }, 30s);
    f.fds_after = bench::open_descriptors();
    return f;
}

void report_stream(const Options& options, const StreamFigures& f) {
    const Series& rss = f.rss;
    const Series& heap = f.heap;
    const std::size_t warm_up = std::min<std::size_t>(10, rss.samples.size() / 5);
    const double growth = rss.late(warm_up) - rss.early(warm_up);
    const double heap_growth = heap.late(warm_up) - heap.early(warm_up);
    const double expected = options.stream_seconds * 30;
    std::printf("%llu pictures (%.0f expected); RSS after the first %zu s %.1f MiB, at the end "
                "%.1f MiB, largest sample %.1f MiB, peak (VmHWM) %.1f MiB; heap in use %.1f -> "
                "%.1f MiB; descriptors %d before, %d streaming at 5 s, %d streaming at the "
                "end, %d after destroy\n",
                static_cast<unsigned long long>(f.pictures), expected, warm_up,
                mib(rss.early(warm_up)), mib(rss.late(warm_up)), mib(rss.max()), mib(f.peak),
                mib(heap.early(warm_up)), mib(heap.late(warm_up)), f.fds_before, f.fds_streaming,
                f.fds_end_streaming, f.fds_after);
    std::printf("  by tenths of the run: RSS");
    for (std::size_t t = 0; t < 10 && rss.samples.size() >= 10; ++t)
        std::printf(" %.1f", mib(rss.samples[(t + 1) * rss.samples.size() / 10 - 1]));
    std::printf(" MiB; heap in use");
    for (std::size_t t = 0; t < 10 && heap.samples.size() >= 10; ++t)
        std::printf(" %.2f", mib(heap.samples[(t + 1) * heap.samples.size() / 10 - 1]));
    std::printf(" MiB\n");
    const bool flat = growth <= FLAT_BYTES && heap_growth <= FLAT_BYTES &&
                      f.fds_after == f.fds_before && f.fds_streaming == f.fds_end_streaming &&
                      static_cast<double>(f.pictures) > expected * 0.9;
    bench::result(
        format("Memory: %.0f s 1080p30 stream (RSS steady / peak, fds)", options.stream_seconds),
        format("%.1f -> %.1f MiB (%+.2f; heap in use %+.2f), peak %.1f MiB; fds %d "
               "-> %d",
               mib(rss.early(warm_up)), mib(rss.late(warm_up)), mib(growth), mib(heap_growth),
               mib(f.peak), f.fds_before, f.fds_after),
        "RSS and heap in use flat (< 2 MiB growth), fds equal", bench::met_if(flat));
}

// True when the stream showed pictures.
bool stream_memory(const Options& options) {
    std::printf("\n== memory: a 1080p30 stream for %.0f s, %s\n", options.stream_seconds,
                bench::machine_load().c_str());
    const StreamFigures figures = measure_stream(options);
    report_stream(options, figures);
    return figures.pictures > 0;
}

// ---- connect/disconnect cycles ------------------------------------------------------------------

struct CycleFigures {
    int fds_before = -1, fds_after = -1;
    std::size_t threads_before = 0, threads_after = 0;
    uint64_t done = 0; // cycles so far
    // At each checkpoint, with every source gone:
    std::vector<uint64_t> checkpoints;
    std::vector<double> rest_rss, cached_rss, in_use;
    std::vector<int> rest_fds;
    double largest = 0; // RSS while cycling
    double seconds = 0, peak = 0;
};

// What the allocator keeps for reuse (freed picture buffers in the arenas of the workers that
// are gone) is told apart from memory in use: the resident size is read before and after
// handing the free pages back, and the heap in use is counted.
void read_at_rest(CycleFigures& f) {
    f.cached_rss.push_back(static_cast<double>(bench::rss_bytes()));
    malloc_trim(0);
    f.rest_rss.push_back(static_cast<double>(bench::rss_bytes()));
    f.in_use.push_back(heap_in_use());
    f.rest_fds.push_back(bench::open_descriptors());
}

// One wave: CYCLE_SOURCES sources run until the count of cycles reaches the wave's checkpoint,
// then all are destroyed and the figures at rest are read. False when a source was not
// destroyed or the checkpoint was not reached.
bool run_wave(const Options& options, int wave, CycleFigures& f) {
    bool ok = true;
    const auto target =
        static_cast<uint64_t>(wave == 1 ? options.cycles / 10 : options.cycles * (wave - 1) / 3);
    std::vector<std::pair<obs_source_t*, std::shared_ptr<Trace>>> sources;
    for (int i = 0; i < obsbench::CYCLE_SOURCES; ++i) {
        obs_source_t* source = obsbench::make_source(obsbench::cycle_phone(i + 1),
                                                     obsbench::cycle_phone(i + 1).c_str());
        sources.emplace_back(source, obsbench::trace_of(source));
    }
    const auto wave_cycles = [&] {
        uint64_t total = 0;
        for (const auto& [source, trace] : sources)
            total += trace ? obsbench::read_locked(trace, &Trace::clears) : 0;
        return total;
    };
    const auto give_up = Clock::now() + std::chrono::seconds(60 + options.cycles / 4);
    while (f.done + wave_cycles() < target && Clock::now() < give_up) {
        std::this_thread::sleep_for(200ms);
        f.largest = std::max(f.largest, static_cast<double>(bench::rss_bytes()));
    }
    for (auto& [source, trace] : sources) {
        obs_source_release(source);
        // An init-capture: clang before 16 cannot capture a structured binding.
        if (!trace ||
            !obsbench::wait_for(
                [&held = trace] { return obsbench::read_locked(held, &Trace::destroyed); }, 30s))
            ok = false;
    }
    f.done += wave_cycles(); // destroy ended the streams that were still open: cycles too
    std::this_thread::sleep_for(1s);
    f.checkpoints.push_back(f.done);
    read_at_rest(f);
    if (f.done < target) {
        std::fprintf(stderr, "cycles: only %llu of %llu\n", static_cast<unsigned long long>(f.done),
                     static_cast<unsigned long long>(target));
        ok = false;
    }
    return ok;
}

void report_cycles(const Options& options, const CycleFigures& f, bool ok) {
    std::printf("%llu cycles in %.0f s; with every source gone, after cycle:",
                static_cast<unsigned long long>(f.done), f.seconds);
    for (std::size_t i = 0; i < f.rest_rss.size(); ++i)
        std::printf("\n  %5llu: RSS %.1f MiB (%.1f MiB before malloc_trim), heap in use %.1f "
                    "MiB",
                    static_cast<unsigned long long>(f.checkpoints[i]), mib(f.rest_rss[i]),
                    mib(f.cached_rss[i]), mib(f.in_use[i]));
    std::printf("\n ");
    std::printf(" descriptors");
    for (const int fds : f.rest_fds)
        std::printf(" %d", fds);
    std::printf(" (%d before); largest RSS while cycling %.1f MiB, peak (VmHWM) %.1f MiB; "
                "threads %zu before, %zu after\n",
                f.fds_before, mib(f.largest), mib(f.peak), f.threads_before, f.threads_after);
    // Flat: the heap in use does not grow, and the resident size at rest ends no higher
    // than its earlier high-water mark (what the allocator keeps of sixteen decoders' freed
    // buffers moves it both ways by tens of MiB).
    const std::vector<double>& rest_rss = f.rest_rss;
    const std::vector<double>& in_use = f.in_use;
    const double heap_growth = in_use.empty() ? 0 : in_use.back() - in_use.front();
    const double earlier_high =
        rest_rss.size() < 2 ? 0 : *std::max_element(rest_rss.begin(), rest_rss.end() - 1);
    const bool flat = ok && f.done >= static_cast<uint64_t>(options.cycles) &&
                      rest_rss.size() >= 2 && rest_rss.back() <= earlier_high + FLAT_BYTES &&
                      heap_growth <= FLAT_BYTES && f.fds_after == f.fds_before &&
                      f.threads_after == f.threads_before;
    std::string at_rest;
    for (std::size_t i = 0; i < rest_rss.size(); ++i)
        at_rest += format("%s%.0f", i ? " / " : "", mib(rest_rss[i]));
    bench::result(
        format("Memory: %llu connect/disconnect cycles, %d sources (heap, RSS at rest, fds)",
               static_cast<unsigned long long>(f.done), obsbench::CYCLE_SOURCES),
        format("heap in use %.1f -> %.1f MiB; RSS at rest %s MiB; peak %.0f MiB; fds %d -> %d",
               mib(in_use.empty() ? 0 : in_use.front()), mib(in_use.empty() ? 0 : in_use.back()),
               at_rest.c_str(), mib(f.peak), f.fds_before, f.fds_after),
        "heap flat (< 2 MiB), RSS at rest not above its earlier high, fds equal",
        bench::met_if(flat));
}

// Sources are created in waves; each wave runs until the count of cycles reaches the next
// checkpoint, then every source is destroyed and the resident size is read with no stream and
// no decoder alive, so that checkpoints compare like with like. `ok` false (the stream before
// showed no picture) reports the section without cycling.
bool cycle_memory(const Options& options, bool ok) {
    std::printf("\n== memory: %d connect/disconnect cycles, %d sources at a time (1080p30 "
                "phones that close the tunnel 0.2 s into each stream), %s\n",
                options.cycles, obsbench::CYCLE_SOURCES, bench::machine_load().c_str());
    CycleFigures f;
    f.fds_before = bench::open_descriptors();
    f.threads_before = bench::thread_ids().size();
    reset_peak();
    const Clock::time_point start = Clock::now();
    for (int wave = 1; wave <= 4 && ok; ++wave)
        ok = run_wave(options, wave, f) && ok;
    f.seconds = bench::seconds_between(start, Clock::now());
    f.peak = static_cast<double>(bench::peak_rss_bytes());
    f.fds_after = bench::open_descriptors();
    f.threads_after = bench::thread_ids().size();
    report_cycles(options, f, ok);
    return ok;
}

// ---- connections with a stray timestamp each
// ------------------------------------------------------

// OUTLIER_SOURCES sources at a time, each on a phone of its own, until every one of them has
// seen its phone's stream (with its outlier) end; then all are destroyed and the resident size
// is read at rest. RSS growth is counted from before the first connection to after the last.
bool outlier_memory(const Options& options) {
    (void)options;
    std::printf("\n== memory: %d connections, %d sources at a time, each phone's stream with one "
                "timestamp off by a random amount (up to 18 min, or one in five up to 2^62 ns), "
                "%s\n",
                obsbench::OUTLIER_PHONES, obsbench::OUTLIER_SOURCES, bench::machine_load().c_str());
    CycleFigures f;
    f.fds_before = bench::open_descriptors();
    f.threads_before = bench::thread_ids().size();
    read_at_rest(f);
    f.checkpoints.push_back(0);
    reset_peak();
    bool ok = true;
    uint64_t pictures = 0;
    const Clock::time_point start = Clock::now();
    for (int first = 1; first <= obsbench::OUTLIER_PHONES; first += obsbench::OUTLIER_SOURCES) {
        std::vector<std::pair<obs_source_t*, std::shared_ptr<Trace>>> sources;
        for (int i = first; i < first + obsbench::OUTLIER_SOURCES; ++i) {
            obs_source_t* source = obsbench::make_source(obsbench::outlier_phone(i),
                                                         obsbench::outlier_phone(i).c_str());
            sources.emplace_back(source, obsbench::trace_of(source));
        }
        const auto all_ended = [&] {
            return std::all_of(sources.begin(), sources.end(), [](const auto& s) {
                return s.second && obsbench::read_locked(s.second, &Trace::clears) > 0;
            });
        };
        const auto give_up = Clock::now() + 30s;
        while (!all_ended() && Clock::now() < give_up) {
            std::this_thread::sleep_for(200ms);
            f.largest = std::max(f.largest, static_cast<double>(bench::rss_bytes()));
        }
        if (!all_ended()) {
            std::fprintf(stderr, "outliers: a stream did not end within 30 s\n");
            ok = false;
        }
        for (auto& [source, trace] : sources) {
            if (trace)
                pictures += obsbench::read_locked(trace, &Trace::pictures);
            obs_source_release(source);
            if (!trace ||
                !obsbench::wait_for(
                    [&held = trace] { return obsbench::read_locked(held, &Trace::destroyed); },
                    30s))
                ok = false;
        }
        f.done += sources.size();
        std::this_thread::sleep_for(1s);
        f.checkpoints.push_back(f.done);
        read_at_rest(f);
    }
    f.seconds = bench::seconds_between(start, Clock::now());
    f.peak = static_cast<double>(bench::peak_rss_bytes());
    f.fds_after = bench::open_descriptors();
    f.threads_after = bench::thread_ids().size();
    std::printf("%llu connections in %.0f s, %llu pictures; at rest after connection:",
                static_cast<unsigned long long>(f.done), f.seconds,
                static_cast<unsigned long long>(pictures));
    for (std::size_t i = 0; i < f.rest_rss.size(); ++i)
        std::printf("\n  %4llu: RSS %.1f MiB (%.1f before malloc_trim), heap in use %.1f MiB",
                    static_cast<unsigned long long>(f.checkpoints[i]), mib(f.rest_rss[i]),
                    mib(f.cached_rss[i]), mib(f.in_use[i]));
    std::printf("\n  largest RSS while connecting %.1f MiB, peak (VmHWM) %.1f MiB; descriptors %d "
                "-> %d; threads %zu -> %zu\n",
                mib(f.largest), mib(f.peak), f.fds_before, f.fds_after, f.threads_before,
                f.threads_after);
    const double growth = f.rest_rss.back() - f.rest_rss.front();
    const double after_first = f.rest_rss.back() - f.rest_rss[1];
    const double heap_growth = f.in_use.back() - f.in_use.front();
    bench::result(
        format("Memory: %llu connections with a random stray timestamp each (RSS at "
               "rest)",
               static_cast<unsigned long long>(f.done)),
        format("%+.1f MiB from before the first (%+.1f after the first %d); heap in use "
               "%+.2f MiB; fds %d -> %d",
               mib(growth), mib(after_first), obsbench::OUTLIER_SOURCES, mib(heap_growth),
               f.fds_before, f.fds_after),
        "< 16 MB growth over 100 connections",
        bench::met_if(ok && pictures > 0 && growth < 16e6 && f.fds_after == f.fds_before));
    return ok;
}

} // namespace

namespace obsbench {

bool outlier_memory_phase(const Options& options, const SimProcess& phones) {
    setenv("USBMUXD_SOCKET_ADDRESS", phones.address().c_str(), 1);
    const bool ok = outlier_memory(options);
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    return ok;
}

bool memory_phase(const Options& options, const SimProcess& phones) {
    setenv("USBMUXD_SOCKET_ADDRESS", phones.address().c_str(), 1);
    bool ok = stream_memory(options);
    ok = cycle_memory(options, ok);
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    return ok;
}

} // namespace obsbench
