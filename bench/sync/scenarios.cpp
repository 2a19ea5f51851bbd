/*
 * Builds the 720p timestamp scenarios and judges each from its one start. scenario_run fills a Run
 * with the scenario size, length, tweak and report. add_timestamp_scenarios adds timestamp jumps,
 * outliers, a zero configuration timestamp, a pause, a hold-up, clock skew and single-stream runs,
 * all reported by report_scenario. event_times finds the host instant of the run's event, and
 * report_scenario splits the per-second offsets around it and checks silence and the share of
 * pictures.
 */
#include "bench/sync/scenarios.hpp"

#include "bench/common/bench_common.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace syncbench {
namespace {

using bench::format;

constexpr double SETTLE_S = 2; // the offset counts from this long after the event (or pause end)

// The host instant (steady clock ns) of the scenario's event and of the moment its offsets count
// from; 0 when the run has no event.
struct EventTimes {
    // Steady-clock nanoseconds on the host.
    int64_t event = 0, settled = 0;
};

EventTimes event_times(const sim::PhoneOptions& phone, const StartResult& s) {
    EventTimes t;
    // Uses the instant the phone reported when it is nonzero. Otherwise it takes the stream start
    // mapped to the host plus the configured delay; for example, 30 s after gives stream start +
    // 30e9 ns.
    const auto at = [&](int64_t reported, double after) {
        return reported
                   ? reported
                   : s.end.clock.host_at(s.end.stream_start) + static_cast<int64_t>(after * 1e9);
    };
    // Only the first nonzero of jump, outlier, pause and hold is used, in that order.
    if (phone.jump_ms != 0)
        t.event = at(s.end.jump_at_ns, phone.jump_after);
    else if (phone.outlier_ms != 0)
        t.event = at(s.end.outlier_at_ns, phone.outlier_after);
    else if (phone.pause_ms != 0)
        t.event = at(s.end.pause_at_ns, phone.pause_after);
    else if (phone.hold_ms != 0)
        t.event = at(s.end.hold_at_ns, phone.hold_after);
    // Settling also waits out the pause and the hold-up: the event plus 2 s plus their lengths in
    // seconds.
    t.settled =
        t.event + static_cast<int64_t>((SETTLE_S + (phone.pause_ms + phone.hold_ms) / 1000) * 1e9);
    if (!t.event) // no event: from the settling time after the stream's start
        t.settled = s.end.clock.host_at(s.end.stream_start) + static_cast<int64_t>(SETTLE_S * 1e9);
    return t;
}

// One table row per scenario: the offset once settled after the event and before it, the silence
// inserted after the start-up (the pause's or hold-up's own length taken off), and the pictures
// handed over.
void report_scenario(const Run& run, const sim::PhoneOptions& phone, const StartResult& s) {
    const EventTimes t = event_times(phone, s);
    std::vector<Second> before, after;
    for (const Second& second : s.seconds) {
        const auto instant =
            static_cast<int64_t>(second.flash) - static_cast<int64_t>(second.picture_ms * 1e6);
        // Before-seconds exist only when there is an event. Seconds between the event and settled
        // go into neither list.
        if (t.event && instant < t.event)
            before.push_back(second);
        if (instant >= t.settled)
            after.push_back(second);
    }
    const OffsetFigures a = summarise(after);
    const OffsetFigures b = summarise(before);
    // What did not come in time is silent whatever the receiver does: the pause, the hold-up.
    const double silence_ms = std::max(0.0, late_silence_ms(s) - phone.pause_ms - phone.hold_ms);
    // Unlike the restart figure, this share counts every picture of the run.
    const double share = s.frames_sent ? 100.0 * double(s.new_pictures) / double(s.frames_sent) : 0;

    // The offset is judged only with both streams, silence only with sound and pictures only with
    // video.
    const bool offset_applies = phone.video && phone.audio;
    const bool offset_ok = a.seconds > 0 && std::fabs(a.median) <= 15;
    const bool silence_ok = !phone.audio || silence_ms <= 100;
    const bool pictures_ok = !phone.video || share >= 95;
    std::string measured;
    if (offset_applies) {
        measured =
            format("after %+.1f ms (%+.1f to %+.1f, %zu s)", a.median, a.min, a.max, a.seconds);
        measured += t.event ? format("; before %+.1f ms (%zu s)", b.median, b.seconds)
                            : std::string("; no event");
    } else {
        measured = "offset n/a";
    }
    measured += phone.audio ? format("; silence %.0f ms", silence_ms) : std::string("; no sound");
    measured += phone.video ? format("; pictures %.1f %% (%llu of %llu)", share,
                                     static_cast<unsigned long long>(s.new_pictures),
                                     static_cast<unsigned long long>(s.frames_sent))
                            : std::string("; no picture");
    if (s.reconnects)
        measured += format("; %llu reconnections", static_cast<unsigned long long>(s.reconnects));
    // The row is met only if the start streamed at all.
    report("Scenario " + run.key + " (" + run.label + ")", measured,
           "median within +-15 ms from 2 s after; <= 100 ms silence; >= 95 % pictures",
           bench::met_if(s.ok && (!offset_applies || offset_ok) && silence_ok && pictures_ok));
}

} // namespace

