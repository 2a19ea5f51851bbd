// CatchUp: keeps a live source live when this computer cannot decode every picture in time.
// It follows how late packets are read and, while the backlog (the smallest lateness of the last
// WINDOW_NS) stays high and does not shrink, steps up one Level at a time: less work per
// picture, then fewer pictures, then pictures dropped up to the next key picture. It steps down
// after a calm time, which doubles for a level taken again soon after it was left. Each instance
// draws its drop threshold from its own seed, so that sources sharing a computer do not all drop
// at once. Sound is never dropped. One per connection; no clock is read here.
#pragma once

#include <cstdint>
#include <deque>

#include "stream/time.hpp"

namespace tarvi {

class CatchUp {
public:
    enum class Level : int {
        Full = 0,             // every picture, fully decoded
        SkipDeblocking = 1,   // no deblocking filter on non-key pictures
        SkipUnreferenced = 2, // and pictures no other picture refers to are not decoded
        DropToKey = 3,        // and pictures dropped up to the next key picture when far behind
    };

    static constexpr int64_t WINDOW_NS = 150'000'000; // the backlog is the minimum over this
    // A backlog above ENTER_NS (START_ENTER_NS in a connection's first GRACE_NS) steps up one
    // level per STEP_UP_NS while it does not shrink; one above FAR_NS goes to DropToKey at once.
    static constexpr int64_t ENTER_NS = 50'000'000;
    static constexpr int64_t START_ENTER_NS = 120'000'000;
    static constexpr int64_t FAR_NS = 200'000'000;
    static constexpr int64_t STEP_UP_NS = 300'000'000;
    static constexpr int64_t GRACE_NS = 2'000'000'000;
    // A backlog below EXIT_NS for CALM_NS (doubled up to MAX_CALM_NS for a level that flaps)
    // steps down one level.
    static constexpr int64_t EXIT_NS = 20'000'000;
    static constexpr int64_t CALM_NS = 5'000'000'000;
    static constexpr int64_t MAX_CALM_NS = 120'000'000'000;
    // At DropToKey, pictures are dropped once the backlog passes a threshold drawn between these.
    static constexpr int64_t DROP_MIN_NS = 100'000'000;
    static constexpr int64_t DROP_MAX_NS = 150'000'000;
    // A drop gives up this long past the usual key interval (2 s until one has been seen), and
    // never lasts longer than MAX_DROP_NS.
    static constexpr int64_t GIVE_UP_NS = 2'000'000'000;
    static constexpr int64_t DEFAULT_KEY_INTERVAL_NS = 2'000'000'000;
    static constexpr int64_t MAX_DROP_NS = 4'000'000'000;

    struct Counts {
        uint64_t steps_up[4] = {0, 0, 0, 0}; // times each level was entered from below
        uint64_t dropped = 0;                // video packets dropped (not decoded)
        uint64_t drops_given_up = 0;         // drops that ended without a key picture
        int64_t max_backlog_ns = 0;
    };

    // `seed` draws the drop thresholds: give each connection its own.
    explicit CatchUp(uint64_t seed);

    // A packet was read at `now`, `lateness` late. Returns the level to decode at.
    Level packet_read(Nanoseconds lateness, HostTime now);

    // Whether to decode a video packet read at `now`; `key` when it holds a key picture. False
    // while pictures are being dropped up to the next key picture.
    bool admit_video(bool key, HostTime now);
    // True while pictures are being dropped up to the next key picture.
    bool dropping() const { return dropping_; }

    Level level() const { return level_; }
    int64_t backlog_ns() const { return backlog_ns_; }
    int64_t drop_threshold_ns() const { return drop_ns_; }
    const Counts& counts() const { return counts_; }

private:
    struct Sample {
        uint64_t at;
        int64_t lateness;
    };
    int64_t drop_limit_ns() const;
    std::deque<Sample> window_; // increasing lateness from front to back (a running minimum)
    bool started_ = false;
    uint64_t start_ns_ = 0;
    Level level_ = Level::Full;
    uint64_t changed_ns_ = 0;
    int64_t backlog_at_change_ns_ = 0;
    bool calm_ = false;
    uint64_t calm_since_ns_ = 0;
    int64_t calm_needed_ns_ = CALM_NS;
    uint64_t left_ns_[4] = {0, 0, 0, 0}; // when each level was last left downwards
    void draw_drop_threshold();

    bool dropping_ = false;
    uint64_t drop_since_ns_ = 0;
    uint64_t last_key_ns_ = 0; // 0 before the first key picture
    int64_t key_interval_ns_ = 0;
    uint64_t random_ = 0;
    int64_t drop_ns_ = DROP_MIN_NS;
    int64_t backlog_ns_ = 0;
    Counts counts_;
};

} // namespace tarvi
