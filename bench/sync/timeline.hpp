// What OBS's output holds of the test pattern: where the flash turns white on the video timeline,
// where the beep starts on the audio timeline, where silence was put into the sound, and the two
// paired per phone second.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace syncbench {

// Output frames in order, each with its timestamp and whether the flash square is white.
class FlashTimeline {
public:
    void frame(uint64_t timestamp, bool white);
    const std::vector<uint64_t>& onsets() const { return onsets_; } // first white frames
    uint64_t frames() const { return frames_; }

private:
    std::vector<uint64_t> onsets_;
    uint64_t frames_ = 0;
    bool white_ = false;
};

// The mixed sound, one channel, block by block in order.
class SoundTimeline {
public:
    static constexpr uint32_t RATE = 48000;
    // Above the quiet tone (about -30 dBFS) and well below the beep (about -6 dBFS).
    static constexpr float BEEP_LEVEL = 0.1f;
    // The beep has ended after this many samples below BEEP_LEVEL (its own zero crossings last
    // a few samples).
    static constexpr uint32_t BEEP_END = RATE / 200;
    // Shorter runs of exact zeros can be the waveform itself; libobs fills what a source did not
    // deliver in time with whole blocks of them.
    static constexpr uint32_t MIN_GAP = 64;

    void block(uint64_t timestamp, const float* samples, uint32_t count);

    struct Gap {
        uint64_t timestamp = 0; // of its first zero
        uint32_t samples = 0;
    };
    // First samples above the level, each after at least BEEP_END samples of sound.
    const std::vector<uint64_t>& onsets() const { return onsets_; }
    const std::vector<Gap>& gaps() const { return gaps_; } // once the sound has begun
    bool sounding() const { return sounding_; }
    uint64_t first_sound() const { return first_sound_; } // timestamp of the first non-zero sample
    uint64_t samples() const { return samples_; }

private:
    std::vector<uint64_t> onsets_;
    std::vector<Gap> gaps_;
    uint64_t samples_ = 0;
    bool sounding_ = false; // a non-zero sample has been seen
    uint64_t first_sound_ = 0;
    bool in_beep_ = false;
    uint32_t below_ = 0;
    uint64_t heard_ = 0; // samples since the sound began or resumed after a gap
    Gap zeros_;
};

// One phone second whose flash and beep were both found.
struct Second {
    int64_t index = 0;     // phone seconds since the stream began
    uint64_t flash = 0;    // output timestamps, ns
    uint64_t beep = 0;     //
    double picture_ms = 0; // flash onset - the host instant of the phone's flash
    double sound_ms = 0;   // beep onset - the same instant
    double offset_ms() const { return sound_ms - picture_ms; } // positive: sound late
};

// Pairs flash and beep onsets by the phone second they show. `instant(m)` is the host time (ns,
// os_gettime_ns's clock) at which the phone's clock read the start of phone second m of the
// stream. Each timeline is followed on its own: every onset belongs to the second that keeps its
// lag closest to the lag of the onset before, so a lag that grows without limit is still
// followed. The first flash belongs to the second it lags by -0.25 to 0.75 s. The stream's sound
// begins with its first sample, phone time 0: the first beep belongs to the second it lags by
// within 0.5 s of the lag of `first_sound`, the sound's first non-zero sample in the output (0
// when unknown: as the flash), which holds however late the sound is placed unless libobs dropped
// half a second or more of its beginning.
std::vector<Second> pair_seconds(const std::vector<uint64_t>& flashes,
                                 const std::vector<uint64_t>& beeps, uint64_t first_sound,
                                 const std::function<int64_t(int64_t)>& instant);

// Summary of offsets over seconds.
struct OffsetFigures {
    std::size_t seconds = 0;
    double median = 0, min = 0, max = 0;
    double drift_ms_per_minute = 0; // least-squares slope of the offset against time
    // The same for each latency. The picture's moves in whole output frames: as a phone clock off
    // by r runs its frames past OBS's render ticks, the picture's latency climbs a sawtooth of one
    // frame interval, which biases a fit over a minute or two by up to about 12 ms a minute at
    // 300 ppm (under 0.2 over ten minutes); the sound's latency has no such steps.
    double picture_drift = 0, sound_drift = 0;
    std::size_t outside_r37 = 0;         // sound more than 40 ms early or 60 ms late
    double picture_ms = 0, sound_ms = 0; // median latencies
};
OffsetFigures summarise(const std::vector<Second>& seconds);

} // namespace syncbench
