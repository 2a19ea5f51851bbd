// CatchUp's decisions on lateness series, and on a model of a reader that decodes each picture
// in turn: a phone sending 30 pictures a second (a key picture every two seconds) to a computer
// that takes a given time per picture at each level.
#include "stream/catch_up.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using tarvi::CatchUp;

// CatchUp on the nanosecond counts this test reckons in.
CatchUp::Level lateness_at(CatchUp& c, int64_t lateness, uint64_t now) {
    return c.packet_read(tarvi::Nanoseconds(lateness), tarvi::host_time(now));
}
bool admit(CatchUp& c, bool key, uint64_t now) {
    return c.admit_video(key, tarvi::host_time(now));
}

constexpr int64_t MS = 1'000'000;
constexpr uint64_t START = 1'000'000'000'000;
constexpr int FPS = 30;
constexpr int KEY_EVERY = 60;

struct Playback {
    std::vector<CatchUp::Level> levels; // per picture
    std::vector<bool> shown;            // per picture: decoded
    uint64_t changes = 0;               // level changes
    int64_t max_lateness = 0;
    int64_t late_at_end = 0;
    uint64_t decoded = 0;
    uint64_t pictures = 0;
    CatchUp::Counts counts;
};

// Milliseconds the computer takes to decode one picture at stream time t (seconds) and level.
using Cost = std::function<double(double t, CatchUp::Level level)>;

Playback play(const Cost& cost, double seconds) {
    CatchUp catch_up(1);
    Playback run;
    uint64_t reader_free = START;
    CatchUp::Level previous = CatchUp::Level::Full;
    for (int k = 0; k < static_cast<int>(seconds * FPS); ++k) {
        const double t = static_cast<double>(k) / FPS;
        const uint64_t sent = START + static_cast<uint64_t>(k) * 1'000'000'000ull / FPS;
        const uint64_t read = std::max(sent, reader_free);
        const auto lateness = static_cast<int64_t>(read - sent);
        const CatchUp::Level level = lateness_at(catch_up, lateness, read);
        run.levels.push_back(level);
        run.changes += level != previous;
        previous = level;
        run.max_lateness = std::max(run.max_lateness, lateness);
        run.late_at_end = lateness;
        ++run.pictures;
        uint64_t done = read + MS / 10; // reading alone
        const bool decode = admit(catch_up, k % KEY_EVERY == 0, read);
        if (decode) {
            done += static_cast<uint64_t>(cost(t, level) * static_cast<double>(MS));
            ++run.decoded;
        }
        run.shown.push_back(decode);
        reader_free = done;
    }
    run.counts = catch_up.counts();
    return run;
}

// A slow start (decoder set-up), spikes of a single late picture, and a computer that keeps up
// with room to spare: nothing changes.
TEST(CatchUp, TakesNoStepWhileTheComputerKeepsUp) {
    const Playback run = play(
        [](double t, CatchUp::Level) {
            if (t == 0)
                return 120.0; // the first key picture behind the decoder's set-up
            const int k = static_cast<int>(t * FPS);
            return k % 45 == 0 ? 80.0 : 25.0;
        },
        120);
    EXPECT_EQ(run.changes, 0u);
    EXPECT_EQ(run.decoded, run.pictures);
    EXPECT_EQ(run.counts.steps_up[1] + run.counts.steps_up[2] + run.counts.steps_up[3], 0u);
}

struct LoadCase {
    std::string name;
    double full_ms, deblock_free_ms; // per picture, at level 0 and at levels 1 to 3
    CatchUp::Level needed;           // the level at which it keeps up
    double min_fps;                  // pictures decoded per second while loaded
};

class CatchUpUnderLoad : public ::testing::TestWithParam<LoadCase> {};

// Loaded for 60 s, then light again: the backlog stays bounded, the source steps up only as far
// as it must, and it comes all the way back once the load is gone.
TEST_P(CatchUpUnderLoad, StaysLiveAndRecovers) {
    const LoadCase c = GetParam();
    const Playback run = play(
        [&c](double t, CatchUp::Level level) {
            if (t >= 60)
                return 10.0;
            return level == CatchUp::Level::Full ? c.full_ms : c.deblock_free_ms;
        },
        150);
    EXPECT_LT(run.max_lateness, 300 * MS);
    // While loaded (after the first steps), the highest level taken.
    CatchUp::Level highest = CatchUp::Level::Full;
    for (std::size_t k = 0; k < 60 * FPS; ++k)
        highest = std::max(highest, run.levels[k]);
    EXPECT_EQ(highest, c.needed);
    const auto loaded_end = run.shown.begin() + 60 * FPS;
    const double fps = static_cast<double>(std::count(run.shown.begin(), loaded_end, true)) / 60.0;
    EXPECT_GE(fps, c.min_fps);
    EXPECT_EQ(run.levels.back(), CatchUp::Level::Full) << "did not recover";
    EXPECT_LT(run.late_at_end, 5 * MS);
    EXPECT_LE(run.changes, 8u) << "flapping";
}

