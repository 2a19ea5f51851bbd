// Throughput: the recorded stream through the receive path against ffmpeg -threads 1, back to
// back and in alternating order, in wall and CPU time; --detail adds the receive path's pieces.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "bench/stream/pipeline_bench.hpp"
#include "bench/stream/receive_path.hpp"
#include "bench/stream/session_clock.hpp"

namespace streambench {

namespace {

// Samples for one table row. Each successful timed() call appends one value to all three vectors,
// so they always have the same length.
struct Timing {
    std::vector<double> wall;
    std::vector<double> cpu;
    // Derived as the wall time minus the growth of session_nanoseconds() over the same run.
    std::vector<double> outside; // wall time outside the video decoder
};

// Measures wall and CPU time around run(). When child is set, CPU comes from
// children_cpu_seconds(), which covers the ffmpeg subprocess; otherwise it comes from this
// process. If run() returns false, nothing is recorded and false is returned, so failed runs never
// enter a median.
template <typename Run> bool timed(Timing& timing, bool child, Run run) {
    const double cpu_start = child ? bench::children_cpu_seconds() : bench::process_cpu_seconds();
    const uint64_t inside_start = session_nanoseconds();
    const Clock::time_point start = Clock::now();
    if (!run())
        return false;
    const double wall = bench::seconds_between(start, Clock::now());
    const double cpu =
        (child ? bench::children_cpu_seconds() : bench::process_cpu_seconds()) - cpu_start;
    timing.wall.push_back(wall);
    timing.cpu.push_back(cpu);
    // For example, 2.0 s of wall time during which the session counter grew by 1.5e9 ns leaves 0.5
    // s outside.
    timing.outside.push_back(wall -
                             static_cast<double>(session_nanoseconds() - inside_start) * 1e-9);
    return true;
}

} // namespace

// Runs options.rounds rounds over every stream and returns false at the first failed ffmpeg or
// pipeline run. Otherwise it prints one table per stream, reports its pass or fail figure and
// returns true. Failed --detail runs only drop out of their row.
bool throughput(const Options& options, std::vector<Loaded>& streams, Held& held) {
    // One per stream. The ratio vectors hold one pipeline/ffmpeg value per round, and raw exists
    // only with --detail.
    struct Rows {
        Timing ffmpeg, pipeline, avcodec, session, threaded, reading;
        std::vector<double> wall_ratio, cpu_ratio;
        std::unique_ptr<RawDecoder> raw;
    };
    std::vector<Rows> rows(streams.size());
    // Each RawDecoder is built once, before the rounds, so its setup is never inside a timed run;
    // each round only calls run().
    if (options.detail)
        for (std::size_t s = 0; s < streams.size(); ++s)
            rows[s].raw = std::make_unique<RawDecoder>(streams[s].packets);

    std::printf("\n== throughput: %d rounds, %s\n", options.rounds, bench::machine_load().c_str());
    for (int round = 0; round < options.rounds; ++round) {
        for (std::size_t s = 0; s < streams.size(); ++s) {
            Loaded& stream = streams[s];
            Rows& r = rows[s];
            const std::size_t units = stream.packets.access_units.size();
            const auto ffmpeg = [&] {
                return timed(r.ffmpeg, true, [&] { return run_ffmpeg(stream.path); });
            };
            const auto pipeline = [&] {
                return timed(r.pipeline, false, [&] {
                    const PipelineResult result = run_pipeline(stream.wire);
                    held.held += result.held;
                    held.taken += units;
                    // A pipeline run succeeds only with one frame per access unit and 2 * units +
                    // 1 packets, e.g. 300 units need 601 packets. The held counters accumulate
                    // over every round and stream.
                    return result.frames == units && result.packets == 2 * units + 1;
                });
            };
            // Alternate which of the pair goes first.
            const bool ok = (round + static_cast<int>(s)) % 2 == 0 ? ffmpeg() && pipeline()
                                                                   : pipeline() && ffmpeg();
            // && short-circuits, so if the first of the pair fails the second never runs. Because
            // failures record nothing, the back() reads below only happen after both runs pushed a
            // sample this round.
            if (!ok) {
                std::fprintf(stderr, "round %d, %s: a run failed\n", round,
                             stream.kind.label.c_str());
                return false;
            }
            // A ratio above 1 means the pipeline was slower. For example, 1.2 s against 1.0 s
            // gives 1.200.
            r.wall_ratio.push_back(r.pipeline.wall.back() / r.ffmpeg.wall.back());
            r.cpu_ratio.push_back(r.pipeline.cpu.back() / r.ffmpeg.cpu.back());
            if (options.detail) {
                const tarvi::video::Format& format = *stream.format;
                const auto& packets = stream.packets;
                // The detail runs' return values are ignored. A failing one leaves no sample, and
                // a row left empty is skipped by line().
                timed(r.avcodec, false, [&] { return r.raw->run() == units; });
                timed(r.session, false, [&] { return run_session(format, packets, 1) == units; });
                // Without more than one session thread, the threaded Timing stays empty and its
                // row is not printed.
                if (options.session_threads > 1)
                    timed(r.threaded, false, [&] {
                        return run_session(format, packets, options.session_threads) == units;
                    });
                timed(r.reading, false, [&] { return run_reading(stream.wire) == 2 * units + 1; });
            }
        }
        std::printf("  round %d done (%s)\n", round + 1, bench::machine_load().c_str());
        std::fflush(stdout);
    }

    for (std::size_t s = 0; s < streams.size(); ++s) {
        const Loaded& stream = streams[s];
        const Rows& r = rows[s];
        const double units = static_cast<double>(stream.packets.access_units.size());
        std::printf("\n%s, %.0f pictures (medians of %d rounds)\n", stream.kind.label.c_str(),
                    units, options.rounds);
        std::printf("  %-44s %9s %9s %9s %9s\n", "", "wall ms", "us/frame", "fps", "cpu ms");
        // Rows with no samples print nothing. For example, a median wall of 2.0 s over 600
        // pictures prints 2000.0 ms, 3333.3 us/frame and 300.0 fps.
        const auto line = [&](const char* name, const Timing& t) {
            if (t.wall.empty())
                return;
            const double wall = bench::median(t.wall);
            std::printf("  %-44s %9.1f %9.1f %9.1f %9.1f\n", name, wall * 1e3, wall * 1e6 / units,
                        units / wall, bench::median(t.cpu) * 1e3);
        };
        line("ffmpeg -threads 1 CLI", r.ffmpeg);
        line("pipeline (socket, read_packet, take, sink)", r.pipeline);
        line("libavcodec send/receive alone", r.avcodec);
        line("Decoder::decode (copy, check, decode, NV12)", r.session);
        line("Decoder::decode, slice threads", r.threaded);
        line("socket + read_packet alone", r.reading);
        std::printf("  per picture outside the video decoder: pipeline %.1f us",
                    bench::median(r.pipeline.outside) * 1e6 / units);
        // The session row has samples only with --detail.
        if (!r.session.outside.empty())
            std::printf(", Decoder::decode %.1f us",
                        bench::median(r.session.outside) * 1e6 / units);
        std::printf("\n  pipeline / ffmpeg per round (wall):");
        for (const double ratio : r.wall_ratio)
            std::printf(" %.3f", ratio);
        std::printf("\n");
        const double wall = bench::median(r.wall_ratio);
        const double cpu = bench::median(r.cpu_ratio);
        // The figure is met when the median wall ratio is at most 1.05, i.e. the pipeline is no
        // more than 5 % slower than ffmpeg. The round minimum and maximum show the spread.
        bench::result(
            format("Throughput %s: pipeline / ffmpeg -threads 1", stream.kind.label.c_str()),
            format("%.3f wall (rounds %.2f to %.2f), %.3f cpu", wall,
                   *std::min_element(r.wall_ratio.begin(), r.wall_ratio.end()),
                   *std::max_element(r.wall_ratio.begin(), r.wall_ratio.end()), cpu),
            "<= 1.05", bench::met_if(wall <= 1.05));
    }
    return true;
}

} // namespace streambench
