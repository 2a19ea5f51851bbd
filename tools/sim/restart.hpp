// A capture restart of a simulated phone (PhoneOptions::restart_ms and its companions) laid out
// on the phone's clock: which frames and audio blocks the camera and the microphone capture
// around it, and which of them resume on the new footing.
#pragma once

#include "tools/sim/simulator.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvi::sim {

class CaptureRestart {
public:
    // The restart of `phone`; none when it has none, or when it would come 2^62 ns (146 years) or
    // more into the stream. `phone` has passed `restart_problem`.
    static std::optional<CaptureRestart> of(const PhoneOptions& phone);

    enum class Capture {
        Before, // captured before the stop: sent as usual
        Lost,   // not captured, never sent
        After,  // captured after the resumption: stamped anew
    };
    // A frame captured `at` phone nanoseconds after the stream's start.
    Capture frame(uint64_t at) const;
    // An audio block that records [begin, end), in phone nanoseconds after the stream's start.
    Capture block(uint64_t begin, uint64_t end) const;
    // The first frame captured after the resumption, frame k being captured k * 10^9 / fps phone
    // nanoseconds after the stream's start (as StreamSchedule has it).
    uint64_t first_frame_after(int fps) const;

    // Phone nanoseconds after the stream's start.
    uint64_t camera_stop() const { return camera_stop_; }
    uint64_t camera_resume() const { return camera_resume_; }
    uint64_t mic_stop() const { return mic_stop_; }
    uint64_t mic_resume() const { return mic_resume_; }
    int64_t shift_ns() const { return shift_ns_; }

private:
    uint64_t camera_stop_ = 0, camera_resume_ = 0;
    uint64_t mic_stop_ = 0, mic_resume_ = 0;
    int64_t shift_ns_ = 0;
};

// Why `phone`'s restart cannot be simulated, for people to read; empty when it can or there is
// none.
std::string restart_problem(const PhoneOptions& phone);

} // namespace tarvi::sim
