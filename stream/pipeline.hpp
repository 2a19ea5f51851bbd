// Pipeline: one phone connection, from packets read to pictures and sound on the host's clock.
// It owns what lives as long as the connection: Timeline, ClockRecovery, CatchUp, StreamDecoder
// and AudioRetimer. Pictures are handed on as soon as they are decoded, since the host shows the
// newest one at its next render tick; sound is placed after its phone instant by the delay at
// which pictures show (the mean of the middle half of recent `picture_shown` reports), so that a
// flash and a beep made together come out together. Host-free and lock-free: one thread drives it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stream/audio_retimer.hpp"
#include "stream/catch_up.hpp"
#include "stream/clock_recovery.hpp"
#include "stream/media.hpp"
#include "stream/packet.hpp"
#include "stream/stream_decoder.hpp"
#include "stream/time.hpp"
#include "stream/timeline.hpp"

namespace tarvi {

// Receives a pipeline's pictures and sound, on the thread that calls `take`, before it returns.
// Nothing may be thrown out of these calls.
class PipelineOutput {
public:
    // A picture to show now. `timestamp` is its phone instant on the host's clock plus the delay
    // at which pictures show; `number` counts the connection's pictures from 1, for
    // Pipeline::picture_shown.
    virtual void show(const Picture& picture, HostTime timestamp, uint64_t number) = 0;
    // Sound whose first sample plays at `timestamp`; consecutive blocks follow on sample by
    // sample unless the timestamp says otherwise.
    virtual void play(const SoundBlock& sound, HostTime timestamp) = 0;

protected:
    PipelineOutput() = default;
    PipelineOutput(const PipelineOutput&) = default;
    PipelineOutput& operator=(const PipelineOutput&) = default;
    ~PipelineOutput() = default;
};

struct PipelineOptions {
    uint64_t seed = 0;            // draws the catch-up's thresholds: one per connection
    Nanoseconds tick_interval{0}; // the host's frame interval, 0 when unknown
    StreamDecoder::DecoderFactory decoders = &video::Decoder::create;
};

class Pipeline {
public:
    // Pictures at first show after half a tick and this much decoding.
    static constexpr Nanoseconds FIRST_DECODE_GUESS{5'000'000};
    // Reports taken for the delay: ten seconds at 30 fps, so that one slow decode or one picture
    // that just missed its tick does not move the sound, while the slow drift of the ticks' phase
    // against the phone's pictures is followed. The guess stands until MIN_REPORTS have come, so
    // that one slow first decode does not place the sound.
    static constexpr std::size_t PICTURE_WINDOW = 300;
    static constexpr std::size_t MIN_REPORTS = 3;
    // The reader is behind once every packet it read for this long had been waiting for it.
    static constexpr Nanoseconds READER_BEHIND{50'000'000};

    explicit Pipeline(PipelineOutput& output, PipelineOptions options = PipelineOptions{});
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Takes one packet read at `arrival`. `waiting_before_read`: the bytes of the stream that had
    // come in unread when the reader began to read this packet; more than none means the reader
    // is behind (not given: unknown, and lateness is taken for the reader's). A fault means the
    // stream cannot go on.
    ConsumeFault take(const Packet& packet, HostTime arrival,
                      std::optional<std::size_t> waiting_before_read = std::nullopt);

    // The host's render tick at `tick` showed picture `number` (the newest it had been given).
    void picture_shown(uint64_t number, HostTime tick);

    // For tools and tests.
    Nanoseconds sound_delay() const { return delay_; }
    uint64_t handed_count() const { return handed_.count; }
    const Timeline& timeline() const { return timeline_; }
    const ClockRecovery& clock() const { return clock_; }
    const CatchUp& catch_up() const { return catch_up_; }
    const AudioRetimer::Counts& sound_counts() const { return retimer_.counts(); }
    uint64_t pictures_failed() const { return decoder_.pictures_dropped(); }
    // Blocks of sound the resampler could not take.
    uint64_t sound_blocks_lost() const { return sound_blocks_lost_; }

private:
    class Showing;
    // The pictures handed most recently, by number, with their mapped phone instants.
    struct HandedPicture {
        uint64_t number = 0;
        HostTime instant;
    };
    struct HandedPictures {
        std::array<HandedPicture, 16> recent{};
        uint64_t count = 0;
        // Notes one more picture at `instant`; returns its number.
        uint64_t add(HostTime instant);
    };

    ConsumeFault take_timed(const Packet& packet, HostTime arrival,
                            std::optional<std::size_t> waiting_before_read);
    void play(std::span<const uint8_t> pcm, PhoneTime at, HostTime arrival);
    void delay_observed(Nanoseconds delay);
    void forget_delays();

    PipelineOutput& output_;
    Timeline timeline_;
    ClockRecovery clock_;
    CatchUp catch_up_;
    StreamDecoder decoder_;
    AudioRetimer retimer_;
    std::optional<HostTime> behind_since_; // every packet read since had been waiting
    uint64_t sound_blocks_lost_ = 0;

    HandedPictures handed_;
    std::vector<Nanoseconds> delays_; // ring of the last PICTURE_WINDOW reports
    std::size_t next_delay_ = 0;
    std::vector<Nanoseconds> scratch_;
    Nanoseconds delay_;
};

} // namespace tarvi
