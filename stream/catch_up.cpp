#include "stream/catch_up.hpp"

#include <algorithm>

namespace tarvi {

namespace {

// A level taken again within this time of being left counts as flapping.
constexpr Nanoseconds FLAP{30'000'000'000};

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
    const auto span = static_cast<uint64_t>((DROP_MAX - DROP_MIN).count() + 1);
    drop_ = DROP_MIN + Nanoseconds(static_cast<int64_t>(next_random(random_) % span));
}

void CatchUp::rebase() {
    window_.clear();
    backlog_ = Nanoseconds(0);
}

void CatchUp::step_to(Level level, HostTime now) {
    const auto up = static_cast<int>(level);
    if (left_[up] && now - *left_[up] < FLAP)
        calm_needed_ = std::min(calm_needed_ * 2, MAX_CALM);
    level_ = level;
    changed_ = now;
    backlog_at_change_ = backlog_;
    ++counts_.steps_up[up];
}

CatchUp::Level CatchUp::packet_read(Nanoseconds lateness, HostTime now, bool queued) {
    if (!start_) {
        start_ = now;
        changed_ = now;
    }
    // Nothing waiting behind the packet: whatever its lateness, there is no backlog to work off.
    if (!queued)
        lateness = std::min(lateness, Nanoseconds(0));
    // The smallest lateness of the last WINDOW: a running minimum.
    while (!window_.empty() && window_.back().lateness >= lateness)
        window_.pop_back();
    window_.push_back({now, lateness});
    while (now - window_.front().at > WINDOW)
        window_.pop_front();
    backlog_ = std::max(Nanoseconds(0), window_.front().lateness);
    counts_.max_backlog = std::max(counts_.max_backlog, backlog_);

    const Nanoseconds enter = now - *start_ < GRACE ? START_ENTER : ENTER;
    if (backlog_ > enter) {
        calm_since_.reset();
        if (backlog_ > FAR && level_ < Level::DropToKey)
            step_to(Level::DropToKey, now);
        // Each step gets the time to show its effect: no further step while the backlog shrinks.
        if (level_ < Level::DropToKey && now - changed_ >= STEP_UP &&
            backlog_ >= backlog_at_change_)
            step_to(static_cast<Level>(static_cast<int>(level_) + 1), now);
        if (level_ == Level::DropToKey && backlog_ > drop_ && !dropping_) {
            dropping_ = true;
            drop_since_ = now;
        }
    } else if (backlog_ < EXIT) {
        if (!calm_since_)
            calm_since_ = now;
        if (level_ > Level::Full && now - *calm_since_ >= calm_needed_ &&
            now - changed_ >= calm_needed_) {
            left_[static_cast<int>(level_)] = now;
            level_ = static_cast<Level>(static_cast<int>(level_) - 1);
            changed_ = now;
            backlog_at_change_ = backlog_;
            calm_since_ = now;
        }
    } else {
        calm_since_.reset();
    }
    return level_;
}

Nanoseconds CatchUp::drop_limit() const {
    const Nanoseconds usual = key_interval_.value_or(DEFAULT_KEY_INTERVAL);
    return std::min(usual + GIVE_UP, MAX_DROP);
}

bool CatchUp::admit_video(bool key, HostTime now) {
    if (key) {
        if (last_key_ && now > *last_key_)
            key_interval_ = now - *last_key_;
        last_key_ = now;
    }
    if (!dropping_)
        return true;
    if (key || now - drop_since_ > drop_limit()) {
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
