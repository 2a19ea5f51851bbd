// The whole per-connection pipeline on a virtual clock: a scripted phone sends 30 (or 15)
// pictures a second and 1024-sample microphone blocks through a reader that decodes each picture in
// turn, and a host renders every 1/30 s and reports which picture each tick showed. Pictures decode
// instantly into a picture that carries their frame number; the sound is a steady level with a
// loud burst at every content second, and the flash is the picture of that second. Each
// scenario misbehaves in one way and checks the same things: the sound's sample count follows
// the host's clock, the burst plays when its picture shows, no picture is dropped except by
// catch-up, the plug-in adds little silence, and no block is sized by a timestamp.
#include "stream/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/byte_io.hpp"
#include "tests/support/sps_writer.hpp"

namespace {

using tarvi::HostTime;
using tarvi::Nanoseconds;
using tarvi::PhoneTime;
using tarvi::Pipeline;

constexpr int64_t MS = 1'000'000;
constexpr int64_t SECOND = 1'000'000'000;
constexpr int FPS = 30; // the host's render ticks
constexpr double KEY_SECONDS = 2;
constexpr uint32_t BLOCK = 1024;
constexpr int RATE = 48000;
constexpr int16_t LEVEL = 1000;  // the steady sound
constexpr int16_t BURST = 20000; // the first 10 ms of every content second
constexpr int64_t TRANSIT = 2 * MS;

// Decodes an access unit of one NAL unit [header, frame number (4 bytes)] into a picture whose
// first luma bytes are that frame number.
// Keeps the most work-saving effort it was asked for in `highest`.
class NumberedDecoder final : public tarvi::video::Decoder {
public:
    NumberedDecoder(tarvi::video::Sink& sink, tarvi::video::Effort& highest)
        : sink_(sink), highest_(highest) {}
    int32_t decode(std::span<const uint8_t> unit, int64_t pts) override {
        if (unit.size() != 9)
            return -1;
        std::copy(unit.begin() + 5, unit.end(), luma_);
        tarvi::video::Picture picture;
        picture.width = 16;
        picture.height = 16;
        picture.plane_count = 2;
        picture.planes[0] = luma_;
        picture.planes[1] = chroma_;
        picture.bytes_per_row[0] = 16;
        picture.bytes_per_row[1] = 16;
        sink_.picture(picture, pts);
        return 0;
    }
    void set_effort(tarvi::video::Effort effort) override { highest_ = std::max(highest_, effort); }
    void flush() override {}

private:
    tarvi::video::Sink& sink_;
    tarvi::video::Effort& highest_;
    uint8_t luma_[256] = {};
    uint8_t chroma_[128] = {};
};

std::vector<uint8_t> configuration() {
    const std::vector<uint8_t> sps = testsupport::write_sps(testsupport::SpsHead{});
    const std::vector<uint8_t> pps = {0x68, 0xce, 0x38, 0x80};
    std::vector<uint8_t> payload(16);
    tarvi::store_be32(payload.data(), 1280);
    tarvi::store_be32(payload.data() + 4, 720);
    tarvi::store_be32(payload.data() + 8, static_cast<uint32_t>(sps.size()));
    tarvi::store_be32(payload.data() + 12, static_cast<uint32_t>(pps.size()));
    payload.insert(payload.end(), sps.begin(), sps.end());
    payload.insert(payload.end(), pps.begin(), pps.end());
    return payload;
}

// How a phone misbehaves. Times are seconds of the phone's content (stream) time.
struct Scenario {
    std::string name;
    double seconds = 20;
    int fps = 30;
    double ppm = 0; // the phone's clock against the host's
    uint64_t phone_origin = 3600 * static_cast<uint64_t>(SECOND); // its clock at the start
    uint64_t host_origin = 50'000 * static_cast<uint64_t>(SECOND);
    bool video = true;
    bool audio = true;
    bool config_stamped_zero = false;
    double event_at = 8;    // when the misbehaviour starts
    int64_t jump_ns = 0;    // every timestamp from event_at on moves by this much
    int64_t outlier_ns = 0; // one picture at event_at is stamped this far off
    bool outlier_is_audio = false;
    // Nothing is captured or sent for this long from event_at on; the timestamps carry on with
    // the clock, and move by jump_ns from where each stream resumes (a capture restart).
    double pause_seconds = 0;
    double audio_stops = 0;          // the microphone's pause starts this much after the camera's
    double audio_resumes = 0;        // and ends this much after the camera's
    bool resume_with_config = false; // a new configuration and a key picture on resumption
    double settle_seconds = 2;       // after the event, before sync is judged
    double decode_ms = 6;            // the reader's time per picture
    double busy_ms = 0;              // from event_at on, for 3 s, per picture instead
    bool expect_catch_up = false;
};

struct Packet {
    tarvi::Packet packet;
    int64_t sent; // host ns
    bool key = false;
};

// The phone's packets in sending order.
std::vector<Packet> phone_packets(const Scenario& s) {
    std::vector<Packet> out;
    const auto host_at = [&](double content) { // when the phone's clock reads that content time
        return static_cast<int64_t>(s.host_origin) +
               static_cast<int64_t>(std::llround(content * 1e9 / (1.0 + s.ppm * 1e-6)));
    };
    // The camera's and the microphone's pauses.
    const double video_from = s.event_at, video_to = s.event_at + s.pause_seconds;
    const double audio_from = video_from + s.audio_stops, audio_to = video_to + s.audio_resumes;
    const auto stamp = [&](double content, bool outlier, bool audio) {
        int64_t ts = static_cast<int64_t>(s.phone_origin) +
                     static_cast<int64_t>(std::llround(content * 1e9));
        if (content >= (s.pause_seconds > 0 ? (audio ? audio_to : video_to) : s.event_at))
            ts += s.jump_ns;
        if (outlier)
            ts = std::clamp<int64_t>(ts + s.outlier_ns, 0, INT64_MAX);
        return static_cast<uint64_t>(ts);
    };
    // Whether a picture at `from`, or a block from `from` to `to`, falls in its stream's pause.
    const auto paused = [&](double from, double to, bool audio) {
        return s.pause_seconds > 0 && to >= (audio ? audio_from : video_from) &&
               from < (audio ? audio_to : video_to);
    };
    Packet config;
    config.packet.type = tarvi::PacketType::Config;
    config.packet.payload = configuration();
    config.packet.timestamp = s.config_stamped_zero ? 0 : stamp(0, false, false);
    config.sent = host_at(0);
    out.push_back(config);

    bool outlier_sent = s.outlier_ns == 0;
    const auto frames = static_cast<int>(s.seconds * s.fps);
    const auto key_every = static_cast<int>(KEY_SECONDS * s.fps);
    bool resumed = false;
    const auto blocks = static_cast<int>(s.seconds * RATE / BLOCK);
    int frame = 0, block = 0;
    while (frame < (s.video ? frames : 0) || block < (s.audio ? blocks : 0)) {
        const double frame_at = static_cast<double>(frame) / s.fps;
        // A block is sent once its last sample is recorded.
        const double block_at = static_cast<double>((block + 1) * BLOCK) / RATE;
        const bool video_next =
            s.video && frame < frames && (!s.audio || block >= blocks || frame_at <= block_at);
        Packet p;
        if (video_next) {
            if (paused(frame_at, frame_at, false)) {
                ++frame;
                continue;
            }
            // A restarted encoder begins with its configuration and a key picture.
            const bool restarted = s.resume_with_config && !resumed && frame_at >= video_to;
            if (restarted) {
                resumed = true;
                Packet again = config;
                again.packet.timestamp = stamp(frame_at, false, false);
                again.sent = host_at(frame_at);
                out.push_back(std::move(again));
            }
            const bool key = frame % key_every == 0 || restarted;
            const bool outlier = !outlier_sent && !s.outlier_is_audio && frame_at >= s.event_at;
            outlier_sent = outlier_sent || outlier;
            p.packet.type = tarvi::PacketType::Video;
            p.packet.payload = {0, 0, 0, 5, static_cast<uint8_t>(key ? 0x65 : 0x41), 0, 0, 0, 0};
            tarvi::store_be32(p.packet.payload.data() + 5, static_cast<uint32_t>(frame));
            p.packet.timestamp = stamp(frame_at, outlier, false);
            p.sent = host_at(frame_at);
            p.key = key;
            ++frame;
        } else {
            const double first = static_cast<double>(block * BLOCK) / RATE;
            const bool outlier = !outlier_sent && s.outlier_is_audio && first >= s.event_at;
            outlier_sent = outlier_sent || outlier;
            p.packet.type = tarvi::PacketType::Audio;
            p.packet.payload.resize(BLOCK * 2);
            for (uint32_t i = 0; i < BLOCK; ++i) {
                const uint64_t n = uint64_t{static_cast<uint32_t>(block)} * BLOCK + i;
                const int16_t v = n % RATE < RATE / 100 ? BURST : LEVEL;
                tarvi::store_le16(p.packet.payload.data() + 2 * i, static_cast<uint16_t>(v));
            }
            p.packet.timestamp = stamp(first, outlier, true);
            p.sent = host_at(block_at);
            ++block;
            if (paused(first, block_at, true))
                continue;
        }
        out.push_back(std::move(p));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Packet& a, const Packet& b) { return a.sent < b.sent; });
    return out;
}