Run scenario_run(const std::string& key, const std::string& what,
                 std::function<void(sim::PhoneOptions&)> tweak, ScenarioReport report) {
    // Every scenario is 1280x720 for SCENARIO_S, keeping Run's other defaults such as 30 fps.
    Run r;
    r.key = key;
    r.width = 1280;
    r.height = 720;
    r.seconds = SCENARIO_S;
    r.scenario = true;
    r.tweak = std::move(tweak);
    r.report = std::move(report);
    r.label = format("720p30 %s, %.0f s", what.c_str(), SCENARIO_S);
    return r;
}

void add_timestamp_scenarios(std::vector<Run>& runs) {
    const auto scenario = [&](const std::string& key, const std::string& what,
                              std::function<void(sim::PhoneOptions&)> tweak) {
        runs.push_back(scenario_run(key, what, std::move(tweak), report_scenario));
    };
    // The keys come out as, for example, "jump+3500" and "jump-300", while -40 gets "step-40"
    // instead.
    for (const double ms : {3500.0, -3500.0, 300.0, -300.0, -150.0, -40.0})
        scenario(ms == -40 ? "step-40" : format("jump%+.0f", ms),
                 format("timestamps jump %+.0f ms at %.0f s", ms, EVENT_S),
                 [ms](sim::PhoneOptions& p) {
                     p.jump_ms = ms;
                     p.jump_after = EVENT_S;
                 });
    scenario("outlier-18min", format("one video timestamp 18 min late at %.0f s", EVENT_S),
             [](sim::PhoneOptions& p) {
                 // 18 minutes is 1,080,000 ms.
                 p.outlier_ms = 18 * 60 * 1000;
                 p.outlier_after = EVENT_S;
                 p.outlier_kind = sim::OutlierKind::Video;
             });
    scenario("outlier-audio", format("one audio timestamp a day early at %.0f s", EVENT_S),
             [](sim::PhoneOptions& p) {
                 // -86,400,000 ms is one day earlier.
                 p.outlier_ms = -86400000.0;
                 p.outlier_after = EVENT_S;
                 p.outlier_kind = sim::OutlierKind::Audio;
             });
    scenario("config0", "configuration timestamp 0",
             [](sim::PhoneOptions& p) { p.config_timestamp = 0; });
    scenario("pause-1500", format("capture paused 1500 ms at %.0f s", EVENT_S),
             [](sim::PhoneOptions& p) {
                 p.pause_ms = 1500;
                 p.pause_after = EVENT_S;
             });
    scenario("hold-300", format("sending held up 300 ms at %.0f s, then caught up", EVENT_S),
             [](sim::PhoneOptions& p) {
                 p.hold_ms = 300;
                 p.hold_after = EVENT_S;
             });
    scenario("skew+500", "phone clock +500 ppm", [](sim::PhoneOptions& p) { p.clock_ppm = 500; });
    scenario("skew-500", "phone clock -500 ppm", [](sim::PhoneOptions& p) { p.clock_ppm = -500; });
    scenario("audio-only", "sound only", [](sim::PhoneOptions& p) { p.video = false; });
    scenario("video-only", "picture only", [](sim::PhoneOptions& p) { p.audio = false; });
}

} // namespace syncbench
