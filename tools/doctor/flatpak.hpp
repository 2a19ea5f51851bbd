// Whether OBS Studio's Flatpak (com.obsproject.Studio) reaches usbmuxd, judged from outside the
// sandbox. The sandbox shows the host's files but not /run; what reaches the daemon is one of
//   - the relay (tools/relay): a listener at $XDG_RUNTIME_DIR/orvanto/usbmuxd that forwards each
//     connection to /run/usbmuxd, with that folder granted: works in any order and after every
//     re-plug;
//   - USBMUXD_SOCKET_ADDRESS set by an override ([Environment]), naming a socket in a granted
//     folder or a TCP address;
//   - the direct grant of /run/usbmuxd: only when usbmuxd ran before OBS started, and only until
//     it restarts (a re-plug), since the sandbox keeps the socket file it started with.
// Asked of the `flatpak` command on PATH by the doctor only: the plug-in never starts a program.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/address.hpp"

namespace tarvi::doctor {

inline constexpr const char* FLATPAK_OBS = "com.obsproject.Studio";
// The relay's units, as installed (cmake/Install.cmake) or linked by `systemctl --user enable`.
inline constexpr const char* RELAY_SOCKET_UNIT = "orvanto-usbmuxd.socket";
inline constexpr const char* RELAY_SERVICE_UNIT = "orvanto-usbmuxd.service";
inline constexpr const char* FLATPAK_GRANT_RELAY =
    "flatpak override --user --filesystem=xdg-run/orvanto:ro com.obsproject.Studio";
inline constexpr const char* RELAY_START = "systemctl --user enable --now orvanto-usbmuxd.socket";

struct FlatpakCheck {
    enum class State {
        NoFlatpakObs,      // no flatpak command, or no OBS Studio installed with it
        Relay,             // the relay listens and its folder is granted: any order, any re-plug
        Environment,       // an override's USBMUXD_SOCKET_ADDRESS names an address it reaches
        Direct,            // only /run/usbmuxd is granted: usbmuxd must run before OBS starts
        GrantMissing,      // the relay listens, but the sandbox is not granted its folder
        RelayNotRunning,   // the relay is installed, but nothing listens at its socket
        RelayNotInstalled, // no relay units, and no other way in
        EnvironmentUnreachable, // USBMUXD_SOCKET_ADDRESS names an address it cannot reach
        BlocksStart,            // an override under /var/run keeps OBS from starting at all
        Unreadable,             // OBS's Flatpak is installed, but its permissions could not be read
    };
    State state = State::NoFlatpakObs;
    std::string filesystems;    // the permissions' filesystems= value as flatpak printed it
    std::string socket_address; // the permissions' [Environment] USBMUXD_SOCKET_ADDRESS
    std::string relay_socket;   // where the relay listens on this computer
    bool relay_installed = false;
    bool relay_listening = false;
    std::string blocking_entry;   // BlocksStart: the filesystems entry at fault
    std::vector<std::string> fix; // the commands to run, in order; empty when nothing is needed
    std::string sentence;         // what it means for the Orvanto source in that OBS
};

// "relay", "environment", "direct", "grant_missing", ...; "" for NoFlatpakObs.
const char* state_name(FlatpakCheck::State state);
// Whether the Orvanto source in that OBS finds the phone in any order and after a re-plug.
bool reaches_usbmuxd(FlatpakCheck::State state);

// The value of `key` in `group` ("[Context]") of a key file; empty when there is none.
std::string key_file_value(std::string_view text, std::string_view group, std::string_view key);
// The value of filesystems= in the [Context] group of `flatpak info --show-permissions` output.
std::string filesystems_value(std::string_view permissions);

// How a sandbox with these filesystems= entries sees `path` (absolute, on the host). Entries are
// separated by ';', each a path, ~/path, home, host or xdg-run/NAME, with :ro, :rw or :create
// after it, or with ! before it when the permission is taken away. Of the entries for `path` and
// its folders, the one for the longest path decides (a later one for the same path replaces an
// earlier one). host reaches neither /run nor /var, and flatpak refuses to share /run itself.
enum class Sight { Hidden, Folder, File };
Sight sees(std::string_view filesystems, const std::string& path, const std::string& runtime_dir,
           const std::string& home);

// Whether a filesystems= value shows the sandbox /run/usbmuxd itself (the direct grant).
bool shows_usbmuxd(std::string_view filesystems);

// The first entry of a filesystems= value that keeps the app from starting (one under /var/run:
// bubblewrap cannot make /var/run a link to /run then); empty when none does.
std::string blocking_entry(std::string_view filesystems);

// What the judgement is made of, besides the permissions.
struct HostFacts {
    std::string runtime_dir; // XDG_RUNTIME_DIR, the same path inside the sandbox
    std::string home;
    bool relay_installed = false;
    bool relay_listening = false;
    // Whether something accepts a connection at an address from this computer.
    std::function<bool(const MuxAddress&)> answers;
    // The command that installs and starts the relay where it is not installed.
    std::string relay_install_command;
};

// The judgement from `flatpak info --show-permissions` output and the facts.
FlatpakCheck judge(std::string_view permissions, const HostFacts& facts);

// Runs `flatpak info com.obsproject.Studio` and then `flatpak info --show-permissions
// com.obsproject.Studio` (the app's permissions with every override applied), each bounded by a
// few seconds in all (output and exit), and judges them with this computer's facts.
[[nodiscard]] FlatpakCheck check_flatpak();

} // namespace tarvi::doctor
