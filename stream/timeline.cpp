#include "stream/timeline.hpp"

namespace tarvi {

namespace {

std::size_t slot(Timeline::Stream stream) {
    return stream == Timeline::Stream::Video ? 0 : 1;
}

Timeline::Stream other(Timeline::Stream stream) {
    return stream == Timeline::Stream::Video ? Timeline::Stream::Audio : Timeline::Stream::Video;
}

// a - b, held at the ends of the range instead of overflowing: a packet may be stamped anything.
Nanoseconds saturated_difference(int64_t a, int64_t b) {
    int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result))
        return b < a ? Nanoseconds::max() : Nanoseconds::min() + Nanoseconds(1);
    return Nanoseconds(result);
}

Nanoseconds difference(PhoneTime a, PhoneTime b) {
    return saturated_difference(a.time_since_epoch().count(), b.time_since_epoch().count());
}

PhoneTime shifted(PhoneTime stamped, Nanoseconds offset) {
    return PhoneTime(saturated_difference(stamped.time_since_epoch().count(), offset.count()));
}

// How long after its phone instant a packet was read, in the two clocks' raw counts: only
// differences between delays mean anything.
Nanoseconds delay_of(PhoneTime at, HostTime arrival) {
    return saturated_difference(arrival.time_since_epoch().count(), at.time_since_epoch().count());
}

// The instant `by` after `at`, held at the ends of the range.
PhoneTime after(PhoneTime at, Nanoseconds by) {
    return shifted(at, -by);
}

Nanoseconds magnitude(Nanoseconds d) {
    return d < Nanoseconds(0) ? -d : d;
}

} // namespace

void Timeline::Floor::add(HostTime arrival, Nanoseconds delay) {
    while (!entries_.empty() && entries_.back().delay >= delay)
        entries_.pop_back();
    entries_.push_back({arrival, delay});
    while (arrival - entries_.front().arrival > FLOOR_WINDOW)
        entries_.pop_front();
}

std::optional<Nanoseconds> Timeline::Floor::value() const {
    if (entries_.empty())
        return std::nullopt;
    return entries_.front().delay;
}

bool Timeline::Reading::fits() const {
    return continuous || (late && magnitude(*late) <= JUMP);
}

std::optional<Nanoseconds> Timeline::floor(Stream stream) const {
    if (const auto own = floors_[slot(stream)].value())
        return own;
    // A stream's first packets are judged by the other stream's floor.
    return floors_[slot(other(stream))].value();
}

Timeline::Reading Timeline::read(Stream stream, PhoneTime stamped, HostTime arrival,
                                 Nanoseconds offset) const {
    Reading reading;
    reading.at = shifted(stamped, offset);
    if (const auto& own = last_[slot(stream)])
        reading.continuous =
            magnitude(difference(reading.at, after(own->at, own->advance))) <= JUMP;
    if (const auto base = floor(stream)) {
        reading.late = saturated_difference(delay_of(reading.at, arrival).count(), base->count());
    }
    return reading;
}

bool Timeline::after_gap(Stream stream, HostTime arrival) const {
    const auto& own = last_[slot(stream)];
    return !own || arrival - own->arrival > own->advance + JUMP;
}

Nanoseconds Timeline::by_elapsed(Stream stream, PhoneTime stamped, HostTime arrival) const {
    const Nanoseconds base = floor(stream).value_or(Nanoseconds(0));
    const PhoneTime at(saturated_difference(arrival.time_since_epoch().count(), base.count()));
    return difference(stamped, at);
}

Nanoseconds Timeline::by_cadence(Stream stream, PhoneTime stamped) const {
    const Last& own = *last_[slot(stream)];
    return difference(stamped, after(own.at, own.advance));
}

Timeline::Placement Timeline::record(Stream stream, Placement placed, HostTime arrival,
                                     Nanoseconds duration) {
    std::optional<Last>& own = last_[slot(stream)];
    Nanoseconds advance = stream == Stream::Audio ? duration : DEFAULT_INTERVAL;
    if (stream == Stream::Video && own) {
        const Nanoseconds step = difference(placed.at, own->at);
        advance = step >= MIN_INTERVAL && step <= MAX_INTERVAL ? step : own->advance;
    }
    own = Last{placed.at, arrival, advance};
    if (placed.trusted)
        floors_[slot(stream)].add(arrival, delay_of(placed.at, arrival));
    return placed;
}

