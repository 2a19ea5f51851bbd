// ClockRecovery on synthetic arrival series: a phone sending 30 pictures and 100 sound packets a
// second with a clock that runs fast or slow, read by a host whose reader is sometimes late. The
// packets pass through a Timeline first, as in the pipeline, so that jumps are taken out.
#include "stream/clock_recovery.hpp"
#include "stream/timeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarvi::ClockRecovery;
using tarvi::host_time;
using tarvi::phone_time;
using tarvi::Timeline;

constexpr uint64_t MS = 1'000'000;
constexpr uint64_t SECOND = 1'000'000'000;
constexpr uint64_t PHONE_START = 3600 * SECOND; // the phone's uptime when the stream starts
constexpr uint64_t HOST_START = 50'000 * SECOND;
constexpr uint64_t BASE_DELAY = 2 * MS; // the fastest a packet ever travels

// Deterministic uniform numbers in [0, 1) from the 32-bit Mersenne twister, whose sequence the
// standard fixes (the library's distributions are not fixed).
class Uniform {
public:
    explicit Uniform(uint32_t seed) : engine_(seed) {}
    double operator()() { return static_cast<double>(engine_()) / 4294967296.0; }

private:
    std::mt19937 engine_;
};

struct Event {
    bool audio = false;
    double t;           // seconds of the phone's own stream time
    uint64_t phone;     // the packet's timestamp
    uint64_t true_host; // the host's clock at that moment (a timestamp jump does not move it)
    uint64_t arrival;   // when the reader read it
};

struct Scenario {
    std::string name;
    double ppm = 0;      // the phone clock's rate against the host's
    double seconds = 40; // stream length
    // Extra travel time of a packet at stream time t (seconds), beyond BASE_DELAY.
    std::function<double(double t, Uniform& random)> extra_ms;
    // Stream time from which the mapping must be within `tolerance_ms` of the truth.
    double settled_after = 3;
    double tolerance_ms = 1.0;
    double ppm_tolerance = 20;
    uint64_t jumps = 0;
    // The phone's timestamp at stream time t, in ns after PHONE_START (a jump, if any).
    std::function<int64_t(double t)> timestamp_shift;
    // True for stream times at which the phone sends nothing.
    std::function<bool(double t)> silent;
};

// Pictures every 1/30 s and sound every 10 ms, in send order, with arrival times that never go
// backwards (one reader reads them in turn).
std::vector<Event> make_events(const Scenario& s, uint32_t seed) {
    Uniform random(seed);
    std::vector<std::pair<double, bool>> times; // stream time, audio
    for (int k = 0; k / 30.0 < s.seconds; ++k)
        times.emplace_back(k / 30.0, false);
    for (int k = 0; k / 100.0 < s.seconds; ++k)
        times.emplace_back(k / 100.0, true);
    std::sort(times.begin(), times.end());
    std::vector<Event> events;
    uint64_t last_arrival = 0;
    for (const auto& [t, audio] : times) {
        if (s.silent && s.silent(t))
            continue;
        Event e;
        e.audio = audio;
        e.t = t;
        const auto phone_elapsed = static_cast<int64_t>(std::llround(t * 1e9));
        const int64_t shift = s.timestamp_shift ? s.timestamp_shift(t) : 0;
        e.phone = PHONE_START + static_cast<uint64_t>(phone_elapsed + shift);
        e.true_host = HOST_START + static_cast<uint64_t>(std::llround(
                                       static_cast<double>(phone_elapsed) / (1.0 + s.ppm * 1e-6)));
        const double extra = s.extra_ms ? s.extra_ms(t, random) : 0.0;
        uint64_t arrival = e.true_host + BASE_DELAY + static_cast<uint64_t>(extra * 1e6);
        if (arrival < last_arrival)
            arrival = last_arrival;
        last_arrival = arrival;
        e.arrival = arrival;
        events.push_back(e);
    }
    return events;
}

// Mostly a few milliseconds of jitter, with a fifth of the packets arriving at once.
double usual_jitter(Uniform& random) {
    if (random() < 0.2)
        return random() * 0.2;
    return random() * 8.0;
}

// A packet through the Timeline and, when it is trusted, into the clock; its continuous instant.
tarvi::PhoneTime feed(Timeline& timeline, ClockRecovery& clock, const Event& e) {
    const auto placed =
        timeline.place(e.audio ? Timeline::Stream::Audio : Timeline::Stream::Video,
                       phone_time(e.phone), host_time(e.arrival), tarvi::Nanoseconds(10 * MS));
    if (placed.trusted)
        clock.observe(placed.at, host_time(e.arrival));
    return placed.at;
}

double ms_between(tarvi::HostTime a, uint64_t b) {
    return static_cast<double>(a.time_since_epoch().count() - static_cast<int64_t>(b)) / 1e6;
}

class ClockRecoveryScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ClockRecoveryScenario, FollowsThePhoneClock) {
    const Scenario& s = GetParam();
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ClockRecovery clock;
        Timeline timeline;
        double worst_ms = 0;
        double worst_at = 0;
        for (const Event& e : make_events(s, seed)) {
            const tarvi::PhoneTime at = feed(timeline, clock, e);
            if (e.t < s.settled_after)
                continue;
            const double error_ms = ms_between(clock.to_host(at), e.true_host + BASE_DELAY);
            if (std::fabs(error_ms) > std::fabs(worst_ms)) {
                worst_ms = error_ms;
                worst_at = e.t;
            }
        }
        EXPECT_LE(std::fabs(worst_ms), s.tolerance_ms)
            << "worst mapping error " << worst_ms << " ms at " << worst_at << " s";
        EXPECT_TRUE(clock.rate_known());
        EXPECT_NEAR(clock.phone_ppm(), s.ppm, s.ppm_tolerance);
        EXPECT_EQ(timeline.jumps(), s.jumps);
        EXPECT_EQ(timeline.outliers(), 0u);
    }
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    for (double ppm : {0.0, 300.0, -300.0, 500.0, -500.0}) {
        Scenario s;
        s.name = "skew_" + std::string(ppm < 0 ? "minus_" : "plus_") +
                 std::to_string(static_cast<int>(std::fabs(ppm))) + "ppm";
        s.ppm = ppm;
        s.extra_ms = [](double, Uniform& r) { return usual_jitter(r); };
        list.push_back(s);
    }
    {
        // Up to 30 ms late, only one packet in twenty on time.
        Scenario s;
        s.name = "heavy_jitter";
        s.ppm = 200;
        s.extra_ms = [](double, Uniform& r) { return r() < 0.05 ? r() * 0.2 : r() * 30.0; };
        s.settled_after = 5;
        s.tolerance_ms = 2.5;
        s.ppm_tolerance = 40;
        list.push_back(s);
    }
    {
        // The reader starts 200 ms behind (the decoder's set-up) and catches up within a second.
        Scenario s;
        s.name = "slow_start";
        s.ppm = -250;
        s.extra_ms = [](double t, Uniform& r) {
            return (t < 1.0 ? 200.0 * (1.0 - t) : 0.0) + usual_jitter(r);
        };
        s.settled_after = 1.5;
        s.tolerance_ms = 1.5; // the first rate, from two seconds, is the least exact
        list.push_back(s);
    }
    {
        // The reader is held up for 1.5 s at 10 s and then reads the backlog in a burst.
        Scenario s;
        s.name = "reader_stall";
        s.ppm = 300;
        s.extra_ms = [](double t, Uniform& r) {
            if (t >= 10.0 && t < 11.5)
                return (11.5 - t) * 1000.0;
            return usual_jitter(r);
        };
        list.push_back(s);
    }
    {
        // The phone sends nothing for 1.5 s, then goes on with its clock's time.
        Scenario s;
        s.name = "phone_pause";
        s.ppm = -300;
        s.extra_ms = [](double, Uniform& r) { return usual_jitter(r); };
        s.silent = [](double t) { return t >= 10.0 && t < 11.5; };
        list.push_back(s);
    }
    {
        // The phone's timestamps jump 10 s ahead at 15 s, and 4 s back at 25 s.
        Scenario s;
        s.name = "timestamp_jumps";
        s.ppm = 400;
        s.seconds = 45;
        s.extra_ms = [](double, Uniform& r) { return usual_jitter(r); };
        s.timestamp_shift = [](double t) -> int64_t {
            if (t >= 25.0)
                return 6 * static_cast<int64_t>(SECOND);
            if (t >= 15.0)
                return 10 * static_cast<int64_t>(SECOND);
            return 0;
        };
        s.jumps = 2;
        // The timeline goes on without a seam, so the mapping stays as exact through the jumps.
        list.push_back(s);
    }
    return list;
}

INSTANTIATE_TEST_SUITE_P(Series, ClockRecoveryScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& p) { return p.param.name; });

// A reader that falls further behind every second (a computer too slow to decode the stream)
// neither moves the envelope nor looks like a jump: lateness shows the backlog.
TEST(ClockRecovery, GrowingBacklogShowsAsLateness) {
    Scenario s;
    s.ppm = 100;
    s.seconds = 30;
    s.extra_ms = [](double t, Uniform& r) {
        return (t < 10.0 ? 0.0 : (t - 10.0) * 370.0) + usual_jitter(r);
    };
    ClockRecovery clock;
    Timeline timeline;
    double last_lateness_ms = 0, expected_ms = 0;
    for (const Event& e : make_events(s, 7)) {
        const tarvi::PhoneTime at = feed(timeline, clock, e);
        last_lateness_ms =
            std::chrono::duration<double, std::milli>(clock.lateness(at, host_time(e.arrival)))
                .count();
        expected_ms = static_cast<double>(e.arrival - (e.true_host + BASE_DELAY)) / 1e6;
    }
    EXPECT_GT(expected_ms, 7000.0);
    EXPECT_NEAR(last_lateness_ms, expected_ms, 2.0);
    EXPECT_EQ(timeline.jumps(), 0u);
}

// The first packet maps onto its own arrival; reset forgets the connection.
TEST(ClockRecovery, StartsFromTheFirstPacketAndResets) {
    ClockRecovery clock;
    EXPECT_FALSE(clock.ready());
    clock.observe(phone_time(PHONE_START), host_time(HOST_START));
    EXPECT_TRUE(clock.ready());
    EXPECT_EQ(clock.to_host(phone_time(PHONE_START + SECOND)), host_time(HOST_START + SECOND));
    EXPECT_FALSE(clock.rate_known());
    clock.observe(phone_time(PHONE_START + 10 * MS), host_time(HOST_START + 9 * MS));
    // The envelope went down.
    EXPECT_EQ(clock.to_host(phone_time(PHONE_START)), host_time(HOST_START - MS));
    clock.reset();
    EXPECT_FALSE(clock.ready());
    clock.observe(phone_time(5 * SECOND), host_time(7 * SECOND));
    EXPECT_EQ(clock.to_host(phone_time(6 * SECOND)), host_time(8 * SECOND));
}

} // namespace
