#include "platform/audio_resampler.hpp"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace tarvi::audio {

namespace {

// The compensation is given as a whole number of samples over a distance; over 100 seconds of
// samples one sample is a step of 0.2 ppm at 48 kHz. The distance is set again with every call,
// so it never runs out.
constexpr int COMPENSATION_SECONDS = 100;

} // namespace

void Resampler::Free::operator()(SwrContext* context) const {
    swr_free(&context);
}

Resampler::Resampler(std::unique_ptr<SwrContext, Free> context, int sample_rate)
    : context_(std::move(context)), sample_rate_(sample_rate) {}

Resampler::~Resampler() = default;

std::unique_ptr<Resampler> Resampler::create(int sample_rate) {
    if (sample_rate <= 0 || sample_rate > 384000)
        return nullptr;
    SwrContext* raw = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, sample_rate, &mono, AV_SAMPLE_FMT_S16,
                            sample_rate, 0, nullptr) < 0)
        return nullptr;
    std::unique_ptr<SwrContext, Free> context(raw);
    // Equal rates would otherwise skip the resampler, and compensation needs it.
    if (av_opt_set_int(context.get(), "flags", SWR_FLAG_RESAMPLE, 0) < 0 ||
        swr_init(context.get()) < 0)
        return nullptr;
    return std::unique_ptr<Resampler>(new Resampler(std::move(context), sample_rate));
}

bool Resampler::set_ratio(double output_per_input) {
    if (!std::isfinite(output_per_input))
        return false;
    const double deviation = std::clamp(output_per_input - 1.0, -MAX_DEVIATION, MAX_DEVIATION);
    const int distance = sample_rate_ * COMPENSATION_SECONDS;
    const auto delta = static_cast<int>(std::lround(deviation * distance));
    return swr_set_compensation(context_.get(), delta, distance) >= 0;
}

bool Resampler::convert(std::span<const int16_t> input, std::vector<int16_t>& output) {
    if (input.size() > static_cast<std::size_t>(sample_rate_) * 10)
        return false;
    const int frames = static_cast<int>(input.size());
    const int room = swr_get_out_samples(context_.get(), frames);
    if (room < 0)
        return false;
    const std::size_t start = output.size();
    output.resize(start + static_cast<std::size_t>(room));
    auto* out = reinterpret_cast<uint8_t*>(output.data() + start);
    const auto* in = reinterpret_cast<const uint8_t*>(input.data());
    const int made = swr_convert(context_.get(), &out, room, frames > 0 ? &in : nullptr, frames);
    if (made < 0) {
        output.resize(start);
        return false;
    }
    output.resize(start + static_cast<std::size_t>(made));
    return true;
}

double Resampler::delay() const {
    // In 1/(rate * 1000) units, so that a fraction of a sample is not lost.
    const int64_t scaled = swr_get_delay(context_.get(), int64_t{sample_rate_} * 1000);
    return static_cast<double>(scaled) / 1000.0;
}

} // namespace tarvi::audio
