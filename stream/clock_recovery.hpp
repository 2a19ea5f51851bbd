// Clock recovery: maps one connection's phone clock onto this computer's clock.
//
// Every packet carries the phone's time of its content and is read at some time on this
// computer. Their difference, the delay, is the offset between the two clocks plus however long
// the packet spent on its way: in the phone, on the cable, in the socket while the reader was
// busy decoding. The way never takes less than no time, so the packets that travelled fastest
// show the clocks' relation, and they lie on a lower envelope of the delays. ClockRecovery keeps
// the smallest delay of every quarter second of phone time over the last 30 seconds and fits a
// line to those that lie within a few milliseconds of the envelope, lowered onto the lowest:
// its slope is the clocks' rate difference, its height the offset. Late packets (at start-up,
// behind a slow decode, in a burst after a stall) lie above the envelope and do not move it.
//
// A timestamp that jumps (forwards or backwards, by more than half a second against the time
// that passed, and stays off for 300 ms) starts the mapping afresh, as does `reset`, which the
// owner calls for every new connection. A reader that was held up and then reads a burst is
// not a jump: the burst comes back to the envelope at once. Plain arithmetic: no clock is read
// here, so that it can be driven by tests and by tools as well as by the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace tarvi {

class ClockRecovery {
public:
    // Quarter-second buckets of phone time, 30 seconds of them.
    static constexpr uint64_t BUCKET_NS = 250'000'000;
    static constexpr std::size_t WINDOW_BUCKETS = 120;
    // The rate is estimated once the buckets span this much phone time; before that the clocks
    // are taken to run at the same rate.
    static constexpr uint64_t RATE_SPAN_NS = 2'000'000'000;
    // Buckets this far above the envelope count as late and are left out of the rate's fit.
    static constexpr double NEAR_ENVELOPE_NS = 4'000'000;
    // Rates beyond this are not believed (a crystal is off by tens of ppm).
    static constexpr double MAX_SKEW = 0.002;
    // A packet whose delay differs from the mapping's by more than this, suddenly, is a jump
    // once packets have stayed that far off for CONFIRM_NS of this computer's time.
    static constexpr int64_t JUMP_NS = 500'000'000;
    static constexpr int64_t CONFIRM_NS = 300'000'000;

    // Records one packet: its phone timestamp and when it was read on this computer. Returns
    // true when it started a new mapping (the first packet, or a jump).
    bool observe(uint64_t phone_ns, uint64_t arrival_ns);

    // Forgets everything: the next packet starts a new mapping.
    void reset();

    // True once a packet has been observed since the last reset.
    bool ready() const { return !buckets_.empty(); }

    // This computer's time at which the phone's clock read `phone_ns`, on the lower envelope:
    // the earliest a packet stamped `phone_ns` can arrive. Requires ready().
    uint64_t to_host(uint64_t phone_ns) const;

    // How much later than the envelope a packet arrived: arrival - to_host(phone), in ns.
    int64_t lateness(uint64_t phone_ns, uint64_t arrival_ns) const;

    // Nanoseconds of this computer's clock per nanosecond of the phone's (1 until the rate is
    // known).
    double host_per_phone() const { return 1.0 + skew_; }

    // The phone clock's rate against this computer's in parts per million; positive when the
    // phone's clock runs fast.
    double phone_ppm() const { return (1.0 / (1.0 + skew_) - 1.0) * 1e6; }

    // True once the buckets span RATE_SPAN_NS, so that phone_ppm() is a measurement.
    bool rate_known() const { return rate_known_; }

    // Mappings started afresh after a jump (not counting the first of each connection).
    uint64_t jumps() const { return jumps_; }

private:
    struct Bucket {
        uint64_t index = 0;    // phone time / BUCKET_NS
        uint64_t phone_ns = 0; // the packet with the smallest delay in the bucket
        int64_t delay_ns = 0;  // its arrival - phone time
    };

    void fit();
    double envelope_delay(uint64_t phone_ns) const;

    std::deque<Bucket> buckets_;
    // The fitted envelope: delay(phone) = anchor_delay_ + skew_ * (phone - anchor_phone_).
    uint64_t anchor_phone_ = 0;
    double anchor_delay_ = 0;
    double skew_ = 0;
    bool rate_known_ = false;
    uint64_t last_phone_ = 0;
    uint64_t last_arrival_ = 0;
    bool suspect_ = false; // a sudden step was seen and packets are still far off
    uint64_t suspect_since_ = 0;
    uint64_t jumps_ = 0;
};

} // namespace tarvi
