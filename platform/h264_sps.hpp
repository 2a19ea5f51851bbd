// Picture size from an H.264 sequence parameter set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarvi::h264 {

struct SpsInfo {
    uint32_t width = 0;  // luma samples after cropping
    uint32_t height = 0; // luma rows after cropping
    uint8_t profile_idc = 0;
    uint8_t chroma_format_idc = 1;
};

// `nal` is one SPS NAL unit starting with its header byte (type 7), without start code or length
// prefix; emulation-prevention bytes are still in it. Empty optional when it is not a well-formed
// SPS or describes an impossible size.
[[nodiscard]] std::optional<SpsInfo> parse_sps(const uint8_t* nal, std::size_t size);

} // namespace tarvi::h264
