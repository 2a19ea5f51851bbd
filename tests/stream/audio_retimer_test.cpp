// AudioRetimer's sample accounting: over minutes of sound from a phone whose clock runs fast or
// slow, the samples handed out match this computer's clock, their timestamps run on without a
// gap, the stream stays on its targets, and the sound itself comes through intact.
#include "stream/audio_retimer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

namespace {

using tarvi::AudioRetimer;

// The retimer on the nanosecond counts this test reckons in.
bool push(AudioRetimer& retimer, std::span<const uint8_t> pcm, uint64_t target,
          double host_per_phone, uint64_t now, const AudioRetimer::Sink& sink) {
    return retimer.push(pcm, tarvi::host_time(target), host_per_phone, tarvi::host_time(now), sink);
}

constexpr uint64_t MS = 1'000'000;
constexpr uint64_t SECOND = 1'000'000'000;
constexpr uint64_t HOST_START = 7'000 * SECOND;
constexpr int RATE = 48000;

// A phone's microphone: blocks of a 440 Hz tone, `ppm` fast or slow, arriving `arrival_ms` after
// the phone's clock read their first sample.
struct Phone {
    double ppm = 0;
    int block = 480;
    double amplitude = 8000;
    uint64_t sent = 0; // samples so far

    // This computer's time at which the phone's clock reads sample `n`.
    uint64_t host_time(uint64_t n) const {
        return HOST_START + static_cast<uint64_t>(std::llround(static_cast<double>(n) * 1e9 / RATE /
                                                               (1.0 + ppm * 1e-6)));
    }
    double host_per_phone() const { return 1.0 / (1.0 + ppm * 1e-6); }

    std::vector<uint8_t> next_block() {
        std::vector<uint8_t> bytes(static_cast<std::size_t>(block) * 2);
        for (int i = 0; i < block; ++i) {
            const double t = static_cast<double>(sent + static_cast<uint64_t>(i)) / RATE;
            const auto v = static_cast<int16_t>(
                std::lround(amplitude * std::sin(2 * std::numbers::pi * 440 * t)));
            bytes[2 * static_cast<std::size_t>(i)] = static_cast<uint8_t>(v & 0xff);
            bytes[2 * static_cast<std::size_t>(i) + 1] =
                static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xff);
        }
        return bytes;
    }
};

// What the host was handed.
struct Received {
    std::vector<int16_t> samples;
    uint64_t first_timestamp = 0;
    uint64_t blocks = 0;
    uint64_t discontinuities = 0; // a block that does not start where the previous ended (>1 µs)
    uint64_t expected_next = 0;

    AudioRetimer::Sink sink() {
        return [this](const int16_t* data, uint32_t frames, tarvi::HostTime at) {
            const uint64_t timestamp = tarvi::to_ns(at);
            if (blocks == 0)
                first_timestamp = timestamp;
            else if (std::llabs(static_cast<int64_t>(timestamp - expected_next)) > 1000)
                ++discontinuities;
            expected_next = timestamp + uint64_t{frames} * SECOND / RATE;
            samples.insert(samples.end(), data, data + frames);
            ++blocks;
        };
    }
};

struct RateCase {
    double ppm;
    int block;
};

class RetimerRates : public ::testing::TestWithParam<RateCase> {};

// Three minutes: the samples out cover this computer's time exactly, with no gap, on target.
TEST_P(RetimerRates, SamplesMatchThisComputersClock) {
    const RateCase c = GetParam();
    Phone phone;
    phone.ppm = c.ppm;
    phone.block = c.block;
    AudioRetimer retimer;
    Received got;
    const auto sink = got.sink();
    const uint64_t delay = 25 * MS; // where the sound should play after the phone's instant
    uint64_t last_target = 0;
    while (phone.sent < uint64_t{RATE} * 180) {
        const uint64_t target = phone.host_time(phone.sent) + delay;
        const uint64_t now = phone.host_time(phone.sent + static_cast<uint64_t>(phone.block)) + MS;
        ASSERT_TRUE(push(retimer, phone.next_block(), target, phone.host_per_phone(), now, sink));
        phone.sent += static_cast<uint64_t>(phone.block);
        last_target = target;
        if (phone.sent > uint64_t{RATE} * 10) { // settled after ten seconds
            ASSERT_LT(std::llabs(retimer.counts().last_error.count()), static_cast<int64_t>(MS))
                << "at sample " << phone.sent;
        }
    }
    const AudioRetimer::Counts& n = retimer.counts();
    EXPECT_EQ(n.skipped_at_start + n.cut + n.padded, 0u);
    EXPECT_EQ(got.discontinuities, 0u);
    // A block and a few of the host's windows of silence first, so that the first sample of
    // sound lands on its target.
    EXPECT_EQ(n.preroll, static_cast<uint64_t>(c.block) +
                             AudioRetimer::PREROLL_WINDOWS * AudioRetimer::HOST_WINDOW_SAMPLES);
    EXPECT_EQ(got.first_timestamp + n.preroll * SECOND / RATE, HOST_START + delay);
    EXPECT_TRUE(std::all_of(got.samples.begin(), got.samples.begin() + n.preroll,
                            [](int16_t v) { return v == 0; }));
    got.samples.erase(got.samples.begin(), got.samples.begin() + n.preroll);
    // Samples handed out against this computer's time covered by the input, within the filter's
    // delay (a few dozen samples) plus a block's worth of steering.
    const double host_seconds = static_cast<double>(last_target - (HOST_START + delay)) / 1e9 +
                                phone.block / (RATE * (1.0 + c.ppm * 1e-6));
    EXPECT_NEAR(static_cast<double>(got.samples.size()), host_seconds * RATE, 64.0);
}

