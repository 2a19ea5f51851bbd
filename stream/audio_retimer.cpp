#include "stream/audio_retimer.hpp"

#include <algorithm>
#include <cmath>

namespace tarvi {

namespace {

constexpr double NS_PER_SAMPLE = 1e9 / AudioRetimer::SAMPLE_RATE;
constexpr uint64_t NS_PER_SECOND = 1'000'000'000;

int64_t signed_difference(uint64_t a, uint64_t b) {
    return static_cast<int64_t>(a - b);
}

// Samples of silence for `ns` nanoseconds.
std::size_t samples_for(uint64_t ns) {
    return static_cast<std::size_t>(ns * AudioRetimer::SAMPLE_RATE / NS_PER_SECOND);
}

} // namespace

void AudioRetimer::reset() {
    resampler_.reset();
    started_ = false;
    cutting_ = false;
    anchor_ns_ = 0;
    out_since_anchor_ = 0;
    counts_ = Counts{};
}

uint64_t AudioRetimer::next_timestamp() const {
    return anchor_ns_ + out_since_anchor_ * NS_PER_SECOND / SAMPLE_RATE;
}

void AudioRetimer::emit(const Sink& sink) {
    if (output_.empty())
        return;
    const uint64_t timestamp = next_timestamp();
    out_since_anchor_ += output_.size();
    // Whole seconds move into the anchor: 48000 samples are exactly one second.
    anchor_ns_ += out_since_anchor_ / SAMPLE_RATE * NS_PER_SECOND;
    out_since_anchor_ %= SAMPLE_RATE;
    counts_.samples_out += output_.size();
    sink(output_.data(), static_cast<uint32_t>(output_.size()),
         HostTime(Nanoseconds(static_cast<int64_t>(timestamp))));
    output_.clear();
}

// Starts the output stream `silence` samples before `first_ns`, with those samples of silence.
void AudioRetimer::start_at(uint64_t first_ns, std::size_t silence, const Sink& sink) {
    anchor_ns_ = first_ns - silence * NS_PER_SECOND / SAMPLE_RATE;
    out_since_anchor_ = 0;
    output_.assign(silence, 0);
    emit(sink);
}

bool AudioRetimer::push(std::span<const uint8_t> pcm, HostTime target, double host_per_phone,
                        HostTime now, const Sink& sink) {
    const std::size_t frames = pcm.size() / 2;
    if (frames == 0)
        return true; // libswresample would take an empty input as the end of the stream
    uint64_t target_ns = to_ns(target);
    const uint64_t now_ns = to_ns(now);
    input_.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        input_[i] = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i]) |
                                         static_cast<uint16_t>(pcm[2 * i + 1]) << 8);
    }
    counts_.samples_in += frames;
    if (!std::isfinite(host_per_phone) || host_per_phone <= 0)
        host_per_phone = 1.0;
    const double ns_per_input = NS_PER_SAMPLE * host_per_phone;
    std::span<const int16_t> input(input_);

    if (!started_) {
        // A block comes in a block's length after its first sample at the earliest; skip what
        // came in later than that and a little.
        const auto slack =
            static_cast<int64_t>(static_cast<double>(frames) * ns_per_input) + START_SLACK.count();
        const uint64_t oldest = now_ns - static_cast<uint64_t>(slack);
        if (signed_difference(target_ns, oldest) < 0) {
            const double late = static_cast<double>(signed_difference(oldest, target_ns));
            const auto skip =
                std::min(frames, static_cast<std::size_t>(std::ceil(late / ns_per_input)));
            counts_.skipped_at_start += skip;
            input = input.subspan(skip);
            target_ns +=
                static_cast<uint64_t>(std::llround(static_cast<double>(skip) * ns_per_input));
        }
        if (input.empty())
            return true;
        if (!resampler_)
            resampler_ = audio::Resampler::create(SAMPLE_RATE);
        if (!resampler_)
            return false;
        started_ = true;
        const std::size_t preroll = input.size() + PREROLL_WINDOWS * HOST_WINDOW_SAMPLES;
        start_at(target_ns, preroll, sink);
        counts_.preroll = preroll;
        counts_.samples_out -= preroll;
    }

    // The next sample out is the input sample `delay` before this block's first one.
    const double delay = resampler_->delay();
    const double due = static_cast<double>(target_ns) - delay * ns_per_input;
    double error = static_cast<double>(signed_difference(next_timestamp(), target_ns)) +
                   (static_cast<double>(target_ns) - due); // > 0: the sound runs late
    counts_.last_error = Nanoseconds(std::llround(error));

    if (error > static_cast<double>(RESYNC.count()))
        cutting_ = true;
    if (cutting_) {
        // The targets moved back (or the stream fell far behind them): cut input to meet them,
        // over as many blocks as that takes.
        const auto cut =
            std::min(input.size(), static_cast<std::size_t>(std::llround(error / ns_per_input)));
        counts_.cut += cut;
        input = input.subspan(cut);
        error -= static_cast<double>(cut) * ns_per_input;
        cutting_ = error > ns_per_input;
    } else if (error < -static_cast<double>(MAX_PAD.count())) {
        // Far ahead of the stream's end (the phone paused): start afresh at the target and
        // leave the gap to the host, instead of filling it.
        ++counts_.restarts;
        start_at(static_cast<uint64_t>(std::llround(due)), 0, sink);
        error = 0;
    } else if (error < -static_cast<double>(RESYNC.count())) {
        // Ahead by a little more than steering can take up: pad with silence up to the target.
        const std::size_t pad = samples_for(static_cast<uint64_t>(std::llround(-error)));
        output_.assign(pad, 0);
        counts_.padded += pad;
        emit(sink);
        error += static_cast<double>(pad) * NS_PER_SAMPLE;
    }

    // Fewer samples out than in when the sound runs late, more when it runs early.
    const double steer = std::clamp(error / 1e9 / CORRECTION_SECONDS, -CORRECTION, CORRECTION);
    if (!resampler_->set_ratio(host_per_phone * (1.0 - steer)))
        return false;
    if (!input.empty() && !resampler_->convert(input, output_))
        return false;
    emit(sink);
    return true;
}

} // namespace tarvi
