/*
 * Turns OBS's output timelines into per-second timings. FlashTimeline records the timestamp of
 * each frame where the flash turns white. SoundTimeline scans the mixed samples for beep onsets
 * and for runs of exact zeros. pair_seconds maps both onset lists onto phone seconds through the
 * simulator's clock mapping and keeps only the seconds that have both. summarise reduces those
 * seconds to medians, extremes and least-squares drifts. Both timelines must be fed in timestamp
 * order, because each onset depends on the state left by the frames or samples before it.
 */
#include "bench/sync/timeline.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace syncbench {
namespace {

constexpr double NS_PER_MS = 1e6;

// Least-squares slope of `ys` against `xs`; NaN for fewer than three points.
double slope_of(const std::vector<double>& xs, const std::vector<double>& ys) {
    // Sums for the normal equations. spread is zero when all xs are equal, which gives NaN instead
    // of a division by zero. For example, xs 0,1,2 and ys 1,3,5 give (3*13 - 3*9) / (3*5 - 9) = 12
    // / 6 = 2.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < xs.size(); ++i)
        sx += xs[i], sy += ys[i], sxx += xs[i] * xs[i], sxy += xs[i] * ys[i];
    const auto n = static_cast<double>(xs.size());
    const double spread = n * sxx - sx * sx;
    return xs.size() >= 3 && spread > 0 ? (n * sxy - sx * sy) / spread : NAN;
}

// Sorts its own copy. For an even count, returns the mean of the two middle values: 1, 4, 6, 9
// gives 5.
double median_of(std::vector<double> values) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Phone second of each onset, following the lag from one onset to the next; the first one lags
// by `first_lag` +- 0.5 s.
std::map<int64_t, uint64_t> assign(const std::vector<uint64_t>& onsets,
                                   const std::function<int64_t(int64_t)>& instant,
                                   double first_lag) {
    std::map<int64_t, uint64_t> by_second;
    if (onsets.empty())
        return by_second;
    // instant(m) is the host time at which the phone's clock read the start of phone second m.
    // period is the host length of one phone second, averaged over 1000 seconds.
    const int64_t origin = instant(0);
    const double period = static_cast<double>(instant(1000) - origin) / 1000;
    double lag = first_lag;
    for (const uint64_t onset : onsets) {
        const double since = static_cast<double>(static_cast<int64_t>(onset) - origin);
        // Rounds to the nearest second after taking off the lag, so an onset is accepted up to
        // half a second either side of where it is expected. With a lag of 0.25 s and a period of
        // 1 s, an onset 3.6 s after origin gives round(3.35) = 3.
        const auto m = static_cast<int64_t>(std::llround((since - lag) / period));
        if (!by_second.emplace(m, onset).second)
            continue; // a second onset in the same second: keep the first
        // Each assigned onset sets the lag for the next one. A timeline that drifts or jumps is
        // followed as long as it moves less than half a second from one onset to the next.
        lag = static_cast<double>(static_cast<int64_t>(onset) - instant(m));
    }
    return by_second;
}

} // namespace

void FlashTimeline::frame(uint64_t timestamp, bool white) {
    // Every frame is counted, but only a change from not white to white adds an onset, so a flash
    // several frames long gives one onset.
    ++frames_;
    if (white && !white_)
        onsets_.push_back(timestamp);
    white_ = white;
}

