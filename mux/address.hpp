// Where the usbmuxd daemon listens.
//
// "/var/run/usbmuxd" by default. Like libimobiledevice's tools, the environment variable
// USBMUXD_SOCKET_ADDRESS overrides it: "UNIX:<path>" names another Unix socket, "<host>:<port>" a
// daemon reached over TCP.
#pragma once

#include <string>

namespace tarvi {

inline constexpr const char* DEFAULT_USBMUXD_PATH = "/var/run/usbmuxd";

struct MuxAddress {
    enum class Kind { Unix, Tcp, Invalid };
    Kind kind = Kind::Unix;
    std::string path; // Unix
    std::string host; // Tcp
    std::string port; // Tcp
};

// Parses a value of USBMUXD_SOCKET_ADDRESS; null or empty gives the default Unix path.
MuxAddress parse_mux_address(const char* value);
// The address in force now (reads the environment on every call).
MuxAddress mux_address();

} // namespace tarvi
