#include "stream/clock_recovery.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvi {

namespace {

struct Line {
    double intercept = 0; // ns at x = 0
    double slope = 0;     // ns per second of x
};

struct Point {
    double x; // seconds of phone time, relative to the newest bucket
    double y; // delay in ns, relative to the newest bucket's
};

Line least_squares(const std::vector<Point>& points) {
    double mean_x = 0, mean_y = 0;
    for (const Point& p : points) {
        mean_x += p.x;
        mean_y += p.y;
    }
    mean_x /= static_cast<double>(points.size());
    mean_y /= static_cast<double>(points.size());
    double sxx = 0, sxy = 0;
    for (const Point& p : points) {
        sxx += (p.x - mean_x) * (p.x - mean_x);
        sxy += (p.x - mean_x) * (p.y - mean_y);
    }
    Line line;
    line.slope = sxx > 0 ? sxy / sxx : 0;
    line.intercept = mean_y - line.slope * mean_x;
    return line;
}

int64_t signed_difference(uint64_t a, uint64_t b) {
    return static_cast<int64_t>(a - b);
}

} // namespace

void ClockRecovery::reset() {
    buckets_.clear();
    anchor_phone_ = 0;
    anchor_delay_ = 0;
    skew_ = 0;
    rate_known_ = false;
    last_phone_ = 0;
    last_arrival_ = 0;
    suspect_ = false;
    suspect_since_ = 0;
}

bool ClockRecovery::observe(uint64_t phone_ns, uint64_t arrival_ns) {
    bool fresh = buckets_.empty();
    if (!fresh) {
        // A sudden step: the phone's clock moved by more than JUMP_NS more or less than this
        // computer's since the previous packet, and the packet lies that far off the envelope.
        // A backlog that grows packet by packet is no step.
        const int64_t step =
            signed_difference(phone_ns, last_phone_) - signed_difference(arrival_ns, last_arrival_);
        const int64_t off = lateness(phone_ns, arrival_ns);
        if (!suspect_ && std::llabs(step) > JUMP_NS && std::llabs(off) > JUMP_NS) {
            suspect_ = true;
            suspect_since_ = arrival_ns;
        }
        if (suspect_) {
            if (std::llabs(off) <= JUMP_NS) {
                suspect_ = false;
            } else if (signed_difference(arrival_ns, suspect_since_) >= CONFIRM_NS) {
                reset();
                ++jumps_;
                fresh = true;
            } else if (off < 0) {
                // Earlier than the envelope allows: it would drag the envelope down.
                last_phone_ = phone_ns;
                last_arrival_ = arrival_ns;
                return false;
            }
        }
    }
    last_phone_ = phone_ns;
    last_arrival_ = arrival_ns;

    const uint64_t index = phone_ns / BUCKET_NS;
    const int64_t delay = signed_difference(arrival_ns, phone_ns);
    bool changed = false;
    if (buckets_.empty() || index > buckets_.back().index) {
        buckets_.push_back({index, phone_ns, delay});
        while (buckets_.back().index - buckets_.front().index >= WINDOW_BUCKETS)
            buckets_.pop_front();
        changed = true;
    } else {
        // Audio and video packets interleave, so a packet may belong to a recent bucket.
        for (auto it = buckets_.rbegin(); it != buckets_.rend() && it->index >= index; ++it) {
            if (it->index == index) {
                if (delay < it->delay_ns) {
                    it->phone_ns = phone_ns;
                    it->delay_ns = delay;
                    changed = true;
                }
                break;
            }
        }
    }
    if (changed)
        fit();
    return fresh;
}

void ClockRecovery::fit() {
    const Bucket& newest = buckets_.back();
    const uint64_t span = newest.phone_ns - buckets_.front().phone_ns;
    std::vector<Point> points;
    points.reserve(buckets_.size());
    for (const Bucket& b : buckets_) {
        points.push_back({static_cast<double>(signed_difference(b.phone_ns, newest.phone_ns)) / 1e9,
                          static_cast<double>(b.delay_ns - newest.delay_ns)});
    }

    // The envelope so far, with its slope, lowered onto the lowest bucket.
    auto support = [&points](double slope) {
        double lowest = points.front().y - slope * points.front().x;
        for (const Point& p : points)
            lowest = std::min(lowest, p.y - slope * p.x);
        return Line{lowest, slope};
    };
    Line line = support(rate_known_ ? skew_ * 1e9 : 0.0);
    if (span >= RATE_SPAN_NS) {
        // Fit the buckets that lie near the envelope and leave out the ones whose every packet
        // came late (start-up, a busy stretch, a backlog). Twice, so that a first slope that was
        // off still finds the right buckets.
        for (int round = 0; round < 2; ++round) {
            std::vector<Point> near;
            for (const Point& p : points) {
                if (p.y - (line.intercept + line.slope * p.x) <= NEAR_ENVELOPE_NS)
                    near.push_back(p);
            }
            if (near.size() < 3 ||
                (near.back().x - near.front().x) * 1e9 < static_cast<double>(RATE_SPAN_NS))
                break;
            const double max_slope = MAX_SKEW * 1e9;
            line = support(std::clamp(least_squares(near).slope, -max_slope, max_slope));
            rate_known_ = true;
        }
    }

    anchor_phone_ = newest.phone_ns;
    anchor_delay_ = static_cast<double>(newest.delay_ns) + line.intercept;
    skew_ = line.slope / 1e9;
}

double ClockRecovery::envelope_delay(uint64_t phone_ns) const {
    return anchor_delay_ + skew_ * static_cast<double>(signed_difference(phone_ns, anchor_phone_));
}

uint64_t ClockRecovery::to_host(uint64_t phone_ns) const {
    return phone_ns + static_cast<uint64_t>(std::llround(envelope_delay(phone_ns)));
}

int64_t ClockRecovery::lateness(uint64_t phone_ns, uint64_t arrival_ns) const {
    return signed_difference(arrival_ns, to_host(phone_ns));
}

} // namespace tarvi
