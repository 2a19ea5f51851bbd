#include "mux/devices.hpp"

#include <new>

#include "mux/exchange.hpp"
#include "platform/plist.hpp"

namespace tarvi {

namespace {

// "PortNumber" carries the port's two bytes in network order read as a little-endian number:
// 52148 (0xCBB4) goes out as 46283 (0xB4CB). Swapped by hand rather than with htons so that the
// value is the same whatever the host's byte order.
constexpr uint16_t STREAM_PORT_FIELD =
    static_cast<uint16_t>(((STREAM_PORT & 0xFFu) << 8) | (STREAM_PORT >> 8));
static_assert(STREAM_PORT_FIELD == 46283);

// The daemon's list; empty optional when it cannot be reached or gives no valid answer in time.
// Only "USB" entries when `usb_only`.
std::optional<std::vector<Device>> list(bool usb_only, ConnectionSlot* slot) {
    try {
        const auto deadline = detail::Clock::now() + detail::MUX_EXCHANGE_TIME;
        const detail::MuxConnection connection(deadline, slot);
        if (connection.fd() < 0)
            return std::nullopt;
        plist::Plist message = plist::Plist::new_dict();
        message.set_string("MessageType", "ListDevices");
        const plist::Plist answer = detail::request(connection.fd(), message, deadline);
        if (!answer)
            return std::nullopt;

        std::vector<Device> found;
        const plist::View list = answer["DeviceList"];
        for (std::size_t i = 0; i < list.size(); ++i) {
            const plist::View entry = list.at(i);
            const plist::View properties = entry["Properties"];
            if (usb_only && !properties["ConnectionType"].string_equals("USB"))
                continue;
            std::optional<std::string> serial = properties["SerialNumber"].string();
            if (!serial)
                continue;
            // The entry's own "DeviceID", not the copy that the daemon may put in "Properties".
            const std::optional<uint32_t> id = entry["DeviceID"].uint32();
            if (!id)
                continue;
            found.push_back(Device{*id, std::move(*serial),
                                   properties["ConnectionType"].string().value_or("")});
        }
        return found;
    } catch (const std::bad_alloc&) {
        // The lists and strings are all that can throw here.
        return std::nullopt;
    }
}

} // namespace

std::vector<Device> devices(ConnectionSlot* slot) {
    return list(true, slot).value_or(std::vector<Device>{});
}

std::optional<std::vector<Device>> listed_devices() {
    return list(false, nullptr);
}

DeviceConnection connect_device(uint32_t id, ConnectionSlot* slot) {
    try {
        const auto deadline = detail::Clock::now() + detail::MUX_EXCHANGE_TIME;
        detail::MuxConnection connection(deadline, slot);
        if (connection.fd() < 0)
            return {};
        plist::Plist message = plist::Plist::new_dict();
        message.set_string("MessageType", "Connect");
        message.set_uint("DeviceID", id);
        message.set_uint("PortNumber", STREAM_PORT_FIELD);
        const plist::Plist answer = detail::request(connection.fd(), message, deadline);
        const std::optional<int32_t> number = answer["Number"].int32();
        if (!number || *number != 0)
            return {UniqueFd(), number};
        // From here on the daemon is silent on this connection: it carries the phone's stream.
        return {connection.release(), number};
    } catch (const std::bad_alloc&) {
        // The property lists are all that can throw here.
        return {};
    }
}

} // namespace tarvi
