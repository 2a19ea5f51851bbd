#include "stream/pipeline.hpp"

#include <algorithm>
#include <new>

namespace tarvi {

namespace {

video::Effort effort(CatchUp::Level level) {
    switch (level) {
    case CatchUp::Level::Full:
        return video::Effort::Full;
    case CatchUp::Level::SkipDeblocking:
        return video::Effort::SkipDeblocking;
    default:
        return video::Effort::SkipUnreferenced;
    }
}

Nanoseconds block_duration(std::size_t bytes) {
    return Nanoseconds(static_cast<int64_t>(bytes / 2 * 1'000'000'000ull / SOUND_RATE));
}

} // namespace

// Hands one call's pictures to the output, each at its phone instant on the host's clock plus
// the delay at which pictures show, and notes them for `picture_shown`.
class Pipeline::Showing final : public StreamDecoder::Pictures {
public:
    Showing(PipelineOutput& output, const ClockRecovery& clock, Nanoseconds delay,
            HandedPictures& handed)
        : output_(output), clock_(clock), delay_(delay), handed_(handed) {}

    void picture(const Picture& picture, PhoneTime at) override {
        // Pictures before the first timed packet (none is decoded before one) have no mapping.
        if (!clock_.ready())
            return;
        const HostTime instant = clock_.to_host(at);
        output_.show(picture, instant + delay_, handed_.add(instant));
    }

private:
    PipelineOutput& output_;
    const ClockRecovery& clock_;
    const Nanoseconds delay_;
    HandedPictures& handed_;
};

uint64_t Pipeline::HandedPictures::add(HostTime instant) {
    const uint64_t number = ++count;
    recent[number % recent.size()] = {number, instant};
    return number;
}

Pipeline::Pipeline(PipelineOutput& output, PipelineOptions options)
    : output_(output), catch_up_(options.seed), decoder_(std::move(options.decoders)),
      delay_(options.tick_interval / 2 + FIRST_DECODE_GUESS) {
    delays_.reserve(PICTURE_WINDOW);
    scratch_.reserve(PICTURE_WINDOW);
}

ConsumeFault Pipeline::take(const Packet& packet, HostTime arrival,
                            std::optional<std::size_t> waiting_before_read) {
    try {
        return take_timed(packet, arrival, waiting_before_read);
    } catch (const std::bad_alloc&) {
        return ConsumeFault::OutOfMemory;
    }
}

ConsumeFault Pipeline::take_timed(const Packet& packet, HostTime arrival,
                                  std::optional<std::size_t> waiting_before_read) {
    Showing showing(output_, clock_, delay_, handed_);
    const bool video = packet.type == PacketType::Video;
    if (!video && packet.type != PacketType::Audio) {
        // Configurations and ignored packets: their timestamps mean nothing for timing. A new
        // configuration may drain the old decoder's last pictures.
        return decoder_.consume(packet, showing, PhoneTime()).fault;
    }

    // A packet that was already waiting when the reader came to it: the reader may be behind.
    // It is, once every packet for READER_BEHIND has been waiting: packets that merely came
    // together (a block of sound behind a picture) leave it idle in between.
    const bool queued = !waiting_before_read || *waiting_before_read > 0;
    if (!queued)
        behind_since_.reset();
    else if (!behind_since_)
        behind_since_ = arrival;
    const bool reader_behind = behind_since_ && arrival - *behind_since_ >= READER_BEHIND;

    // Place it; a re-anchored timeline makes what was learned of the old one worthless.
    const Timeline::Placement placed = timeline_.place(
        video ? Timeline::Stream::Video : Timeline::Stream::Audio, phone_time(packet.timestamp),
        arrival, video ? Nanoseconds(0) : block_duration(packet.payload.size()), reader_behind);
    if (placed.reanchored) {
        clock_.rebase();
        catch_up_.rebase();
        forget_delays();
    }
    if (placed.trusted)
        clock_.observe(placed.at, arrival);

    const CatchUp::Level level =
        catch_up_.packet_read(clock_.lateness(placed.at, arrival), arrival, queued);
    decoder_.set_effort(effort(level));

    if (video) {
        const bool was_dropping = catch_up_.dropping();
        if (!catch_up_.admit_video(is_key_picture(packet.payload), arrival))
            return ConsumeFault::None;
        if (was_dropping) {
            // The backlog is gone: the pictures from here on show how late pictures now are.
            forget_delays();
        }
    }

    // Decode, and show what came out; play the sound.
    const StreamDecoder::Consumed consumed = decoder_.consume(packet, showing, placed.at);
    if (!consumed.sound.empty())
        play(consumed.sound, consumed.sound_at, arrival);
    return consumed.fault;
}

void Pipeline::forget_delays() {
    delays_.clear();
    next_delay_ = 0;
}

void Pipeline::play(std::span<const uint8_t> pcm, PhoneTime at, HostTime arrival) {
    const HostTime target = clock_.to_host(at) + delay_;
    const bool played =
        retimer_.push(pcm, target, clock_.host_per_phone(), arrival,
                      [this](const int16_t* samples, uint32_t frames, HostTime timestamp) {
                          output_.play(SoundBlock{samples, frames}, timestamp);
                      });
    if (!played)
        ++sound_blocks_lost_;
}

void Pipeline::picture_shown(uint64_t number, HostTime tick) {
    const HandedPicture& handed = handed_.recent[number % handed_.recent.size()];
    if (number == 0 || handed.number != number)
        return; // too old to know, or not ours
    delay_observed(tick - handed.instant);
}

void Pipeline::delay_observed(Nanoseconds delay) {
    if (delays_.size() < PICTURE_WINDOW) {
        delays_.push_back(delay);
    } else {
        delays_[next_delay_] = delay;
        next_delay_ = (next_delay_ + 1) % PICTURE_WINDOW;
    }
    if (delays_.size() < MIN_REPORTS)
        return;
    // The mean of the middle half: when the host misses ticks, pictures show either at the next
    // tick or one later, and a median jumps between the two as their shares cross one half,
    // while this moves smoothly with the shares; the outer quarters keep a slow decode out.
    scratch_.assign(delays_.begin(), delays_.end());
    const auto quarter = static_cast<std::ptrdiff_t>(scratch_.size() / 4);
    const auto low = scratch_.begin() + quarter;
    const auto high = scratch_.end() - quarter;
    std::nth_element(scratch_.begin(), low, scratch_.end());
    std::nth_element(low, high - 1, scratch_.end());
    Nanoseconds sum{0};
    for (auto it = low; it != high; ++it)
        sum += *it;
    delay_ = sum / (high - low);
}

} // namespace tarvi
