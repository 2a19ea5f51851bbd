// Timestamps that misbehave on purpose, as a raw client receives them: a jump, a pause in sending,
// a hold-up, one outlier, a fixed configuration timestamp and a phone without video. Every packet
// is held against the plain stream it stands in for: the same content, due at the same host
// instant, and stamped by the phone's clock except where the event says otherwise.
#include "tests/tools/sim/client.hpp"
#include "tests/tools/sim/phones.hpp"
#include "tools/sim/media.hpp"
#include "tools/sim/simulator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace std::chrono_literals;
using simtest::Arrival;
using simtest::NS;
using simtest::RawPacket;
using tarvi::sim::OutlierKind;
using tarvi::sim::PhoneOptions;
using tarvi::sim::PhoneStats;
using tarvi::sim::Simulator;

// The largest timestamp a packet may carry: moved clamps to it instead of wrapping, and attach
// refuses a configuration stamped one above it.
constexpr uint64_t LATEST = std::numeric_limits<int64_t>::max(); // 2^63 - 1
// Stands for an event that never took effect. The stats report such an event as 0, which is turned
// into this, and no due instant reaches it, so every `due >= ...` test against it is false.
constexpr int64_t NONE = std::numeric_limits<int64_t>::max();

// `timestamp` moved by `ms`, within [0, 2^63).
uint64_t moved(uint64_t timestamp, double ms) {
    // The shift is rounded to whole nanoseconds: 250 ms gives 250000000 and -400 ms gives
    // -400000000. It is checked against the headroom before adding, so the unsigned sum never
    // wraps; a timestamp 100 below LATEST moved by +1 ms comes back as LATEST.
    const int64_t offset = std::llround(ms * 1e6);
    if (offset >= 0)
        return static_cast<uint64_t>(offset) > LATEST - timestamp
                   ? LATEST
                   : timestamp + static_cast<uint64_t>(offset);
    // A step back larger than the timestamp is held at 0, so moving 1000 by -1 ms gives 0, not a
    // wrapped value.
    const auto back = static_cast<uint64_t>(-offset);
    return back > timestamp ? 0 : timestamp - back;
}

// Turns an event's "after" seconds into the nanoseconds the stats report; 0.5 gives 500000000.
int64_t seconds_ns(double seconds) {
    return std::llround(seconds * 1e9);
}

// One entry of the first test. A plain small phone is built, then `set` changes only the options
// that make its event.
struct Case {
    const char* name;
    std::function<void(PhoneOptions&)> set;
};

// The plain phone's stream: the configuration and one loop of pictures that the others must show.
struct Reference {
    // Payload of the plain phone's configuration packet; if several arrive, the last one seen is
    // kept.
    std::vector<uint8_t> config;
    // The first loop's pictures, in order. Frame n of any phone must equal entry n modulo their
    // count.
    std::vector<std::vector<uint8_t>> frames;
};

