#include "tools/doctor/flatpak.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "mux/exchange.hpp"
#include "platform/socket.hpp"

extern char** environ;

namespace tarvi::doctor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto COMMAND_TIME_LIMIT = std::chrono::seconds(10);
constexpr auto KILL_GRACE = std::chrono::seconds(1);
constexpr std::size_t OUTPUT_LIMIT = 1 << 20;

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
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    std::string out(path);
    if (out == "/var/run" || out.rfind("/var/run/", 0) == 0)
        out.erase(0, 4);
    return out;
}

struct Finished {
    int status = -1; // exit status, -1 when it did not exit normally in time (then killed)
    std::string out;
};

// Runs `flatpak args...` found on PATH, its output read into memory, no input, errors discarded;
// nothing when there is no such program.
std::optional<Finished> run_flatpak(const std::vector<std::string>& args) {
    auto [reading, writing] = tarvi::make_pipe();
    if (!reading)
        return std::nullopt;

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
    writing.reset();
    if (spawned != 0)
        return std::nullopt;

    Finished finished;
    const Clock::time_point deadline = Clock::now() + COMMAND_TIME_LIMIT;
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
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        const ssize_t got = ::read(reading.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (finished.out.size() < OUTPUT_LIMIT)
            finished.out.append(buffer, static_cast<std::size_t>(got));
    }
    // The output may end long before the program does (it closed its output, or handed it to a
    // child): its exit is waited for until the same deadline, then it is killed, and waited for
    // a little longer at most. One stuck in the kernel is left behind rather than waited for.
    int status = 0;
    bool exited = false;
    const auto reap = [&](Clock::time_point until) {
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR))
                return done == pid;
            if (Clock::now() >= until)
                return false;
            ::poll(nullptr, 0, 10);
        }
    };
    if (!timed_out)
        exited = reap(deadline);
    if (!exited) {
        ::kill(pid, SIGKILL);
        reap(Clock::now() + KILL_GRACE);
        return finished;
    }
    if (WIFEXITED(status))
        finished.status = WEXITSTATUS(status);
    return finished;
}

} // namespace

std::string key_file_value(std::string_view text, std::string_view group, std::string_view key) {
    bool in_group = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line =
            trim(text.substr(0, end == std::string_view::npos ? text.size() : end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            in_group = line == group;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (in_group && equals != std::string_view::npos && trim(line.substr(0, equals)) == key)
            return std::string(trim(line.substr(equals + 1)));
    }
    return "";
}

std::string filesystems_value(std::string_view permissions) {
    return key_file_value(permissions, "[Context]", "filesystems");
}

namespace {

struct Entry {
    std::string raw; // as written, without ! and the mode
    bool taken_away = false;
};

std::vector<Entry> entries(std::string_view filesystems) {
    std::vector<Entry> out;
    while (!filesystems.empty()) {
        const std::size_t end = filesystems.find(';');
        std::string_view entry =
            trim(filesystems.substr(0, end == std::string_view::npos ? filesystems.size() : end));
        filesystems.remove_prefix(end == std::string_view::npos ? filesystems.size() : end + 1);
        if (entry.empty())
            continue;
        Entry e;
        e.taken_away = entry.front() == '!';
        if (e.taken_away)
            entry.remove_prefix(1);
        for (const std::string_view mode : {":ro", ":rw", ":create"})
            if (entry.size() > mode.size() && entry.substr(entry.size() - mode.size()) == mode) {
                entry.remove_suffix(mode.size());
                break;
            }
        e.raw = std::string(entry);
        out.push_back(std::move(e));
    }
    return out;
}

bool under(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            (folder == "/" || path[folder.size()] == '/'));
}

// The host folders `host` leaves out of the sandbox.
constexpr const char* NOT_HOST[] = {"/app",   "/bin",   "/boot", "/dev",  "/etc", "/lib",
                                    "/lib32", "/lib64", "/proc", "/root", "/run", "/sbin",
                                    "/sys",   "/tmp",   "/usr",  "/var"};

// The host path an entry names; empty for names that reach no fixed path ("host" is handled by
// the caller).
std::string entry_path(const std::string& raw, const std::string& runtime_dir,
                       const std::string& home) {
    if (raw == "home" || raw == "~")
        return normalised(home);
    if (raw.rfind("~/", 0) == 0)
        return normalised(home + raw.substr(1));
    if (raw.rfind("xdg-run/", 0) == 0)
        return runtime_dir.empty() ? "" : normalised(runtime_dir + "/" + raw.substr(8));
    if (!raw.empty() && raw.front() == '/')
        return normalised(raw);
    return "";
}

} // namespace

