// Whether OBS Studio's Flatpak (com.obsproject.Studio) can see usbmuxd's socket. Its sandbox
// shows the host's files but not /run, so the source inside it finds no daemon unless the user
// allows the folder; a plug-in cannot allow it itself. Asked of the `flatpak` command on PATH by
// the doctor only: the plug-in never starts a program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarvi::doctor {

inline constexpr const char* FLATPAK_OBS = "com.obsproject.Studio";
// How long each `flatpak` call may take before it is killed and counts as failed.
inline constexpr std::chrono::milliseconds FLATPAK_TIME_LIMIT{10000};
inline constexpr const char* FLATPAK_ALLOW_USBMUXD =
    "flatpak override --user --filesystem=/run/usbmuxd com.obsproject.Studio";

struct [[nodiscard]] FlatpakCheck {
    enum class State {
        NoFlatpakObs, // no flatpak command, or no OBS Studio installed with it
        Allowed,      // the sandbox shows /run/usbmuxd
        NotAllowed,   // it does not
        Unreadable,   // OBS's Flatpak is installed, but its permissions could not be read
    };
    State state = State::NoFlatpakObs;
    std::string filesystems; // the permissions' filesystems= value as flatpak printed it
};

// The value of filesystems= in the [Context] group of `flatpak info --show-permissions` output
// (a key file); empty when there is none.
std::string filesystems_value(std::string_view permissions);

// Whether a filesystems= value shows the sandbox /run/usbmuxd. Entries are separated by ';',
// each a path or a name (host, home, xdg-run/..., ...) with :ro, :rw or :create after it, or
// with ! before it when the permission is taken away. Of the entries for /run/usbmuxd and its
// folders (/var/run being /run), the one for the longest path decides; host does not reach /run.
bool shows_usbmuxd(std::string_view filesystems);

// Runs `flatpak info com.obsproject.Studio` and then `flatpak info --show-permissions
// com.obsproject.Studio` (the app's permissions with every override applied), each within
// `time_limit`.
[[nodiscard]] FlatpakCheck check_flatpak(std::chrono::milliseconds time_limit = FLATPAK_TIME_LIMIT);

} // namespace tarvi::doctor
