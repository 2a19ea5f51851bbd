// AudioRetimer: one connection's sound as one continuous stream of samples on this computer's
// clock. The host plays a source's sound by sample count, not by timestamp, so the count has to
// follow the host's clock rather than the phone's: every block is resampled by the clocks' ratio
// and by a correction of at most CORRECTION, too small to hear, that steers the stream onto the
// target the owner gives for the block. Errors beyond RESYNC are cut or padded at once, and a
// little silence before the first sample sizes the host's buffering once, at the start.
// 16-bit mono at SAMPLE_RATE; plain arithmetic on the times it is given, no clock is read here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/audio_resampler.hpp"
#include "stream/time.hpp"

namespace tarvi {

class AudioRetimer {
public:
    static constexpr int SAMPLE_RATE = 48000;
    // The largest share of the rate used to steer onto the targets, and the time over which an
    // error is worked off.
    static constexpr double CORRECTION = 0.005;
    static constexpr double CORRECTION_SECONDS = 2.0;
    // Errors beyond this are cut or padded at once.
    static constexpr Nanoseconds RESYNC{80'000'000};
    // The most silence added at once; a stream further ahead of its target starts afresh.
    static constexpr Nanoseconds MAX_PAD{100'000'000};
    // At the start, sound due longer ago than its block's length and this is skipped.
    static constexpr Nanoseconds START_SLACK{20'000'000};
    // The host mixes sound in windows of this many samples and needs a window's samples whole
    // when it mixes it; sound that is late for that makes it shift the source's sound by a window.
    static constexpr uint32_t HOST_WINDOW_SAMPLES = 1024;
    // Windows of silence before the first sample, beyond a block's length: the host's buffering
    // then also covers a reader held up that long (about 128 ms) by a busy computer.
    static constexpr uint32_t PREROLL_WINDOWS = 6;

    // Receives the retimed sound: `frames` samples whose first plays at `timestamp_ns`.
    using Sink = std::function<void(const int16_t* samples, uint32_t frames, HostTime timestamp)>;

    struct Counts {
        uint64_t samples_in = 0;
        uint64_t samples_out = 0;
        uint64_t skipped_at_start = 0; // too late to be played at the start
        uint64_t preroll = 0;          // silence handed out before the first sample
        uint64_t cut = 0;              // dropped to meet a target that jumped back
        uint64_t padded = 0;           // silence added to meet a target that jumped ahead
        uint64_t restarts = 0;         // times the stream started afresh far ahead of its end
        Nanoseconds last_error{0};     // where the stream stood against the last target
    };

    // Takes one block of little-endian 16-bit samples (an odd last byte is ignored; an empty
    // block does nothing). `target`: when its first sample should play. `host_per_phone`: ns of
    // this computer's clock per ns of the phone's. `now`: this computer's time now.
    // False when the resampler failed (the block is then lost).
    [[nodiscard]] bool push(std::span<const uint8_t> pcm, HostTime target, double host_per_phone,
                            HostTime now, const Sink& sink);

    // Forgets the stream: the next block starts a new one.
    void reset();

    const Counts& counts() const { return counts_; }

private:
    uint64_t next_timestamp() const;
    void emit(const Sink& sink);
    void start_at(uint64_t first_ns, std::size_t silence, const Sink& sink);

    std::unique_ptr<audio::Resampler> resampler_;
    bool started_ = false;
    bool cutting_ = false;          // cutting input until the stream meets its targets again
    uint64_t anchor_ns_ = 0;        // timestamp of a sample handed out, on a whole second
    uint64_t out_since_anchor_ = 0; // samples handed out since; below SAMPLE_RATE after emit
    std::vector<int16_t> input_;
    std::vector<int16_t> output_;
    Counts counts_;
};

} // namespace tarvi