// What the host received.
struct Host final : tarvi::PipelineOutput {
    struct Shown {
        uint32_t frame;
        int64_t handed; // host ns
    };
    std::map<uint64_t, Shown> handed; // by picture number
    std::vector<int16_t> sound;
    std::vector<int64_t> sound_at; // host ns of every sample
    int64_t now = 0;               // the reader's clock while it takes a packet
    uint32_t largest_block = 0;
    int64_t gaps_ns = 0; // silence left between blocks

    void show(const tarvi::Picture& picture, HostTime, uint64_t number) override {
        handed[number] = {tarvi::load_be32(picture.planes[0]), now};
    }
    void play(const tarvi::SoundBlock& block, HostTime timestamp) override {
        const int64_t at = timestamp.time_since_epoch().count();
        if (!sound_at.empty()) {
            const int64_t expected = sound_at.back() + SECOND / RATE;
            if (at - expected > MS)
                gaps_ns += at - expected;
        }
        largest_block = std::max(largest_block, block.frames);
        for (uint32_t i = 0; i < block.frames; ++i) {
            sound.push_back(block.samples[i]);
            sound_at.push_back(at + static_cast<int64_t>(i) * SECOND / RATE);
        }
    }
};

struct Outcome {
    Host host;
    std::map<uint32_t, int64_t> flash_shown; // frame -> the first tick that showed it or later
    uint64_t video_sent = 0;
    uint64_t dropped = 0;
    uint64_t handed = 0;
    uint64_t jumps = 0, outliers = 0;
    tarvi::AudioRetimer::Counts sound;
    tarvi::video::Effort highest_effort = tarvi::video::Effort::Full; // the decoder was asked for
};