Timeline::Placement Timeline::apply(Nanoseconds offset, Stream stream, PhoneTime stamped,
                                    HostTime arrival, Nanoseconds duration) {
    offset_ = offset;
    proposal_.reset();
    ++jumps_;
    return record(stream, {shifted(stamped, offset), true, true}, arrival, duration);
}

Timeline::Placement Timeline::place(Stream stream, PhoneTime stamped, HostTime arrival,
                                    Nanoseconds duration, bool reader_behind) {
    if (!started_) {
        // The timeline counts from the connection's first packet, whatever its stamp.
        started_ = true;
        offset_ = stamped.time_since_epoch();
        return record(stream, {PhoneTime(), true}, arrival, duration);
    }

    const Reading current = read(stream, stamped, arrival, offset_);
    if (proposal_ && proposal_->kind == Kind::Held) {
        const Reading proposed = read(stream, stamped, arrival, proposal_->offset);
        if (reader_behind ||
            (proposed.late && (*proposed.late < -JUMP / 2 || *proposed.late > JUMP))) {
            // Behind on reading, caught up in a burst, or falling further behind: a hold-up,
            // not a restart.
            proposal_.reset();
        } else if (arrival - proposal_->made >= HELD_SPAN && proposed.late) {
            return apply(proposal_->offset, stream, stamped, arrival, duration);
        }
    } else if (proposal_) {
        Proposal& proposal = *proposal_;
        if (arrival - proposal.made > RESOLVE_AFTER) {
            // Settled now: whichever offset the streams have kept to since it was made.
            const bool stale = proposal.current_fitted || current.fits();
            const Nanoseconds offset = proposal.offset;
            proposal_.reset();
            if (stale) {
                ++outliers_;
            } else {
                const Reading proposed = read(stream, stamped, arrival, offset);
                return apply(proposed.fits() ? offset : by_elapsed(stream, stamped, arrival),
                             stream, stamped, arrival, duration);
            }
        } else if (read(stream, stamped, arrival, proposal.offset).fits()) {
            if (stream != proposal.from)
                proposal.other_sent = proposal.other_fitted = true;
            // Sound is continuous to the sample: when the stamps jumped while it ran on, let it
            // set the jump's exact size.
            if (proposal.kind == Kind::Jump && stream == Stream::Audio &&
                !after_gap(stream, arrival))
                proposal.offset = by_cadence(stream, stamped);
            // Both streams must agree on it when both are sending: a phone whose streams
            // disagree for good keeps the current timeline, its other stream's packets untrusted.
            if (++proposal.fits >= CONFIRMATIONS && (proposal.other_fitted || !proposal.other_sent))
                return apply(proposal.offset, stream, stamped, arrival, duration);
            return record(stream, {shifted(stamped, proposal.offset), false}, arrival, duration);
        } else if (current.fits()) {
            proposal.current_fitted = true;
            proposal.other_sent = proposal.other_sent || stream != proposal.from;
            if (stream == proposal.from) {
                proposal_.reset();
                ++outliers_;
            }
        }
    }

    if (current.fits()) {
        if (!proposal_ && !reader_behind && current.late && *current.late > JUMP &&
            after_gap(stream, arrival)) {
            proposal_ = Proposal{by_elapsed(stream, stamped, arrival), Kind::Held, stream, arrival};
        }
        return record(stream, {current.at, true}, arrival, duration);
    }

    // Off: taken by the offset it proposes.
    if (proposal_ && proposal_->kind != Kind::Held)
        ++outliers_;
    const bool resumed = after_gap(stream, arrival);
    const Nanoseconds offset =
        resumed ? by_elapsed(stream, stamped, arrival) : by_cadence(stream, stamped);
    proposal_ = Proposal{offset, resumed ? Kind::Resumed : Kind::Jump, stream, arrival};
    return record(stream, {shifted(stamped, offset), false}, arrival, duration);
}

} // namespace tarvi