INSTANTIATE_TEST_SUITE_P(Loads, CatchUpUnderLoad,
                         ::testing::Values(
                             // Deblocking off is enough: every picture still decoded.
                             LoadCase{"deblocking_is_enough", 40, 28,
                                      CatchUp::Level::SkipDeblocking, 29.5},
                             // Nothing but dropping helps: pictures up to the next key are dropped.
                             LoadCase{"must_drop", 45, 38, CatchUp::Level::DropToKey, 10}),
                         [](const ::testing::TestParamInfo<LoadCase>& p) { return p.param.name; });

// A computer just too slow for full decoding: it steps up, recovers, falls behind again; each
// time a level is taken again soon after it was left, it stays twice as long, so that after a
// few tries it tries full decoding only every two minutes.
TEST(CatchUp, DoesNotFlap) {
    const Playback run = play(
        [](double, CatchUp::Level level) { return level == CatchUp::Level::Full ? 34.5 : 20.0; },
        900);
    EXPECT_LT(run.max_lateness, 300 * MS);
    EXPECT_GE(run.counts.steps_up[1], 3u); // it did try to go back
    uint64_t late_changes = 0;
    for (std::size_t k = 600 * FPS; k < run.levels.size(); ++k)
        late_changes += run.levels[k] != run.levels[k - 1];
    EXPECT_LE(late_changes, 6u) << "in the last five minutes";
    EXPECT_EQ(run.counts.steps_up[2], 0u);
}

// Series of lateness given directly: the steps up come STEP_UP_NS apart, dropping starts only
// past the drop threshold at the top level and ends at the next key picture, and the way down is
// one level per calm time.
TEST(CatchUp, StepsUpAndDownOneLevelAtATime) {
    CatchUp c(7);
    uint64_t now = START;
    auto feed = [&](int64_t lateness, int64_t for_ns) {
        CatchUp::Level level = c.level();
        for (int64_t t = 0; t < for_ns; t += 10 * MS) {
            level = lateness_at(c, lateness, now);
            now += 10 * MS;
        }
        return level;
    };
    EXPECT_EQ(feed(0, CatchUp::GRACE.count()), CatchUp::Level::Full);
    EXPECT_EQ(feed(100 * MS, CatchUp::WINDOW.count() + CatchUp::STEP_UP.count() - 20 * MS),
              CatchUp::Level::SkipDeblocking);
    EXPECT_EQ(feed(100 * MS, CatchUp::STEP_UP.count()), CatchUp::Level::SkipUnreferenced);
    EXPECT_EQ(feed(100 * MS, CatchUp::STEP_UP.count()), CatchUp::Level::DropToKey);
    EXPECT_TRUE(admit(c, false, now)); // not far enough behind to drop
    const int64_t far = CatchUp::DROP_MAX.count() + 10 * MS;
    feed(far, CatchUp::WINDOW.count() + 20 * MS);
    EXPECT_FALSE(admit(c, false, now));
    EXPECT_FALSE(admit(c, false, now));
    EXPECT_TRUE(admit(c, true, now));
    EXPECT_TRUE(admit(c, false, now));
    EXPECT_EQ(c.counts().dropped, 2u);
    // Between EXIT_NS and ENTER_NS: hold.
    EXPECT_EQ(feed(30 * MS, 3 * CatchUp::CALM.count()), CatchUp::Level::DropToKey);
    EXPECT_EQ(feed(0, CatchUp::CALM.count() - 20 * MS), CatchUp::Level::DropToKey);
    EXPECT_EQ(feed(0, 30 * MS), CatchUp::Level::SkipUnreferenced);
    EXPECT_EQ(feed(0, CatchUp::CALM.count()), CatchUp::Level::SkipDeblocking);
    EXPECT_EQ(feed(0, CatchUp::CALM.count()), CatchUp::Level::Full);
    EXPECT_EQ(c.counts().max_backlog.count(), far);
}

