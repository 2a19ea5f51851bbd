// Where the usbmuxd daemon listens.
//
// "/var/run/usbmuxd" by default. Like libimobiledevice's tools, the environment variable
// USBMUXD_SOCKET_ADDRESS overrides it: "UNIX:<path>" names another Unix socket, "<host>:<port>" a
// daemon reached over TCP. The host is numeric, IPv4 dotted ("127.0.0.1:27015") or IPv6 in
// brackets ("[::1]:27015"): a host name is never looked up, since a lookup can take far longer
// than an exchange with the daemon may, and the caller may be OBS's user interface.
#pragma once

#include <string>

namespace tarvi {

inline constexpr const char* DEFAULT_USBMUXD_PATH = "/var/run/usbmuxd";

struct MuxAddress {
    enum class Kind { Unix, Tcp, Invalid };
    Kind kind = Kind::Unix;
    std::string path;       // Unix
    std::string host;       // Tcp: the numeric address, without brackets
    std::string port;       // Tcp
    bool host_name = false; // Invalid because the host is a name rather than a numeric address
};

// Parses a value of USBMUXD_SOCKET_ADDRESS; null or empty gives the default Unix path.
[[nodiscard]] MuxAddress parse_mux_address(const char* value);
// The address in force now (reads the environment on every call).
[[nodiscard]] MuxAddress mux_address();

} // namespace tarvi
