/*
 * Maps the phone's timestamps onto the host clock and places pictures and sound at one shared
 * delay after that mapped instant. `packet_read` feeds ClockRecovery with each packet;
 * `present_frame` outputs a frame at mapped instant plus delay, then, if the Source's shown count
 * moved, adds the reported delay to a ring of recent delays and takes their median as the new
 * delay. `present_audio` hands sound to AudioRetimer with the same delay and the clock's rate, and
 * each block the retimer emits goes to the host as mono 16-bit audio.
 */
#include "source/presenter.hpp"

#include <algorithm>
#include <mutex>
#include <span>

#include <util/platform.h>

#include "source/source.hpp"

namespace tarvi {

namespace {

// Pictures' delays are taken as the median of the last ten seconds at 30 fps: one slow decode
// or one picture that just missed its tick does not move the sound, and the slow drift of the
// ticks' phase against the phone's pictures is followed.
constexpr std::size_t PICTURE_WINDOW = 300;
// Before the first picture: half a tick's wait and a quick decode.
constexpr int64_t FIRST_DECODE_GUESS_NS = 5'000'000;

// Zero when the host has no video info or a zero rate. At 30000/1001 fps this gives 1e9 × 1001 /
// 30000 = 33,366,666 ns.
uint64_t tick_interval_ns() {
    obs_video_info info{};
    if (!obs_get_video_info(&info) || info.fps_num == 0 || info.fps_den == 0)
        return 0;
    return uint64_t{1'000'000'000} * info.fps_den / info.fps_num;
}

// Copies into `scratch` so the ring's order is kept. The index truncates: with q = 0.5 and four
// values k = 1, the lower median. `values` must not be empty.
int64_t quantile(const std::vector<int64_t>& values, double q, std::vector<int64_t>& scratch) {
    scratch = values;
    const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(scratch.size() - 1));
    std::nth_element(scratch.begin(), scratch.begin() + k, scratch.end());
    return scratch[static_cast<std::size_t>(k)];
}

// Grows until full, then overwrites the oldest entry. With capacity 3, after a, b, c the value d
// replaces a at index 0 and `next` becomes 1.
void remember(std::vector<int64_t>& ring, std::size_t& next, std::size_t capacity, int64_t value) {
    if (ring.size() < capacity) {
        ring.push_back(value);
        return;
    }
    ring[next] = value;
    next = (next + 1) % capacity;
}

} // namespace

Presenter::Presenter(Source& self) : self_(self), source_(self.source) {
    {
        std::lock_guard lock(self_.mutex);
        shown_seen_ = self_.shown; // what showed before this connection does not count
    }
    // At 30 fps: 33,333,333 / 2 + 5,000,000 = 21,666,666 ns.
    picture_delay_ns_ = static_cast<int64_t>(tick_interval_ns() / 2) + FIRST_DECODE_GUESS_NS;
    picture_delays_.reserve(PICTURE_WINDOW);
}

int64_t Presenter::packet_read(const tarvi::Packet& packet, uint64_t arrival_ns) {
    if (packet.type != tarvi::PACKET_CONFIG && packet.type != tarvi::PACKET_VIDEO &&
        packet.type != tarvi::PACKET_AUDIO)
        return 0;
    // Observed before the lateness is taken, so the mapping already includes this packet.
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
    return picture_delay_ns_;
}

void Presenter::present_frame(const obs_source_frame& frame) {
    // No packet has fed the clock yet: this frame's timestamp and the current time seed the
    // mapping so that `to_host` has one.
    if (!clock_.ready())
        clock_.observe(frame.timestamp, os_gettime_ns());
    const uint64_t instant = clock_.to_host(frame.timestamp);
    obs_source_frame on_host_clock = frame;
    on_host_clock.timestamp = instant + static_cast<uint64_t>(delay_ns());
    obs_source_output_video(source_, &on_host_clock);

    bool shown = false;
    int64_t shown_after = 0;
    {
        std::lock_guard lock(self_.mutex);
        self_.handed_instant = instant;
        ++self_.handed;
        // A changed count means a tick reported a shown picture since the last look; several
        // reports between two frames yield one sample.
        if (self_.shown != shown_seen_) {
            shown_seen_ = self_.shown;
            shown_after = self_.shown_delay;
            shown = true;
        }
    }
    if (shown) {
        remember(picture_delays_, next_picture_, PICTURE_WINDOW, shown_after);
        picture_delay_ns_ = quantile(picture_delays_, 0.5, scratch_);
    }
}

void Presenter::present_audio(const obs_source_audio& audio) {
    const uint64_t now = os_gettime_ns();
    if (!clock_.ready())
        clock_.observe(audio.timestamp, now);
    const uint64_t instant = clock_.to_host(audio.timestamp);

    // Two bytes per mono 16-bit sample.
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

} // namespace tarvi