Outcome play(const Scenario& s) {
    Outcome run;
    Host& host = run.host;
    tarvi::PipelineOptions options;
    options.seed = 1;
    options.tick_interval = Nanoseconds(SECOND / FPS);
    options.decoders = [&run](const tarvi::video::Format&, tarvi::video::Sink& sink,
                              const tarvi::video::DecoderOptions&) {
        return std::make_unique<NumberedDecoder>(sink, run.highest_effort);
    };
    Pipeline pipeline(host, options);
    // Render ticks every 1/30 s, at a phase of their own.
    int64_t next_tick = static_cast<int64_t>(s.host_origin) + 11 * MS;
    uint64_t reported = 0;
    int64_t reader_free = 0;
    std::vector<std::pair<int64_t, uint32_t>> ticks; // tick, newest frame shown
    const auto render_until = [&](int64_t until) {
        for (; next_tick <= until; next_tick += SECOND / FPS) {
            // The newest picture handed by this tick.
            uint64_t newest = 0;
            for (auto it = host.handed.rbegin(); it != host.handed.rend(); ++it) {
                if (it->second.handed <= next_tick) {
                    newest = it->first;
                    break;
                }
            }
            if (newest == 0)
                continue;
            ticks.emplace_back(next_tick, host.handed[newest].frame);
            if (newest != reported) {
                reported = newest;
                pipeline.picture_shown(newest, HostTime(Nanoseconds(next_tick)));
            }
        }
    };
    const std::vector<Packet> packets = phone_packets(s);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        const int64_t read = std::max(p.sent + TRANSIT, reader_free);
        // What had come in unread when the reader began to read it, as a socket would tell.
        std::size_t waiting = 0;
        for (std::size_t j = i; j < packets.size() && packets[j].sent + TRANSIT < reader_free; ++j)
            waiting += packets[j].packet.payload.size() + 12;
        render_until(read);
        host.now = read;
        const double content =
            static_cast<double>(read - static_cast<int64_t>(s.host_origin)) / 1e9;
        const bool busy = s.busy_ms > 0 && content >= s.event_at && content < s.event_at + 3;
        const bool video = p.packet.type == tarvi::PacketType::Video;
        run.video_sent += video;
        const uint64_t before = pipeline.handed_count();
        if (video)
            host.now = read + static_cast<int64_t>((busy ? s.busy_ms : s.decode_ms) * MS);
        const tarvi::ConsumeFault fault =
            pipeline.take(p.packet, HostTime(Nanoseconds(read)), waiting);
        EXPECT_EQ(fault, tarvi::ConsumeFault::None) << "fault " << static_cast<int>(fault);
        reader_free = pipeline.handed_count() != before ? host.now : read + MS / 10;
    }
    render_until(reader_free + SECOND);
    for (const auto& [tick, frame] : ticks) {
        if (frame % static_cast<uint32_t>(s.fps) == 0 && !run.flash_shown.count(frame))
            run.flash_shown[frame] = tick;
    }
    run.dropped = pipeline.catch_up().counts().dropped;
    run.handed = pipeline.handed_count();
    run.jumps = pipeline.timeline().jumps();
    run.outliers = pipeline.timeline().outliers();
    run.sound = pipeline.sound_counts();
    return run;
}

