/*
 * Turns decoded pictures into libobs NV12 frames carrying fixed BT.709 video-range colour
 * parameters, and sound blocks into mono 16-bit audio records, and outputs both on the Source's
 * libobs source. `show` outputs the frame first and only then takes the Source's lock to record
 * the picture's number, so the lock is never held across the host call and a tick never sees a
 * number whose frame has not yet been handed over.
 */
#include "source/host_output.hpp"

#include <algorithm>
#include <iterator>

#include <media-io/video-io.h>

#include "source/source.hpp"

namespace tarvi {

namespace {

// BT.709 video range, the same for every picture: worked out once.
struct ColourParameters {
    float matrix[16];
    float range_min[3];
    float range_max[3];
};

// A function-local static, so the parameters are worked out on first use and that initialisation
// runs once even if several threads reach it together.
const ColourParameters& colour_parameters() {
    static const ColourParameters parameters = [] {
        ColourParameters p{};
        video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, p.matrix, p.range_min,
                                    p.range_max);
        return p;
    }();
    return parameters;
}

} // namespace

obs_source_frame host_frame(const Picture& picture, HostTime timestamp) {
    obs_source_frame frame{};
    frame.width = picture.width;
    frame.height = picture.height;
    frame.format = VIDEO_FORMAT_NV12;
    frame.timestamp = to_ns(timestamp);
    const ColourParameters& colour = colour_parameters();
    std::copy(std::begin(colour.matrix), std::end(colour.matrix), frame.color_matrix);
    std::copy(std::begin(colour.range_min), std::end(colour.range_min), frame.color_range_min);
    std::copy(std::begin(colour.range_max), std::end(colour.range_max), frame.color_range_max);
    // False to match the partial-range matrix and range limits copied above.
    frame.full_range = false;
    // Only the two NV12 planes are filled; the zero-initialised record leaves every other data
    // pointer null.
    for (int plane = 0; plane < 2; ++plane) {
        frame.data[plane] = const_cast<uint8_t*>(picture.planes[plane]);
        frame.linesize[plane] = picture.bytes_per_row[plane];
    }
    return frame;
}

void HostOutput::show(const Picture& picture, HostTime timestamp, uint64_t number) {
    const obs_source_frame frame = host_frame(picture, timestamp);
    obs_source_output_video(self_.source, &frame);
    MutexLock lock(self_.mutex);
    self_.newest_handed_number = number;
}

void HostOutput::play(const SoundBlock& sound, HostTime timestamp) {
    obs_source_audio audio{};
    // Mono, so `frames` is also the number of 16-bit samples behind this pointer.
    audio.data[0] = reinterpret_cast<const uint8_t*>(sound.samples);
    audio.frames = sound.frames;
    audio.speakers = SPEAKERS_MONO;
    audio.format = AUDIO_FORMAT_16BIT;
    audio.samples_per_sec = SOUND_RATE;
    audio.timestamp = to_ns(timestamp);
    obs_source_output_audio(self_.source, &audio);
}

} // namespace tarvi
