/*
 * Defines the capture-restart scenarios and how each is judged. add_restart_scenarios builds Runs
 * through scenario_run whose tweak sets an 800 ms restart at EVENT_S plus each variant's settings,
 * and marks them as restarts. report_restart splits the start's per-second offsets into those
 * before the earlier stream stopped and those from a second after the later one resumed. It also
 * checks the share of pictures shown since the video resumption, silence beyond the phone's own
 * gap, late "audio buffering" lines and reconnections.
 */
#include "bench/sync/restart.hpp"

#include "bench/common/bench_common.hpp"
#include "bench/sync/scenarios.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

namespace syncbench {
namespace {

using bench::format;

constexpr double GAP_MS = 800;
constexpr double SETTLE_S = 1; // the offset counts from this long after the resumption

void report_restart(const Run& run, const sim::PhoneOptions&, const StartResult& s) {
    const sim::PhoneStats& e = s.end;
    const std::string figure = "Restart " + run.key + " (" + run.label + ")";
    const char* target = "from the resumption: median within +-15 ms from 1 s after; >= 95 % of "
                         "the pictures sent; <= 100 ms silence beyond the phone's gap; no \"audio "
                         "buffering\" line";
    // The figure fails when the start never streamed or when either resumption instant is zero,
    // i.e. not reported by the phone.
    if (!s.ok || !e.resume_at_ns || !e.audio_resume_at_ns) {
        report(figure, "the phone did not resume within the run", target, bench::met_if(false));
        return;
    }
    // The later of the two streams' resumptions; the offset counts from a second after it.
    const int64_t stop = std::min(e.restart_at_ns, e.audio_stop_at_ns);
    // For restart-apart, the microphone stops 100 ms before the camera and resumes 20 ms after it.
    // So stop is the microphone's stop, resumed is its resumption, and settled is 1 s later.
    const int64_t resumed = std::max(e.resume_at_ns, e.audio_resume_at_ns);
    const int64_t settled = resumed + static_cast<int64_t>(SETTLE_S * 1e9);
    std::vector<Second> before, after;
    for (const Second& second : s.seconds) {
        // The host instant of the phone second that the flash showed.
        const auto instant =
            static_cast<int64_t>(second.flash) - static_cast<int64_t>(second.picture_ms * 1e6);
        // Seconds between stop and settled go into neither list.
        if (instant < stop)
            before.push_back(second);
        if (instant >= settled)
            after.push_back(second);
    }
    const OffsetFigures a = summarise(after);
    const OffsetFigures b = summarise(before);
    // Phone seconds from then on to the run's end.
    const double expected_after =
        std::max(0.0, std::floor(double(static_cast<int64_t>(s.ended) - settled) / 1e9));

    // Pictures: those the phone sent from its resumption on, against the output frames showing a
    // new picture from that instant on.
    const uint64_t sent = e.frames_sent - e.frames_at_resume;
    const auto shown = static_cast<uint64_t>(
        std::count_if(s.new_picture_times.begin(), s.new_picture_times.end(),
                      [&](uint64_t t) { return static_cast<int64_t>(t) >= e.resume_at_ns; }));
    // Both counts start at the video resumption; for example, 1400 shown of 1450 sent is 96.6 %
    // and passes. Nothing sent gives 0 %.
    const double share = sent ? 100.0 * double(shown) / double(sent) : 0;
    const double phone_gap_ms = double(e.audio_gap_ns) / 1e6;
    // The phone's own audio gap is taken off, and a negative result becomes 0.
    const double silence_ms = std::max(0.0, late_silence_ms(s) - phone_gap_ms);

    // Passing needs at least one settled second with both a flash and a beep.
    const bool offset_ok = a.seconds > 0 && std::fabs(a.median) <= 15;
    const bool pictures_ok = share >= 95;
    const bool silence_ok = silence_ms <= 100;
    const bool quiet = s.buffering_late == 0;
    std::string measured =
        a.seconds ? format("after %+.1f ms (%+.1f to %+.1f, %zu of about %.0f s)", a.median, a.min,
                           a.max, a.seconds, expected_after)
                  : format("after: no second with both a flash and a beep (of about %.0f)",
                           expected_after);
    measured += b.seconds ? format("; before %+.1f ms (%zu s)", b.median, b.seconds)
                          : std::string("; before: none");
    measured +=
        format("; pictures %.1f %% (%llu of %llu)", share, static_cast<unsigned long long>(shown),
               static_cast<unsigned long long>(sent));
    measured += format("; silence %.0f ms beyond the phone's %.0f ms", silence_ms, phone_gap_ms);
    measured += format("; \"audio buffering\" %zu after the first %.0f s (%zu in all)",
                       s.buffering_late, AFTER_START_S, s.buffering.size());
    if (s.reconnects)
        measured += format("; %llu reconnections", static_cast<unsigned long long>(s.reconnects));
    // Met only when every check holds and there was no reconnection.
    report(figure, measured, target,
           bench::met_if(offset_ok && pictures_ok && silence_ok && quiet && !s.reconnects));
}

} // namespace

void add_restart_scenarios(std::vector<Run>& runs) {
    const auto restart = [&](const std::string& key, const std::string& what,
                             std::function<void(sim::PhoneOptions&)> more) {
        Run r = scenario_run(
            key, format("capture restarted at %.0f s, %s", EVENT_S, what.c_str()),
            [more](sim::PhoneOptions& p) {
                p.restart_ms = GAP_MS;
                p.restart_after = EVENT_S;
                // The variant's changes are applied after the shared restart settings, so it can
                // override them.
                more(p);
            },
            report_restart);
        // Set after scenario_run, which marks every run it builds as a scenario but not as a
        // restart.
        r.restart = true;
        runs.push_back(r);
    };
    // The gap alone, timestamps going on with the phone's clock: as a pause in capture.
    restart("restart-800", "0.8 s gap, the clock unchanged", [](sim::PhoneOptions&) {});
    restart("restart-800-epoch", "0.8 s gap, then 15 s earlier",
            [](sim::PhoneOptions& p) { p.restart_shift_ms = -15000; });
    restart("restart-800+300", "0.8 s gap, then 0.3 s later",
            [](sim::PhoneOptions& p) { p.restart_shift_ms = 300; });
    restart("restart-800-500", "0.8 s gap, then 0.5 s earlier",
            [](sim::PhoneOptions& p) { p.restart_shift_ms = -500; });
    restart("restart-config",
            "0.8 s gap, then 15 s earlier with a new configuration and a key picture",
            [](sim::PhoneOptions& p) {
                p.restart_shift_ms = -15000;
                p.restart_config = true;
            });
    restart("restart-apart",
            "0.8 s gap, the microphone stopping 0.1 s before the camera and resuming 0.02 s "
            "after it, then 5 s earlier",
            [](sim::PhoneOptions& p) {
                p.restart_audio_stop_ms = -100;
                p.restart_audio_resume_ms = 20;
                p.restart_shift_ms = -5000;
            });
}

} // namespace syncbench