// The rules that keep it from stepping on a whim: a higher threshold in a connection's first
// GRACE (the decoder's set-up and the first key picture come late), twice the calm time for a
// level taken again soon after it was left, and no backlog at all for lateness with nothing
// queued behind it (a moved timeline, or a phone that sends late) or measured before a rebase.
TEST(CatchUp, StepsOnlyForABacklogThatLasts) {
    struct Step {
        int64_t lateness_ms;
        int64_t for_ms;
        bool queued;
        CatchUp::Level expected; // the level at the end of the step
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        bool rebase_before_last = false;
    };
    constexpr auto Full = CatchUp::Level::Full;
    constexpr auto Deblock = CatchUp::Level::SkipDeblocking;
    const int64_t grace_ms = CatchUp::GRACE.count() / MS;
    const int64_t calm_ms = CatchUp::CALM.count() / MS;
    // Long enough for the window to fill with it, short of a second step.
    const int64_t step_ms = CatchUp::WINDOW.count() / MS + 50;
    // Long enough for a step after a change of level.
    const int64_t relapse_ms = CatchUp::STEP_UP.count() / MS + 50;
    const std::vector<Row> rows = {
        // 100 ms is above ENTER but below START_ENTER: nothing in the first two seconds, a step
        // after them.
        {"grace", {{100, grace_ms - 10, true, Full}, {100, step_ms, true, Deblock}}},
        // Up, calm for CALM: down. Up again soon after: down only after twice CALM.
        {"relapse",
         {{0, grace_ms, true, Full},
          {100, step_ms, true, Deblock},
          {0, calm_ms + 20, true, Full},
          {100, relapse_ms, true, Deblock},
          {0, calm_ms + 20, true, Deblock},
          {0, calm_ms, true, Full}}},
        // Far behind by the timestamps, but every packet read the moment it came in.
        {"nothing queued", {{0, grace_ms, true, Full}, {500, 3000, false, Full}}},
        // Lateness measured against a timeline since re-anchored does not hide a backlog
        // measured against the new one.
        {"rebased", {{0, grace_ms, true, Full}, {300, 10, true, CatchUp::Level::DropToKey}}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CatchUp c(3);
        uint64_t now = START;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            if (row.rebase_before_last && i + 1 == row.steps.size())
                c.rebase();
            for (int64_t t = 0; t < step.for_ms; t += 10, now += 10 * MS)
                c.packet_read(tarvi::Nanoseconds(step.lateness_ms * MS), tarvi::host_time(now),
                              step.queued);
            EXPECT_EQ(c.level(), step.expected) << "step " << i;
        }
    }
}

// Each connection draws its own drop threshold within the range, and draws again whenever a key
// picture ends a drop.
TEST(CatchUp, DrawsItsOwnDropThresholds) {
    std::set<int64_t> per_seed;
    for (uint64_t seed = 0; seed < 64; ++seed) {
        const int64_t drop = CatchUp(seed).drop_threshold().count();
        EXPECT_GE(drop, CatchUp::DROP_MIN.count());
        EXPECT_LE(drop, CatchUp::DROP_MAX.count());
        per_seed.insert(drop);
    }
    EXPECT_GE(per_seed.size(), 60u);
    const int64_t span = CatchUp::DROP_MAX.count() - CatchUp::DROP_MIN.count();
    EXPECT_LT(*per_seed.begin(), CatchUp::DROP_MIN.count() + span / 4);
    EXPECT_GT(*per_seed.rbegin(), CatchUp::DROP_MAX.count() - span / 4);
    EXPECT_EQ(CatchUp(5).drop_threshold().count(), CatchUp(5).drop_threshold().count());

    // Far behind (straight to dropping), then a key picture, ten times over.
    const int64_t far = std::max(CatchUp::FAR.count(), CatchUp::DROP_MAX.count()) + 10 * MS;
    CatchUp c(5);
    uint64_t now = START;
    std::set<int64_t> per_drop{c.drop_threshold().count()};
    for (int drop = 0; drop < 10; ++drop) {
        for (int64_t t = 0; t < CatchUp::WINDOW.count() + 20 * MS; t += 10 * MS, now += 10 * MS)
            lateness_at(c, far, now);
        ASSERT_TRUE(c.dropping());
        EXPECT_FALSE(admit(c, false, now));
        EXPECT_TRUE(admit(c, true, now));
        per_drop.insert(c.drop_threshold().count());
    }
    EXPECT_GE(per_drop.size(), 8u);
}

struct Shared {
    uint64_t shown = 0, pictures = 0;
    int64_t max_lateness = 0;
};

