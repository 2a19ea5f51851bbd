// Real time on one core: paced streams with the whole process (writer included) on one core, the
// lateness of each picture, and libavcodec and ffmpeg alone on the same core for reference.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/stream/paced.hpp"
#include "bench/stream/pipeline_bench.hpp"
#include "bench/stream/receive_path.hpp"

namespace streambench {

namespace {

// Puts every thread of this process on `cpu`; threads and children made later inherit it.
bool pin_to(int cpu, cpu_set_t& previous) {
    sched_getaffinity(0, sizeof previous, &previous);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    bool ok = true;
    for (const int tid : bench::thread_ids())
        ok = sched_setaffinity(tid, sizeof set, &set) == 0 && ok;
    return ok;
}

void unpin(const cpu_set_t& previous) {
    for (const int tid : bench::thread_ids())
        sched_setaffinity(tid, sizeof previous, &previous);
}

} // namespace

void realtime(const Options& options, const std::vector<Loaded>& streams, Held& held) {
    std::printf("\n== real time: %.0f s per stream, the whole process on core %d, %s\n",
                options.realtime_seconds, options.cpu, bench::machine_load().c_str());
    cpu_set_t previous;
    if (!pin_to(options.cpu, previous)) {
        std::fprintf(stderr, "cannot pin the process to core %d\n", options.cpu);
        return;
    }
    for (const Loaded& stream : streams) {
        const int fps = stream.kind.fps;
        const std::string name = format("%dp%d", stream.kind.height, fps);
        // The reference: ffmpeg alone on the same stream and core.
        std::vector<double> ffmpeg_fps;
        for (int i = 0; i < 3; ++i) {
            const Clock::time_point start = Clock::now();
            run_ffmpeg(stream.path);
            ffmpeg_fps.push_back(double(stream.packets.access_units.size()) /
                                 bench::seconds_between(start, Clock::now()));
        }
        const double reference = bench::median(ffmpeg_fps);
        // libavcodec alone, per access unit: the least of three passes is what the unit costs on
        // this core when nothing else intervenes.
        std::vector<double> unit_cost;
        {
            const RawDecoder raw(stream.packets);
            std::vector<std::vector<double>> passes(3);
            for (auto& pass : passes)
                raw.run(&pass);
            unit_cost = passes[0];
            for (const auto& pass : passes)
                for (std::size_t i = 0; i < unit_cost.size() && i < pass.size(); ++i)
                    unit_cost[i] = std::min(unit_cost[i], pass[i]);
        }

        const auto count = static_cast<std::size_t>(options.realtime_seconds * fps);
        const PacedRun run = run_paced(stream, fps, count);
        held.held += run.held;
        held.taken += count;
        const double interval = std::chrono::duration<double>(run.interval).count();
        std::size_t late = 0, own_decode = 0, behind = 0;
        std::string details; // the first late pictures, where their time went
        double worst = -1e9;
        std::vector<double> lateness;
        for (std::size_t k = 0; k < count; ++k) {
            const PacedFrame& f = run.frames[k];
            if (!f.seen) { // dropped by the catch-up, or never handed on
                ++late;
                continue;
            }
            const double l = bench::seconds_between(run.start + k * run.interval, f.delivered);
            lateness.push_back(l);
            worst = std::max(worst, l);
            if (l > interval) {
                ++late;
                if (late <= 5)
                    details += format(
                        "\n    picture %zu, %s ms late: written %s ms after it was due, read %s ms "
                        "after that, %s ms inside the session, %s ms in the rest of the take",
                        k, milliseconds(l).c_str(),
                        milliseconds(
                            bench::seconds_between(run.start + k * run.interval, f.written))
                            .c_str(),
                        milliseconds(bench::seconds_between(std::max(f.written, f.ready), f.read))
                            .c_str(),
                        milliseconds(static_cast<double>(f.inside_ns) * 1e-9).c_str(),
                        milliseconds(bench::seconds_between(f.read, f.delivered) -
                                     static_cast<double>(f.inside_ns) * 1e-9)
                            .c_str());
                // Why: its own decode took longer than an interval, or it waited for an earlier
                // picture's decode to finish.
                if (static_cast<double>(f.inside_ns) * 1e-9 > interval)
                    ++own_decode;
                else if (f.ready > f.written)
                    ++behind;
            }
        }
        // The same schedule on the same core with libavcodec alone (no socket, no plug-in code):
        // how many pictures the machine itself makes late.
        std::size_t reference_late = 0;
        double reference_worst = 0;
        for (const double l : RawDecoder(stream.packets).paced(fps, count)) {
            reference_late += l > interval;
            reference_worst = std::max(reference_worst, l);
        }
        const std::size_t slow_units = static_cast<std::size_t>(std::count_if(
            unit_cost.begin(), unit_cost.end(), [&](double t) { return t > interval; }));
        std::printf("%s: %zu of %zu pictures delivered; lateness p50 %s ms, p99 %s ms, max %s ms;"
                    " %zu later than one interval (%.1f ms); ffmpeg -threads 1 alone on this "
                    "core: %.1f fps\n",
                    name.c_str(), run.delivered, count,
                    milliseconds(bench::percentile(lateness, 50)).c_str(),
                    milliseconds(bench::percentile(lateness, 99)).c_str(),
                    milliseconds(worst).c_str(), late, interval * 1e3, reference);
        std::printf("  %s\n", catch_up_text(run).c_str());
        std::printf("  late pictures whose own decode took longer than an interval: %zu; that "
                    "waited for an earlier decode: %zu; other: %zu%s\n"
                    "  libavcodec alone on this core, per access unit (least of 3 passes): p50 %s "
                    "ms, max %s ms; %zu of %zu units take longer than an interval\n",
                    own_decode, behind, late - own_decode - behind, details.c_str(),
                    milliseconds(bench::percentile(unit_cost, 50)).c_str(),
                    milliseconds(bench::percentile(unit_cost, 100)).c_str(), slow_units,
                    unit_cost.size());
        std::printf("  libavcodec alone on the same schedule and core, right after: %zu of %zu "
                    "late, max lateness %s ms\n",
                    reference_late, count, milliseconds(reference_worst).c_str());
        const bool ffmpeg_keeps_up = reference >= fps && slow_units == 0;
        bench::result(
            format("Real time %s, %.0f s on one core", name.c_str(), options.realtime_seconds),
            format("max lateness %s ms, %zu of %zu late (libavcodec alone on the same schedule: "
                   "%zu late, max %s ms; ffmpeg alone: %.0f fps)",
                   milliseconds(worst).c_str(), late, count, reference_late,
                   milliseconds(reference_worst).c_str(), reference),
            format("0 late by > %.1f ms", interval * 1e3),
            late == 0                                ? "met"
            : ffmpeg_keeps_up && reference_late == 0 ? "missed"
                                                     : "missed (libavcodec alone too)");
    }
    unpin(previous);
}

} // namespace streambench