INSTANTIATE_TEST_SUITE_P(Clocks, RetimerRates,
                         ::testing::Values(RateCase{0, 480}, RateCase{300, 480},
                                           RateCase{-300, 480}, RateCase{500, 1024},
                                           RateCase{-500, 1024}),
                         [](const ::testing::TestParamInfo<RateCase>& p) {
                             return std::string(p.param.ppm < 0 ? "minus" : "plus") +
                                    std::to_string(static_cast<int>(std::fabs(p.param.ppm))) +
                                    "ppm_block" + std::to_string(p.param.block);
                         });

// The sound itself survives: the 440 Hz tone comes out as a tone, with no step between samples
// larger than the tone's own.
TEST(AudioRetimer, KeepsTheSoundIntact) {
    Phone phone;
    phone.ppm = 300;
    AudioRetimer retimer;
    Received got;
    const auto sink = got.sink();
    while (phone.sent < uint64_t{RATE} * 5) {
        const uint64_t target = phone.host_time(phone.sent) + 10 * MS;
        ASSERT_TRUE(push(retimer, phone.next_block(), target, phone.host_per_phone(),
                         phone.host_time(phone.sent), sink));
        phone.sent += static_cast<uint64_t>(phone.block);
    }
    ASSERT_GT(got.samples.size(), std::size_t{RATE} * 4);
    const double largest_step = phone.amplitude * 2 * std::numbers::pi * 440 / RATE;
    int peak = 0;
    for (std::size_t i = 100; i < got.samples.size(); ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(got.samples[i])));
        EXPECT_LE(std::abs(got.samples[i] - got.samples[i - 1]), largest_step * 1.05 + 2)
            << "at sample " << i;
    }
    EXPECT_NEAR(peak, phone.amplitude, phone.amplitude * 0.02);
}

// Sound that arrives at the start of a connection later than a block's length after its target
// (it waited behind the decoder's set-up) is skipped; the stream then starts at once, a block's
// length and a little behind, and stays continuous.
TEST(AudioRetimer, SkipsWhatCameTooLateAtTheStart) {
    Phone phone;
    AudioRetimer retimer;
    Received got;
    const auto sink = got.sink();
    // The first 200 ms of blocks wait behind the decoder's set-up and arrive together.
    const uint64_t burst_at = phone.host_time(uint64_t{RATE} / 5);
    while (phone.sent < uint64_t{RATE} * 3) {
        const uint64_t target = phone.host_time(phone.sent) + 20 * MS;
        const uint64_t now = std::max(burst_at, phone.host_time(phone.sent + 480));
        ASSERT_TRUE(push(retimer, phone.next_block(), target, 1.0, now, sink));
        phone.sent += static_cast<uint64_t>(phone.block);
    }
    const AudioRetimer::Counts& n = retimer.counts();
    // Targets from 20 ms on; what was due before 200 ms less 10 ms (a block) less the slack goes.
    const int64_t slack = 10 * static_cast<int64_t>(MS) + AudioRetimer::START_SLACK.count();
    const uint64_t oldest_kept = burst_at - static_cast<uint64_t>(slack);
    EXPECT_NEAR(static_cast<double>(n.skipped_at_start),
                static_cast<double>(oldest_kept - (HOST_START + 20 * MS)) * RATE / 1e9, 1.0);
    const uint64_t first_sound = got.first_timestamp + n.preroll * SECOND / RATE;
    EXPECT_GE(first_sound, oldest_kept);
    EXPECT_LT(first_sound, oldest_kept + MS);
    EXPECT_EQ(n.cut + n.padded, 0u);
    EXPECT_EQ(got.discontinuities, 0u);
    EXPECT_LT(std::llabs(n.last_error.count()), static_cast<int64_t>(MS));
}

