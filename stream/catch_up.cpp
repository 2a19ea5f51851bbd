#include "stream/catch_up.hpp"

#include <algorithm>

namespace tarvi {

namespace {

// A level taken again within this time of being left counts as flapping.
constexpr int64_t FLAP_NS = 30'000'000'000;

int64_t since(uint64_t now, uint64_t then) {
    return static_cast<int64_t>(now - then);
}

// splitmix64: a well-mixed sequence from any seed, even 0 or the seeds of sources made in a row.
uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

} // namespace

CatchUp::CatchUp(uint64_t seed) : random_(seed) {
    draw_drop_threshold();
}

void CatchUp::draw_drop_threshold() {
    constexpr auto span = static_cast<uint64_t>(DROP_MAX_NS - DROP_MIN_NS + 1);
    drop_ns_ = DROP_MIN_NS + static_cast<int64_t>(next_random(random_) % span);
}

CatchUp::Level CatchUp::packet_read(Nanoseconds lateness, HostTime now) {
    const int64_t lateness_ns = lateness.count();
    const uint64_t now_ns = to_ns(now);
    if (!started_) {
        started_ = true;
        start_ns_ = now_ns;
        changed_ns_ = now_ns;
    }
    // The smallest lateness of the last WINDOW_NS: a running minimum.
    while (!window_.empty() && window_.back().lateness >= lateness_ns)
        window_.pop_back();
    window_.push_back({now_ns, lateness_ns});
    while (since(now_ns, window_.front().at) > WINDOW_NS)
        window_.pop_front();
    backlog_ns_ = std::max<int64_t>(0, window_.front().lateness);
    counts_.max_backlog_ns = std::max(counts_.max_backlog_ns, backlog_ns_);

    const int64_t enter = since(now_ns, start_ns_) < GRACE_NS ? START_ENTER_NS : ENTER_NS;
    if (backlog_ns_ > enter) {
        calm_ = false;
        if (backlog_ns_ > FAR_NS && level_ < Level::DropToKey) {
            const auto top = static_cast<int>(Level::DropToKey);
            if (left_ns_[top] != 0 && since(now_ns, left_ns_[top]) < FLAP_NS)
                calm_needed_ns_ = std::min(calm_needed_ns_ * 2, MAX_CALM_NS);
            level_ = Level::DropToKey;
            changed_ns_ = now_ns;
            backlog_at_change_ns_ = backlog_ns_;
            ++counts_.steps_up[top];
        }
        // Each step gets the time to show its effect: no further step while the backlog shrinks.
        if (level_ < Level::DropToKey && since(now_ns, changed_ns_) >= STEP_UP_NS &&
            backlog_ns_ >= backlog_at_change_ns_) {
            const int up = static_cast<int>(level_) + 1;
            if (left_ns_[up] != 0 && since(now_ns, left_ns_[up]) < FLAP_NS)
                calm_needed_ns_ = std::min(calm_needed_ns_ * 2, MAX_CALM_NS);
            level_ = static_cast<Level>(up);
            changed_ns_ = now_ns;
            backlog_at_change_ns_ = backlog_ns_;
            ++counts_.steps_up[up];
        }
        if (level_ == Level::DropToKey && backlog_ns_ > drop_ns_ && !dropping_) {
            dropping_ = true;
            drop_since_ns_ = now_ns;
        }
    } else if (backlog_ns_ < EXIT_NS) {
        if (!calm_) {
            calm_ = true;
            calm_since_ns_ = now_ns;
        }
        if (level_ > Level::Full && since(now_ns, calm_since_ns_) >= calm_needed_ns_ &&
            since(now_ns, changed_ns_) >= calm_needed_ns_) {
            left_ns_[static_cast<int>(level_)] = now_ns;
            level_ = static_cast<Level>(static_cast<int>(level_) - 1);
            changed_ns_ = now_ns;
            backlog_at_change_ns_ = backlog_ns_;
            calm_since_ns_ = now_ns;
        }
    } else {
        calm_ = false;
    }
    return level_;
}

int64_t CatchUp::drop_limit_ns() const {
    const int64_t usual = key_interval_ns_ > 0 ? key_interval_ns_ : DEFAULT_KEY_INTERVAL_NS;
    return std::min(usual + GIVE_UP_NS, MAX_DROP_NS);
}

bool CatchUp::admit_video(bool key, HostTime now) {
    const uint64_t now_ns = to_ns(now);
    if (key) {
        if (last_key_ns_ != 0 && since(now_ns, last_key_ns_) > 0)
            key_interval_ns_ = since(now_ns, last_key_ns_);
        last_key_ns_ = now_ns;
    }
    if (!dropping_)
        return true;
    if (key || since(now_ns, drop_since_ns_) > drop_limit_ns()) {
        if (!key)
            ++counts_.drops_given_up;
        dropping_ = false;
        draw_drop_threshold();
        return true;
    }
    ++counts_.dropped;
    return false;
}

} // namespace tarvi
