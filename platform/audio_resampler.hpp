// Sound resampling on libswresample: 16-bit mono in and out at one sample rate, with the ratio of
// output to input samples nudged a little at a time (libswresample's compensation), so that a
// sender's sample clock can be made to match ours without a change of pitch anyone hears.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct SwrContext;

namespace tarvi::audio {

class Resampler {
public:
    // Null when libswresample cannot be set up.
    [[nodiscard]] static std::unique_ptr<Resampler> create(int sample_rate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Output samples per input sample from now on; 1 leaves the count unchanged. Kept within
    // MAX_DEVIATION of 1. False when libswresample refuses it.
    [[nodiscard]] bool set_ratio(double output_per_input);
    static constexpr double MAX_DEVIATION = 0.02;

    // Resamples `input` and appends what comes out to `output`. False on failure (nothing is
    // appended then).
    [[nodiscard]] bool convert(std::span<const int16_t> input, std::vector<int16_t>& output);

    // Input samples taken in but not yet given out (the filter's delay), in input samples.
    double delay() const;

private:
    struct Free {
        void operator()(SwrContext* context) const;
    };
    Resampler(std::unique_ptr<SwrContext, Free> context, int sample_rate);
    std::unique_ptr<SwrContext, Free> context_;
    int sample_rate_;
};

} // namespace tarvi::audio
