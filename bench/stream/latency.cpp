// Added latency: per picture, from the last byte of its packet written into the socket to the
// return of the sink, less the time inside the video decoder; beside readers that only
// read, for the machine's own wake-up latency.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "bench/stream/paced.hpp"
#include "bench/stream/pipeline_bench.hpp"

namespace streambench {

void latency(const Options& options, const std::vector<Loaded>& streams, Held& held) {
    std::printf("\n== added latency: paced at 30 fps for %.0f s per stream, %s\n",
                options.latency_seconds, bench::machine_load().c_str());
    for (const Loaded& stream : streams) {
        const int fps = 30;
        const auto count = static_cast<std::size_t>(options.latency_seconds * fps);
        const PacedRun run = run_paced(stream, fps, count);
        // A packet that arrives while the previous picture is still being decoded waits for
        // that decode: its latency then counts from when the reader was free again.
        std::vector<double> added, total, inside, reading, processing;
        std::size_t queued = 0;
        for (const PacedFrame& f : run.frames) {
            if (!f.seen)
                continue;
            const double whole = bench::seconds_between(f.written, f.delivered);
            const double waited = std::max(0.0, bench::seconds_between(f.written, f.ready));
            queued += waited > 0;
            total.push_back(whole);
            inside.push_back(static_cast<double>(f.inside_ns) * 1e-9);
            added.push_back(whole - waited - inside.back());
            // The two parts of the added latency: the reader waking up and taking the rest of
            // the packet from the socket, then the pipeline's take outside the decompression
            // session (checks, its timing, the sink).
            reading.push_back(bench::seconds_between(std::max(f.written, f.ready), f.read));
            processing.push_back(bench::seconds_between(f.read, f.delivered) - inside.back());
        }
        held.held += run.held;
        held.taken += count;
        const auto spread = [](const std::vector<double>& v) {
            return format("p50 %s, p99 %s, max %s ms",
                          milliseconds(bench::percentile(v, 50)).c_str(),
                          milliseconds(bench::percentile(v, 99)).c_str(),
                          milliseconds(bench::percentile(v, 100)).c_str());
        };
        const double p50 = bench::percentile(added, 50);
        const double p99 = bench::percentile(added, 99);
        const double max = bench::percentile(added, 100);
        std::printf("%s30: %zu of %zu pictures (%zu arrived while the previous one was still "
                    "being decoded); written -> sink returned: p50 %s ms, p99 %s ms, max %s ms; "
                    "inside the session: p50 %s ms, max %s ms\n",
                    stream.kind.label.c_str(), run.delivered, count, queued,
                    milliseconds(bench::percentile(total, 50)).c_str(),
                    milliseconds(bench::percentile(total, 99)).c_str(),
                    milliseconds(bench::percentile(total, 100)).c_str(),
                    milliseconds(bench::percentile(inside, 50)).c_str(),
                    milliseconds(bench::percentile(inside, 100)).c_str());
        if (run.dropped > 0 || run.highest_level > 0)
            std::printf("  %s\n", catch_up_text(run).c_str());
        std::printf("  added latency %s\n    of which the reader waking and reading the packet's "
                    "rest: %s\n    of which the pipeline's take outside the video decoder "
                    "(checks, timing, sink): %s\n",
                    spread(added).c_str(), spread(reading).c_str(), spread(processing).c_str());
        // The same writer with a reader that only reads: the machine's own wake-up latency.
        const PacedRun bare = run_paced(stream, fps, count, false);
        std::vector<double> wake;
        for (const PacedFrame& f : bare.frames)
            if (f.seen)
                wake.push_back(bench::seconds_between(std::max(f.written, f.ready), f.read));
        std::printf(
            "    for comparison, a reader that only reads (no decoding): wakes and reads in "
            "%s\n",
            spread(wake).c_str());
        // And a reader that only reads, then keeps its CPU busy for as long as a decode takes:
        // how late the scheduler wakes a thread that works in bursts like the decoder.
        const auto busy =
            std::chrono::nanoseconds(static_cast<int64_t>(bench::percentile(inside, 50) * 1e9));
        const PacedRun spinning = run_paced(stream, fps, count, false, busy);
        std::vector<double> bursty_wake;
        for (const PacedFrame& f : spinning.frames)
            if (f.seen)
                bursty_wake.push_back(bench::seconds_between(std::max(f.written, f.ready), f.read));
        std::printf("    and one that only reads, then keeps the CPU busy for as long as a decode "
                    "takes: wakes and reads in %s\n",
                    spread(bursty_wake).c_str());
        const bool is_1080 = stream.kind.height == 1080;
        bench::result(format("Added latency %dp30 (p50 / p99 / max)", stream.kind.height),
                      format("%s / %s / %s ms", milliseconds(p50).c_str(),
                             milliseconds(p99).c_str(), milliseconds(max).c_str()),
                      is_1080 ? "p99 <= 0.5 ms" : "(none)",
                      is_1080 ? bench::met_if(p99 <= 0.0005 && run.delivered == count) : "");
        bench::result(format("Added latency %dp30, its parts (p99): the worker waking and "
                             "reading / the pipeline's take outside the video decoder",
                             stream.kind.height),
                      format("%s / %s ms (a reader without our code, busy as long as a decode: "
                             "wakes in %s ms)",
                             milliseconds(bench::percentile(reading, 99)).c_str(),
                             milliseconds(bench::percentile(processing, 99)).c_str(),
                             milliseconds(bench::percentile(bursty_wake, 99)).c_str()),
                      "(parts of the above)", "");
    }
}

} // namespace streambench
