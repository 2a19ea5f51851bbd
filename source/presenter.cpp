#include "source/presenter.hpp"

#include <algorithm>
#include <span>

#include <util/platform.h>

namespace orvanto {

namespace {

// Pictures' delays are taken as the median of the last ten seconds at 30 fps: one slow decode
// or one picture that just missed its tick does not move the sound, and the slow drift of the
// ticks' phase against the phone's pictures is followed.
constexpr std::size_t PICTURE_WINDOW = 300;
// Sound blocks' arrival delays over the last two seconds of 10 ms blocks; the sound is placed
// no earlier than nine blocks in ten arrive, plus a little.
constexpr std::size_t SOUND_WINDOW = 200;
constexpr double SOUND_QUANTILE = 0.9;
constexpr int64_t SOUND_MARGIN_NS = 2'000'000;
// Before the first picture: half a tick's wait and a quick decode.
constexpr int64_t FIRST_DECODE_GUESS_NS = 5'000'000;

uint64_t tick_interval_ns() {
    obs_video_info info{};
    if (!obs_get_video_info(&info) || info.fps_num == 0 || info.fps_den == 0)
        return 0;
    return uint64_t{1'000'000'000} * info.fps_den / info.fps_num;
}

int64_t quantile(const std::vector<int64_t>& values, double q, std::vector<int64_t>& scratch) {
    scratch = values;
    const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(scratch.size() - 1));
    std::nth_element(scratch.begin(), scratch.begin() + k, scratch.end());
    return scratch[static_cast<std::size_t>(k)];
}

void remember(std::vector<int64_t>& ring, std::size_t& next, std::size_t capacity, int64_t value) {
    if (ring.size() < capacity) {
        ring.push_back(value);
        return;
    }
    ring[next] = value;
    next = (next + 1) % capacity;
}

} // namespace

Presenter::Presenter(obs_source_t* source) : source_(source) {
    picture_delay_ns_ = static_cast<int64_t>(tick_interval_ns() / 2) + FIRST_DECODE_GUESS_NS;
    picture_delays_.reserve(PICTURE_WINDOW);
    sound_delays_.reserve(SOUND_WINDOW);
}

int64_t Presenter::packet_read(const tarvi::Packet& packet, uint64_t arrival_ns) {
    arrival_ns_ = arrival_ns;
    if (packet.type != tarvi::PACKET_CONFIG && packet.type != tarvi::PACKET_VIDEO &&
        packet.type != tarvi::PACKET_AUDIO)
        return 0;
    clock_.observe(packet.timestamp, arrival_ns);
    return clock_.lateness(packet.timestamp, arrival_ns);
}

tarvi::Decoder::FrameSink Presenter::frame_sink() {
    return [this](const obs_source_frame& frame) { present_frame(frame); };
}

tarvi::Decoder::AudioSink Presenter::audio_sink() {
    return [this](const obs_source_audio& audio) { present_audio(audio); };
}

int64_t Presenter::delay_ns() const {
    return std::max(picture_delay_ns_, sound_arrival_ns_ + SOUND_MARGIN_NS);
}

uint64_t Presenter::next_tick(uint64_t handed_ns) const {
    const uint64_t interval = tick_interval_ns();
    const uint64_t last = obs_get_video_frame_time();
    if (interval == 0 || last == 0 || handed_ns < last)
        return handed_ns;
    return last + ((handed_ns - last) / interval + 1) * interval;
}

void Presenter::present_frame(const obs_source_frame& frame) {
    if (!clock_.ready())
        clock_.observe(frame.timestamp, os_gettime_ns());
    const uint64_t instant = clock_.to_host(frame.timestamp);
    obs_source_frame on_host_clock = frame;
    on_host_clock.timestamp = instant + static_cast<uint64_t>(delay_ns());
    obs_source_output_video(source_, &on_host_clock);

    const auto shown_after = static_cast<int64_t>(next_tick(os_gettime_ns()) - instant);
    remember(picture_delays_, next_picture_, PICTURE_WINDOW, shown_after);
    picture_delay_ns_ = quantile(picture_delays_, 0.5, scratch_);
}

void Presenter::present_audio(const obs_source_audio& audio) {
    const uint64_t now = os_gettime_ns();
    if (!clock_.ready())
        clock_.observe(audio.timestamp, now);
    const uint64_t instant = clock_.to_host(audio.timestamp);
    remember(sound_delays_, next_sound_, SOUND_WINDOW, static_cast<int64_t>(arrival_ns_ - instant));
    sound_arrival_ns_ = quantile(sound_delays_, SOUND_QUANTILE, scratch_);

    const std::span<const uint8_t> pcm(audio.data[0], std::size_t{audio.frames} * 2);
    retimer_.push(pcm, instant + static_cast<uint64_t>(delay_ns()), clock_.host_per_phone(), now,
                  [this](const int16_t* samples, uint32_t frames, uint64_t timestamp) {
                      obs_source_audio out{};
                      out.data[0] = reinterpret_cast<const uint8_t*>(samples);
                      out.frames = frames;
                      out.speakers = SPEAKERS_MONO;
                      out.format = AUDIO_FORMAT_16BIT;
                      out.samples_per_sec = tarvi::AudioRetimer::SAMPLE_RATE;
                      out.timestamp = timestamp;
                      obs_source_output_audio(source_, &out);
                  });
}

} // namespace orvanto