Sight sees(std::string_view filesystems, const std::string& path, const std::string& runtime_dir,
           const std::string& home) {
    const std::string target = normalised(path);
    std::size_t decided_length = 0;
    bool decided = false;
    Sight sight = Sight::Hidden;
    for (const Entry& e : entries(filesystems)) {
        std::string folder;
        if (e.raw == "host" || e.raw == "host-os" || e.raw == "host-etc") {
            if (e.raw != "host")
                continue;
            bool excluded = false;
            for (const char* not_host : NOT_HOST)
                excluded = excluded || under(target, not_host);
            if (excluded)
                continue;
            folder = "/";
        } else {
            folder = entry_path(e.raw, runtime_dir, home);
        }
        // flatpak refuses to share /run itself ("/run/flatpak" is its own).
        if (folder.empty() || folder == "/run" || !under(target, folder))
            continue;
        if (decided && folder.size() < decided_length)
            continue;
        decided = true;
        decided_length = folder.size();
        sight = e.taken_away ? Sight::Hidden : folder == target ? Sight::File : Sight::Folder;
    }
    return sight;
}

bool shows_usbmuxd(std::string_view filesystems) {
    return sees(filesystems, "/run/usbmuxd", "", "") != Sight::Hidden;
}

std::string blocking_entry(std::string_view filesystems) {
    for (const Entry& e : entries(filesystems)) {
        const std::string path = e.raw;
        if (!e.taken_away && (path == "/var/run" || path.rfind("/var/run/", 0) == 0))
            return path;
    }
    return "";
}

const char* state_name(FlatpakCheck::State state) {
    using State = FlatpakCheck::State;
    switch (state) {
    case State::NoFlatpakObs:
        return "";
    case State::Relay:
        return "relay";
    case State::Environment:
        return "environment";
    case State::Direct:
        return "direct";
    case State::GrantMissing:
        return "grant_missing";
    case State::RelayNotRunning:
        return "relay_not_running";
    case State::RelayNotInstalled:
        return "relay_not_installed";
    case State::EnvironmentUnreachable:
        return "environment_unreachable";
    case State::BlocksStart:
        return "blocks_start";
    case State::Unreadable:
        return "unreadable";
    }
    return "";
}

bool reaches_usbmuxd(FlatpakCheck::State state) {
    return state == FlatpakCheck::State::Relay || state == FlatpakCheck::State::Environment;
}

namespace {

std::string override_command(const std::string& option) {
    return "flatpak override --user " + option + " " + FLATPAK_OBS;
}

// The steps that make the relay reach the sandbox, and the state without them.
void judge_relay(FlatpakCheck& check, const HostFacts& facts, bool relay_seen) {
    using State = FlatpakCheck::State;
    if (!check.relay_listening)
        check.fix.push_back(check.relay_installed ? RELAY_START : facts.relay_install_command);
    if (!relay_seen)
        check.fix.push_back(FLATPAK_GRANT_RELAY);
    const std::string where = check.relay_socket;
    if (relay_seen && check.relay_listening) {
        check.state = State::Relay;
        check.sentence = "Its sandbox reaches usbmuxd through the relay at " + where +
                         ": the phone is found whether usbmuxd starts before or after OBS, and "
                         "again after every re-plug.";
    } else if (shows_usbmuxd(check.filesystems)) {
        check.state = State::Direct;
        check.sentence =
            "Its sandbox is granted /run/usbmuxd only: the Orvanto source in that OBS finds the "
            "phone only when usbmuxd was running before OBS started, and loses it when usbmuxd "
            "restarts (unplugging the last phone stops it), until OBS is started again. The "
            "relay has neither limit.";
    } else if (check.relay_listening) {
        check.state = State::GrantMissing;
        check.sentence = "The relay listens at " + where +
                         ", but the sandbox is not granted its folder: the Orvanto source in "
                         "that OBS finds no phone.";
    } else {
        check.state = check.relay_installed ? State::RelayNotRunning : State::RelayNotInstalled;
        check.sentence = std::string(check.relay_installed ? "The relay is installed, but nothing "
                                                             "listens at "
                                                           : "The relay is not installed (nothing "
                                                             "listens at ") +
                         where + (check.relay_installed ? "" : ")") +
                         (relay_seen ? "" : ", the sandbox is not granted its folder") +
                         ", and /run/usbmuxd is not granted either: the Orvanto source in that "
                         "OBS finds no phone.";
    }
}

} // namespace

