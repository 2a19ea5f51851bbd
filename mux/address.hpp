// Where the usbmuxd daemon listens.
//
// "/var/run/usbmuxd" by default. Like libimobiledevice's tools, the environment variable
// USBMUXD_SOCKET_ADDRESS overrides it: "UNIX:<path>" names another Unix socket, "<host>:<port>" a
// daemon reached over TCP. Inside a Flatpak sandbox the relay's socket, which the sandbox can be
// granted for good, is tried after the default path (mux_search_order). The host is numeric, IPv4
// dotted ("127.0.0.1:27015") or IPv6 in brackets ("[::1]:27015"): a host name is never looked up,
// since a lookup can take far longer than an exchange with the daemon may, and the caller may be
// OBS's user interface.
#pragma once

#include <string>
#include <vector>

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

// The relay's socket below XDG_RUNTIME_DIR: a listener on the host (systemd's socket proxy, see
// tools/relay) that forwards each connection to /run/usbmuxd, whichever daemon runs there now.
inline constexpr const char* RELAY_SOCKET_NAME = "orvanto/usbmuxd";
// The file every Flatpak sandbox has at its root.
inline constexpr const char* FLATPAK_INFO_PATH = "/.flatpak-info";

// Parses a value of USBMUXD_SOCKET_ADDRESS; null or empty gives the default Unix path.
[[nodiscard]] MuxAddress parse_mux_address(const char* value);

// What the search order depends on.
struct MuxSearch {
    const char* socket_address = nullptr; // USBMUXD_SOCKET_ADDRESS, null when unset
    bool in_flatpak = false;              // FLATPAK_INFO_PATH exists
    const char* runtime_dir = nullptr;    // XDG_RUNTIME_DIR, null when unset
};

// The addresses to try, in order, each only when the ones before cannot be connected to:
//   1. USBMUXD_SOCKET_ADDRESS when it is set (not empty): that address alone;
//   2. /var/run/usbmuxd;
//   3. inside a Flatpak sandbox, when XDG_RUNTIME_DIR is an absolute path: the relay's socket,
//      XDG_RUNTIME_DIR/orvanto/usbmuxd. The sandbox binds a granted /run/usbmuxd as the file it
//      was when the app started, so that it stays unreachable after the daemon restarts; a
//      granted folder holding the relay's socket does not go stale.
[[nodiscard]] std::vector<MuxAddress> mux_search_order(const MuxSearch& search);
// The search order now (reads the environment and looks for FLATPAK_INFO_PATH on every call).
[[nodiscard]] std::vector<MuxAddress> mux_addresses();
// The search's inputs now.
[[nodiscard]] MuxSearch current_mux_search();

} // namespace tarvi
