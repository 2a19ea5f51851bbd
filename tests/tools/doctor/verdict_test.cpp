// orvanto-doctor, the command, against orvanto-sim: the verdict, the reason and the figures for
// every situation the simulator can play, as exactly one JSON object, and the checklist.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/support.hpp"
#include "tools/sim/simulator.hpp"

extern char** environ;

namespace {

using nlohmann::json;
using tarvi::sim::BadPacket;
using tarvi::sim::PhoneOptions;
using tarvi::sim::Simulator;

const std::string DOCTOR = ORVANTO_DOCTOR_EXE;

struct DoctorRun {
    int status = -1; // exit status, -1 when it did not exit
    std::string out;
};

// Runs the doctor with USBMUXD_SOCKET_ADDRESS=`address` and `args`; stdout goes to `out_path`.
// `path_first`, when given, goes before PATH (where a stand-in flatpak waits); `extra` holds
// more NAME=value entries, which replace those of the same name.
DoctorRun run_doctor(const std::string& address, const std::vector<std::string>& args,
                     const std::string& out_path, const std::string& path_first = "",
                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env_strings = extra;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("USBMUXD_SOCKET_ADDRESS=", 0) == 0)
            continue;
        bool replaced = false;
        for (const std::string& mine : extra)
            replaced = replaced || entry.rfind(mine.substr(0, mine.find('=') + 1), 0) == 0;
        if (replaced)
            continue;
        if (!path_first.empty() && entry.rfind("PATH=", 0) == 0)
            env_strings.push_back("PATH=" + path_first + ":" + entry.substr(5));
        else
            env_strings.push_back(entry);
    }
    env_strings.push_back("USBMUXD_SOCKET_ADDRESS=" + address);
    std::vector<char*> envp;
    for (std::string& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = {DOCTOR};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : arg_strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    DoctorRun run;
    if (posix_spawn(&pid, DOCTOR.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const std::vector<uint8_t> bytes = testsupport::read_file(out_path);
    run.out.assign(bytes.begin(), bytes.end());
    return run;
}

PhoneOptions phone(const std::string& serial) {
    PhoneOptions options;
    options.serial = serial;
    options.width = 160;
    options.height = 120;
    return options;
}

PhoneOptions bad(BadPacket kind) {
    PhoneOptions options = phone("BAD");
    options.bad_packet = kind;
    options.bad_after = 0.2;
    return options;
}

struct Case {
    std::string label;
    std::vector<PhoneOptions> phones; // attached to a simulator of their own
    bool no_daemon = false;           // no simulator at all
    std::vector<std::string> args;    // besides --json and --seconds 2
    std::string verdict;
    std::string reason;       // a part of the reason
    std::string address = {}; // USBMUXD_SOCKET_ADDRESS, when no_daemon and set
};

std::vector<Case> cases() {
    PhoneOptions refusing = phone("REFUSING");
    refusing.refuse = true;
    PhoneOptions network = phone("OVER-WIFI");
    network.connection_type = "Network";
    PhoneOptions stalling = phone("STALLING");
    stalling.stall_after = 0.3;
    PhoneOptions leaving = phone("LEAVING");
    leaving.disconnect_after = 0.5;
    PhoneOptions silent = phone("NO-SOUND");
    silent.audio = false;
    PhoneOptions second = phone("GOOD");
    second.id = 2;
    return {
        {"no daemon", {}, true, {}, "no_daemon", "usbmuxd is not running: there is no socket at"},
        {"a host name for the daemon",
         {},
         true,
         {},
         "no_daemon",
         "a host name is not accepted, only a numeric address",
         "localhost:27015"},
        {"a path without its prefix",
         {},
         true,
         {},
         "no_daemon",
         "which is no address",
         "/var/run/usbmuxd"},
        {"no phone", {}, false, {}, "no_phone", "usbmuxd lists no phone"},
        {"a phone on the network only",
         {network},
         false,
         {},
         "no_phone",
         "none is attached by USB"},
        {"another serial asked for",
         {phone("HERE")},
         false,
         {"--serial", "ELSEWHERE"},
         "no_phone",
         "No phone with the serial number ELSEWHERE"},
        {"app not open", {refusing}, false, {}, "app_not_running", "the Orvanto app is not open"},
        {"bad magic", {bad(BadPacket::BadMagic)}, false, {}, "bad_stream", "the magic \"TR01\""},
        {"reserved bits",
         {bad(BadPacket::ReservedBits)},
         false,
         {},
         "bad_stream",
         "reserved bytes were not zero"},
        {"odd audio length",
         {bad(BadPacket::OddAudioLength)},
         false,
         {},
         "bad_stream",
         "audio packet had an odd number of bytes"},
        {"oversize length",
         {bad(BadPacket::OversizeLength)},
         false,
         {},
         "bad_stream",
         "more than 4194304 payload bytes"},
        {"video before configuration",
         {bad(BadPacket::VideoBeforeConfig)},
         false,
         {},
         "bad_stream",
         "video packet came before any configuration packet"},
        {"configuration that disagrees with its SPS",
         {bad(BadPacket::BadConfiguration)},
         false,
         {},
         "bad_stream",
         "declared 176x120 but its SPS describes 160x120"},
        {"stream that stalls", {stalling}, false, {}, "bad_stream", "sent nothing for 2 seconds"},
        {"stream that ends", {leaving}, false, {}, "bad_stream", "closed the stream"},
        {"the second phone asked for",
         {refusing, second},
         false,
         {"--serial", "GOOD"},
         "ok",
         "160x120 pictures"},
        {"a stream without sound", {silent}, false, {}, "ok", "160x120 pictures"},
    };
}

TEST(DoctorVerdicts, EverySituationTheSimulatorPlays) {
    testsupport::TempDir dir;
    const std::vector<Case> all = cases();
    struct Running {
        std::unique_ptr<Simulator> simulator;
        std::string address;
        std::future<DoctorRun> run;
    };
    // Each case has a simulator of its own, and they all run at once.
    std::vector<Running> running(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        Running& r = running[i];
        if (c.no_daemon) {
            r.address =
                c.address.empty() ? "UNIX:" + dir.file("nothing-" + std::to_string(i)) : c.address;
        } else {
            r.simulator = std::make_unique<Simulator>();
            for (const PhoneOptions& p : c.phones)
                ASSERT_TRUE(r.simulator->attach(p)) << c.label << ": " << r.simulator->last_error();
            ASSERT_TRUE(r.simulator->start(dir.file("sim-" + std::to_string(i))))
                << r.simulator->last_error();
            r.address = "UNIX:" + r.simulator->path();
        }
        std::vector<std::string> args = {"--json", "--seconds", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r.run = std::async(std::launch::async, run_doctor, r.address, args,
                           dir.file("out-" + std::to_string(i)), std::string(),
                           std::vector<std::string>());
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        SCOPED_TRACE(c.label);
        const DoctorRun run = running[i].run.get();
        json report;
        ASSERT_NO_THROW(report = json::parse(run.out)) << run.out; // one JSON object, nothing else
        ASSERT_TRUE(report.is_object()) << run.out;
        EXPECT_EQ(run.status, c.verdict == "ok" ? 0 : 1);
        EXPECT_EQ(report.value("verdict", ""), c.verdict);
        const std::string reason = report.value("reason", "");
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(report.value("address", ""), running[i].address);
        ASSERT_TRUE(report["phones"].is_array());
        ASSERT_EQ(report["phones"].size(), c.phones.size());
        for (std::size_t p = 0; p < c.phones.size(); ++p) {
            EXPECT_EQ(report["phones"][p]["serial"], c.phones[p].serial);
            EXPECT_EQ(report["phones"][p]["id"], c.phones[p].id);
            EXPECT_EQ(report["phones"][p]["connection"], c.phones[p].connection_type);
        }
        // Stream figures exactly when a tunnel was open.
        EXPECT_EQ(report.contains("stream"), c.verdict == "ok" || c.verdict == "bad_stream");
    }
}

TEST(DoctorVerdicts, GoodStreamFigures) {
    testsupport::TempDir dir;
    Simulator simulator;
    PhoneOptions options;
    options.width = 320;
    options.height = 240;
    options.fps = 30;
    ASSERT_TRUE(simulator.attach(options));
    ASSERT_TRUE(simulator.start(dir.file("sim")));
    const DoctorRun run =
        run_doctor("UNIX:" + simulator.path(), {"--json", "--seconds", "2"}, dir.file("out"));
    EXPECT_EQ(run.status, 0) << run.out;
    const json report = json::parse(run.out);
    EXPECT_EQ(report["verdict"], "ok");
    ASSERT_TRUE(report.contains("stream"));
    const json& s = report["stream"];
    EXPECT_EQ(s["width"], 320);
    EXPECT_EQ(s["height"], 240);
    EXPECT_EQ(s["profile"], "Constrained Baseline"); // the simulator's x264 baseline stream
    EXPECT_NEAR(s["fps"].get<double>(), 30.0, 3.0);
    EXPECT_GT(s["bitrate_kbps"].get<double>(), 0.0);
    EXPECT_EQ(s["audio_rate"], 48000);
    // The test pattern's beep peaks at about -6 dBFS.
    EXPECT_NEAR(s["audio_peak_dbfs"].get<double>(), -6.0, 0.5);
    EXPECT_GT(s["decode_ms_p50"].get<double>(), 0.0);
    EXPECT_GE(s["decode_ms_p99"].get<double>(), s["decode_ms_p50"].get<double>());
    // Two seconds are about the least the clock's rate needs: a number, or not yet.
    EXPECT_TRUE(s["clock_ppm"].is_null() || s["clock_ppm"].is_number());
}

TEST(DoctorVerdicts, ChecklistForAPerson) {
    testsupport::TempDir dir;
    PhoneOptions refusing;
    refusing.refuse = true;
    Simulator simulator;
    ASSERT_TRUE(simulator.attach(refusing));
    ASSERT_TRUE(simulator.start(dir.file("sim")));
    const DoctorRun run =
        run_doctor("UNIX:" + simulator.path(), {"--seconds", "2"}, dir.file("out"));
    EXPECT_EQ(run.status, 1);
    // Steps before the failure pass, the failed one says what to do, later ones are not checked.
    const std::string& text = run.out;
    const std::size_t daemon = text.find("[ ok ] usbmuxd answers");
    const std::size_t phone = text.find("[ ok ] a phone is attached by USB");
    const std::size_t app = text.find("[FAIL] the Orvanto app accepts the connection");
    const std::size_t next = text.find("Next: Open the Orvanto app on the phone");
    const std::size_t stream = text.find("[ -- ] the stream is readable");
    const std::size_t verdict = text.find("Verdict: app_not_running.");
    for (const std::size_t at : {daemon, phone, app, next, stream, verdict})
        ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LT(daemon, phone);
    EXPECT_LT(phone, app);
    EXPECT_LT(app, next);
    EXPECT_LT(next, stream);
    EXPECT_LT(stream, verdict);
    EXPECT_NE(text.find(refusing.serial + " (device 1, USB)"), std::string::npos) << text;
}

// The failed first step says on one line that a host name is not accepted and what is.
TEST(DoctorVerdicts, ChecklistRefusesAHostName) {
    testsupport::TempDir dir;
    const DoctorRun run = run_doctor("localhost:27015", {"--seconds", "2"}, dir.file("out"));
    EXPECT_EQ(run.status, 1);
    const std::string& text = run.out;
    const std::string failed = "[FAIL] usbmuxd answers\n";
    const std::size_t at = text.find(failed);
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t line = at + failed.size();
    const std::string reason = text.substr(line, text.find('\n', line) - line);
    EXPECT_NE(reason.find("\"localhost:27015\": a host name is not accepted"), std::string::npos)
        << reason;
    EXPECT_NE(reason.find("only a numeric address such as 127.0.0.1:27015 or [::1]:27015"),
              std::string::npos)
        << reason;
    EXPECT_NE(text.find("[ -- ] a phone is attached by USB: not checked"), std::string::npos)
        << text;
}

// A stand-in for the flatpak command in `dir`: OBS Studio installed or not, its permissions
// printed as `flatpak info --show-permissions` prints them (or that command failing when
// `filesystems` is null). Every call is written to dir/calls. `hang` makes it close its output
// and keep running instead.
void stand_in_flatpak(const std::string& dir, bool installed, const char* filesystems,
                      bool hang = false) {
    std::string script = "#!/bin/sh\necho \"$*\" >>'" + dir + "/calls'\n";
    if (hang)
        script += "exec >&- 2>&-\nexec sleep 60\n";
    script += "case \"$*\" in\n";
    script += std::string("'info com.obsproject.Studio') ") +
              (installed ? "echo 'OBS Studio - Live streaming and video recording software'; exit 0"
                         : "echo 'error: com.obsproject.Studio not installed' >&2; exit 1") +
              " ;;\n";
    script += "'info --show-permissions com.obsproject.Studio') ";
    if (filesystems)
        script += std::string("printf '[Context]\\nshared=network;ipc;\\nsockets=x11;wayland;"
                              "pulseaudio;\\ndevices=all;\\nfilesystems=%s\\n\\n"
                              "[Session Bus Policy]\\norg.freedesktop.Flatpak=talk\\n' '") +
                  filesystems + "'; exit 0 ;;\n";
    else
        script += "echo 'error: cannot read the permissions' >&2; exit 1 ;;\n";
    script += "*) exit 64 ;;\nesac\n";
    const std::string path = dir + "/flatpak";
    testsupport::write_file(path, script.data(), script.size());
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Where OBS is a Flatpak, the checklist has a line for it, whatever the verdict: whether its
// sandbox reaches usbmuxd (the relay, the direct grant, neither), and the commands that make it,
// in the checklist and again after the verdict. The verdict and the exit status stay the path's.
TEST(DoctorVerdicts, FlatpakObs) {
    const std::string grant =
        "flatpak override --user --filesystem=xdg-run/orvanto:ro com.obsproject.Studio";
    struct FlatpakCase {
        std::string label;
        bool installed;
        const char* filesystems; // null: the permissions cannot be read
        bool relay;              // something listens at the relay's socket
        bool with_phone;         // verdict ok against the simulator, else no_daemon
        json state;              // "state" in the JSON; a JSON null for no Flatpak OBS
        const char* mark;
        bool needs_grant;
        bool needs_relay;
    };
    const std::vector<FlatpakCase> cases = {
        {"not installed", false, "", false, false, nullptr, "", false, false},
        {"nothing", true, "host;xdg-run/pipewire-0;", false, false, "relay_not_installed", "[FAIL]",
         true, true},
        {"nothing, verdict ok", true, "host;xdg-run/pipewire-0;", false, true,
         "relay_not_installed", "[FAIL]", true, true},
        {"the relay, granted", true, "host;xdg-run/orvanto:ro;", true, false, "relay", "[ ok ]",
         false, false},
        {"the relay, no grant", true, "host;", true, true, "grant_missing", "[FAIL]", true, false},
        {"direct grant", true, "host;/run/usbmuxd;", false, true, "direct", "[warn]", true, true},
        {"permissions unreadable", true, nullptr, false, false, "unreadable", "[FAIL]", false,
         false},
    };
    PhoneOptions good;
    good.width = 160;
    good.height = 120;
    for (const FlatpakCase& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::TempDir dir;
        stand_in_flatpak(dir.path(), c.installed, c.filesystems);
        Simulator simulator;
        std::string address = "UNIX:" + dir.file("no-daemon");
        if (c.with_phone) {
            ASSERT_TRUE(simulator.attach(good));
            ASSERT_TRUE(simulator.start(dir.file("sim"))) << simulator.last_error();
            address = "UNIX:" + simulator.path();
        }
        // The relay: any listener at XDG_RUNTIME_DIR/orvanto/usbmuxd.
        ASSERT_EQ(::mkdir(dir.file("orvanto").c_str(), 0700), 0);
        Simulator relay;
        if (c.relay) {
            ASSERT_TRUE(relay.start(dir.file("orvanto/usbmuxd"))) << relay.last_error();
        }
        const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path(),
                                              "HOME=" + dir.file("home"), "XDG_CONFIG_HOME="};
        const std::string verdict = c.with_phone ? "ok" : "no_daemon";
        const DoctorRun run = run_doctor(address, {"--json", "--seconds", "2"},
                                         dir.file("out.json"), dir.path(), env);
        EXPECT_EQ(run.status, c.with_phone ? 0 : 1);
        json report;
        ASSERT_NO_THROW(report = json::parse(run.out)) << run.out;
        EXPECT_EQ(report.value("verdict", ""), verdict);
        ASSERT_TRUE(report.contains("flatpak")) << run.out;
        const json& flatpak = report["flatpak"];
        std::vector<std::string> fix;
        if (!c.installed) {
            EXPECT_TRUE(flatpak.is_null()) << run.out;
        } else {
            EXPECT_EQ(flatpak["app"], "com.obsproject.Studio");
            EXPECT_EQ(flatpak["state"], c.state) << run.out;
            EXPECT_EQ(flatpak["reaches_usbmuxd"], c.state == "relay");
            ASSERT_TRUE(flatpak["fix"].is_array()) << run.out;
            fix = flatpak["fix"].get<std::vector<std::string>>();
            if (c.filesystems) {
                EXPECT_EQ(flatpak["relay"]["socket"], dir.file("orvanto/usbmuxd"));
                EXPECT_EQ(flatpak["relay"]["listening"], c.relay);
                EXPECT_EQ(flatpak["relay"]["installed"], false);
            } else {
                EXPECT_TRUE(flatpak["relay"].is_null());
            }
        }
        std::vector<std::string> expected_fix;
        if (c.needs_relay)
            expected_fix.push_back("systemctl --user enable --now "
                                   "~/.var/app/com.obsproject.Studio/config/obs-studio/plugins/"
                                   "orvanto/systemd/orvanto-usbmuxd.socket "
                                   "~/.var/app/com.obsproject.Studio/config/obs-studio/plugins/"
                                   "orvanto/systemd/orvanto-usbmuxd.service");
        if (c.needs_grant)
            expected_fix.push_back(grant);
        EXPECT_EQ(fix, expected_fix);

        const DoctorRun text =
            run_doctor(address, {"--seconds", "2"}, dir.file("out.txt"), dir.path(), env);
        EXPECT_EQ(text.status, run.status);
        const std::size_t line = text.out.find("OBS Studio's Flatpak reaches usbmuxd");
        const std::size_t ends = text.out.find("\nVerdict: " + verdict + ".");
        ASSERT_NE(ends, std::string::npos) << text.out;
        EXPECT_EQ(line != std::string::npos, c.installed) << text.out;
        if (c.installed) {
            EXPECT_LT(line, ends);
            EXPECT_EQ(text.out.rfind(c.mark, line), line - 7) << text.out;
        }
        // Each command in the checklist and again after the verdict.
        for (const std::string& command : expected_fix) {
            const std::size_t first = text.out.find(command);
            ASSERT_NE(first, std::string::npos) << text.out;
            EXPECT_LT(first, ends);
            EXPECT_NE(text.out.find(command, ends), std::string::npos) << text.out;
        }
        EXPECT_EQ(text.out.find("flatpak override", ends) != std::string::npos, c.needs_grant)
            << text.out;
        // The doctor only reads: flatpak info, and the permissions when OBS is installed.
        const std::vector<uint8_t> bytes = testsupport::read_file(dir.file("calls"));
        const std::string calls(bytes.begin(), bytes.end());
        std::string expected = "info com.obsproject.Studio\n";
        if (c.installed)
            expected += "info --show-permissions com.obsproject.Studio\n";
        EXPECT_EQ(calls, expected + expected); // the JSON run, then the checklist
    }
}

// A flatpak that closes its output and keeps running does not hold the doctor: its exit is
// waited for within the same time limit, then it is killed.
TEST(DoctorVerdicts, FlatpakThatDoesNotExit) {
    testsupport::TempDir dir;
    stand_in_flatpak(dir.path(), true, "host;", true);
    const auto started = std::chrono::steady_clock::now();
    const DoctorRun run = run_doctor("UNIX:" + dir.file("none"), {"--json", "--seconds", "1"},
                                     dir.file("out.json"), dir.path());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(took, std::chrono::seconds(20));
    json report;
    ASSERT_NO_THROW(report = json::parse(run.out)) << run.out;
    EXPECT_TRUE(report["flatpak"].is_null()) << run.out; // as with no answer at all
}

TEST(DoctorVerdicts, CommandLineMistakes) {
    testsupport::TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--seconds", "0"},
                                                 {"--seconds", "ten"},
                                                 {"--seconds"},
                                                 {"--serial"},
                                                 {"--frobnicate"}}) {
        const DoctorRun run = run_doctor("UNIX:" + dir.file("none"), args, dir.file("out"));
        EXPECT_EQ(run.status, 2) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
    }
}

} // namespace
