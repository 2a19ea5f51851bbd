// The doctor's reading of OBS's Flatpak permissions: the filesystems= value of `flatpak info
// --show-permissions` and whether it shows the sandbox usbmuxd's folder.
#include <gtest/gtest.h>

#include "tools/doctor/flatpak.hpp"

namespace {

using tarvi::doctor::filesystems_value;
using tarvi::doctor::shows_usbmuxd;

TEST(FlatpakPermissions, FilesystemsValue) {
    const struct {
        const char* label;
        const char* permissions;
        const char* value;
    } cases[] = {
        {"Flathub's OBS with an override",
         "[Context]\nshared=network;ipc;\nsockets=x11;wayland;pulseaudio;\ndevices=all;\n"
         "filesystems=host;/run/usbmuxd;xdg-run/pipewire-0;\n\n[Session Bus Policy]\n"
         "org.freedesktop.Flatpak=talk\n",
         "host;/run/usbmuxd;xdg-run/pipewire-0;"},
        {"no filesystems", "[Context]\nshared=network;\n", ""},
        {"filesystems= in another group",
         "[Context]\nshared=ipc;\n[Environment]\nfilesystems=/run\n", ""},
        {"spaces around the sign", "[Context]\nfilesystems = /run/usbmuxd; \n", "/run/usbmuxd;"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filesystems_value(c.permissions), c.value) << c.label;
}

TEST(FlatpakPermissions, ShowsUsbmuxd) {
    const struct {
        const char* filesystems;
        bool shown;
    } cases[] = {
        {"/run/usbmuxd", true},
        {"host;/run/usbmuxd;xdg-run/pipewire-0;", true},
        {"/run/usbmuxd/", true},
        {"/run/usbmuxd:ro", true}, // a socket on a read-only mount still accepts connections
        {"/run/usbmuxd:rw;", true},
        {"/run/usbmuxd:create", true},
        {"/var/run/usbmuxd", true}, // /var/run is /run
        {"/run", true},
        {"/var/run:ro", true},
        {"", false},
        {"host;home;host-os;host-etc;", false}, // host leaves /run out
        {"xdg-run/pipewire-0;/run/user", false},
        {"/run/usbmuxdx;/runx", false},
        {"!/run/usbmuxd", false},
        {"/run;!/run/usbmuxd", false}, // the longer path decides
        {"!/run/usbmuxd;/run", false}, // in either order
        {"!/run;/run/usbmuxd", true},
        {"/run/usbmuxd;!/var/run/usbmuxd", false}, // a later entry for the same folder wins
        {"!/run/usbmuxd;/run/usbmuxd", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shows_usbmuxd(c.filesystems), c.shown) << c.filesystems;
}

} // namespace
