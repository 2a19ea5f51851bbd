// Timeline on short scripted series of pictures (every 33 ms) and sound blocks (every 20 ms):
// which misbehaviours are jumps, which are outliers, and which are neither, and that the
// timeline runs on without a seam through each of them. A packet read late was waiting for the
// reader.
#include "stream/timeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using tarvi::Timeline;

constexpr int64_t MS = 1'000'000;
constexpr int64_t PHONE_START = 7'200'000 * MS;
constexpr int64_t HOST_START = 90'000'000 * MS;

struct Case {
    std::string name;
    // Change to a packet at stream time t (ms): how far its stamp is off, and how late it is read.
    std::function<int64_t(int64_t t, bool audio)> stamp_off = [](int64_t, bool) { return 0; };
    std::function<int64_t(int64_t t)> read_late = [](int64_t) { return 0; };
    std::function<bool(int64_t t, bool audio)> silent = [](int64_t, bool) { return false; };
    uint64_t jumps = 0;
    uint64_t outliers = 0;
    int64_t kept_step_ms = 0; // a step below JUMP stays on the timeline, for the clock to follow
};

class TimelineCase : public ::testing::TestWithParam<Case> {};

TEST_P(TimelineCase, RunsOnWithoutASeam) {
    const Case& c = GetParam();
    Timeline timeline;
    int64_t video = 0, audio = 0; // next stream times, ms
    int64_t first = -1;
    int64_t worst_ms = 0;
    while (video < 4000 || audio < 4000) {
        const bool is_audio = audio < video;
        const int64_t t = is_audio ? audio : video;
        (is_audio ? audio : video) += is_audio ? 20 : 33;
        if (c.silent(t, is_audio))
            continue;
        const auto placed = timeline.place(
            is_audio ? Timeline::Stream::Audio : Timeline::Stream::Video,
            tarvi::PhoneTime(tarvi::Nanoseconds(PHONE_START + t * MS + c.stamp_off(t, is_audio))),
            tarvi::HostTime(tarvi::Nanoseconds(HOST_START + t * MS + c.read_late(t) * MS)),
            tarvi::Nanoseconds(20 * MS), c.read_late(t) > 0);
        const int64_t at = placed.at.time_since_epoch().count();
        if (first < 0)
            first = at - t * MS;
        // On the timeline every packet sits at its stream time, within a picture's interval.
        worst_ms = std::max<int64_t>(worst_ms, std::llabs(at - first - t * MS) / MS);
    }
    EXPECT_LE(worst_ms, 34 + c.kept_step_ms);
    EXPECT_EQ(timeline.jumps(), c.jumps);
    EXPECT_EQ(timeline.outliers(), c.outliers);
}

// A phone whose picture stamps move by 3 s for good while its sound's do not: the streams never
// agree, and the timeline stays one: no jump back and forth, the sound trusted throughout, the
// pictures untrusted from then on but still placed one after the other.
TEST(Timeline, StreamsThatDisagreeForGoodKeepOneTimeline) {
    Timeline timeline;
    int64_t video = 0, audio = 0;
    uint64_t audio_untrusted = 0, video_trusted_after = 0;
    int64_t last_video_at = -1, worst_video_step = 0;
    while (video < 6000 || audio < 6000) {
        const bool is_audio = audio < video;
        const int64_t t = is_audio ? audio : video;
        (is_audio ? audio : video) += is_audio ? 20 : 33;
        const int64_t off = !is_audio && t >= 1500 ? 3000 * MS : 0;
        const auto placed = timeline.place(
            is_audio ? Timeline::Stream::Audio : Timeline::Stream::Video,
            tarvi::PhoneTime(tarvi::Nanoseconds(PHONE_START + t * MS + off)),
            tarvi::HostTime(tarvi::Nanoseconds(HOST_START + t * MS)), tarvi::Nanoseconds(20 * MS));
        if (is_audio) {
            audio_untrusted += !placed.trusted;
            continue;
        }
        video_trusted_after += t >= 2500 && placed.trusted;
        const int64_t at = placed.at.time_since_epoch().count();
        if (last_video_at >= 0)
            worst_video_step =
                std::max<int64_t>(worst_video_step, std::llabs(at - last_video_at - 33 * MS));
        last_video_at = at;
    }
    EXPECT_EQ(timeline.jumps(), 0u);
    EXPECT_EQ(audio_untrusted, 0u);
    EXPECT_EQ(video_trusted_after, 0u);
    // Each picture sits a picture's interval after the last, where the stamps moved too.
    EXPECT_LE(worst_video_step, 1 * MS);
}