FlatpakCheck judge(std::string_view permissions, const HostFacts& facts) {
    using State = FlatpakCheck::State;
    FlatpakCheck check;
    check.filesystems = filesystems_value(permissions);
    check.socket_address = key_file_value(permissions, "[Environment]", "USBMUXD_SOCKET_ADDRESS");
    check.relay_socket = normalised(facts.runtime_dir) + "/" + RELAY_SOCKET_NAME;
    check.relay_installed = facts.relay_installed;
    check.relay_listening = facts.relay_listening;

    // Without the entry that keeps OBS from starting, what then: its removal comes first.
    const std::string blocking = blocking_entry(check.filesystems);
    if (!blocking.empty()) {
        std::string rest;
        for (const Entry& e : entries(check.filesystems))
            if (e.taken_away || e.raw != blocking)
                rest += (e.taken_away ? "!" : "") + e.raw + ";";
        // Taking it away with --nofilesystem does not help (flatpak then hides the path, which
        // fails the same way): only resetting the overrides removes it, and their environment
        // with it.
        const FlatpakCheck after = judge("[Context]\nfilesystems=" + rest + "\n", facts);
        check.state = State::BlocksStart;
        check.blocking_entry = blocking;
        check.fix = {override_command("--reset")};
        check.fix.insert(check.fix.end(), after.fix.begin(), after.fix.end());
        check.sentence = "Its override grants " + blocking +
                         ", with which OBS's Flatpak does not start at all (bubblewrap cannot "
                         "make /var/run a link to /run then). Resetting the overrides removes "
                         "it, and every other override made for OBS.";
        return check;
    }

    if (!check.socket_address.empty()) {
        const MuxAddress address = parse_mux_address(check.socket_address.c_str());
        Sight sight = Sight::Hidden;
        if (address.kind == MuxAddress::Kind::Tcp)
            sight = Sight::Folder; // OBS's Flatpak shares the network
        else if (address.kind == MuxAddress::Kind::Unix && !address.path.empty() &&
                 address.path.front() == '/')
            sight = sees(check.filesystems, address.path, facts.runtime_dir, facts.home);
        const bool answering = sight != Sight::Hidden && facts.answers && facts.answers(address);
        if (answering && sight == Sight::File) {
            check.state = State::Direct;
            check.sentence =
                "Its override sets USBMUXD_SOCKET_ADDRESS=" + check.socket_address +
                " and grants that socket file alone: the sandbox keeps the file it started with, "
                "so the source loses the daemon when it makes its socket again, until OBS is "
                "started again. Grant the folder instead.";
            return check;
        }
        if (answering) {
            check.state = State::Environment;
            check.sentence = "Its override sets USBMUXD_SOCKET_ADDRESS=" + check.socket_address +
                             ", which its sandbox can reach, and something answers there.";
            return check;
        }
        check.state = State::EnvironmentUnreachable;
        check.sentence = "Its override sets USBMUXD_SOCKET_ADDRESS=" + check.socket_address +
                         (sight == Sight::Hidden ? ", which its sandbox cannot see"
                                                 : ", where nothing answers on this computer") +
                         ": the Orvanto source in that OBS looks nowhere else and finds no phone.";
        check.fix.push_back(override_command("--unset-env=USBMUXD_SOCKET_ADDRESS"));
        FlatpakCheck relay = check;
        relay.fix.clear();
        judge_relay(relay, facts,
                    sees(check.filesystems, check.relay_socket, facts.runtime_dir, facts.home) !=
                        Sight::Hidden);
        check.fix.insert(check.fix.end(), relay.fix.begin(), relay.fix.end());
        return check;
    }

    judge_relay(check, facts,
                sees(check.filesystems, check.relay_socket, facts.runtime_dir, facts.home) !=
                    Sight::Hidden);
    return check;
}

