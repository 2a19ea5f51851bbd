// Timeline: one connection's phone timestamps made into one continuous timeline.
//
// A phone stamps its pictures and sound with its own clock, and that clock can misbehave: an app
// that restarts its capture session goes on some seconds later or earlier, a mutated packet
// carries a time minutes off. Everything downstream (clock recovery, catch-up, the sound's
// placement) assumes that phone time moves as the phone's real time does, so this is the one
// place where discontinuities are decided, with both streams in view.
//
// Each stream predicts its next timestamp two ways: by its cadence (sound: the end of the last
// block, exact to the sample; pictures: the last picture's interval) and by the time that passed
// here since its last packet. A packet is off when it misses both predictions by more than JUMP,
// in the same direction: missing only the cadence is a pause in sending or pictures the phone
// skipped; missing only the elapsed time is a reader that was held up. An off packet is taken
// at its stream's cadence and proposes a new offset; CONFIRMATIONS further packets that fit the
// proposal (from either stream) make it a jump, and from then on every timestamp is shifted by
// it, so the timeline goes on without a seam. A packet of the proposing stream that fits the old
// offset instead makes the proposal an outlier, which moves nothing; the other stream may still
// send a packet or two from before the jump.
//
// The timeline counts from the connection's first video or audio packet, so that it stays far
// from the ends of its range however a phone stamps. Plain arithmetic on the instants it is given;
// no clock is read here.
#pragma once

#include <cstdint>
#include <optional>

#include "stream/time.hpp"

namespace tarvi {

class Timeline {
public:
    static constexpr Nanoseconds JUMP{100'000'000};
    static constexpr int CONFIRMATIONS = 2;
    // A picture interval is learned from successive pictures within these bounds.
    static constexpr Nanoseconds MIN_INTERVAL{1'000'000};
    static constexpr Nanoseconds MAX_INTERVAL{250'000'000};
    static constexpr Nanoseconds DEFAULT_INTERVAL{33'333'333};

    enum class Stream { Video, Audio };

    struct Placement {
        PhoneTime at;         // the packet's instant on the continuous timeline
        bool trusted = false; // false while it is off or a jump is not yet confirmed
    };

    // Places one video or audio packet stamped `stamped`, read at `arrival`. `duration` is the
    // length of an audio block (ignored for video).
    Placement place(Stream stream, PhoneTime stamped, HostTime arrival, Nanoseconds duration);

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
    struct Proposal {
        Nanoseconds offset{0};
        Stream from = Stream::Video;
        int fits = 0;
    };

    // True when `at` misses both predictions of `stream` by more than JUMP in one direction.
    bool off(Stream stream, PhoneTime at, HostTime arrival) const;
    PhoneTime cadence(Stream stream, HostTime arrival) const;
    Placement record(Stream stream, Placement placed, HostTime arrival, Nanoseconds duration);

    std::optional<Last> last_[2];
    std::optional<Stream> newest_; // the stream of the newest packet
    Nanoseconds offset_{0};
    std::optional<Proposal> proposal_;
    uint64_t jumps_ = 0;
    uint64_t outliers_ = 0;
};

} // namespace tarvi