std::vector<Case> cases() {
    std::vector<Case> list;
    list.push_back({.name = "clean"});
    for (const int64_t ms : {-2000, -120, 120, 900'000}) {
        list.push_back({.name = std::string("jump_") + (ms < 0 ? "back_" : "ahead_") +
                                std::to_string(std::llabs(ms)) + "ms",
                        .stamp_off = [ms](int64_t t, bool) { return t >= 1500 ? ms * MS : 0; },
                        .jumps = 1});
    }
    // The sound jumps 20 ms after the pictures, so one block from before the jump comes after
    // the first picture from after it.
    list.push_back(
        {.name = "sound_jumps_a_block_later",
         .stamp_off = [](int64_t t,
                         bool audio) { return t >= (audio ? 1520 : 1500) ? 500 * MS : 0; },
         .jumps = 1});
    list.push_back({.name = "first_packet_far_off",
                    .stamp_off = [](int64_t t, bool) { return t == 0 ? 3'600'000 * MS : 0; },
                    .jumps = 1});
    list.push_back(
        {.name = "one_picture_far_off",
         .stamp_off = [](int64_t t,
                         bool audio) { return !audio && t == 1518 ? -86'400'000 * MS : 0; },
         .outliers = 1});
    list.push_back(
        {.name = "one_block_far_off",
         .stamp_off = [](int64_t t, bool audio) { return audio && t == 1500 ? INT64_MAX / 4 : 0; },
         .outliers = 1});
    list.push_back({.name = "small_step_back",
                    .stamp_off = [](int64_t t, bool) { return t >= 1500 ? -60 * MS : 0; },
                    .kept_step_ms = 60});
    // Nothing sent for 1.5 s, timestamps going on with the clock.
    list.push_back({.name = "pause_in_sending",
                    .silent = [](int64_t t, bool) { return t >= 1500 && t < 3000; }});
    // Capture restarts: nothing for a while, then the stamps on another footing. The time that
    // passed stays on the timeline, whatever the stamps did.
    struct Restart {
        const char* name;
        int64_t gap_ms, shift_ms;
        int64_t settle_ms; // how far off packets may sit until the restart is confirmed
    };
    for (const Restart r : {Restart{"restart_200ms_later_300ms", 200, 300, 0},
                            Restart{"restart_800ms_back_500ms", 800, -500, 0},
                            Restart{"restart_800ms_new_epoch", 800, -15'000, 0},
                            Restart{"restart_1900ms_back_60s", 1900, -60'000, 0},
                            // Back by about the gap: on its cadence but late, like a hold-up,
                            // until it stays late.
                            Restart{"restart_500ms_back_500ms", 500, -500, 500}}) {
        const int64_t end = 1500 + r.gap_ms;
        list.push_back(
            {.name = r.name,
             .stamp_off = [end, r](int64_t t, bool) { return t >= end ? r.shift_ms * MS : 0; },
             .silent = [end](int64_t t, bool) { return t >= 1500 && t < end; },
             .jumps = 1,
             .kept_step_ms = r.settle_ms});
    }
    // The microphone stops before the camera and resumes after it, or the other way round.
    for (const int64_t apart : {100, -100}) {
        const auto stops = [apart](bool audio) { return audio ? 1500 - apart : 1500; };
        const auto resumes = [apart](bool audio) { return audio ? 2300 + apart : 2300; };
        list.push_back(
            {.name = apart > 0 ? "restart_sound_resumes_after" : "restart_sound_resumes_before",
             .stamp_off = [resumes](int64_t t,
                                    bool audio) { return t >= resumes(audio) ? -5000 * MS : 0; },
             .silent = [stops,
                        resumes](int64_t t,
                                 bool audio) { return t >= stops(audio) && t < resumes(audio); },
             .jumps = 1});
    }
    // The reader held up for 800 ms, then reading the backlog in a burst.
    list.push_back({.name = "reader_held_up",
                    .read_late = [](int64_t t) { return t >= 1500 && t < 2300 ? 2300 - t : 0; }});
    // The reader held up for 500 ms and behind by that much from then on, as a restart that moved
    // the stamps back by 500 ms looks, but with every packet waiting for the reader.
    list.push_back({.name = "reader_stays_behind",
                    .read_late = [](int64_t t) { return t >= 1500 ? 500 : 0; }});
    return list;
}

INSTANTIATE_TEST_SUITE_P(Series, TimelineCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

} // namespace
