// The client against Debian's real usbmuxd. The daemon always binds /var/run/usbmuxd, so it runs
// in a private mount namespace with its own /run; the client runs there too and reaches it
// through the default path. There is no USB here, so it lists no phones.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mux/address.hpp"
#include "mux/devices.hpp"
#include "mux/exchange.hpp"
#include "platform/socket.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using tarvi::plist::Plist;

// Exit codes of the child that runs inside the namespace.
enum class Outcome : int {
    Passed = 0,
    NotPermitted = 10,
    SetupFailed,
    DaemonDidNotStart,
    RawListingFailed,
    RawConnectFailed,
    DevicesNotEmpty,
    ConnectSucceeded,
    DescriptorLeaked,
};

const char* describe(Outcome outcome) {
    switch (outcome) {
    case Outcome::SetupFailed:
        return "could not set up the mount namespace";
    case Outcome::DaemonDidNotStart:
        return "usbmuxd did not create /var/run/usbmuxd";
    case Outcome::RawListingFailed:
        return "a raw ListDevices exchange with the daemon failed";
    case Outcome::RawConnectFailed:
        return "a raw Connect exchange gave no refusal code";
    case Outcome::DevicesNotEmpty:
        return "devices() listed a phone although none is attached";
    case Outcome::ConnectSucceeded:
        return "connect_device(99) did not return -1";
    case Outcome::DescriptorLeaked:
        return "a descriptor was left open";
    default:
        return "the child ended unexpectedly";
    }
}

bool is_socket(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISSOCK(info.st_mode);
}

// Ends the daemon: SIGTERM, then SIGKILL if it lingers; always reaped.
void stop_daemon(pid_t daemon) {
    kill(daemon, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(daemon, nullptr, WNOHANG) == daemon)
            return;
        std::this_thread::sleep_for(10ms);
    }
    kill(daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
}

Outcome private_filesystem() {
    if (unshare(CLONE_NEWNS) != 0)
        return errno == EPERM ? Outcome::NotPermitted : Outcome::SetupFailed;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno == EPERM ? Outcome::NotPermitted : Outcome::SetupFailed;
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return errno == EPERM ? Outcome::NotPermitted : Outcome::SetupFailed;
    // usbmuxd keeps pairing records in /var/lib/lockdown. Nothing may be created on the
    // machine's own disk: without that folder a tmpfs covers /var/lib and gets an empty one.
    const char* records = "/var/lib/lockdown";
    struct stat info;
    if (stat(records, &info) == 0) {
        if (mount("tmpfs", records, "tmpfs", 0, "mode=0755") != 0)
            return Outcome::SetupFailed;
    } else if (mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0 ||
               mkdir(records, 0755) != 0) {
        return Outcome::SetupFailed;
    }
    return Outcome::Passed;
}

pid_t start_daemon() {
    const pid_t parent = getpid();
    const pid_t daemon = fork();
    if (daemon == 0) {
        // The daemon dies with the process that started it, whatever way that one ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        const int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, STDIN_FILENO);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execlp("usbmuxd", "usbmuxd", "-f", "-U", "root", static_cast<char*>(nullptr));
        _exit(127);
    }
    return daemon;
}

// One raw request on a connection of its own, within the time the library gives an exchange.
Plist exchange(const Plist& message) {
    const tarvi::UniqueFd owned = tarvi::detail::service_socket();
    return tarvi::detail::request(owned.get(), message,
                                  tarvi::detail::Clock::now() + tarvi::detail::MUX_EXCHANGE_TIME);
}

Outcome check_client() {
    const std::vector<int> before = testsupport::open_fds();

    // First, that the daemon really answers, so that the empty results below mean something.
    {
        Plist message = Plist::new_dict();
        message.set_string("MessageType", "ListDevices");
        const Plist reply = exchange(message);
        if (!reply["DeviceList"].is_array())
            return Outcome::RawListingFailed;
    }
    {
        Plist message = Plist::new_dict();
        message.set_string("MessageType", "Connect");
        message.set_uint("DeviceID", 99);
        message.set_uint("PortNumber", 46283);
        const Plist reply = exchange(message);
        const std::optional<int32_t> number = reply["Number"].int32();
        if (!number || *number == 0)
            return Outcome::RawConnectFailed;
    }

    if (!tarvi::devices().empty())
        return Outcome::DevicesNotEmpty;
    tarvi::UniqueFd owned = tarvi::connect_device(99).socket;
    const int fd = owned.get();
    if (fd != -1) {
        owned.reset();
        return Outcome::ConnectSucceeded;
    }
    return testsupport::open_fds() == before ? Outcome::Passed : Outcome::DescriptorLeaked;
}

// Runs in the forked child: namespace, daemon, checks; the daemon is stopped on every path.
Outcome inside_namespace() {
    unsetenv("USBMUXD_SOCKET_ADDRESS"); // the default path, nothing else
    if (const Outcome setup = private_filesystem(); setup != Outcome::Passed)
        return setup;
    const pid_t daemon = start_daemon();
    if (daemon < 0)
        return Outcome::SetupFailed;
    Outcome outcome = Outcome::DaemonDidNotStart;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up && waitpid(daemon, nullptr, WNOHANG) == 0) {
        if (is_socket(tarvi::DEFAULT_USBMUXD_PATH)) {
            outcome = check_client();
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    stop_daemon(daemon);
    return outcome;
}

TEST(RealUsbmuxd, ListsNothingAndRefusesAnUnknownDevice) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    // Daemons live in the sbin folders, which an unprivileged PATH may lack.
    const char* path = std::getenv("PATH");
    setenv("PATH", (std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin").c_str(), 1);
    ASSERT_EQ(testsupport::run("command -v usbmuxd >/dev/null 2>&1"), 0)
        << "usbmuxd is not installed";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(static_cast<int>(inside_namespace()));

    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(20ms);
    if (ended == 0) {
        kill(child, SIGKILL); // its daemon follows (parent-death signal)
        waitpid(child, &status, 0);
        FAIL() << "the check inside the namespace did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    const auto outcome = static_cast<Outcome>(WEXITSTATUS(status));
    if (outcome == Outcome::NotPermitted)
        GTEST_SKIP() << "mount namespaces are not permitted here (EPERM)";
    EXPECT_EQ(outcome, Outcome::Passed) << describe(outcome);
}

} // namespace