// Checks one phone's stream against what its options promise. The instants at which the events
// took effect come from the stats, which the caller checks against the stream's start.
void check_stream(const PhoneOptions& o, const PhoneStats& stats,
                  const std::vector<Arrival>& packets, const Reference& reference) {
    // Phone-clock time of the stream's start. Every frame and block timestamp counts from here.
    const uint64_t t0 = stats.stream_start;
    const tarvi::sim::PhoneClock& clock = stats.clock;
    // Event instants from the stats are host nanoseconds, with 0 for an event that never happened.
    // Each is turned into NONE so the comparisons below leave that event out, and an end is only
    // computed from a real start.
    const int64_t jump_at = stats.jump_at_ns ? stats.jump_at_ns : NONE;
    const int64_t pause_at = stats.pause_at_ns ? stats.pause_at_ns : NONE;
    const int64_t pause_end = pause_at == NONE ? NONE : pause_at + std::llround(o.pause_ms * 1e6);
    const int64_t outlier_at = stats.outlier_at_ns ? stats.outlier_at_ns : NONE;
    // With a Both pause every packet is paused. Otherwise the pause covers frames when its kind is
    // Video and audio blocks when it is not. A covered packet is skipped when its due instant
    // falls in [pause_at, pause_end).
    auto in_pause = [&](int64_t due, OutlierKind kind) {
        const bool pausing =
            o.pause_kind == tarvi::sim::PauseKind::Both ||
            (o.pause_kind == tarvi::sim::PauseKind::Video) == (kind == OutlierKind::Video);
        return pausing && due >= pause_at && due < pause_end;
    };
    const int64_t hold_at = stats.hold_at_ns ? stats.hold_at_ns : NONE;
    const int64_t hold_end = hold_at == NONE ? NONE : hold_at + std::llround(o.hold_ms * 1e6);
    // What a packet due at `due` carries for phone time `phone_time`, outlier aside.
    auto stamped = [&](uint64_t phone_time, int64_t due) {
        // Only a packet due at or after the jump's instant is shifted: phone time 1000000000, due
        // after a 250 ms jump, becomes 1250000000.
        return due >= jump_at ? moved(phone_time, o.jump_ms) : phone_time;
    };

    // A phone with video must open with its configuration packet, type 1, before any frame.
    ASSERT_FALSE(packets.empty());
    std::size_t p = 0;
    if (o.video) {
        const RawPacket& config = packets[p++].packet;
        ASSERT_EQ(config.type, 1u);
        EXPECT_EQ(config.payload, reference.config);
        // A fixed configuration timestamp wins. Otherwise a jump set to happen at 0 s already
        // shifts the configuration, and any later jump leaves it at t0.
        const uint64_t expected = o.config_timestamp                    ? *o.config_timestamp
                                  : o.jump_ms != 0 && o.jump_after == 0 ? moved(t0, o.jump_ms)
                                                                        : t0;
        EXPECT_EQ(config.timestamp, expected) << "configuration";
    }

    // Frames and blocks are counted from 0, and each timestamp is worked out from its count rather
    // than carried from packet to packet, so rounding does not build up over the stream.
    const auto fps = static_cast<uint64_t>(o.fps);
    const auto block = static_cast<uint64_t>(o.mic_block);
    // The microphone delay holds back when a block is due, but not its timestamp.
    const int64_t mic_delay = std::llround(o.mic_delay_ms * 1e6);
    // shifted counts packets the jump moved and outliers counts packets the outlier moved; both
    // are checked once the whole stream is read.
    uint64_t frame = 0, audio_block = 0, shifted = 0, outliers = 0;
    uint64_t skipped[2] = {0, 0}; // frames, audio blocks
    // Host arrival of the first packet due at or after the pause's end; NONE until one is seen.
    int64_t first_after_pause = NONE;
    uint64_t held = 0;
    for (; p < packets.size(); ++p) {
        const RawPacket& packet = packets[p].packet;
        const int64_t arrived = packets[p].host_ns;
        // The raw header rules hold for every packet, whatever the event.
        ASSERT_TRUE(packet.follows_rules()) << "packet " << p;
        uint64_t phone_time = 0;
        int64_t due = 0;
        OutlierKind kind = OutlierKind::Video;
        if (packet.type == 2) {
            ASSERT_TRUE(o.video) << "a phone without video sent a frame";
            // The next frame not due in the pause, with its own picture.
            for (;; ++frame, ++skipped[0]) {
                // Frames due inside the pause are counted as skipped and never sent, so the packet
                // must be the first frame after them. With a loop of 60 pictures, if frames 30 to
                // 65 fall in the pause, the packet is frame 66 and shows picture 6.
                phone_time = t0 + frame * NS / fps;
                // Due on the host's clock, so a phone clock that runs fast or slow moves when each
                // frame may arrive, but not its timestamp.
                due = clock.host_at(phone_time);
                if (!in_pause(due, OutlierKind::Video))
                    break;
            }
            ASSERT_EQ(packet.payload, reference.frames[frame % reference.frames.size()])
                << "frame " << frame;
            ++frame;
        } else {
            ASSERT_EQ(packet.type, 3u) << "packet " << p;
            kind = OutlierKind::Audio;
            for (;; ++audio_block, ++skipped[1]) {
                // A block is stamped with its first sample's phone time but is due only once its
                // last sample is captured, at the next block's start plus the microphone delay.
                // With 1024-sample blocks, block 2 is stamped at sample 2048 and due at sample
                // 3072.
                phone_time = t0 + audio_block * block * NS / 48000;
                due = clock.host_at(t0 + (audio_block + 1) * block * NS / 48000) + mic_delay;
                if (!in_pause(due, OutlierKind::Audio))
                    break;
            }
            // The content is the test tone's samples from the block's first sample on, so skipped
            // blocks change which samples must appear.
            ASSERT_EQ(packet.payload, simtest::pcm_bytes(audio_block * block, block))
                << "block " << audio_block;
            ++audio_block;
        }
        SCOPED_TRACE("packet " + std::to_string(p));
        EXPECT_GE(arrived, due) << "never sent early: the pace is the clock's";
        if (due >= hold_at && due < hold_end) { // sent when the hold-up ends, none left out
            EXPECT_GE(arrived, hold_end);
            ++held;
        }
        uint64_t expected = stamped(phone_time, due);
        // A non-zero jump must move at least one packet; a jump whose instant lay past the read
        // window would fail the count below.
        shifted += expected != phone_time;
        // Only the first packet of the outlier's kind due at or after its instant is moved, on top
        // of any jump, and later packets go back to the plain stamp. moved keeps the result in
        // range, which is how the "held at 0" and "held below 2^63" cases end at 0 and LATEST.
        if (o.outlier_ms != 0 && kind == o.outlier_kind && due >= outlier_at && outliers == 0) {
            expected = moved(expected, o.outlier_ms);
            ++outliers;
        }
        ASSERT_EQ(packet.timestamp, expected);
        // The first packet due from the pause's end on marks when sending resumed.
        if (due >= pause_end && first_after_pause == NONE)
            first_after_pause = arrived;
    }

    // Each event happened within the stream that was read, and nothing else changed.
    EXPECT_EQ(frame > 0, o.video);
    EXPECT_GT(audio_block, 0u);
    EXPECT_EQ(shifted > 0, o.jump_ms != 0);
    EXPECT_EQ(outliers, o.outlier_ms != 0 ? 1u : 0u) << "exactly one packet off";
    using tarvi::sim::PauseKind;
    // Frames are skipped only by a video or Both pause on a phone with video, and blocks only by
    // an audio or Both pause; a pause that skips nothing fails these.
    EXPECT_EQ(skipped[0] > 0, o.video && o.pause_ms > 0 && o.pause_kind != PauseKind::Audio);
    EXPECT_EQ(skipped[1] > 0, o.pause_ms > 0 && o.pause_kind != PauseKind::Video);
    EXPECT_EQ(held > 0, o.hold_ms > 0);
    if (o.pause_ms > 0) {
        ASSERT_NE(first_after_pause, NONE) << "the stream went on after the pause";
        EXPECT_GE(first_after_pause, pause_end);
    }
}

