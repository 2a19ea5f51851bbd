/*
 * Lays out a capture restart on the phone's clock and checks that it can be simulated. `of` turns
 * restart_after, given in host seconds, into phone nanoseconds, then places the camera's and the
 * microphone's stop and resumption around it. `frame` and `block` sort each capture into Before,
 * Lost or After. `restart_problem` returns the reason text that a phone must pass before `of` is
 * used.
 */
#include "tools/sim/restart.hpp"

#include <algorithm>
#include <cmath>

namespace tarvi::sim {
namespace {

constexpr uint64_t NS_PER_SECOND = 1000000000;
// 2^62 ns. A stop at or beyond this point plans no restart at all.
constexpr double LAST_MOMENT = 0x1p62; // ns into a stream from which nothing is planned

int64_t ms_to_ns(double ms) {
    return static_cast<int64_t>(std::llround(ms * 1e6));
}

bool finite_within(double value, double low, double high) {
    return std::isfinite(value) && value >= low && value <= high;
}

} // namespace

std::optional<CaptureRestart> CaptureRestart::of(const PhoneOptions& phone) {
    if (!phone.restart_ms)
        return std::nullopt;
    // The host's seconds into the stream, as the phone's clock counts them.
    const double stop = phone.restart_after * 1e9 * (1 + phone.clock_ppm * 1e-6);
    // The negated comparison also rejects NaN.
    if (!(stop < LAST_MOMENT))
        return std::nullopt;
    CaptureRestart r;
    r.camera_stop_ = static_cast<uint64_t>(std::llround(stop));
    r.camera_resume_ = r.camera_stop_ + static_cast<uint64_t>(ms_to_ns(*phone.restart_ms));
    // The microphone's stop offset may be negative, so the stop is clamped to the stream's start
    // rather than allowed to wrap below zero.
    r.mic_stop_ = static_cast<uint64_t>(std::max<int64_t>(
        0, static_cast<int64_t>(r.camera_stop_) + ms_to_ns(phone.restart_audio_stop_ms)));
    r.mic_resume_ = static_cast<uint64_t>(static_cast<int64_t>(r.camera_resume_) +
                                          ms_to_ns(phone.restart_audio_resume_ms));
    r.shift_ns_ = ms_to_ns(phone.restart_shift_ms);
    return r;
}

CaptureRestart::Capture CaptureRestart::frame(uint64_t at) const {
    if (at >= camera_resume_)
        return Capture::After;
    // Frames captured in [camera_stop, camera_resume) are Lost.
    return at < camera_stop_ ? Capture::Before : Capture::Lost;
}

CaptureRestart::Capture CaptureRestart::block(uint64_t begin, uint64_t end) const {
    // A block that ends exactly at mic_stop still counts as Before. A block that straddles either
    // edge of the gap is Lost.
    if (end <= mic_stop_)
        return Capture::Before;
    return begin >= mic_resume_ ? Capture::After : Capture::Lost;
}

uint64_t CaptureRestart::first_frame_after(int fps) const {
    const auto rate = static_cast<uint64_t>(fps);
    auto captured = [&](uint64_t k) { return k * NS_PER_SECOND / rate; };
    // For example, with camera_resume 1.5e9 ns at 30 fps, the estimate is ceil(45) = 45.
    // captured(45) is 1500000000, which is not below the resumption, and captured(44) is
    // 1466666666, which is below it, so the result is 45.
    auto k = static_cast<uint64_t>(
        std::ceil(static_cast<double>(camera_resume_) * static_cast<double>(fps) / 1e9));
    // The estimate is off by a frame at most (rounding in the division of the schedule).
    for (int step = 0; step < 2 && captured(k) < camera_resume_; ++step)
        ++k;
    // The k > 0 guard keeps k - 1 from wrapping around to the largest uint64.
    for (int step = 0; step < 2 && k > 0 && captured(k - 1) >= camera_resume_; ++step)
        --k;
    return k;
}

std::string restart_problem(const PhoneOptions& phone) {
    if (!phone.restart_ms)
        return {};
    const double gap = *phone.restart_ms;
    // finite_within accepts the upper bound itself, so the second test excludes a gap of exactly
    // PAUSE_LIMIT_MS.
    if (!finite_within(gap, 0, PAUSE_LIMIT_MS) || gap >= PAUSE_LIMIT_MS)
        return "the restart's gap must be 0 to below 2000 ms, the reader's receive time-out";
    if (!std::isfinite(phone.restart_after) || phone.restart_after < 0)
        return "the restart's time must be 0 or more seconds";
    if (!finite_within(phone.restart_shift_ms, MIN_JUMP_MS, MAX_TIMESTAMP_OFFSET_MS))
        return "the restart's shift must be -3600000 ms (back to the phone clock's start) to "
               "2^62 ns";
    const double stop = phone.restart_audio_stop_ms, resume = phone.restart_audio_resume_ms;
    if (!finite_within(stop, -PAUSE_LIMIT_MS, PAUSE_LIMIT_MS) ||
        !finite_within(resume, -PAUSE_LIMIT_MS, PAUSE_LIMIT_MS))
        return "the microphone's stop and resumption must be within 2000 ms of the camera's";
    // The microphone's gap is the camera's gap, minus the stop offset, plus the resume offset. For
    // example, a gap of 500 with stop -100 and resume 200 gives 800 ms.
    const double mic_gap = gap - stop + resume;
    if (mic_gap < 0 || mic_gap >= PAUSE_LIMIT_MS)
        return "the microphone must resume after it stops, within 2000 ms, the reader's receive "
               "time-out";
    // restart_after in milliseconds plus the stop offset is the microphone's stop, measured from
    // the stream's start.
    if (phone.restart_after * 1000 + stop < 0)
        return "the microphone cannot stop before the stream begins";
    if (phone.restart_config && !phone.video)
        return "a phone without video sends no configuration on its restart";
    return {};
}

} // namespace tarvi::sim
