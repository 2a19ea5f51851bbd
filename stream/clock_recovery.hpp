// ClockRecovery: maps one connection's phone clock onto this computer's clock. A packet's delay
// (read here minus stamped there) is the clocks' offset plus its time on the way, which is never
// negative, so the fastest packets lie on a lower envelope of the delays. A line fitted to the
// smallest delay of each BUCKET over the last WINDOW_BUCKETS gives the rate and the offset; late
// packets lie above the envelope and do not move it. Expects a continuous phone timeline
// (Timeline); no clock is read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "stream/time.hpp"

namespace tarvi {

class ClockRecovery {
public:
    // Quarter-second buckets of phone time, 30 seconds of them.
    static constexpr Nanoseconds BUCKET{250'000'000};
    static constexpr std::size_t WINDOW_BUCKETS = 120;
    // The rate is estimated once the buckets span this much phone time; before that the clocks
    // are taken to run at the same rate.
    static constexpr Nanoseconds RATE_SPAN{2'000'000'000};
    // Buckets this far above the envelope count as late and are left out of the rate's fit.
    static constexpr Nanoseconds NEAR_ENVELOPE{4'000'000};
    // Rates beyond this are not believed (a crystal is off by tens of ppm).
    static constexpr double MAX_SKEW = 0.002;

    // Records one packet: its phone instant and when it was read here.
    void observe(PhoneTime phone, HostTime arrival);

    // Forgets everything: the next packet starts a new mapping.
    void reset();

    // The phone's timeline was re-anchored: the delays seen so far no longer bound the new ones,
    // so the envelope starts afresh from the next packet. The rate is kept, since the clocks
    // themselves did not change.
    void rebase();

    // True once a packet has been observed since the last reset.
    bool ready() const { return !buckets_.empty(); }

    // The host instant at which the phone's clock read `phone`, on the lower envelope: the
    // earliest a packet stamped `phone` can arrive. Requires ready().
    HostTime to_host(PhoneTime phone) const;

    // How much later than the envelope a packet arrived: arrival - to_host(phone).
    Nanoseconds lateness(PhoneTime phone, HostTime arrival) const;

    // Nanoseconds of this computer's clock per nanosecond of the phone's (1 until the rate is
    // known).
    double host_per_phone() const { return 1.0 + skew_; }

    // The phone clock's rate against this computer's in parts per million; positive when the
    // phone's clock runs fast.
    double phone_ppm() const { return (1.0 / (1.0 + skew_) - 1.0) * 1e6; }

    // True once the buckets span RATE_SPAN, so that phone_ppm() is a measurement.
    bool rate_known() const { return rate_known_; }

private:
    struct Bucket {
        int64_t index = 0; // phone time / BUCKET, rounded down
        PhoneTime phone;   // the packet with the smallest delay in the bucket
        int64_t delay_ns = 0;
    };

    void fit();
    double envelope_delay(PhoneTime phone) const;

    std::deque<Bucket> buckets_; // at most WINDOW_BUCKETS, oldest first
    std::vector<double> scratch_x_, scratch_y_;
    // The fitted envelope: delay(phone) = anchor_delay_ + skew_ * (phone - anchor_phone_).
    PhoneTime anchor_phone_;
    double anchor_delay_ = 0;
    double skew_ = 0;
    bool rate_known_ = false;
};

} // namespace tarvi
