// Listing the phones attached by USB, and opening a tunnel to the companion app's port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mux/connection_slot.hpp"
#include "platform/socket.hpp"

namespace tarvi {

// The TCP port on the phone on which the companion app serves its stream.
inline constexpr uint16_t STREAM_PORT = 52148;

struct Device {
    uint32_t id = 0;                // the daemon's device number
    std::string serial;             // UTF-8 bytes as reported
    std::string connection = "USB"; // the connection type as reported ("USB", "Network", ...)

    bool operator==(const Device&) const = default;
};

// Each call makes one exchange with the daemon on a connection of its own, and returns within
// two seconds whatever the daemon does (MUX_EXCHANGE_TIME: the connect, the request and the whole
// answer). With a slot, the connection is published in it while the call uses it, so that
// another thread can end the exchange at once by shutting it down.

// The USB-attached phones in the daemon's order; empty on any failure.
[[nodiscard]] std::vector<Device> devices(ConnectionSlot* slot = nullptr);

// Every phone the daemon lists with a serial number and a device number, whatever its connection
// type (empty when its "ConnectionType" is missing or not a string), in the daemon's order.
// Empty optional when the daemon cannot be reached or gives no valid answer.
[[nodiscard]] std::optional<std::vector<Device>> listed_devices();

// What connect_device got: the tunnel, or no socket and the daemon's reason.
struct [[nodiscard]] DeviceConnection {
    // The stream from STREAM_PORT on the phone; empty on failure. The caller owns it (it is
    // withdrawn from the slot before it is returned); it keeps the 2-second receive and send
    // time-outs.
    UniqueFd socket;
    // The daemon's result code: 0 when connected, 3 when nothing listens on the phone's port;
    // empty when the daemon cannot be reached or gives no valid answer or no number.
    std::optional<int32_t> number;
};

// A tunnel to STREAM_PORT on the phone `id`.
[[nodiscard]] DeviceConnection connect_device(uint32_t id, ConnectionSlot* slot = nullptr);

} // namespace tarvi