enum class Resync { None, Cut, Pad, Restart };

struct StepCase {
    std::string name;
    int64_t step_ms;        // how far the targets move at 5 s
    Resync resync;          // how the stream meets them at once, rather than steered
    double settled_seconds; // by when the stream is back within 1 ms of its targets
};

class RetimerSteps : public ::testing::TestWithParam<StepCase> {};

// Targets that move a little (the picture's delay changed) are met by steering, without a
// sample dropped or added. Targets that move back far are met by cutting; ahead by a little more
// than steering takes, by silence; ahead further (the phone paused), by starting afresh at the
// target without filling the gap.
TEST_P(RetimerSteps, MeetsMovedTargets) {
    const StepCase c = GetParam();
    Phone phone;
    phone.ppm = -200;
    AudioRetimer retimer;
    Received got;
    const auto sink = got.sink();
    double settled_at = -1;
    while (phone.sent < uint64_t{RATE} * 30) {
        const double t = static_cast<double>(phone.sent) / RATE;
        const int64_t shift = t >= 5.0 ? c.step_ms * static_cast<int64_t>(MS) : 0;
        const uint64_t target =
            phone.host_time(phone.sent) + 40 * MS + static_cast<uint64_t>(shift);
        ASSERT_TRUE(push(retimer, phone.next_block(), target, phone.host_per_phone(),
                         phone.host_time(phone.sent), sink));
        phone.sent += static_cast<uint64_t>(phone.block);
        const bool on_target =
            std::llabs(retimer.counts().last_error.count()) < static_cast<int64_t>(MS);
        if (t > 5.0 && on_target && settled_at < 0)
            settled_at = t - 5.0;
        if (!on_target)
            settled_at = -1;
    }
    const AudioRetimer::Counts& n = retimer.counts();
    EXPECT_EQ(n.cut > 0, c.resync == Resync::Cut);
    EXPECT_EQ(n.padded > 0, c.resync == Resync::Pad);
    EXPECT_EQ(n.restarts, c.resync == Resync::Restart ? 1u : 0u);
    EXPECT_EQ(got.discontinuities, c.resync == Resync::Restart ? 1u : 0u);
    if (c.resync == Resync::Cut ||
        c.resync == Resync::Pad) { // the step's size, give or take a block
        EXPECT_NEAR(static_cast<double>(n.cut + n.padded),
                    std::fabs(static_cast<double>(c.step_ms)) * RATE / 1000.0, 480.0);
    }
    ASSERT_GE(settled_at, 0) << "never settled";
    EXPECT_LE(settled_at, c.settled_seconds);
}

INSTANTIATE_TEST_SUITE_P(Targets, RetimerSteps,
                         ::testing::Values(StepCase{"later_by_30ms", 30, Resync::None, 12},
                                           StepCase{"earlier_by_30ms", -30, Resync::None, 12},
                                           StepCase{"back_500ms", -500, Resync::Cut, 0.5},
                                           StepCase{"ahead_95ms", 95, Resync::Pad, 0.5},
                                           StepCase{"ahead_500ms", 500, Resync::Restart, 0.5},
                                           StepCase{"ahead_18_minutes", 18 * 60'000,
                                                    Resync::Restart, 0.5}),
                         [](const ::testing::TestParamInfo<StepCase>& p) { return p.param.name; });

// An empty block changes nothing (libswresample would take it as the end of the stream), and
// the timestamps stay exact far into a long connection and a host that has been up for long.
TEST(AudioRetimer, EmptyBlocksAndLongUptimes) {
    Phone phone;
    AudioRetimer retimer;
    Received got;
    const auto sink = got.sink();
    const uint64_t late_start = 30ull * 24 * 3600 * SECOND; // a month of uptime
    uint64_t blocks = 0;
    while (phone.sent < uint64_t{RATE} * 20) {
        const uint64_t target = late_start + phone.host_time(phone.sent) + 20 * MS;
        const uint64_t now = late_start + phone.host_time(phone.sent + 480);
        ASSERT_TRUE(push(retimer, {}, target, 1.0, now, sink));
        EXPECT_EQ(got.blocks, blocks);
        ASSERT_TRUE(push(retimer, phone.next_block(), target, 1.0, now, sink));
        blocks = got.blocks;
        phone.sent += static_cast<uint64_t>(phone.block);
    }
    EXPECT_EQ(got.discontinuities, 0u);
    EXPECT_EQ(retimer.counts().samples_in, uint64_t{RATE} * 20);
    EXPECT_LT(std::llabs(retimer.counts().last_error.count()), static_cast<int64_t>(MS));
}

} // namespace