namespace {

// The folders systemd looks in for a user's units, of those a package or `systemctl --user
// enable` puts them in.
std::vector<std::string> user_unit_folders(const std::string& home) {
    std::vector<std::string> folders;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        folders.push_back(std::string(config) + "/systemd/user");
    else if (!home.empty())
        folders.push_back(home + "/.config/systemd/user");
    if (!home.empty())
        folders.push_back(home + "/.local/share/systemd/user");
    for (const char* folder :
         {"/etc/systemd/user", "/usr/local/lib/systemd/user", "/usr/local/share/systemd/user",
          "/usr/lib/systemd/user", "/usr/share/systemd/user"})
        folders.emplace_back(folder);
    return folders;
}

bool is_file(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The relay's unit files shipped beside this program (the portable archive's orvanto/systemd/,
// next to orvanto/bin/); empty when they are not there.
std::string units_beside_me() {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return "";
    std::string path(self, static_cast<std::size_t>(length));
    for (int up = 0; up < 2; ++up) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return "";
        path.erase(slash);
    }
    const std::string folder = path + "/systemd";
    return is_file(folder + "/" + RELAY_SOCKET_UNIT) && is_file(folder + "/" + RELAY_SERVICE_UNIT)
               ? folder
               : "";
}

bool accepts(const MuxAddress& address) {
    return static_cast<bool>(
        tarvi::detail::open_first({address}, Clock::now() + std::chrono::seconds(1), nullptr)
            .socket);
}

} // namespace

FlatpakCheck check_flatpak() {
    FlatpakCheck check;
    const std::optional<Finished> installed = run_flatpak({"info", FLATPAK_OBS});
    if (!installed || installed->status != 0)
        return check;
    const std::optional<Finished> permissions =
        run_flatpak({"info", "--show-permissions", FLATPAK_OBS});
    if (!permissions || permissions->status != 0) {
        check.state = FlatpakCheck::State::Unreadable;
        check.sentence = "Its permissions could not be read (flatpak info --show-permissions "
                         "failed): it may not reach usbmuxd.";
        return check;
    }

    HostFacts facts;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    facts.runtime_dir = runtime && *runtime == '/' ? std::string(runtime)
                                                   : "/run/user/" + std::to_string(::getuid());
    const char* home = std::getenv("HOME");
    facts.home = home && *home == '/' ? std::string(home) : "";
    for (const std::string& folder : user_unit_folders(facts.home))
        facts.relay_installed = facts.relay_installed || is_file(folder + "/" + RELAY_SOCKET_UNIT);
    MuxAddress relay;
    relay.path = normalised(facts.runtime_dir) + "/" + RELAY_SOCKET_NAME;
    facts.relay_listening = accepts(relay);
    facts.answers = accepts;
    const std::string units = units_beside_me();
    const std::string folder =
        units.empty() ? "~/.var/app/com.obsproject.Studio/config/obs-studio/plugins/orvanto/systemd"
                      : units;
    facts.relay_install_command = "systemctl --user enable --now " + folder + "/" +
                                  RELAY_SOCKET_UNIT + " " + folder + "/" + RELAY_SERVICE_UNIT;
    return judge(permissions->out, facts);
}

} // namespace tarvi::doctor
