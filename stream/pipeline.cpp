#include "stream/pipeline.hpp"

#include <algorithm>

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

Pipeline::Pipeline(PipelineOutput& output, PipelineOptions options)
    : output_(output), catch_up_(options.seed),
      delay_(options.tick_interval / 2 + FIRST_DECODE_GUESS),
      decoder_([this](const Picture& picture, PhoneTime at) { on_picture(picture, at); },
               [this](std::span<const uint8_t> pcm, PhoneTime at) { on_sound(pcm, at); },
               std::move(options.decoders)) {
    delays_.reserve(PICTURE_WINDOW);
    scratch_.reserve(PICTURE_WINDOW);
}

ConsumeFault Pipeline::take(const Packet& packet, HostTime arrival,
                            std::optional<std::size_t> waiting_before_read) {
    arrival_ = arrival;
    const bool video = packet.type == PacketType::Video;
    if (!video && packet.type != PacketType::Audio) {
        // Configurations and ignored packets: their timestamps mean nothing for timing.
        return decoder_.consume(packet, PhoneTime());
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
    return decoder_.consume(packet, placed.at);
}

void Pipeline::forget_delays() {
    delays_.clear();
    next_delay_ = 0;
}

void Pipeline::on_picture(const Picture& picture, PhoneTime at) {
    const HostTime instant = clock_.to_host(at);
    const uint64_t number = ++handed_count_;
    recent_[number % recent_.size()] = {number, instant};
    output_.show(picture, instant + delay_, number);
}

void Pipeline::on_sound(std::span<const uint8_t> pcm, PhoneTime at) {
    const HostTime target = clock_.to_host(at) + delay_;
    retimer_.push(pcm, target, clock_.host_per_phone(), arrival_,
                  [this](const int16_t* samples, uint32_t frames, HostTime timestamp) {
                      output_.play(SoundBlock{samples, frames}, timestamp);
                  });
}

void Pipeline::picture_shown(uint64_t number, HostTime tick) {
    const HandedPicture& handed = recent_[number % recent_.size()];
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
    scratch_.assign(delays_.begin(), delays_.end());
    const auto middle = scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_.size() / 2);
    std::nth_element(scratch_.begin(), middle, scratch_.end());
    delay_ = *middle;
}

} // namespace tarvi
