// CatchUp: keeps a live source live when this computer cannot decode every picture in time.
// It follows how late packets are read and, while the backlog (the smallest lateness of the last
// WINDOW) stays high and does not shrink, steps up one Level at a time: less work per picture,
// then fewer pictures, then pictures dropped up to the next key picture. It steps down after a
// calm time, which doubles for a level taken again soon after it was left. Lateness counts as a
// backlog only while more of the stream is already waiting to be read: lateness with nothing
// queued comes from the phone or from a timeline that moved (`rebase`), and decoding less cannot
// win it back. Each instance draws its drop threshold from its own seed, so that sources sharing
// a computer do not all drop at once. Sound is never dropped. One per connection; no clock is
// read here.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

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

    static constexpr Nanoseconds WINDOW{150'000'000}; // the backlog is the minimum over this
    // A backlog above ENTER (START_ENTER in a connection's first GRACE) steps up one level per
    // STEP_UP while it does not shrink; one above FAR goes to DropToKey at once.
    static constexpr Nanoseconds ENTER{50'000'000};
    static constexpr Nanoseconds START_ENTER{120'000'000};
    static constexpr Nanoseconds FAR{200'000'000};
    static constexpr Nanoseconds STEP_UP{300'000'000};
    static constexpr Nanoseconds GRACE{2'000'000'000};
    // A backlog below EXIT for CALM (doubled up to MAX_CALM for a level that flaps) steps down
    // one level.
    static constexpr Nanoseconds EXIT{20'000'000};
    static constexpr Nanoseconds CALM{5'000'000'000};
    static constexpr Nanoseconds MAX_CALM{120'000'000'000};
    // At DropToKey, pictures are dropped once the backlog passes a threshold drawn between these.
    static constexpr Nanoseconds DROP_MIN{100'000'000};
    static constexpr Nanoseconds DROP_MAX{150'000'000};
    // A drop gives up this long past the usual key interval (2 s until one has been seen), and
    // never lasts longer than MAX_DROP.
    static constexpr Nanoseconds GIVE_UP{2'000'000'000};
    static constexpr Nanoseconds DEFAULT_KEY_INTERVAL{2'000'000'000};
    static constexpr Nanoseconds MAX_DROP{4'000'000'000};

    struct Counts {
        uint64_t steps_up[4] = {0, 0, 0, 0}; // times each level was entered from below
        uint64_t dropped = 0;                // video packets dropped (not decoded)
        uint64_t drops_given_up = 0;         // drops that ended without a key picture
        Nanoseconds max_backlog{0};
    };

    // `seed` draws the drop thresholds: give each connection its own.
    explicit CatchUp(uint64_t seed);

    // A packet was read at `now`, `lateness` late; `queued` when more of the stream was already
    // waiting to be read behind it. Returns the level to decode at.
    Level packet_read(Nanoseconds lateness, HostTime now, bool queued = true);

    // The timeline was re-anchored: lateness measured before means nothing now.
    void rebase();

    // Whether to decode a video packet read at `now`; `key` when it holds a key picture. False
    // while pictures are being dropped up to the next key picture.
    [[nodiscard]] bool admit_video(bool key, HostTime now);
    // True while pictures are being dropped up to the next key picture.
    bool dropping() const { return dropping_; }

    Level level() const { return level_; }
    Nanoseconds backlog() const { return backlog_; }
    Nanoseconds drop_threshold() const { return drop_; }
    const Counts& counts() const { return counts_; }

private:
    struct Sample {
        HostTime at;
        Nanoseconds lateness;
    };
    Nanoseconds drop_limit() const;
    void draw_drop_threshold();
    void step_to(Level level, HostTime now);

    std::deque<Sample> window_; // increasing lateness from front to back (a running minimum)
    std::optional<HostTime> start_;
    Level level_ = Level::Full;
    HostTime changed_;
    Nanoseconds backlog_at_change_{0};
    std::optional<HostTime> calm_since_;
    Nanoseconds calm_needed_ = CALM;
    std::optional<HostTime> left_[4]; // when each level was last left downwards

    bool dropping_ = false;
    HostTime drop_since_;
    std::optional<HostTime> last_key_;
    std::optional<Nanoseconds> key_interval_;
    uint64_t random_ = 0;
    Nanoseconds drop_ = DROP_MIN;
    Nanoseconds backlog_{0};
    Counts counts_;
};

} // namespace tarvi