// All cases stream from one simulator at once, so each event is checked while the other phones
// stream beside it.
TEST(SimTimestamps, EachEventChangesTheTimestampsItPromisesAndNothingElse) {
    // MIN_JUMP_MS is the furthest back attach accepts and `most` the largest offset either way.
    // Both are used as edges here and refused just beyond them in the next test.
    const double jump_to_clock_start = tarvi::sim::MIN_JUMP_MS;
    const double most = tarvi::sim::MAX_TIMESTAMP_OFFSET_MS;
    const Case cases[] = {
        {"plain", [](PhoneOptions&) {}},
        {"jump later",
         [](PhoneOptions& p) {
             p.jump_ms = 250;
             p.jump_after = 0.5;
         }},
        {"jump earlier",
         [](PhoneOptions& p) {
             p.jump_ms = -400;
             p.jump_after = 0.5;
         }},
        {"jump back to the clock's start from the first packet",
         [=](PhoneOptions& p) {
             p.jump_ms = jump_to_clock_start;
             p.jump_after = 0;
         }},
        {"pause",
         [](PhoneOptions& p) {
             p.pause_ms = 600;
             p.pause_after = 0.5;
         }},
        {"video paused, the sound going on",
         [](PhoneOptions& p) {
             p.pause_ms = 600;
             p.pause_after = 0.5;
             p.pause_kind = tarvi::sim::PauseKind::Video;
         }},
        {"sound paused, the video going on",
         [](PhoneOptions& p) {
             p.pause_ms = 600;
             p.pause_after = 0.5;
             p.pause_kind = tarvi::sim::PauseKind::Audio;
         }},
        {"hold-up",
         [](PhoneOptions& p) {
             p.hold_ms = 300;
             p.hold_after = 0.5;
         }},
        {"video outlier 18 minutes early",
         [](PhoneOptions& p) {
             p.outlier_ms = -18 * 60 * 1000;
             p.outlier_after = 0.5;
         }},
        {"audio outlier a century late",
         [](PhoneOptions& p) {
             p.outlier_ms = 3.2e12;
             p.outlier_after = 0.5;
             p.outlier_kind = OutlierKind::Audio;
         }},
        {"outlier held at 0",
         [=](PhoneOptions& p) {
             // Far enough back that moved must clamp the outlier to 0.
             p.outlier_ms = -most;
             p.outlier_after = 0.5;
         }},
        {"outlier held below 2^63",
         [=](PhoneOptions& p) {
             // The jump alone lifts the stamps by `most` from 0.3 s on, and the outlier adds
             // `most` again, which moved holds at LATEST.
             p.jump_ms = most;
             p.jump_after = 0.3;
             p.outlier_ms = most;
             p.outlier_after = 0.5;
         }},
        {"configuration at 0", [](PhoneOptions& p) { p.config_timestamp = 0; }},
        {"sound only", [](PhoneOptions& p) { p.video = false; }},
        {"jump and audio outlier inside a pause, fast clock, large late blocks",
         [](PhoneOptions& p) {
             // Several events overlap. The outlier's instant, 0.45 s, lies inside the pause from
             // 0.4 to 0.8 s, so it lands on the first audio block due after 0.45 s that is not
             // skipped, and the jump at 0.5 s also falls inside the pause.
             p.clock_ppm = 300;
             p.mic_block = 1024;
             p.mic_delay_ms = 5;
             p.pause_ms = 400;
             p.pause_after = 0.4;
             p.jump_ms = -300;
             p.jump_after = 0.5;
             p.outlier_ms = 1000;
             p.outlier_after = 0.45;
             p.outlier_kind = OutlierKind::Audio;
         }},
    };
    Simulator sim;
    std::vector<PhoneOptions> phones;
    for (const Case& c : cases) {
        // Ids run from 1 in case order, and the plain phone comes first.
        PhoneOptions phone = simtest::small_phone(c.name, static_cast<uint32_t>(phones.size() + 1));
        c.set(phone);
        ASSERT_TRUE(sim.attach(phone)) << c.name << ": " << sim.last_error();
        phones.push_back(phone);
    }
    ASSERT_TRUE(sim.start());

    // Every phone streams at once, each to a reader of its own, for a little over one loop of the
    // test pattern.
    std::vector<uint32_t> ids;
    for (const PhoneOptions& phone : phones)
        ids.push_back(phone.id);
    // 2200 ms covers a little more than one loop plus a pause of up to 600 ms. streams[i] is used
    // below as phone i's stream.
    const auto read = simtest::read_arrivals_together(sim.path(), ids, 2200ms);
    ASSERT_TRUE(read) << "a phone refused its stream";
    const std::vector<std::vector<Arrival>>& streams = *read;

    Reference reference;
    // The plain phone supplies the reference: its first PATTERN_LOOP_SECONDS times fps pictures
    // make one loop.
    const auto loop = static_cast<std::size_t>(tarvi::sim::PATTERN_LOOP_SECONDS * phones[0].fps);
    for (const Arrival& arrival : streams[0]) {
        if (arrival.packet.type == 1)
            reference.config = arrival.packet.payload;
        else if (arrival.packet.type == 2 && reference.frames.size() < loop)
            reference.frames.push_back(arrival.packet.payload);
    }
    ASSERT_EQ(reference.frames.size(), loop) << "the plain phone sent a whole loop";

    for (std::size_t i = 0; i < phones.size(); ++i) {
        const PhoneOptions& o = phones[i];
        SCOPED_TRACE(cases[i].name);
        const PhoneStats stats = sim.stats(o.serial);
        // The events took effect at their instants into the stream, on the host's clock.
        const int64_t start = stats.clock.host_at(stats.stream_start);
        // Pairs each stat with its event's size and "after" seconds. An event of size 0 must not
        // be reported; any other must have taken effect within 2 ns of start plus its "after", so
        // 0.5 gives start + 500000000.
        const std::pair<int64_t, std::pair<double, double>> events[] = {
            {stats.jump_at_ns, {o.jump_ms, o.jump_after}},
            {stats.pause_at_ns, {o.pause_ms, o.pause_after}},
            {stats.hold_at_ns, {o.hold_ms, o.hold_after}},
            {stats.outlier_at_ns, {o.outlier_ms, o.outlier_after}},
        };
        for (const auto& [at, event] : events) {
            if (event.first == 0)
                EXPECT_EQ(at, 0);
            else
                EXPECT_NEAR(static_cast<double>(at - start),
                            static_cast<double>(seconds_ns(event.second)), 2);
        }
        EXPECT_EQ(stats.frames_sent > 0, o.video);
        check_stream(o, stats, streams[i], reference);
    }
}