void SoundTimeline::block(uint64_t timestamp, const float* samples, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const float x = samples[i];
        // Each sample's time is the block's timestamp plus i sample periods at RATE.
        const auto at = [&] {
            return timestamp + static_cast<uint64_t>(std::llround(double(i) * 1e9 / RATE));
        };
        if (x == 0.0f) {
            // Zeros count as silence only after sound has begun, so the silence before the first
            // sound is never a gap.
            if (sounding_) {
                if (zeros_.samples == 0)
                    zeros_.timestamp = at();
                ++zeros_.samples;
            }
        } else {
            // A run of zeros becomes a gap only when it is at least MIN_GAP long; shorter runs are
            // dropped. A run still going when the blocks stop is never recorded. After a gap,
            // heard_ restarts, so BEEP_END sounded samples must pass again before an onset counts.
            if (zeros_.samples >= MIN_GAP) {
                gaps_.push_back(zeros_);
                heard_ = 0;
            }
            zeros_.samples = 0;
            if (!sounding_)
                first_sound_ = at();
            sounding_ = true;
        }
        if (std::fabs(x) > BEEP_LEVEL) {
            // A beep that the sound begins with (or resumes with after a gap) may have lost its
            // start: only one that follows the tone counts.
            if (!in_beep_ && heard_ >= BEEP_END)
                onsets_.push_back(at());
            in_beep_ = true;
            below_ = 0;
        } else if (in_beep_ && ++below_ >= BEEP_END) {
            in_beep_ = false;
        }
        if (sounding_)
            ++heard_;
    }
    samples_ += count;
}

std::vector<Second> pair_seconds(const std::vector<uint64_t>& flashes,
                                 const std::vector<uint64_t>& beeps, uint64_t first_sound,
                                 const std::function<int64_t(int64_t)>& instant) {
    // Flash onsets are first looked for a quarter second after phone second 0. The sound's first
    // lag is where sound first appeared relative to phone second 0, or the same quarter second if
    // there was no sound.
    const std::map<int64_t, uint64_t> pictures = assign(flashes, instant, 0.25e9);
    const double sound_lag =
        first_sound ? static_cast<double>(static_cast<int64_t>(first_sound) - instant(0)) : 0.25e9;
    const std::map<int64_t, uint64_t> sounds = assign(beeps, instant, sound_lag);
    std::vector<Second> out;
    // Only seconds with both a flash and a beep are kept; the map's order makes the output ascend
    // by phone second.
    for (const auto& [m, flash] : pictures) {
        const auto beep = sounds.find(m);
        if (beep == sounds.end())
            continue;
        Second s;
        s.index = m;
        s.flash = flash;
        s.beep = beep->second;
        const int64_t when = instant(m);
        // Latencies are onset minus the phone instant, in ms: a flash at instant(m) + 80e6 ns
        // gives picture_ms 80.
        s.picture_ms = static_cast<double>(static_cast<int64_t>(flash) - when) / NS_PER_MS;
        s.sound_ms = static_cast<double>(static_cast<int64_t>(beep->second) - when) / NS_PER_MS;
        out.push_back(s);
    }
    return out;
}

OffsetFigures summarise(const std::vector<Second>& seconds) {
    OffsetFigures f;
    f.seconds = seconds.size();
    // With no seconds, only the count (0) is meaningful and the figures are NaN; report_run's
    // `some` keeps its targets from passing on these.
    if (seconds.empty()) {
        f.median = f.min = f.max = f.drift_ms_per_minute = f.picture_ms = f.sound_ms = NAN;
        f.picture_drift = f.sound_drift = NAN;
        return f;
    }
    std::vector<double> minutes, offsets, pictures, sounds;
    // Time is counted in minutes from the first paired flash, so drift is in ms per minute. For
    // example, offsets 2, 3 and 4 at 0, 1 and 2 minutes give 1 ms per minute; fewer than three
    // seconds give NaN.
    const auto origin = static_cast<double>(seconds.front().flash);
    for (const Second& s : seconds) {
        const double offset = s.offset_ms();
        offsets.push_back(offset);
        pictures.push_back(s.picture_ms);
        sounds.push_back(s.sound_ms);
        minutes.push_back((static_cast<double>(s.flash) - origin) / 60e9);
        if (offset < -40 || offset > 60)
            ++f.outside_r37;
    }
    f.drift_ms_per_minute = slope_of(minutes, offsets);
    f.picture_drift = slope_of(minutes, pictures);
    f.sound_drift = slope_of(minutes, sounds);
    f.median = median_of(offsets);
    f.min = *std::min_element(offsets.begin(), offsets.end());
    f.max = *std::max_element(offsets.begin(), offsets.end());
    f.picture_ms = median_of(pictures);
    f.sound_ms = median_of(sounds);
    return f;
}

} // namespace syncbench
