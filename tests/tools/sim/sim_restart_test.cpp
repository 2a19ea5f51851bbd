// A capture restart as a raw client receives it: the camera's and the microphone's gaps (together
// or apart), the shift of every later timestamp on each stream, and the new configuration with a
// key picture. Each stream is held against a model of the phone's capture written from the
// options: which frame and audio block is captured, with which content, and stamped how.
#include "tests/tools/sim/client.hpp"
#include "tests/tools/sim/phones.hpp"
#include "tools/sim/media.hpp"
#include "tools/sim/simulator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>

namespace {

using namespace std::chrono_literals;
using simtest::Arrival;
using simtest::NS;
using simtest::RawPacket;
using tarvi::sim::PhoneOptions;
using tarvi::sim::PhoneStats;
using tarvi::sim::Simulator;
using tarvi::sim::VideoLoop;

// The H.264 NAL unit type of an IDR slice; key_picture compares the low five bits of each NAL
// header against it.
constexpr uint8_t IDR = 5;

// Rounds to the nearest nanosecond instead of truncating, and keeps the sign, so an option of -100
// ms gives exactly -100000000 when moments() adds it to another moment.
int64_t ms_ns(double ms) {
    return std::llround(ms * 1e6);
}

// True as soon as any NAL unit in the payload is an IDR slice, so a picture that mixes IDR and
// other NAL units still counts as a key picture.
bool key_picture(const std::vector<uint8_t>& payload) {
    for (const auto& nal : simtest::video_nal_units(payload))
        if ((nal[0] & 0x1F) == IDR)
            return true;
    return false;
}

// The pattern's loop as the phone encodes it, from frame `first` on.
std::shared_ptr<const VideoLoop> pattern(const PhoneOptions& o, uint64_t first) {
    // Shared by every case of the run and keyed by picture size, frame rate and starting frame, so
    // each distinct loop is encoded once; an encode that returns null leaves an empty entry, and
    // the next call tries again.
    static std::map<std::tuple<int, int, int, uint64_t>, std::shared_ptr<const VideoLoop>> made;
    auto& loop = made[{o.width, o.height, o.fps, first}];
    // The error text is not reported; a null loop is caught by the ASSERT in check_restart.
    std::string error;
    if (!loop)
        loop = tarvi::sim::encode_pattern(o.width, o.height, o.fps, error, first);
    return loop;
}

// The restart on the phone's clock, ns after the stream's start, as the options describe it.
struct Moments {
    int64_t camera_stop, camera_resume, mic_stop, mic_resume, shift;
};

// The camera stops after restart_after seconds stretched by the clock's drift: with restart_after
// 0.4 and clock_ppm 500, camera_stop = llround(0.4e9 × 1.0005) = 400200000. The microphone's
// moments are offsets from the camera's, so with both audio offsets 0 and restart_ms 300 both
// streams resume at 700200000.
Moments moments(const PhoneOptions& o) {
    Moments m{};
    m.camera_stop = std::llround(o.restart_after * 1e9 * (1 + o.clock_ppm * 1e-6));
    // restart_ms must hold a value here; every caller sets it before attaching.
    m.camera_resume = m.camera_stop + ms_ns(*o.restart_ms);
    // The microphone's stop is measured from the camera's stop and its resumption from the
    // camera's resumption, so a negative offset moves that edge earlier.
    m.mic_stop = m.camera_stop + ms_ns(o.restart_audio_stop_ms);
    m.mic_resume = m.camera_resume + ms_ns(o.restart_audio_resume_ms);
    m.shift = ms_ns(o.restart_shift_ms);
    return m;
}

// Packets are walked in arrival order with two cursors over the model's capture indices, one for
// frames and one for audio blocks. Indices that fall in their stream's gap are skipped, so each
// packet is tied to exactly one captured frame or block, and its timestamp, content and arrival
// time are checked against it. After the walk, the stats are checked against the host times of the
// moments.
void check_restart(const PhoneOptions& o, const PhoneStats& stats,
                   const std::vector<Arrival>& packets) {
    const uint64_t t0 = stats.stream_start;
    const Moments m = moments(o);
    const auto fps = static_cast<uint64_t>(o.fps);
    const auto block = static_cast<uint64_t>(o.mic_block);
    // With NS one second, at 30 fps frame 1 is stamped 33333333 ns; the division truncates, as the
    // phone's stamping must.
    const auto frame_at = [&](uint64_t k) { return static_cast<int64_t>(k * NS / fps); };
    // Block j starts at sample j × block of a 48 kHz clock: with a block of 480 samples, block 1
    // starts at 10 ms and with 1024 samples at 21333333 ns.
    const auto block_at = [&](uint64_t j) { return static_cast<int64_t>(j * block * NS / 48000); };
    // A frame is dropped exactly when its capture time lies in [camera_stop, camera_resume); with
    // restart_ms 0 that interval is empty and no frame is lost.
    const auto frame_sent = [&](uint64_t k) {
        return frame_at(k) < m.camera_stop || frame_at(k) >= m.camera_resume;
    };
    // A block is kept only if it ends by mic_stop or starts at or after mic_resume, so a block
    // straddling either edge is dropped whole.
    const auto block_sent = [&](uint64_t j) {
        return block_at(j + 1) <= m.mic_stop || block_at(j) >= m.mic_resume;
    };
    // The first frame at or after camera_resume: at 30 fps with camera_resume 700200000, frame 21
    // is at 700000000 and is too early, so resume_frame is 22.
    uint64_t resume_frame = 0;
    while (frame_at(resume_frame) < m.camera_resume)
        ++resume_frame;
    const auto loop = pattern(o, 0);
    // A new encoder starts the pattern where the old loop would have been at resume_frame, so its
    // units are indexed from resume_frame on.
    const auto renewed = pattern(o, resume_frame % loop->units.size());
    ASSERT_TRUE(loop && renewed);

    ASSERT_FALSE(packets.empty());
    std::size_t p = 0;
    // With video the stream opens with a configuration stamped at the stream's start; every later
    // type-1 packet is therefore a restart configuration.
    if (o.video) {
        ASSERT_EQ(packets[p].packet.type, 1u);
        EXPECT_EQ(packets[p++].packet.timestamp, t0);
    }
    // frames_before counts the frames captured before the resumption, sound_end is the end of the
    // last block read, and audio_gap stays -1 until the first block after the microphone resumes.
    uint64_t frame = 0, audio = 0, frames_before = 0, configs = 0;
    bool frame_after = false, block_after = false;
    int64_t sound_end = 0, audio_gap = -1;
    for (; p < packets.size(); ++p) {
        const RawPacket& packet = packets[p].packet;
        SCOPED_TRACE("packet " + std::to_string(p));
        ASSERT_TRUE(packet.follows_rules());
        if (packet.type == 1) {
            // Only as the camera resumes, just before its first frame, stamped as that frame.
            ASSERT_TRUE(o.restart_config) << "a configuration without a new encoder";
            ++configs;
            ASSERT_LT(p + 1, packets.size());
            const RawPacket& next = packets[p + 1].packet;
            EXPECT_EQ(next.type, 2u);
            EXPECT_EQ(packet.timestamp, next.timestamp);
            EXPECT_EQ(packet.payload, renewed->config);
            const auto config = simtest::parse_config(packet.payload);
            ASSERT_TRUE(config);
            EXPECT_EQ(config->width, static_cast<uint32_t>(o.width));
            continue;
        }
        if (packet.type == 2) {
            // Skipping the dropped indices keeps frame equal to the capture index of this packet,
            // so both its timestamp and its loop unit follow from it.
            while (!frame_sent(frame))
                ++frame;
            const bool after = frame_at(frame) >= m.camera_resume;
            SCOPED_TRACE("frame " + std::to_string(frame));
            // The arithmetic is signed so that a negative shift works: at 30 fps with a shift of
            // -15000 ms, frame 22 is expected at t0 + 733333333 - 15000000000.
            EXPECT_EQ(packet.timestamp,
                      static_cast<uint64_t>(static_cast<int64_t>(t0) + frame_at(frame) +
                                            (after ? m.shift : 0)));
            // With a new encoder, frames after the resumption come from the renewed loop and only
            // the first of them is a key picture; otherwise the old loop simply continues by
            // absolute frame index across the gap.
            if (after && o.restart_config) {
                EXPECT_EQ(configs, 1u) << "the configuration came first";
                EXPECT_EQ(key_picture(packet.payload), frame == resume_frame);
                ASSERT_EQ(packet.payload,
                          renewed->units[(frame - resume_frame) % renewed->units.size()]);
            } else {
                ASSERT_EQ(packet.payload, loop->units[frame % loop->units.size()]);
            }
            if (after && !frame_after) {
                frame_after = true;
                // frames_at_resume must equal the number of frames sent before the first frame
                // after the gap.
                EXPECT_EQ(stats.frames_at_resume, frames_before);
            }
            frames_before += !after;
            ++frame;
        } else {
            ASSERT_EQ(packet.type, 3u);
            while (!block_sent(audio))
                ++audio;
            const bool after = block_at(audio) >= m.mic_resume;
            SCOPED_TRACE("block " + std::to_string(audio));
            EXPECT_EQ(packet.timestamp,
                      static_cast<uint64_t>(static_cast<int64_t>(t0) + block_at(audio) +
                                            (after ? m.shift : 0)));
            // The content depends only on the sample offset, so a dropped block's samples never
            // reappear in a later packet.
            ASSERT_EQ(packet.payload, simtest::pcm_bytes(audio * block, block));
            if (after && !block_after) {
                block_after = true;
                // Measured from the end of the last block before the gap to the start of the first
                // block after it. With 480-sample blocks, a stop at 400200000 and a resumption at
                // 700200000, the last block kept ends at 400000000 and the first one after starts
                // at 710000000, which gives 310000000.
                audio_gap = block_at(audio) - sound_end;
            }
            sound_end = block_at(audio + 1);
            ++audio;
        }
        // The cursor has already moved past the packet, so frame_at(frame - 1) is this frame's
        // capture time and block_at(audio) is the end of the block just checked, the moment its
        // last sample was recorded.
        EXPECT_GE(
            packets[p].host_ns,
            stats.clock.host_at(t0 + static_cast<uint64_t>(packet.type == 2 ? frame_at(frame - 1)
                                                                            : block_at(audio))))
            << "never sent before it was captured";
    }

    // Both sides of the restart were read, and the stats tell where it was.
    const auto host = [&](int64_t phone_ns) {
        return stats.clock.host_at(t0 + static_cast<uint64_t>(phone_ns));
    };
    EXPECT_EQ(configs, o.restart_config ? 1u : 0u);
    if (o.video) {
        EXPECT_TRUE(frame_after) << "frames after the resumption";
        EXPECT_GT(frames_before, 0u);
    }
    EXPECT_EQ(stats.restart_at_ns, host(m.camera_stop));
    EXPECT_EQ(stats.resume_at_ns, host(m.camera_resume));
    if (o.audio) {
        EXPECT_TRUE(block_after) << "sound after the resumption";
        EXPECT_EQ(stats.audio_stop_at_ns, host(m.mic_stop));
        EXPECT_EQ(stats.audio_resume_at_ns, host(m.mic_resume));
        EXPECT_EQ(stats.audio_gap_ns, audio_gap);
        // The hole in the sound covers the microphone's gap, by less than two blocks more.
        EXPECT_GE(audio_gap, m.mic_resume - m.mic_stop);
        // One block at most is lost at each edge of the microphone's gap, so the hole is shorter
        // than the gap plus two blocks.
        EXPECT_LT(audio_gap, m.mic_resume - m.mic_stop + block_at(2));
    }
}

// A case names one scenario and changes a base set of options; the change is applied last, so it
// overrides the defaults that the test sets.
struct Case {
    const char* name;
    std::function<void(PhoneOptions&)> set;
};

// Every case is attached to one simulator under its own id and read at the same time. Each phone
// is then checked against its own options and stats.
TEST(SimRestart, GapsShiftsAndANewEncoderOnEachStream) {
    const Case cases[] = {
        {"both stop 300 ms, a new epoch 15 s earlier", [](PhoneOptions&) {}},
        {"0.3 s later", [](PhoneOptions& p) { p.restart_shift_ms = 300; }},
        {"0.5 s earlier", [](PhoneOptions& p) { p.restart_shift_ms = -500; }},
        {"a new configuration and a key picture", [](PhoneOptions& p) { p.restart_config = true; }},
        {"the microphone stops 100 ms before the camera and resumes 20 ms after, 5 s earlier",
         [](PhoneOptions& p) {
             // A block of 1024 samples lasts no whole number of nanoseconds, which exercises the
             // truncation in block_at.
             p.mic_block = 1024;
             p.restart_audio_stop_ms = -100;
             p.restart_audio_resume_ms = 20;
             p.restart_shift_ms = -5000;
         }},
        {"the microphone stops 50 ms after the camera and resumes 80 ms before",
         [](PhoneOptions& p) {
             p.restart_audio_stop_ms = 50;
             p.restart_audio_resume_ms = -80;
         }},
        {"no gap, only a new footing", [](PhoneOptions& p) { *p.restart_ms = 0; }},
        {"fast clock at 15 fps with a new configuration",
         [](PhoneOptions& p) {
             p.clock_ppm = 500;
             p.fps = 15;
             p.restart_config = true;
             // With 500 ppm, camera_stop = llround(0.35e9 × 1.0005) = 350175000 ns.
             p.restart_after = 0.35;
         }},
        {"sound only",
         [](PhoneOptions& p) {
             p.video = false;
             p.restart_audio_resume_ms = 150;
         }},
        {"picture only", [](PhoneOptions& p) { p.audio = false; }},
    };
    Simulator sim;
    std::vector<PhoneOptions> phones;
    for (const Case& c : cases) {
        PhoneOptions phone = simtest::small_phone(c.name, static_cast<uint32_t>(phones.size() + 1));
        // The base for every case: a 300 ms gap 0.4 s into the stream and a new epoch 15 s
        // earlier.
        phone.restart_ms = 300;
        phone.restart_after = 0.4;
        phone.restart_shift_ms = -15000;
        c.set(phone);
        ASSERT_TRUE(sim.attach(phone)) << c.name << ": " << sim.last_error();
        phones.push_back(phone);
    }
    ASSERT_TRUE(sim.start());
    std::vector<uint32_t> ids;
    for (const PhoneOptions& phone : phones)
        ids.push_back(phone.id);
    // 1300 ms covers the stop at about 0.4 s, the 300 ms gap and some of the stream after it for
    // every case.
    const auto read = simtest::read_arrivals_together(sim.path(), ids, 1300ms);
    ASSERT_TRUE(read) << "a phone refused its stream";
    for (std::size_t i = 0; i < phones.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        check_restart(phones[i], sim.stats(phones[i].serial), (*read)[i]);
    }
}

// Each case changes one option past its limit, and attach must refuse it with an error; the last
// phone sets several options at their accepted limits.
TEST(SimRestart, AttachRefusesRestartsOutOfRange) {
    const Case cases[] = {
        {"a gap as long as the receive time-out", [](PhoneOptions& p) { p.restart_ms = 2000; }},
        {"a negative gap", [](PhoneOptions& p) { p.restart_ms = -1; }},
        {"a gap that is not a number", [](PhoneOptions& p) { p.restart_ms = NAN; }},
        {"at a negative time", [](PhoneOptions& p) { p.restart_after = -0.5; }},
        {"a shift back past the clock's start",
         [](PhoneOptions& p) { p.restart_shift_ms = tarvi::sim::MIN_JUMP_MS - 1; }},
        {"a shift beyond 2^62 ns",
         [](PhoneOptions& p) { p.restart_shift_ms = tarvi::sim::MAX_TIMESTAMP_OFFSET_MS * 1.01; }},
        {"the microphone resuming before it stops",
         [](PhoneOptions& p) { p.restart_audio_resume_ms = -301; }},
        {"the microphone silent for the receive time-out",
         [](PhoneOptions& p) {
             p.restart_audio_stop_ms = -1000;
             p.restart_audio_resume_ms = 700;
         }},
        {"the microphone stopping 2 s before the camera",
         [](PhoneOptions& p) { p.restart_audio_stop_ms = -2000; }},
        {"the microphone stopping before the stream begins",
         [](PhoneOptions& p) {
             p.restart_after = 0.05;
             p.restart_audio_stop_ms = -100;
         }},
        {"a new configuration without video",
         [](PhoneOptions& p) {
             p.video = false;
             p.restart_config = true;
         }},
        {"a video pause without video",
         [](PhoneOptions& p) {
             p.video = false;
             p.pause_ms = 100;
             p.pause_kind = tarvi::sim::PauseKind::Video;
         }},
        {"an audio pause without audio",
         [](PhoneOptions& p) {
             p.audio = false;
             p.pause_ms = 100;
             p.pause_kind = tarvi::sim::PauseKind::Audio;
         }},
    };
    Simulator sim;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case reuses serial REFUSED and id 1, and so does the EDGES phone; this works only
        // if a refused attach registers nothing.
        PhoneOptions phone = simtest::small_phone("REFUSED", 1);
        phone.restart_ms = 300;
        c.set(phone);
        EXPECT_FALSE(sim.attach(phone));
        EXPECT_FALSE(sim.last_error().empty());
    }
    // Each value sits at the edge of acceptance: a gap of 1899 ms against the refused 2000, a
    // shift of exactly MIN_JUMP_MS against MIN_JUMP_MS - 1, and, with no clock drift, the
    // microphone stopping exactly at the stream's start.
    PhoneOptions edges = simtest::small_phone("EDGES", 1);
    edges.restart_ms = 1899;
    edges.restart_after = 0.1;
    edges.restart_audio_stop_ms = -100;
    edges.restart_shift_ms = tarvi::sim::MIN_JUMP_MS;
    edges.restart_config = true;
    EXPECT_TRUE(sim.attach(edges)) << sim.last_error();
}

} // namespace