// Each bad option is tried alone on an otherwise valid phone, and attach must refuse it and give a
// reason.
TEST(SimTimestamps, AttachRefusesEventsOutOfRange) {
    struct Bad {
        const char* name;
        std::function<void(PhoneOptions&)> change;
    };
    const double most = tarvi::sim::MAX_TIMESTAMP_OFFSET_MS;
    const Bad cases[] = {
        {"jump back past the clock's start",
         [](PhoneOptions& p) { p.jump_ms = tarvi::sim::MIN_JUMP_MS - 1; }},
        {"jump beyond 2^62 ns", [=](PhoneOptions& p) { p.jump_ms = most * 1.01; }},
        {"jump not a number", [](PhoneOptions& p) { p.jump_ms = NAN; }},
        {"jump at a negative time",
         [](PhoneOptions& p) {
             p.jump_ms = 10;
             p.jump_after = -1;
         }},
        {"pause as long as the receive time-out", [](PhoneOptions& p) { p.pause_ms = 2000; }},
        {"negative pause", [](PhoneOptions& p) { p.pause_ms = -1; }},
        {"hold-up as long as the receive time-out", [](PhoneOptions& p) { p.hold_ms = 2000; }},
        {"hold-up at a negative time",
         [](PhoneOptions& p) {
             p.hold_ms = 100;
             p.hold_after = -1;
         }},
        {"outlier beyond 2^62 ns early", [=](PhoneOptions& p) { p.outlier_ms = -most * 1.01; }},
        {"outlier at infinity", [](PhoneOptions& p) { p.outlier_ms = INFINITY; }},
        {"audio outlier without audio",
         [](PhoneOptions& p) {
             p.audio = false;
             p.outlier_ms = 5;
             p.outlier_kind = OutlierKind::Audio;
         }},
        {"video outlier without video",
         [](PhoneOptions& p) {
             p.video = false;
             p.outlier_ms = 5;
         }},
        {"configuration stamped 2^63", [](PhoneOptions& p) { p.config_timestamp = LATEST + 1; }},
        {"neither video nor audio",
         [](PhoneOptions& p) {
             p.video = false;
             p.audio = false;
         }},
        {"broken configuration without video",
         [](PhoneOptions& p) {
             p.video = false;
             p.bad_packet = tarvi::sim::BadPacket::BadConfiguration;
         }},
    };
    Simulator sim;
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneOptions phone = simtest::small_phone("REFUSED", 1);
        c.change(phone);
        EXPECT_FALSE(sim.attach(phone));
        EXPECT_FALSE(sim.last_error().empty());
    }
    // Each limit itself is accepted, all at once on one phone: MIN_JUMP_MS, a pause 1 ms under the
    // refused 2000, the earliest outlier and LATEST as the configuration timestamp.
    PhoneOptions edges = simtest::small_phone("EDGES", 1);
    edges.jump_ms = tarvi::sim::MIN_JUMP_MS;
    edges.pause_ms = 1999;
    edges.outlier_ms = -most;
    edges.config_timestamp = LATEST;
    EXPECT_TRUE(sim.attach(edges)) << sim.last_error();
}

} // namespace
