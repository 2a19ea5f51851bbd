/*
 * Converts between host and phone nanoseconds with a linear map around one shared origin, and
 * plans a stream's packets on that map. StreamSchedule holds one pending video packet and one
 * pending audio packet; `next` returns the earlier one and `advance` replaces only that one. Frame
 * jitter comes from a seeded SplitMix64, so the same seed always gives the same send times.
 */
#include "tools/sim/phone_clock.hpp"

#include "tools/sim/media.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvi::sim {
namespace {

constexpr uint64_t NS_PER_SECOND = 1000000000;
constexpr int64_t NEVER = std::numeric_limits<int64_t>::max();

// SplitMix64: small, and the same numbers on every platform (unlike the standard distributions).
uint64_t next_random(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int64_t ms_to_ns(double ms) {
    return static_cast<int64_t>(std::llround(ms * 1e6));
}

} // namespace

uint64_t PhoneClock::phone_at(int64_t host_ns) const {
    // The map is linear in the host time since host_origin. For example, with ppm 100, a host
    // instant 1 s after host_origin maps to phone_origin + 1000100000 ns, which is 100 µs ahead.
    const double elapsed = static_cast<double>(host_ns - host_origin) * (1 + ppm * 1e-6);
    return phone_origin + static_cast<uint64_t>(std::llround(elapsed));
}

int64_t PhoneClock::host_at(uint64_t phone_ns) const {
    // The unsigned difference is read as signed, so a phone time before phone_origin maps to a
    // host time before host_origin instead of wrapping.
    const auto elapsed = static_cast<double>(static_cast<int64_t>(phone_ns - phone_origin));
    return host_origin + std::llround(elapsed / (1 + ppm * 1e-6));
}

uint64_t PhoneClock::phone_at(std::chrono::steady_clock::time_point host) const {
    return phone_at(static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(host.time_since_epoch()).count()));
}

std::chrono::steady_clock::time_point PhoneClock::host_time_at(uint64_t phone_ns) const {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(host_at(phone_ns))));
}

StreamSchedule::StreamSchedule(const PhoneClock& clock, uint64_t t0, const StreamTiming& timing)
    : clock_(clock), t0_(t0), timing_(timing), random_(timing.seed),
      last_video_send_(std::numeric_limits<int64_t>::min()) {
    video_.kind = Kind::Video;
    audio_.kind = Kind::Audio;
    if (timing_.video)
        plan_video();
    else
        video_.send_at = NEVER;
    if (timing_.audio)
        plan_audio();
    else
        audio_.send_at = NEVER;
}

void StreamSchedule::advance() {
    // A tie goes to video, the same choice `next` makes, so `advance` always replaces the packet
    // that `next` returned.
    if (video_.send_at <= audio_.send_at) {
        ++video_.index;
        plan_video();
    } else {
        ++audio_.index;
        plan_audio();
    }
}

void StreamSchedule::plan_video() {
    const auto fps = static_cast<uint64_t>(timing_.fps);
    // Integer division truncates the frame time. At 30 fps, frame 1 carries t0 + 33333333 ns.
    video_.timestamp = t0_ + video_.index * NS_PER_SECOND / fps;
    int64_t late = 0;
    if (timing_.video_jitter_ms > 0) {
        // The top 53 bits scaled by 2^-53 give a double in [0, 1).
        const double fraction =
            static_cast<double>(next_random(random_) >> 11) * 0x1.0p-53; // [0, 1)
        late = ms_to_ns(fraction * timing_.video_jitter_ms);
    }
    // Taking the maximum with the previous send time keeps frames in order even when the jitter
    // varies. last_video_send_ starts at the lowest int64, so it never holds back the first frame.
    video_.send_at = std::max(last_video_send_, clock_.host_at(video_.timestamp) + late);
    last_video_send_ = video_.send_at;
}

void StreamSchedule::plan_audio() {
    const auto block = static_cast<uint64_t>(timing_.mic_block);
    const auto rate = static_cast<uint64_t>(AUDIO_RATE);
    audio_.first_sample = audio_.index * block;
    audio_.timestamp = t0_ + audio_.first_sample * NS_PER_SECOND / rate;
    // `full` is the phone time of the next block's first sample. With 480-sample blocks at 48 kHz,
    // block j goes out 10 ms of phone time after its timestamp, plus mic_delay_ms.
    const uint64_t full = t0_ + (audio_.first_sample + block) * NS_PER_SECOND / rate;
    audio_.send_at = clock_.host_at(full) + ms_to_ns(timing_.mic_delay_ms);
}

} // namespace tarvi::sim