// Burst onsets: host ns of the first loud sample after a quiet stretch.
std::vector<int64_t> burst_onsets(const Host& host) {
    std::vector<int64_t> onsets;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < host.sound.size(); ++i) {
        if (host.sound[i] > BURST / 2) {
            if (quiet > RATE / 2)
                onsets.push_back(host.sound_at[i]);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return onsets;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

class PipelineScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(PipelineScenario, PictureAndSoundStayTogetherAndWhole) {
    const Scenario& s = GetParam();
    const Outcome run = play(s);
    const Host& host = run.host;
    const double settled =
        s.event_at + s.pause_seconds + (s.busy_ms > 0 ? 3 : 0) + s.settle_seconds;

    if (s.video && s.audio) {
        // Each burst against the flash of the same content second, from two seconds after the
        // event on (and from the third second before it).
        std::vector<double> before, after;
        for (const int64_t onset : burst_onsets(host)) {
            const auto nearest = std::min_element(
                run.flash_shown.begin(), run.flash_shown.end(), [&](const auto& a, const auto& b) {
                    return std::llabs(a.second - onset) < std::llabs(b.second - onset);
                });
            ASSERT_NE(nearest, run.flash_shown.end());
            const double second = nearest->first / static_cast<double>(s.fps);
            const double offset_ms = static_cast<double>(onset - nearest->second) / 1e6;
            if (second >= s.event_at - 1 && second < settled)
                continue; // the event itself: its pictures may have been dropped by catch-up
            ASSERT_LT(std::fabs(offset_ms), 500) << "no flash near the burst of second " << second;
            if (second >= 3 && second < s.event_at)
                before.push_back(offset_ms);
            else if (second >= settled)
                after.push_back(offset_ms);
        }
        ASSERT_GE(after.size(), 3u);
        EXPECT_NEAR(median(after), 0, 15) << "sound against picture after the event, ms";
        if (!before.empty()) {
            EXPECT_NEAR(median(before), 0, 15) << "sound against picture before the event, ms";
        }
        for (const double offset : after)
            EXPECT_LT(std::fabs(offset), 45) << "one second's offset, ms";
    }

    if (s.audio) {
        // The sound's sample count follows the host's clock: samples from the first burst to
        // the last cover the host time between them, gaps left by a pause aside.
        const std::vector<int64_t> onsets = burst_onsets(host);
        ASSERT_GE(onsets.size(), 2u);
        const auto first =
            std::lower_bound(host.sound_at.begin(), host.sound_at.end(), onsets.front());
        const auto last =
            std::lower_bound(host.sound_at.begin(), host.sound_at.end(), onsets.back());
        const double samples = static_cast<double>(last - first);
        const double host_seconds =
            static_cast<double>(onsets.back() - onsets.front() - host.gaps_ns) / 1e9;
        EXPECT_NEAR(samples, host_seconds * RATE, RATE * 0.015); // within 15 ms
        // Silence the plug-in adds: padding, and gaps between blocks beyond a pause's own.
        const double pad_ms = static_cast<double>(run.sound.padded) * 1000.0 / RATE;
        const double audio_pause =
            s.pause_seconds > 0 ? s.pause_seconds + s.audio_resumes - s.audio_stops : 0;
        const double gap_ms = static_cast<double>(host.gaps_ns) / 1e6 - audio_pause * 1000;
        EXPECT_LE(pad_ms + std::max(gap_ms, 0.0), 100.0);
        // No block is sized by a timestamp: the start's silence is the largest.
        EXPECT_LE(host.largest_block,
                  BLOCK + tarvi::AudioRetimer::PREROLL_WINDOWS * 1024 + RATE / 10);
    }

    if (s.video) {
        // Every picture is handed over except those catch-up dropped.
        EXPECT_EQ(run.handed + run.dropped, run.video_sent);
        // Catch-up's decisions reach the decoder, and only when the computer is behind.
        if (s.expect_catch_up) {
            EXPECT_GT(run.highest_effort, tarvi::video::Effort::Full);
        } else {
            EXPECT_EQ(run.dropped, 0u);
            EXPECT_EQ(run.highest_effort, tarvi::video::Effort::Full);
        }
    }
    EXPECT_EQ(run.jumps, s.jump_ns != 0 && std::llabs(s.jump_ns) >= 100 * MS ? 1u : 0u);
    EXPECT_EQ(run.outliers, s.outlier_ns != 0 ? 1u : 0u);
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> list;
    const auto add = [&list](Scenario s) { list.push_back(std::move(s)); };
    add({.name = "clean"});
    add({.name = "phone_500ppm_fast", .seconds = 40, .ppm = 500});
    add({.name = "phone_500ppm_slow", .seconds = 40, .ppm = -500});
    for (const int64_t ms : {3500, 300, 150, -150, -300, -3500}) {
        add({.name = std::string("jump_") + (ms > 0 ? "later_" : "earlier_") +
                     std::to_string(std::llabs(ms)) + "ms",
             .jump_ns = ms * MS});
    }
    add({.name = "small_step_back_40ms", .jump_ns = -40 * MS});
    add({.name = "outlier_picture_18_minutes_late", .outlier_ns = 18 * 60 * SECOND});
    add({.name = "outlier_sound_a_day_early",
         .outlier_ns = -24 * 3600 * SECOND,
         .outlier_is_audio = true});
    add({.name = "outlier_picture_centuries_late", .outlier_ns = INT64_MAX / 2});
    add({.name = "configuration_stamped_zero", .config_stamped_zero = true});
    add({.name = "pause_of_1500ms", .pause_seconds = 1.5});
    add({.name = "sound_only", .video = false});
    add({.name = "video_only", .audio = false});
    add({.name = "phone_clock_from_zero", .phone_origin = 0});
    add({.name = "thirty_days_in",
         .seconds = 30,
         .phone_origin = 30ull * 24 * 3600 * SECOND,
         .host_origin = 31ull * 24 * 3600 * SECOND});
    add({.name = "busy_computer", .busy_ms = 60, .expect_catch_up = true});
    // Capture restarts: nothing for a moment, then timestamps on another footing. Sync is judged
    // from one second after the resumption.
    const auto shift_name = [](int64_t ms) {
        return ms <= -10'000 ? std::string("new_epoch")
                             : std::string(ms > 0 ? "later_" : "earlier_") +
                                   std::to_string(std::llabs(ms)) + "ms";
    };
    for (const int fps : {30, 15}) {
        for (const double gap : {0.2, 0.5, 0.8, 1.9}) {
            for (const int64_t ms : {300, -500, -15'000}) {
                add({.name = "restart_" + std::to_string(fps) + "fps_gap_" +
                             std::to_string(std::lround(gap * 1000)) + "ms_" + shift_name(ms),
                     .fps = fps,
                     .jump_ns = ms * MS,
                     .pause_seconds = gap,
                     .settle_seconds = 1});
            }
        }
    }
    // The microphone stops 0.1 s before the camera and resumes 0.1 s after it, or the other way.
    for (const double apart : {0.1, -0.1}) {
        add({.name = std::string("restart_sound_resumes_") + (apart > 0 ? "after" : "before"),
             .jump_ns = -5000 * MS,
             .pause_seconds = 0.8,
             .audio_stops = -apart,
             .audio_resumes = apart,
             .settle_seconds = 1});
    }
    add({.name = "restart_new_encoder",
         .jump_ns = -15'000 * MS,
         .pause_seconds = 0.8,
         .resume_with_config = true,
         .settle_seconds = 1});
    return list;
}

INSTANTIATE_TEST_SUITE_P(Phones, PipelineScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& p) { return p.param.name; });

} // namespace
