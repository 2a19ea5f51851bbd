// What a connection's pipeline hands on: decoded pictures and blocks of sound, in this
// project's own terms, so that the stream code knows nothing of the host that shows them.
#pragma once

#include <cstdint>

namespace tarvi {

// One decoded picture: two-plane NV12 in video range (BT.709), plane 0 luma, plane 1
// interleaved CbCr at half width and half height (rounded up). The planes belong to the decoder
// and are valid only during the call that hands the picture over.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* planes[2] = {nullptr, nullptr};
    uint32_t bytes_per_row[2] = {0, 0};
};

// Sound: 16-bit signed mono samples at SOUND_RATE, in the host's byte order. Valid only during
// the call that hands them over.
inline constexpr uint32_t SOUND_RATE = 48000;
struct SoundBlock {
    const int16_t* samples = nullptr;
    uint32_t frames = 0;
};

} // namespace tarvi
