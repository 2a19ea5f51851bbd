#include "stream/clock_recovery.hpp"

#include <algorithm>
#include <cmath>

namespace tarvi {

namespace {

struct Line {
    double intercept = 0; // ns at x = 0
    double slope = 0;     // ns per second of x
};

// Points are x: seconds of phone time, y: delay in ns, both relative to the newest bucket.
Line least_squares(const std::vector<double>& x, const std::vector<double>& y) {
    const auto n = static_cast<double>(x.size());
    double mean_x = 0, mean_y = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mean_x += x[i];
        mean_y += y[i];
    }
    mean_x /= n;
    mean_y /= n;
    double sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - mean_x) * (x[i] - mean_x);
        sxy += (x[i] - mean_x) * (y[i] - mean_y);
    }
    Line line;
    line.slope = sxx > 0 ? sxy / sxx : 0;
    line.intercept = mean_y - line.slope * mean_x;
    return line;
}

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

} // namespace

void ClockRecovery::reset() {
    buckets_.clear();
    anchor_phone_ = PhoneTime();
    anchor_delay_ = 0;
    skew_ = 0;
    rate_known_ = false;
}

void ClockRecovery::rebase() {
    buckets_.clear();
}

void ClockRecovery::observe(PhoneTime phone, HostTime arrival) {
    const int64_t index = floor_div(phone.time_since_epoch().count(), BUCKET.count());
    const int64_t delay = arrival.time_since_epoch().count() - phone.time_since_epoch().count();
    bool changed = false;
    if (buckets_.empty() || index > buckets_.back().index) {
        buckets_.push_back({index, phone, delay});
        while (static_cast<uint64_t>(buckets_.back().index - buckets_.front().index) >=
               WINDOW_BUCKETS)
            buckets_.pop_front();
        changed = true;
    } else {
        // Audio and video packets interleave, so a packet may belong to a recent bucket.
        for (auto it = buckets_.rbegin(); it != buckets_.rend() && it->index >= index; ++it) {
            if (it->index == index) {
                if (delay < it->delay_ns) {
                    it->phone = phone;
                    it->delay_ns = delay;
                    changed = true;
                }
                break;
            }
        }
    }
    if (changed)
        fit();
}

void ClockRecovery::fit() {
    const Bucket& newest = buckets_.back();
    const Nanoseconds span = newest.phone - buckets_.front().phone;
    std::vector<double>& x = scratch_x_;
    std::vector<double>& y = scratch_y_;
    x.clear();
    y.clear();
    for (const Bucket& b : buckets_) {
        x.push_back(std::chrono::duration<double>(b.phone - newest.phone).count());
        y.push_back(static_cast<double>(b.delay_ns - newest.delay_ns));
    }

    // The envelope with a given slope, lowered onto the lowest bucket.
    auto support = [&x, &y](double slope) {
        double lowest = y.front() - slope * x.front();
        for (std::size_t i = 0; i < x.size(); ++i)
            lowest = std::min(lowest, y[i] - slope * x[i]);
        return Line{lowest, slope};
    };
    Line line = support(rate_known_ ? skew_ * 1e9 : 0.0);
    if (span >= RATE_SPAN) {
        // Fit the buckets that lie near the envelope and leave out the ones whose every packet
        // came late (start-up, a busy stretch, a backlog). Twice, so that a first slope that was
        // off still finds the right buckets.
        for (int round = 0; round < 2; ++round) {
            std::vector<double> near_x, near_y;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (y[i] - (line.intercept + line.slope * x[i]) <=
                    static_cast<double>(NEAR_ENVELOPE.count())) {
                    near_x.push_back(x[i]);
                    near_y.push_back(y[i]);
                }
            }
            if (near_x.size() < 3 ||
                (near_x.back() - near_x.front()) * 1e9 < static_cast<double>(RATE_SPAN.count()))
                break;
            const double max_slope = MAX_SKEW * 1e9;
            line = support(std::clamp(least_squares(near_x, near_y).slope, -max_slope, max_slope));
            rate_known_ = true;
        }
    }

    anchor_phone_ = newest.phone;
    anchor_delay_ = static_cast<double>(newest.delay_ns) + line.intercept;
    skew_ = line.slope / 1e9;
}

double ClockRecovery::envelope_delay(PhoneTime phone) const {
    return anchor_delay_ + skew_ * static_cast<double>((phone - anchor_phone_).count());
}

HostTime ClockRecovery::to_host(PhoneTime phone) const {
    return HostTime(phone.time_since_epoch() + Nanoseconds(std::llround(envelope_delay(phone))));
}

Nanoseconds ClockRecovery::lateness(PhoneTime phone, HostTime arrival) const {
    return arrival - to_host(phone);
}

} // namespace tarvi
