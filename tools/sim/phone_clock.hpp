// A simulated phone's clock against the host's, and the order and moments in which the phone
// sends its packets.
//
// The phone's clock runs (1 + ppm / 10^6) times as fast as the host's steady clock (CLOCK_MONOTONIC
// on Linux, the clock of libobs's os_gettime_ns). Everything the phone does is timed by its own
// clock: packet timestamps, the pace of its frames and the microphone's 48 kHz sample clock. A
// fast phone therefore sends more frames and more samples per host second than its nominal rates.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvi::sim {

struct PhoneClock {
    int64_t host_origin = 0;   // a host instant, nanoseconds of std::chrono::steady_clock
    uint64_t phone_origin = 0; // what the phone's clock read at that instant, nanoseconds
    double ppm = 0;            // rate against the host's clock: positive runs fast

    uint64_t phone_at(int64_t host_ns) const;
    int64_t host_at(uint64_t phone_ns) const;
    uint64_t phone_at(std::chrono::steady_clock::time_point host) const;
    std::chrono::steady_clock::time_point host_time_at(uint64_t phone_ns) const;
};

// What the phone's stream sends besides its configuration, and how.
struct StreamTiming {
    int fps = 30;
    bool video = true;
    bool audio = true;
    int mic_block = 480;        // samples per audio packet
    double mic_delay_ms = 0;    // from a full block to its packet being sent
    double video_jitter_ms = 0; // each frame is sent up to this much late, in order
    uint64_t seed = 1;          // for the jitter
};

// The packets of one stream, in sending order. Frame k carries the phone time t0 + k/fps and is
// sent when the phone's clock reads it, plus its jitter, and never before the frame ahead of it.
// Audio block j carries the phone time of its first sample, t0 + j*block/48000, and is sent when
// its last sample has been recorded (the phone time of sample (j+1)*block), plus the delay.
class StreamSchedule {
public:
    StreamSchedule(const PhoneClock& clock, uint64_t t0, const StreamTiming& timing);

    enum class Kind { Video, Audio };
    struct Packet {
        Kind kind = Kind::Video;
        uint64_t index = 0;        // frame number or block number within the stream
        uint64_t timestamp = 0;    // phone time, nanoseconds
        int64_t send_at = 0;       // host time, nanoseconds of std::chrono::steady_clock
        uint64_t first_sample = 0; // audio: the block's first sample within the stream
    };

    // The next packet to send (the one due first; video first on a tie).
    const Packet& next() const { return video_.send_at <= audio_.send_at ? video_ : audio_; }
    void advance();

private:
    void plan_video();
    void plan_audio();

    PhoneClock clock_;
    uint64_t t0_;
    StreamTiming timing_;
    uint64_t random_;
    int64_t last_video_send_;
    Packet video_, audio_;
};

} // namespace tarvi::sim