// Six phones that started together, each sending 30 pictures a second with a key picture every
// two seconds (their key pictures arrive together), to readers that share one computer. The
// computer has one core's work a millisecond for decoding; a picture takes 7 ms of it (6.3 ms
// without deblocking, a key picture 20 ms), so six sources need 13 % more than it has even with
// deblocking off, and must drop some pictures. Readers that are decoding share the core evenly.
Shared share_one_computer(const std::vector<uint64_t>& seeds, double seconds) {
    constexpr double STEP_MS = 0.25, INTERVAL_MS = 1000.0 / FPS;
    struct Reader {
        CatchUp catch_up;
        int next = 0;       // the next picture to read
        double work_ms = 0; // left of the picture being decoded; none: waiting for the next
    };
    std::vector<Reader> readers;
    for (uint64_t seed : seeds)
        readers.push_back({CatchUp(seed)});
    Shared out;
    for (double now = 0; now < seconds * 1000; now += STEP_MS) {
        int busy = 0;
        for (Reader& r : readers) {
            if (r.work_ms <= 0 && now >= r.next * INTERVAL_MS) {
                const auto lateness = static_cast<int64_t>((now - r.next * INTERVAL_MS) * 1e6);
                const uint64_t at = START + static_cast<uint64_t>(now * 1e6);
                const CatchUp::Level level = lateness_at(r.catch_up, lateness, at);
                const bool key = r.next % KEY_EVERY == 0;
                out.max_lateness = std::max(out.max_lateness, lateness);
                ++out.pictures;
                r.work_ms = 0.1; // reading alone
                if (admit(r.catch_up, key, at)) {
                    ++out.shown;
                    r.work_ms += key ? 20.0 : level == CatchUp::Level::Full ? 7.0 : 6.3;
                }
                ++r.next;
            }
            busy += r.work_ms > 0 ? 1 : 0;
        }
        for (Reader& r : readers) {
            if (r.work_ms > 0)
                r.work_ms -= STEP_MS / busy;
        }
    }
    return out;
}

// With one threshold for all, the sources would fall behind together, drop together up to the
// next key picture, and leave the computer idle in between. Thresholds of their own let the first
// to drop make room for the others: far more pictures are shown, and every source stays live.
TEST(CatchUp, SourcesSharingAComputerDoNotAllDropTogether) {
    const auto fraction = [](const Shared& s) {
        return static_cast<double>(s.shown) / static_cast<double>(s.pictures);
    };
    const Shared together = share_one_computer({9, 9, 9, 9, 9, 9}, 60);
    EXPECT_LT(together.max_lateness, 300 * MS);
    for (uint64_t first : {1, 101, 90001}) {
        std::vector<uint64_t> seeds;
        for (uint64_t i = 0; i < 6; ++i)
            seeds.push_back(first + i);
        const Shared apart = share_one_computer(seeds, 60);
        EXPECT_LT(apart.max_lateness, 300 * MS);
        EXPECT_LT(apart.shown, apart.pictures); // the computer is too slow: some are dropped
        EXPECT_GT(fraction(apart), 1.5 * fraction(together))
            << "together " << fraction(together) << ", apart " << fraction(apart);
    }
}

// A drop that finds no key picture gives up: past the usual key interval and GIVE_UP_NS, at
// most MAX_DROP_NS after it began, whatever the phone's key interval.
TEST(CatchUp, DropToAKeyPictureGivesUp) {
    struct Row {
        const char* label;
        int64_t key_interval; // between the two key pictures seen before the drop; 0: none seen
        int64_t gives_up_after;
    };
    const Row rows[] = {
        {"no key picture seen", 0,
         CatchUp::DEFAULT_KEY_INTERVAL.count() + CatchUp::GIVE_UP.count()},
        {"key every second", 1000 * MS, 1000 * MS + CatchUp::GIVE_UP.count()},
        {"key every ten seconds", 10'000 * MS, CatchUp::MAX_DROP.count()},
    };
    const int64_t far = std::max(CatchUp::FAR.count(), CatchUp::DROP_MAX.count()) + 10 * MS;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        CatchUp c(3);
        uint64_t now = START;
        if (row.key_interval > 0) {
            ASSERT_TRUE(admit(c, true, now));
            now += static_cast<uint64_t>(row.key_interval);
            ASSERT_TRUE(admit(c, true, now));
        }
        // So far behind that the first packet starts the drop.
        const uint64_t began = now;
        lateness_at(c, far, now);
        ASSERT_TRUE(c.dropping());
        // Pictures without a key come every 33 ms; the backlog is gone once the reader drops.
        uint64_t admitted_at = 0;
        for (uint64_t at = began; at < began + 20'000 * static_cast<uint64_t>(MS); at += 33 * MS) {
            lateness_at(c, 0, at);
            if (admit(c, false, at)) {
                admitted_at = at;
                break;
            }
        }
        ASSERT_NE(admitted_at, 0u) << "never gave up";
        EXPECT_NEAR(static_cast<double>(admitted_at - began),
                    static_cast<double>(row.gives_up_after), 40.0 * MS);
        EXPECT_EQ(c.counts().drops_given_up, 1u);
        EXPECT_FALSE(c.dropping());
    }
}

} // namespace
