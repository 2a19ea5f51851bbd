#include "stream/timeline.hpp"

#include <algorithm>

namespace tarvi {

namespace {

std::size_t slot(Timeline::Stream stream) {
    return stream == Timeline::Stream::Video ? 0 : 1;
}

// a - b, held at the ends of the range instead of overflowing: a packet may be stamped anything.
Nanoseconds difference(PhoneTime a, PhoneTime b) {
    int64_t result = 0;
    if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &result))
        return b < a ? Nanoseconds::max() : Nanoseconds::min() + Nanoseconds(1);
    return Nanoseconds(result);
}

PhoneTime shifted(PhoneTime stamped, Nanoseconds offset) {
    return PhoneTime(difference(stamped, PhoneTime(offset)));
}

Nanoseconds magnitude(Nanoseconds d) {
    return d < Nanoseconds(0) ? -d : d;
}

} // namespace

PhoneTime Timeline::cadence(Stream stream, HostTime arrival) const {
    if (const auto& own = last_[slot(stream)])
        return own->at + own->advance;
    // A stream's first packet follows the other stream's clock.
    const Last& other = *last_[slot(*newest_)];
    return other.at + (arrival - other.arrival);
}

bool Timeline::off(Stream stream, PhoneTime at, HostTime arrival) const {
    const auto& own = last_[slot(stream)];
    const Last& base = own ? *own : *last_[slot(*newest_)];
    const Nanoseconds by_cadence = difference(at, cadence(stream, arrival));
    const Nanoseconds by_elapsed = difference(at, base.at + (arrival - base.arrival));
    return magnitude(by_cadence) > JUMP && magnitude(by_elapsed) > JUMP &&
           (by_cadence > Nanoseconds(0)) == (by_elapsed > Nanoseconds(0));
}

Timeline::Placement Timeline::record(Stream stream, Placement placed, HostTime arrival,
                                     Nanoseconds duration) {
    std::optional<Last>& own = last_[slot(stream)];
    Nanoseconds advance = stream == Stream::Audio ? duration : DEFAULT_INTERVAL;
    if (stream == Stream::Video && own) {
        const Nanoseconds step = placed.at - own->at;
        advance = step >= MIN_INTERVAL && step <= MAX_INTERVAL ? step : own->advance;
    }
    own = Last{placed.at, arrival, advance};
    newest_ = stream;
    return placed;
}

Timeline::Placement Timeline::place(Stream stream, PhoneTime stamped, HostTime arrival,
                                    Nanoseconds duration) {
    if (!newest_) {
        // The timeline counts from the connection's first packet, whatever its stamp.
        offset_ = stamped.time_since_epoch();
        return record(stream, {PhoneTime(), true}, arrival, duration);
    }

    const PhoneTime current = shifted(stamped, offset_);
    if (proposal_) {
        const PhoneTime proposed = shifted(stamped, proposal_->offset);
        if (!off(stream, proposed, arrival)) {
            // Sound is continuous to the sample: let it set the jump's exact size.
            if (stream == Stream::Audio && last_[slot(stream)])
                proposal_->offset = difference(stamped, cadence(stream, arrival));
            const PhoneTime at = shifted(stamped, proposal_->offset);
            if (++proposal_->fits < CONFIRMATIONS)
                return record(stream, {at, false}, arrival, duration);
            offset_ = proposal_->offset;
            proposal_.reset();
            ++jumps_;
            return record(stream, {at, true}, arrival, duration);
        }
        if (!off(stream, current, arrival)) {
            if (stream == proposal_->from) {
                proposal_.reset();
                ++outliers_;
            }
            return record(stream, {current, true}, arrival, duration);
        }
    } else if (!off(stream, current, arrival)) {
        return record(stream, {current, true}, arrival, duration);
    }
    // Off: taken at its cadence, and proposing the offset that puts it there.
    if (proposal_)
        ++outliers_;
    const PhoneTime expected = cadence(stream, arrival);
    proposal_ = Proposal{difference(stamped, expected), stream, 0};
    return record(stream, {expected, false}, arrival, duration);
}

} // namespace tarvi
