// The doctor's judgement of OBS's Flatpak from outside the sandbox: the permissions of `flatpak
// info --show-permissions` (filesystems= and [Environment]), what the sandbox sees of a path, and
// the state and commands for each way in: the relay, an environment address, the direct grant.
#include <gtest/gtest.h>

#include "tools/doctor/flatpak.hpp"

namespace {

using tarvi::doctor::blocking_entry;
using tarvi::doctor::FlatpakCheck;
using tarvi::doctor::HostFacts;
using tarvi::doctor::judge;
using tarvi::doctor::key_file_value;
using tarvi::doctor::sees;
using tarvi::doctor::shows_usbmuxd;
using tarvi::doctor::Sight;
using State = FlatpakCheck::State;

const std::string RUNTIME = "/run/user/1000";
const std::string HOME = "/home/ana";

TEST(FlatpakPermissions, KeyFileValues) {
    const std::string permissions =
        "[Context]\nshared=network;ipc;\nsockets=x11;wayland;pulseaudio;\ndevices=all;\n"
        "filesystems = host;/run/usbmuxd;xdg-run/pipewire-0; \n\n[Session Bus Policy]\n"
        "org.freedesktop.Flatpak=talk\n\n[Environment]\nUSBMUXD_SOCKET_ADDRESS=UNIX:/x/usbmuxd\n";
    EXPECT_EQ(key_file_value(permissions, "[Context]", "filesystems"),
              "host;/run/usbmuxd;xdg-run/pipewire-0;");
    EXPECT_EQ(key_file_value(permissions, "[Environment]", "USBMUXD_SOCKET_ADDRESS"),
              "UNIX:/x/usbmuxd");
    EXPECT_EQ(key_file_value(permissions, "[Context]", "USBMUXD_SOCKET_ADDRESS"), "");
    EXPECT_EQ(key_file_value("[Environment]\nfilesystems=/run\n", "[Context]", "filesystems"), "");
    EXPECT_EQ(key_file_value("", "[Context]", "filesystems"), "");
}

TEST(FlatpakPermissions, WhatTheSandboxSees) {
    const std::string relay = RUNTIME + "/orvanto/usbmuxd";
    const struct {
        const char* filesystems;
        std::string path;
        Sight sight;
    } cases[] = {
        {"host;xdg-run/pipewire-0;", "/run/usbmuxd", Sight::Hidden}, // host leaves /run out
        {"/run/usbmuxd", "/run/usbmuxd", Sight::File},
        {"/run/usbmuxd:ro;", "/run/usbmuxd", Sight::File},
        {"/run/usbmuxd/", "/run/usbmuxd", Sight::File},
        {"/run", "/run/usbmuxd", Sight::Hidden}, // flatpak refuses to share /run
        {"/run/usbmuxdx;/runx", "/run/usbmuxd", Sight::Hidden},
        {"!/run/usbmuxd", "/run/usbmuxd", Sight::Hidden},
        {"/run/usbmuxd;!/run/usbmuxd", "/run/usbmuxd", Sight::Hidden}, // the later one wins
        {"!/run/usbmuxd;/run/usbmuxd", "/run/usbmuxd", Sight::File},
        {"xdg-run/orvanto:ro", relay, Sight::Folder},
        {"xdg-run/orvanto/", relay, Sight::Folder},
        {"xdg-run/orvanto/usbmuxd", relay, Sight::File},
        {"/run/user/1000/orvanto", relay, Sight::Folder},
        {"xdg-run/orvanto;!xdg-run/orvanto/usbmuxd", relay, Sight::Hidden}, // the longer decides
        {"!xdg-run/orvanto/usbmuxd;xdg-run/orvanto", relay, Sight::Hidden}, // in either order
        {"xdg-run/orvantox", relay, Sight::Hidden},
        {"host", relay, Sight::Hidden},
        {"host", "/srv/mux/usbmuxd", Sight::Folder},
        {"host", "/var/lib/usbmuxd", Sight::Hidden},
        {"home", HOME + "/mux/usbmuxd", Sight::Folder},
        {"~/mux:create", HOME + "/mux/usbmuxd", Sight::Folder},
        {"~/muxx", HOME + "/mux/usbmuxd", Sight::Hidden},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sees(c.filesystems, c.path, RUNTIME, HOME), c.sight)
            << c.filesystems << " for " << c.path;
    EXPECT_TRUE(shows_usbmuxd("host;/var/run/usbmuxd:ro;"));
    EXPECT_FALSE(shows_usbmuxd("host;/run;"));
}

TEST(FlatpakPermissions, EntriesThatKeepTheAppFromStarting) {
    EXPECT_EQ(blocking_entry("host;/var/run/usbmuxd;"), "/var/run/usbmuxd");
    EXPECT_EQ(blocking_entry("host;/var/run:ro;"), "/var/run");
    EXPECT_EQ(blocking_entry("host;!/var/run/usbmuxd;/run/usbmuxd"), "");
    EXPECT_EQ(blocking_entry("host;/var/running;/run"), "");
}

const std::string GRANT = "flatpak override --user --filesystem=xdg-run/orvanto:ro "
                          "com.obsproject.Studio";
const std::string START = "systemctl --user enable --now orvanto-usbmuxd.socket";
const std::string INSTALL = "systemctl --user enable --now D/orvanto-usbmuxd.socket "
                            "D/orvanto-usbmuxd.service";

// One state of the sandbox's permissions and the relay, and what the doctor makes of it: the
// states of the table measured in a real sandbox (scripts/ci-flatpak.sh checks them there).
TEST(FlatpakPermissions, Judgement) {
    const struct {
        const char* label;
        std::string filesystems;
        std::string environment; // USBMUXD_SOCKET_ADDRESS in [Environment], "" for none
        bool installed;
        bool listening;
        State state;
        std::vector<std::string> fix;
    } cases[] = {
        {"nothing",
         "host;xdg-run/pipewire-0;",
         "",
         false,
         false,
         State::RelayNotInstalled,
         {INSTALL, GRANT}},
        {"relay installed, not running, granted",
         "host;xdg-run/orvanto:ro;",
         "",
         true,
         false,
         State::RelayNotRunning,
         {START}},
        {"relay installed, not running, no grant",
         "host;",
         "",
         true,
         false,
         State::RelayNotRunning,
         {START, GRANT}},
        {"relay running, no grant", "host;", "", true, true, State::GrantMissing, {GRANT}},
        {"relay running, granted", "host;xdg-run/orvanto:ro;", "", true, true, State::Relay, {}},
        {"relay running by hand, granted read-write",
         "host;xdg-run/orvanto;",
         "",
         false,
         true,
         State::Relay,
         {}},
        {"relay granted, taken away again",
         "host;xdg-run/orvanto;!xdg-run/orvanto;",
         "",
         true,
         true,
         State::GrantMissing,
         {GRANT}},
        {"direct grant", "host;/run/usbmuxd;", "", false, false, State::Direct, {INSTALL, GRANT}},
        {"direct grant and the relay",
         "host;/run/usbmuxd;xdg-run/orvanto;",
         "",
         true,
         true,
         State::Relay,
         {}},
        {"/run, which flatpak refuses",
         "host;/run;",
         "",
         false,
         false,
         State::RelayNotInstalled,
         {INSTALL, GRANT}},
        {"/var/run/usbmuxd",
         "host;/var/run/usbmuxd;",
         "",
         true,
         true,
         State::BlocksStart,
         {"flatpak override --user --reset com.obsproject.Studio", GRANT}},
        {"environment, folder granted",
         "host;xdg-run/mux;",
         "UNIX:/run/user/1000/mux/usbmuxd",
         false,
         false,
         State::Environment,
         {}},
        {"environment, socket file granted",
         "host;xdg-run/mux/usbmuxd;",
         "UNIX:/run/user/1000/mux/usbmuxd",
         false,
         false,
         State::Direct,
         {}},
        {"environment, not granted",
         "host;",
         "UNIX:/run/user/1000/mux/usbmuxd",
         true,
         true,
         State::EnvironmentUnreachable,
         {"flatpak override --user --unset-env=USBMUXD_SOCKET_ADDRESS com.obsproject.Studio",
          GRANT}},
        {"environment, nothing answers",
         "host;xdg-run/mux;",
         "UNIX:/run/user/1000/mux/gone",
         false,
         false,
         State::EnvironmentUnreachable,
         {"flatpak override --user --unset-env=USBMUXD_SOCKET_ADDRESS com.obsproject.Studio",
          INSTALL, GRANT}},
        {"environment, TCP", "host;", "127.0.0.1:27015", false, false, State::Environment, {}},
        {"environment, a host name",
         "host;",
         "localhost:27015",
         false,
         false,
         State::EnvironmentUnreachable,
         {"flatpak override --user --unset-env=USBMUXD_SOCKET_ADDRESS com.obsproject.Studio",
          INSTALL, GRANT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string permissions = "[Context]\nshared=network;ipc;\nfilesystems=" + c.filesystems +
                                  "\n\n[Session Bus Policy]\norg.freedesktop.Flatpak=talk\n";
        if (!c.environment.empty())
            permissions += "\n[Environment]\nUSBMUXD_SOCKET_ADDRESS=" + c.environment + "\n";
        HostFacts facts;
        facts.runtime_dir = RUNTIME;
        facts.home = HOME;
        facts.relay_installed = c.installed;
        facts.relay_listening = c.listening;
        facts.relay_install_command = INSTALL;
        // Only the environment's daemons answer here, and only where they are expected to.
        facts.answers = [](const tarvi::MuxAddress& address) {
            return address.kind == tarvi::MuxAddress::Kind::Tcp ||
                   address.path == "/run/user/1000/mux/usbmuxd";
        };
        const FlatpakCheck check = judge(permissions, facts);
        EXPECT_EQ(tarvi::doctor::state_name(check.state),
                  std::string(tarvi::doctor::state_name(c.state)));
        EXPECT_EQ(check.fix, c.fix);
        EXPECT_EQ(check.filesystems, c.filesystems);
        EXPECT_EQ(check.relay_socket, "/run/user/1000/orvanto/usbmuxd");
        EXPECT_FALSE(check.sentence.empty());
        EXPECT_EQ(tarvi::doctor::reaches_usbmuxd(check.state),
                  c.state == State::Relay || c.state == State::Environment);
    }
}

} // namespace
