// Timeline: one connection's phone timestamps made into one continuous timeline; the one place
// where discontinuities (a capture restarted, a mutated timestamp) are decided, with both streams
// in view. A packet is off when it misses both its stream's cadence and the time elapsed here
// since that stream's last packet by more than JUMP, in the same direction; missing only one is a
// pause or a reader held up. An off packet is placed at its cadence and proposes a new offset:
// CONFIRMATIONS packets that fit it make it a jump, applied from then on; a packet of the same
// stream that fits the old offset makes it an outlier. No clock is read here.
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
