// CatchUp: keeps a live source live when this computer cannot decode every picture in time.
//
// The reader reads packets in turn and decodes each picture; when decoding takes longer than the
// phone takes to send, the unread stream piles up in the socket and picture and sound fall
// further behind every second. CatchUp watches how late each packet is read (its lateness
// against the phone clock's mapping) and the backlog, the smallest lateness of the last 150 ms:
// zero whenever the reader has caught up at least once in it. While the backlog stays above
// ENTER_NS and has not shrunk since the last step, it steps up every STEP_UP_NS, the way players
// do:
//   1. decode faster: no deblocking filter on pictures other than key pictures;
//   2. also skip the pictures that no other picture refers to;
//   3. also, whenever the backlog passes the drop threshold, drop the pictures up to the next key
//      picture, where decoding starts afresh; the reader then catches up by reading without
//      decoding.
// A backlog beyond FAR_NS goes to the third level at once.
// The drop threshold is drawn between DROP_MIN_NS and DROP_MAX_NS from the seed, and drawn again
// each time a key picture ends a drop. Sources that share a computer and started together fall
// behind together and receive their key pictures together; with one threshold they would all
// drop at once, leave the computer idle until the next key picture, and fall behind together
// again. With thresholds of their own, the first to drop frees the computer for the others,
// which then often need not drop at all; drawing again spreads the losses across the sources.
// A drop that finds no key picture gives up after the phone's usual key interval and GIVE_UP
// more (at most MAX_DROP in all) and decodes on: a phone that sends key pictures rarely must not
// freeze the picture. Sound is never dropped. When the backlog has stayed below EXIT_NS for the
// calm time, it steps down one level; a level that has to be taken again soon after it was left
// waits twice as long before it is left the next time (up to MAX_CALM_NS), so that it does not flap
// between levels. For a new connection, make a new CatchUp: in its first GRACE_NS (decoder set-up,
// first key picture, several sources starting at once) a backlog must pass START_ENTER_NS to step
// up.
//
// Plain arithmetic on the times it is given: no clock is read here.
#pragma once

#include <cstdint>
#include <deque>

#include "stream/time.hpp"

namespace tarvi {

class CatchUp {
public:
    enum class Level : int {
        Full = 0,           // every picture, fully decoded
        SkipDeblocking = 1, // no deblocking filter on non-key pictures
        SkipUnreferenced = 2,
        DropToKey = 3, // and pictures dropped up to the next key picture when far behind
    };

    static constexpr int64_t WINDOW_NS = 150'000'000;
    static constexpr int64_t ENTER_NS = 50'000'000;
    static constexpr int64_t START_ENTER_NS = 120'000'000;
    static constexpr int64_t FAR_NS = 200'000'000;
    static constexpr int64_t EXIT_NS = 20'000'000;
    static constexpr int64_t DROP_MIN_NS = 100'000'000;
    static constexpr int64_t DROP_MAX_NS = 150'000'000;
    static constexpr int64_t STEP_UP_NS = 300'000'000;
    static constexpr int64_t CALM_NS = 5'000'000'000;
    static constexpr int64_t MAX_CALM_NS = 120'000'000'000;
    static constexpr int64_t GRACE_NS = 2'000'000'000;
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
