// Listing the phones attached by USB, and opening a tunnel to the companion app's port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvi {

// The TCP port on the phone on which the companion app serves its stream.
inline constexpr uint16_t STREAM_PORT = 52148;

struct Device {
    uint32_t id = 0;    // the daemon's device number
    std::string serial; // UTF-8 bytes as reported

    bool operator==(const Device&) const = default;
};

// The USB-attached phones in the daemon's order; empty on any failure.
std::vector<Device> devices();

// A descriptor whose bytes are the stream from STREAM_PORT on the phone `id`, or -1. The caller
// owns it; it keeps the 2-second receive and send time-outs.
int connect_device(uint32_t id);

} // namespace tarvi
