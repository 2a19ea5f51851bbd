// AudioRetimer: puts one connection's sound on this computer's clock.
//
// The host plays a source's sound by sample count: once a block is placed, the next one that
// starts within a few tens of milliseconds of where the last ended is appended to it, whatever
// its timestamp says. So the number of samples has to match the host's clock, not the phone's:
// a phone whose clock runs 300 ppm fast delivers 48014 samples in one of our seconds, and
// handed over as they are they would pile up (sound later and later) or, from a slow phone, run
// dry (gaps of silence).
//
// For every block the owner says where on this computer's clock its first sample should play
// (`target_ns`) and how fast the phone's clock runs against ours. The retimer hands out one
// continuous stream of samples with timestamps on our clock, resampled by the clocks' ratio and
// by a small correction (at most CORRECTION of the rate, so no one hears the pitch move) that
// steers the stream onto the targets. A block may come in after its target: a microphone sends
// a block when it is full, and the host's audio buffering absorbs that. Sound that comes in later
// than that at the start of a connection (it waited behind the decoder's set-up) is skipped, so
// that it does not raise the host's buffering for good; after that no sample is dropped or added
// unless the targets move by more than RESYNC_NS: a stream running late is then cut to meet
// them; one running early gets at most MAX_PAD_NS of silence, and beyond that (the phone paused
// sending) it starts afresh at the target, where the host leaves the gap silent. No buffer is
// ever sized by how far a target moved.
//
// The stream starts with a little silence placed before the first sample, as far back as a block
// and PREROLL_WINDOWS of the host's mixing windows: the host raises its audio buffering for it
// once, at the start, deep enough that every later block, which comes in up to a block's length
// after its target, is there whole when the host mixes it, even when the reader was held up for a
// while. Without it the host would raise its buffering later, after a block came too late, and
// shift this source's sound by a window each time.
//
// 16-bit mono at 48 kHz in and out. Timestamps are counted from an anchor that moves on by whole
// seconds, so that they stay exact on a connection of any length. Plain arithmetic on times the
// owner gives it: no clock is read here.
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
    static constexpr int64_t RESYNC_NS = 80'000'000;
    // The most silence added at once; a stream further ahead of its target starts afresh.
    static constexpr int64_t MAX_PAD_NS = 100'000'000;
    // At the start, sound due longer ago than its block's length and this is skipped.
    static constexpr int64_t START_SLACK_NS = 20'000'000;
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
        int64_t last_error_ns = 0;     // where the stream stood against the last target
    };

    // Takes one block of little-endian 16-bit samples (an odd last byte is ignored; an empty
    // block does nothing). `target`: when its first sample should play. `host_per_phone`: ns of
    // this computer's clock per ns of the phone's. `now`: this computer's time now.
    // False when the resampler failed (the block is then lost).
    bool push(std::span<const uint8_t> pcm, HostTime target, double host_per_phone, HostTime now,
              const Sink& sink);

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
