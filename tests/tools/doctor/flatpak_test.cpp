// The doctor's reading of OBS's Flatpak permissions: the filesystems= value of `flatpak info
// --show-permissions` and whether it shows the sandbox usbmuxd's folder; and its time limit on a
// `flatpak` that hangs.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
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

// A `flatpak` on PATH that answers, or hangs, as a case says: each call is killed at the time
// limit and counts as failed, and no flatpak is left running.
TEST(FlatpakCommand, EachCallEndsByItsTimeLimit) {
    using namespace std::chrono_literals;
    using State = tarvi::doctor::FlatpakCheck::State;
    const struct {
        const char* label;
        const char* script; // after "#!/bin/sh"; $PIDFILE names a file for its process number
        State state;
        bool hangs;
    } cases[] = {
        {"answers at once",
         "[ \"$2\" = --show-permissions ] && printf '[Context]\\nfilesystems=/run/usbmuxd;\\n'\n"
         "exit 0",
         State::Allowed, false},
        {"hangs on info", "echo $$ > \"$PIDFILE\"\nexec /bin/sleep 30", State::NoFlatpakObs, true},
        {"hangs on the permissions",
         "[ \"$2\" = --show-permissions ] || exit 0\necho $$ > \"$PIDFILE\"\n"
         "exec /bin/sleep 30",
         State::Unreadable, true},
    };
    const char* old_path = std::getenv("PATH");
    const std::string saved_path = old_path ? old_path : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::TempDir dir;
        const std::string script = std::string("#!/bin/sh\n") + c.script + "\n";
        testsupport::write_file(dir.file("flatpak"), script.data(), script.size());
        ASSERT_EQ(chmod(dir.file("flatpak").c_str(), 0755), 0);
        setenv("PIDFILE", dir.file("pid").c_str(), 1);
        setenv("PATH", dir.path().c_str(), 1);

        const auto start = std::chrono::steady_clock::now();
        const tarvi::doctor::FlatpakCheck check = tarvi::doctor::check_flatpak(300ms);
        const auto waited = std::chrono::steady_clock::now() - start;
        setenv("PATH", saved_path.c_str(), 1);

        EXPECT_EQ(check.state, c.state);
        if (c.hangs) {
            EXPECT_GE(waited, 290ms); // the limit is kept to the millisecond
            // The flatpak sleeps for 30 s; two loaded cores start and kill it well within 5.
            EXPECT_LT(waited, 5s);
            const std::vector<uint8_t> pid = testsupport::read_file_if_present(dir.file("pid"));
            ASSERT_FALSE(pid.empty()) << "the fake flatpak did not run";
            const int number = std::atoi(std::string(pid.begin(), pid.end()).c_str());
            ASSERT_GT(number, 0);
            EXPECT_EQ(kill(number, 0), -1) << "the flatpak still runs";
            EXPECT_EQ(errno, ESRCH);
        } else {
            EXPECT_LT(waited, 5s);
        }
    }
    unsetenv("PIDFILE");
}

} // namespace
