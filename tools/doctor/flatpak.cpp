/*
 * Asks the flatpak command on PATH about OBS Studio's Flatpak and reads the direct /run/usbmuxd
 * grant out of its permissions. run_flatpak spawns flatpak with its output going into a pipe,
 * reads until end of output or the deadline, kills the child on time-out and reaps it.
 * check_flatpak runs it twice: first `info` to learn whether the app is installed, then `info
 * --show-permissions`. filesystems_value pulls the [Context] filesystems= value out of that
 * output, and shows_usbmuxd decides from its entries whether /run/usbmuxd is shown.
 */
#include "tools/doctor/flatpak.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/socket.hpp"

// Passed to posix_spawnp, so flatpak runs with the doctor's own environment, PATH included.
extern char** environ;

namespace tarvi::doctor {

namespace {

using Clock = std::chrono::steady_clock;

// Cap on the output kept from one flatpak run. Beyond it, chunks are still read so the child never
// stalls on a full pipe, but they are dropped; the last chunk kept may pass the cap by up to the
// 4096-byte buffer.
constexpr std::size_t OUTPUT_LIMIT = 1 << 20;

// Strips spaces, tabs and carriage returns from both ends, so CRLF output and indented key-file
// lines still compare equal.
std::string_view trim(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// `path` without trailing slashes, with /var/run spelt /run.
std::string normalised(std::string_view path) {
    // A lone "/" is kept. For example, "/var/run/usbmuxd/" loses its slash and then its leading
    // "/var" (4 characters), giving "/run/usbmuxd"; "/var/running" is left as it is.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    std::string out(path);
    if (out == "/var/run" || out.rfind("/var/run/", 0) == 0)
        out.erase(0, 4);
    return out;
}

struct Finished {
    int status = -1; // exit status, -1 when it did not exit normally in time
    std::string out;
};

// Runs `flatpak args...` found on PATH, its output read into memory, no input, errors discarded;
// nothing when there is no such program.
std::optional<Finished> run_flatpak(const std::vector<std::string>& args,
                                    std::chrono::milliseconds time_limit) {
    // Nothing is returned when the pipe cannot be made.
    auto [reading, writing] = tarvi::make_pipe();
    if (!reading)
        return std::nullopt;

    // argv points into `strings`, which must outlive the spawn; its first element is the program's
    // name, as exec expects.
    std::vector<std::string> strings = {"flatpak"};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writing.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "flatpak", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end right after spawning; otherwise read would never see end of
    // file when flatpak exits, and every run would last until the deadline.
    writing.reset();
    if (spawned != 0)
        return std::nullopt;

    Finished finished;
    // The limit bounds the whole read, not each poll: each pass waits only for the time left.
    const Clock::time_point deadline = Clock::now() + time_limit;
    bool timed_out = false;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd watched{reading.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        // A signal restarts the wait with the time left. poll returning 0 means the deadline
        // passed; any other failure ends the read with timed_out false.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        const ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // 0 is end of file: flatpak has closed its output, normally by exiting.
        if (got <= 0)
            break;
        if (finished.out.size() < OUTPUT_LIMIT)
            finished.out.append(buffer, static_cast<std::size_t>(got));
    }
    // Only a run cut off by the deadline is killed; waitpid then reaps the child either way, so no
    // zombie is left.
    if (timed_out)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // status stays -1 for a killed run or one ended by a signal, so a caller that treats anything
    // but 0 as failure refuses both.
    if (!timed_out && WIFEXITED(status))
        finished.status = WEXITSTATUS(status);
    return finished;
}

} // namespace

// For example, "[Context]\nshared=network;\nfilesystems=host;xdg-run/orvanto:ro;" gives
// "host;xdg-run/orvanto:ro;". Only the exact header [Context] opens the group, the first
// filesystems= key in it wins, and blank lines and lines starting with # are skipped.
std::string filesystems_value(std::string_view permissions) {
    bool in_context = false;
    while (!permissions.empty()) {
        const std::size_t end = permissions.find('\n');
        const std::string_view line =
            trim(permissions.substr(0, end == std::string_view::npos ? permissions.size() : end));
        permissions.remove_prefix(end == std::string_view::npos ? permissions.size() : end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            in_context = line == "[Context]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (in_context && equals != std::string_view::npos &&
            trim(line.substr(0, equals)) == "filesystems")
            return std::string(trim(line.substr(equals + 1)));
    }
    return "";
}

// Only entries for /run and /run/usbmuxd count, once a leading ! and one :ro, :rw or :create
// suffix are dropped. The longer path decides over the shorter whatever their order, and of two
// equal paths the later wins: "/run;!/run/usbmuxd" gives false, and
// "!/run/usbmuxd;/run/usbmuxd:ro" gives true.
bool shows_usbmuxd(std::string_view filesystems) {
    std::size_t decided_length = 0; // of the path whose entry decides so far
    bool shown = false;
    while (!filesystems.empty()) {
        const std::size_t end = filesystems.find(';');
        std::string_view entry =
            trim(filesystems.substr(0, end == std::string_view::npos ? filesystems.size() : end));
        filesystems.remove_prefix(end == std::string_view::npos ? filesystems.size() : end + 1);
        const bool taken_away = !entry.empty() && entry.front() == '!';
        if (taken_away)
            entry.remove_prefix(1);
        for (const std::string_view mode : {":ro", ":rw", ":create"})
            if (entry.size() > mode.size() && entry.substr(entry.size() - mode.size()) == mode) {
                entry.remove_suffix(mode.size());
                break;
            }
        const std::string path = normalised(entry);
        if (path != "/run" && path != "/run/usbmuxd")
            continue;
        // A later entry for the same path replaces an earlier one.
        if (path.size() >= decided_length) {
            decided_length = path.size();
            shown = !taken_away;
        }
    }
    return shown;
}

// Each flatpak run gets the whole time_limit, so the check can take up to twice that. A missing
// command or an OBS that is not installed leaves the default state; installed but unreadable
// permissions give Unreadable.
FlatpakCheck check_flatpak(std::chrono::milliseconds time_limit) {
    FlatpakCheck check;
    const std::optional<Finished> installed = run_flatpak({"info", FLATPAK_OBS}, time_limit);
    if (!installed || installed->status != 0)
        return check;
    const std::optional<Finished> permissions =
        run_flatpak({"info", "--show-permissions", FLATPAK_OBS}, time_limit);
    if (!permissions || permissions->status != 0) {
        check.state = FlatpakCheck::State::Unreadable;
        return check;
    }
    check.filesystems = filesystems_value(permissions->out);
    check.state = shows_usbmuxd(check.filesystems) ? FlatpakCheck::State::Allowed
                                                   : FlatpakCheck::State::NotAllowed;
    return check;
}

} // namespace tarvi::doctor
