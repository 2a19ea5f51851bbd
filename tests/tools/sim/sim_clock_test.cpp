// A phone's own clock, microphone blocks and video jitter, as a raw client receives them in real
// time: timestamps on the phone's clock, packets paced by it, and as many samples per host second
// as its microphone records at its rate.
#include "tests/tools/sim/client.hpp"
#include "tests/tools/sim/phones.hpp"
#include "tools/sim/media.hpp"
#include "tools/sim/simulator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using simtest::Arrival;
using simtest::NS;
using simtest::RawPacket;
using tarvi::sim::PhoneClock;
using tarvi::sim::PhoneOptions;
using tarvi::sim::Simulator;

// The rate of a clock whose ticks `phone_ns` reached the reader at `host_ns`, against the host's,
// in ppm. Delivery is only ever late, so the fit follows the earliest arrivals: the fastest packet
// of each of ten stretches, then a least-squares line through those.
double rate_ppm(const std::vector<double>& phone_ns, const std::vector<double>& host_ns) {
    const double first = phone_ns.front(), span = phone_ns.back() - first;
    std::vector<std::pair<double, double>> fastest(10, {0, INFINITY});
    for (std::size_t i = 0; i < phone_ns.size(); ++i) {
        const auto window =
            std::min<std::size_t>(9, static_cast<std::size_t>((phone_ns[i] - first) / span * 10));
        const double lag = host_ns[i] - phone_ns[i];
        if (lag < fastest[window].second)
            fastest[window] = {phone_ns[i], lag};
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
    for (const auto& [x, y] : fastest) {
        if (!std::isfinite(y))
            continue;
        sx += x, sy += y, sxx += x * x, sxy += x * y, ++n;
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx); // host/phone - 1
    return (1 / (1 + slope) - 1) * 1e6;
}

struct Case {
    const char* name;
    double ppm;
    int mic_block;
    double mic_delay_ms;
    double jitter_ms;
};

TEST(SimClock, TimestampsPacingAndSamplesFollowThePhonesClock) {
    // Clocks 5000 ppm off: 12.5 ms over the 2.5 s read, which the fits below tell from a clock
    // that keeps the host's time even when two loaded cores wake the sender a few ms late.
    const Case cases[] = {
        {"fast", +5000, 480, 0, 0},
        {"slow", -5000, 480, 0, 0},
        {"blocks", 0, 1024, 25, 0},
        {"jitter", +5000, 1024, 0, 20},
    };
    Simulator sim;
    std::vector<PhoneOptions> phones;
    for (const Case& c : cases) {
        PhoneOptions phone = simtest::small_phone(c.name, static_cast<uint32_t>(phones.size() + 1));
        phone.clock_ppm = c.ppm;
        phone.mic_block = c.mic_block;
        phone.mic_delay_ms = c.mic_delay_ms;
        phone.video_jitter_ms = c.jitter_ms;
        ASSERT_TRUE(sim.attach(phone)) << sim.last_error();
        phones.push_back(phone);
    }
    ASSERT_TRUE(sim.start());

    // Every phone streams at once, each to a reader of its own, until 2.5 s of its pictures and
    // sound have come (10 s at most).
    std::vector<uint32_t> ids;
    for (const PhoneOptions& phone : phones)
        ids.push_back(phone.id);
    const auto read = simtest::read_arrivals_together_until(sim.path(), ids, 2500ms, 10s);
    ASSERT_TRUE(read) << "a phone refused its stream";
    const std::vector<std::vector<Arrival>>& streams = *read;

    const std::vector<int16_t>& second = tarvi::sim::audio_second();
    for (std::size_t i = 0; i < phones.size(); ++i) {
        const Case& c = cases[i];
        const PhoneOptions& phone = phones[i];
        SCOPED_TRACE(c.name);
        const std::vector<Arrival>& packets = streams[i];
        ASSERT_GT(packets.size(), 100u);
        const tarvi::sim::PhoneStats stats = sim.stats(phone.serial);
        const PhoneClock& clock = stats.clock;
        EXPECT_EQ(clock.ppm, c.ppm);
        ASSERT_EQ(packets[0].packet.type, 1u);
        const uint64_t t0 = packets[0].packet.timestamp;
        EXPECT_EQ(stats.stream_start, t0);
        EXPECT_EQ(clock.phone_at(clock.host_at(t0)), t0);

        const auto fps = static_cast<uint64_t>(phone.fps);
        const auto block = static_cast<uint64_t>(c.mic_block);
        uint64_t frames = 0, blocks = 0;
        int64_t earliest_video = INT64_MAX, latest_video = INT64_MIN, earliest_audio = INT64_MAX;
        std::vector<double> video_phone, video_host, audio_phone, audio_host;
        for (std::size_t p = 1; p < packets.size(); ++p) {
            const RawPacket& packet = packets[p].packet;
            const int64_t arrived = packets[p].host_ns;
            if (packet.type == 2) {
                // Frame k: stamped t0 + k/fps on the phone's clock, sent when that clock reads
                // it (jitter only ever makes it later).
                ASSERT_EQ(packet.timestamp - t0, frames * NS / fps) << "frame " << frames;
                const int64_t due = clock.host_at(packet.timestamp);
                EXPECT_GE(arrived, due) << "frame " << frames;
                earliest_video = std::min(earliest_video, arrived - due);
                latest_video = std::max(latest_video, arrived - due);
                video_phone.push_back(static_cast<double>(packet.timestamp - t0));
                video_host.push_back(static_cast<double>(arrived - clock.host_at(t0)));
                ++frames;
            } else {
                // Block j: `block` samples that continue the previous block, stamped with the
                // phone time of its first sample, sent `mic_delay_ms` after its last.
                ASSERT_EQ(packet.type, 3u);
                const uint64_t first = blocks * block;
                ASSERT_EQ(packet.timestamp - t0, first * NS / 48000) << "block " << blocks;
                ASSERT_EQ(packet.payload.size(), block * 2) << "block " << blocks;
                for (uint64_t s = 0; s < block; s += 97) {
                    int16_t sample;
                    std::memcpy(&sample, &packet.payload[2 * s], 2);
                    ASSERT_EQ(sample, second[(first + s) % second.size()])
                        << "sample " << first + s;
                }
                const uint64_t full = t0 + (first + block) * NS / 48000;
                const int64_t due =
                    clock.host_at(full) + static_cast<int64_t>(c.mic_delay_ms * 1e6);
                EXPECT_GE(arrived, due) << "block " << blocks;
                earliest_audio = std::min(earliest_audio, arrived - due);
                audio_phone.push_back(static_cast<double>(full - t0));
                audio_host.push_back(static_cast<double>(arrived - clock.host_at(t0)));
                ++blocks;
            }
        }
        // The whole 2.5 s of each within the limit (no packet came early, above); the earliest
        // packets on time, not merely never early: a sender that is woken late on a loaded
        // computer is still on time for some of its packets.
        EXPECT_GE(static_cast<double>(frames), 2.5 * phone.fps);
        EXPECT_GE(static_cast<double>(blocks * block), 2.5 * 48000);
        EXPECT_LT(earliest_video, 10'000'000);
        EXPECT_LT(earliest_audio, 10'000'000);
        if (c.jitter_ms > 0) {
            EXPECT_GT(latest_video, static_cast<int64_t>(c.jitter_ms * 1e6 / 4))
                << "frames are late by up to the jitter";
        }

        // The rates against the host's clock, from the arrivals alone: frames per host second
        // and samples per host second are the phone's nominal rates times (1 + ppm / 10^6).
        const double video_ppm = rate_ppm(video_phone, video_host);
        const double samples_per_second = 48000 * (1 + rate_ppm(audio_phone, audio_host) * 1e-6);
        // The fits follow the earliest arrivals; 1500 ppm is 3.75 ms over the read, under a third
        // of what a sender deaf to the phone's clock would be off by.
        if (c.jitter_ms == 0) { // jitter hides the frame clock from a fit over a few seconds
            EXPECT_NEAR(video_ppm, c.ppm, 1500) << "frame clock";
        }
        EXPECT_NEAR(samples_per_second, 48000 * (1 + c.ppm * 1e-6), 48000 * 1500e-6)
            << "samples per host second";
    }
}

TEST(SimClock, RefusesUnusableClockAndMicrophoneSettings) {
    Simulator sim;
    struct Bad {
        const char* name;
        void (*change)(PhoneOptions&);
    };
    const Bad cases[] = {
        {"clock too fast", [](PhoneOptions& p) { p.clock_ppm = 20000; }},
        {"clock not a number", [](PhoneOptions& p) { p.clock_ppm = NAN; }},
        {"empty block", [](PhoneOptions& p) { p.mic_block = 0; }},
        {"block over a second", [](PhoneOptions& p) { p.mic_block = 48001; }},
        {"negative delay", [](PhoneOptions& p) { p.mic_delay_ms = -1; }},
        {"negative jitter", [](PhoneOptions& p) { p.video_jitter_ms = -1; }},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneOptions phone = simtest::small_phone("REFUSED", 1);
        c.change(phone);
        EXPECT_FALSE(sim.attach(phone));
        EXPECT_FALSE(sim.last_error().empty());
    }
}

} // namespace
