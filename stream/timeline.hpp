// Timeline: one connection's phone timestamps made into one continuous timeline; the one place
// where discontinuities (a capture restarted, a mutated timestamp) are decided, with both streams
// in view. No clock is read here.
//
// Each stream's delay (read here minus placed there) has a floor: the smallest delay of its last
// FLOOR_WINDOW of packets, which a packet on time meets. A packet fits an offset when, placed by
// it, it carries on its stream's cadence or meets its floor within JUMP; a packet that fits the
// current offset is placed by it. A packet that fits neither proposes a new offset: by its cadence
// when its stream ran on without a pause (the stamps jumped), and by the time that passed when
// its stream resumes after a gap (a restart: the stamps may have moved by any amount), so that the
// gap stays on the timeline. It is placed by that offset, untrusted; CONFIRMATIONS packets of
// either stream that fit the proposal make it a jump, one of them from the other stream if that
// stream sent anything meanwhile, and a packet of the proposing stream that fits the old offset
// makes it an outlier. A stream that resumes on its cadence but far behind its
// floor was either held up and is catching up (its next packets come in a burst and meet the old
// floor) or restarted with its stamps moved back by about the gap: it stays on the current offset
// while a proposal by the time that passed stands for HELD_SPAN, and becomes a jump when none of
// its packets arrive too early for it and the reader was never behind meanwhile. A proposal still
// open after RESOLVE_AFTER is settled at the next packet: dropped when a packet fitted the current
// offset meanwhile, applied otherwise, so that the two streams never stay on two timelines.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "stream/time.hpp"

namespace tarvi {

class Timeline {
public:
    static constexpr Nanoseconds JUMP{100'000'000};
    static constexpr int CONFIRMATIONS = 2;
    static constexpr Nanoseconds HELD_SPAN{400'000'000};
    static constexpr Nanoseconds RESOLVE_AFTER{500'000'000};
    static constexpr Nanoseconds FLOOR_WINDOW{2'000'000'000};
    // A picture interval is learned from successive pictures within these bounds.
    static constexpr Nanoseconds MIN_INTERVAL{1'000'000};
    static constexpr Nanoseconds MAX_INTERVAL{250'000'000};
    static constexpr Nanoseconds DEFAULT_INTERVAL{33'333'333};

    enum class Stream { Video, Audio };

    struct Placement {
        PhoneTime at;            // the packet's instant on the continuous timeline
        bool trusted = false;    // false while it is off or a jump is not yet confirmed
        bool reanchored = false; // the offset changed with this packet
    };

    // Places one video or audio packet stamped `stamped`, read at `arrival`. `duration` is the
    // length of an audio block (ignored for video). `reader_behind`: the packet was already
    // waiting when the reader came to it, so its lateness may be the reader's own.
    Placement place(Stream stream, PhoneTime stamped, HostTime arrival, Nanoseconds duration,
                    bool reader_behind = false);

    uint64_t jumps() const { return jumps_; }
    uint64_t outliers() const { return outliers_; }
    // The shift applied to timestamps now: on the timeline = stamped - offset.
    Nanoseconds offset() const { return offset_; }

private:
    struct Last {
        PhoneTime at;
        HostTime arrival;
        Nanoseconds advance{0}; // how far the next packet of this stream is expected to be
    };
    // The smallest delay of a stream's recent packets: a running minimum over FLOOR_WINDOW.
    class Floor {
    public:
        void add(HostTime arrival, Nanoseconds delay);
        std::optional<Nanoseconds> value() const;

    private:
        struct Entry {
            HostTime arrival;
            Nanoseconds delay;
        };
        std::deque<Entry> entries_; // increasing delay from front to back
    };
    enum class Kind {
        Jump,    // by the proposing packet's cadence: the stamps jumped while the stream ran on
        Resumed, // by the time that passed: a stream resumed with its stamps moved
        Held,    // a stream resumed on its cadence but late: held up, or restarted moved back
    };
    struct Proposal {
        Nanoseconds offset{0};
        Kind kind = Kind::Jump;
        Stream from = Stream::Video;
        HostTime made;
        int fits = 0;
        bool current_fitted = false; // a packet fitted the current offset since it was made
        bool other_sent = false;     // the other stream sent a packet since it was made
        bool other_fitted = false;   // and one of them fitted the proposal
    };
    struct Reading {
        PhoneTime at;
        bool continuous = false;         // carries on its stream's cadence
        std::optional<Nanoseconds> late; // delay above the stream's floor
        bool fits() const;
    };

    Reading read(Stream stream, PhoneTime stamped, HostTime arrival, Nanoseconds offset) const;
    bool after_gap(Stream stream, HostTime arrival) const;
    // The offset that places a packet read at `arrival` on its stream's floor.
    Nanoseconds by_elapsed(Stream stream, PhoneTime stamped, HostTime arrival) const;
    Nanoseconds by_cadence(Stream stream, PhoneTime stamped) const;
    std::optional<Nanoseconds> floor(Stream stream) const;
    Placement apply(Nanoseconds offset, Stream stream, PhoneTime stamped, HostTime arrival,
                    Nanoseconds duration);
    Placement record(Stream stream, Placement placed, HostTime arrival, Nanoseconds duration);

    std::optional<Last> last_[2];
    Floor floors_[2];
    bool started_ = false;
    Nanoseconds offset_{0};
    std::optional<Proposal> proposal_;
    uint64_t jumps_ = 0;
    uint64_t outliers_ = 0;
};

} // namespace tarvi
