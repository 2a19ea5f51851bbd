// The orvanto-sim command line: help, argument errors, a timed run that serves the phones it was
// given, a dripping and a stuck daemon, and a clean stop on SIGINT and SIGTERM.
#include "mux/devices.hpp"
#include "tests/support/support.hpp"
#include "tests/tools/sim/client.hpp"
#include "tools/sim/simulator.hpp"
#include "tools/sim/stuck.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <tuple>
#include <utility>

// Declared here so posix_spawn in StopsCleanlyOnSigintAndSigterm can hand the simulator this
// test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The simulator's executable, taken from a build-time macro; every shell command below wraps it in
// single quotes.
const std::string SIM = ORVANTO_SIM_EXE;

// Copies the bytes one for one into a string, with no decoding and no stop at a zero byte.
std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// What the simulator printed up to and including the line that tells its socket address (or
// everything, when it ends without one).
std::string read_until_announced(FILE* out) {
    std::string printed;
    char line[512];
    // The marker is checked before each fgets, so reading stops just after the line that holds it
    // and leaves the rest of the output unread in the pipe; at end of output fgets fails and
    // whatever was printed is returned. A line longer than 512 bytes arrives in pieces, which the
    // concatenation joins again.
    while (printed.find("USBMUXD_SOCKET_ADDRESS=UNIX:") == std::string::npos &&
           std::fgets(line, sizeof line, out))
        printed += line;
    return printed;
}

// orvanto-sim run by a shell that first prints its process id (the simulator keeps it: exec),
// read until it has announced its socket. The destructor ends it with SIGTERM if it still runs.
class RunningSim {
public:
    // `arguments` goes into the shell line unquoted, so callers quote their own paths. Because of
    // exec the shell's $$ becomes the simulator's pid, and atol reads it from the leading digits
    // of the output. When popen fails or nothing is printed, pid_ stays 0, which the tests check
    // with pid() > 0.
    explicit RunningSim(const std::string& arguments) {
        out_ = ::popen(("echo $$; exec '" + SIM + "' " + arguments).c_str(), "r");
        if (out_) {
            printed_ = read_until_announced(out_);
            pid_ = static_cast<pid_t>(std::atol(printed_.c_str()));
        }
    }
    // After wait() has run, out_ is null and nothing is done. Otherwise SIGTERM comes before
    // pclose, because pclose waits for the process and a simulator with no --duration would never
    // end on its own.
    ~RunningSim() {
        if (!out_)
            return;
        // With pid_ at 0 there is no kill, since kill(0, …) would signal the whole process group.
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
        ::pclose(out_);
    }
    // Copying is refused because two owners would pclose the same stream twice.
    RunningSim(const RunningSim&) = delete;
    RunningSim& operator=(const RunningSim&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& printed() const { return printed_; }
    // Waits for the simulator to end and gives its status, as waitpid does.
    int wait() { return ::pclose(std::exchange(out_, nullptr)); }

private:
    // The pipe from popen; null before a successful start and after wait().
    FILE* out_ = nullptr;
    // Zero when no pid could be read.
    pid_t pid_ = 0;
    // Everything read up to the announcement line, pid included.
    std::string printed_;
};

// lstat checks the path itself, so the socket file counts and the tests can see whether the
// simulator removed it.
bool exists(const std::string& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// One ListDevices exchange on a fresh connection. The result is empty when there is no reply or
// the body is not a property list. An entry without a SerialNumber gives "", so the size still
// matches the number of devices.
std::vector<std::string> listed_serials(const std::string& path) {
    std::vector<std::string> serials;
    // The default tag is used.
    const auto reply = simtest::exchange(path, simtest::list_devices_request());
    if (reply && reply->dict) {
        const auto list = reply->dict["DeviceList"];
        for (std::size_t i = 0; i < list.size(); ++i)
            serials.push_back(list.at(i)["Properties"]["SerialNumber"].string().value_or(""));
    }
    return serials;
}

TEST(SimCli, HelpExplainsEveryOption) {
    testsupport::TempDir dir;
    ASSERT_EQ(testsupport::run("'" + SIM + "' --help > '" + dir.file("help.txt") + "'"), 0);
    const std::string help = text_of(testsupport::read_file(dir.file("help.txt")));
    const char* mentioned[] = {
        "--socket", "--phone",     "--duration", "--quiet", "--stuck",
        "silent",   "flood",       "serial=",    "id=",     "type=",
        "refuse",   "disconnect=", "stall=",     "bad=",    "bad-after=",
        "file=",    "size=",       "fps=",       "noaudio", "USBMUXD_SOCKET_ADDRESS=UNIX:",
        "inetcat",  "SIGTERM"};
    for (const char* text : mentioned)
        EXPECT_NE(help.find(text), std::string::npos) << text;
    for (const char* text : {"clock=", "+300ppm", "micblock=", "micdelay=", "jitter="})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    for (const char* text :
         {"novideo", "jump=", "jump-after=", "pause=", "pause-after=", "hold=", "hold-after=",
          "outlier=", "outlier-after=", "outlier-kind=", "config-ts=", "pause-kind=", "restart=",
          "restart-after=", "restart-shift=", "restart-audio-stop=", "restart-audio-resume=",
          "restart-config="})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    // Each bad-packet kind must both parse with parse_bad_packet and appear in the help, which
    // ties the help text to the parser.
    for (const char* kind :
         {"magic", "reserved", "odd-audio", "oversize", "video-before-config", "bad-config"}) {
        tarvi::sim::BadPacket parsed;
        EXPECT_TRUE(tarvi::sim::parse_bad_packet(kind, parsed)) << kind;
        EXPECT_NE(help.find(kind), std::string::npos) << kind;
    }
}

TEST(SimCli, RefusesUnusableArgumentsWithAMessage) {
    testsupport::TempDir dir;
    struct Case {
        std::string arguments;
        int status;
    };
    // Status 2 is expected for options that cannot be parsed or are out of range, and status 1 for
    // settings that parse but cannot work: conflicting phone options, a missing file, a duplicate
    // serial, or a socket directory that does not exist.
    const Case cases[] = {
        {"--frobnicate", 2},
        {"--duration", 2},
        {"--duration soon", 2},
        {"--socket", 2},
        {"--drip", 2},
        {"--drip 0", 2},
        {"--drip slow", 2},
        {"--stuck", 2},
        {"--stuck sometimes", 2},
        {"--phone bogus=1", 2},
        {"--phone serial", 2},
        {"--phone size=640", 2},
        {"--phone size=17x10", 2},
        {"--phone fps=0", 2},
        {"--phone id=0", 2},
        {"--phone id=4294967296", 2},
        {"--phone bad=nope", 2},
        {"--phone stall=-1", 2},
        {"--phone clock=fast", 2},
        {"--phone clock=+20000ppm", 2},
        {"--phone clock=300ppb", 2},
        {"--phone micblock=0", 2},
        {"--phone micblock=48001", 2},
        {"--phone micdelay=-5", 2},
        {"--phone jitter=soon", 2},
        {"--phone jump=soon", 2},
        {"--phone jump=-3600001", 2},
        {"--phone jump=-3601s", 2},
        {"--phone jump=5e12", 2},
        {"--phone jump-after=-1", 2},
        {"--phone pause=2000", 2},
        {"--phone pause=2s", 2},
        {"--phone pause=-5", 2},
        {"--phone pause-after=later", 2},
        {"--phone hold=2000", 2},
        {"--phone hold-after=later", 2},
        {"--phone outlier=-5e12", 2},
        {"--phone outlier=ms", 2},
        {"--phone outlier-after=-0.5", 2},
        {"--phone outlier-kind=both", 2},
        {"--phone config-ts=-1", 2},
        {"--phone config-ts=9223372036854775808", 2},
        {"--phone pause-kind=sound", 2},
        {"--phone restart=2000", 2},
        {"--phone restart=-1", 2},
        {"--phone restart-after=soon", 2},
        {"--phone restart-shift=-3601s", 2},
        {"--phone restart-shift=later", 2},
        {"--phone restart-audio-stop=-2s", 2},
        {"--phone restart-audio-resume=2000", 2},
        {"--phone restart-config=yes", 2},
        {"--phone restart=300,restart-audio-resume=-400", 1},
        {"--phone novideo,restart=300,restart-config=1", 1},
        {"--phone novideo,pause=100,pause-kind=video", 1},
        {"--phone novideo,noaudio", 1},
        {"--phone novideo,outlier=5", 1},
        {"--phone noaudio,outlier=5,outlier-kind=audio", 1},
        {"--phone file=" + dir.file("missing.h264"), 1},
        {"--phone serial=A,id=1 --phone serial=A,id=2", 1},
        {"--socket " + dir.file("no/such/dir/mux"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string errors = dir.file("errors.txt");
        // --duration 0 makes a run that accepts the arguments end at once instead of serving
        // forever. The `2>` redirection truncates errors.txt for each case, so the "orvanto-sim: "
        // check only sees this case's message.
        EXPECT_EQ(testsupport::run("'" + SIM + "' --quiet --duration 0 " + c.arguments +
                                   " > /dev/null 2> '" + errors + "'"),
                  c.status);
        EXPECT_NE(text_of(testsupport::read_file(errors)).find("orvanto-sim: "), std::string::npos);
    }
}

TEST(SimCli, ServesItsPhonesForTheDurationThenRemovesTheSocket) {
    testsupport::TempDir dir;
    const std::string path = dir.file("mux");
    const std::string command = "'" + SIM + "' --socket '" + path +
                                "' --duration 2 --quiet "
                                "--phone serial=CLI-A,size=160x120,clock=-300ppm,micblock=1024,"
                                "micdelay=5,jitter=3 "
                                "--phone serial=CLI-B,id=9,refuse";
    // popen starts the simulator without waiting for it; the 2 s duration runs while the checks
    // below talk to it.
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    const std::string printed = read_until_announced(out);
    EXPECT_NE(printed.find("USBMUXD_SOCKET_ADDRESS=UNIX:" + path), std::string::npos) << printed;

    // Listing order follows the order of the --phone options.
    EXPECT_EQ(listed_serials(path), (std::vector<std::string>{"CLI-A", "CLI-B"}));
    // Connecting to the phone marked refuse, by the id it was given, gets Result number 3.
    EXPECT_EQ(simtest::result_number(simtest::exchange(path, simtest::connect_request(9))), 3)
        << "refuse, with the id given";
    // The first phone has no id= and gets 1.
    simtest::Fd stream = simtest::open_stream(path, 1);
    ASSERT_TRUE(stream) << "the first phone gets id 1";
    simtest::RawPacket packet;
    ASSERT_TRUE(simtest::read_packet(stream.get(), packet));
    // The first packet of a stream is its configuration, carrying the 160x120 size.
    const auto config = simtest::parse_config(packet.payload);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->width, 160u);
    EXPECT_EQ(config->height, 120u);
    // Skips packets until the first audio packet (type 3), or until reading fails.
    while (simtest::read_packet(stream.get(), packet) && packet.type != 3) {
    }
    EXPECT_EQ(packet.type, 3u);
    // micblock=1024 samples of 16-bit audio: 1024 × 2 = 2048 bytes.
    EXPECT_EQ(packet.payload.size(), 2048u) << "1024-sample audio blocks";

    // pclose waits for the 2 s run to end and returns the wait status.
    const int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(exists(path));
    // Drains what was already sent, so at_end_of_stream sees the end rather than leftover packets.
    while (simtest::read_packet(stream.get(), packet)) {
    }
    EXPECT_TRUE(simtest::at_end_of_stream(stream.get())) << "the stream ended with the program";
}

// Differences between the timestamps of consecutive packets of `type`.
std::vector<int64_t> steps(const std::vector<simtest::Arrival>& packets, uint32_t type) {
    // Timestamps are unsigned, so the difference is cast to int64_t: a timestamp that goes
    // backwards gives a negative step instead of a huge one.
    std::vector<int64_t> out;
    const simtest::RawPacket* last = nullptr;
    for (const simtest::Arrival& arrival : packets) {
        if (arrival.packet.type != type)
            continue;
        if (last)
            out.push_back(static_cast<int64_t>(arrival.packet.timestamp - last->timestamp));
        // Points into `packets`, which is const and never resized here, so the pointer stays
        // valid.
        last = &arrival.packet;
    }
    return out;
}

// The timing events given on the command line reach the stream with their amounts and units.
TEST(SimCli, TimingEventsOfThePhoneOption) {
    testsupport::TempDir dir;
    const std::string path = dir.file("mux");
    // Phone ids follow option order: CLI-JUMP is 1, CLI-PAUSE is 2, CLI-RESTART is 3.
    const std::string command =
        "'" + SIM + "' --socket '" + path +
        "' --duration 2 --quiet "
        "--phone serial=CLI-JUMP,size=160x120,config-ts=42,jump=+0.25s,jump-after=0.3 "
        "--phone serial=CLI-PAUSE,novideo,pause=300ms,pause-after=0.2,pause-kind=audio,"
        "outlier=-1080s,outlier-kind=audio,outlier-after=0.6 "
        "--phone serial=CLI-RESTART,size=160x120,restart=0.2s,restart-after=0.3,"
        "restart-shift=-15s,restart-audio-stop=-50,restart-audio-resume=+20ms,restart-config=1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    const std::string printed = read_until_announced(out);
    ASSERT_NE(printed.find("USBMUXD_SOCKET_ADDRESS=UNIX:" + path), std::string::npos) << printed;
    std::vector<simtest::Arrival> jumping, pausing, restarting;
    {
        // All three streams are opened before any reading starts. The block closes them before
        // pclose waits for the run to end.
        simtest::Fd a = simtest::open_stream(path, 1), b = simtest::open_stream(path, 2),
                    c = simtest::open_stream(path, 3);
        ASSERT_TRUE(a && b && c);
        // Two threads and the main thread each read one stream over the same 900 ms, so none of
        // the phones is left unread.
        std::thread reader([&] { jumping = simtest::read_arrivals_for(a.get(), 900ms); });
        std::thread other([&] { restarting = simtest::read_arrivals_for(c.get(), 900ms); });
        pausing = simtest::read_arrivals_for(b.get(), 900ms);
        reader.join();
        other.join();
    }
    // One millisecond in nanoseconds.
    const int64_t ms = 1000000;

    // The first phone: its configuration stamped 42, then every frame and block 250 ms later
    // from 0.3 s on.
    ASSERT_FALSE(jumping.empty());
    EXPECT_EQ(jumping[0].packet.type, 1u);
    EXPECT_EQ(jumping[0].packet.timestamp, 42u);
    // Expected steps: video every NS/30 ns, audio every NS/100 ns (10 ms blocks).
    for (const auto& [type, step] :
         {std::pair{2u, simtest::NS / 30}, std::pair{3u, simtest::NS / 100}}) {
        SCOPED_TRACE(type);
        const std::vector<int64_t> seen = steps(jumping, type);
        ASSERT_GT(seen.size(), 10u);
        std::size_t jumps = 0;
        for (const int64_t s : seen) {
            // Any step over 100 ms is taken as the jump and has 250 ms removed. For example,
            // 283,333,333 becomes 33,333,333, which equals NS/30 within the 1 ns left for integer
            // rounding.
            const int64_t normal = s - (s > 100 * ms ? 250 * ms : 0);
            EXPECT_NEAR(static_cast<double>(normal), static_cast<double>(step), 1) << s;
            jumps += s > 100 * ms;
        }
        EXPECT_EQ(jumps, 1u);
    }

    // The second phone: audio alone, 300 ms of it missing from 0.2 s on, and one block 18
    // minutes early.
    for (const simtest::Arrival& arrival : pausing)
        EXPECT_EQ(arrival.packet.type, 3u);
    const std::vector<int64_t> seen = steps(pausing, 3);
    ASSERT_GT(seen.size(), 10u);
    std::size_t gaps = 0, early = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The outlier block is 1,080,000 ms early, so the step into it is 10 ms minus that and the
        // step after it is 10 ms plus that. ++i consumes that return step so it is not counted as
        // a gap.
        if (seen[i] == 10 * ms - 1080000 * ms) {
            ++early;
            ASSERT_LT(i + 1, seen.size());
            EXPECT_EQ(seen[i + 1], 10 * ms + 1080000 * ms) << "the next block is on time";
            ++i;
        } else if (seen[i] > 10 * ms) {
            ++gaps;
            EXPECT_GE(seen[i], 300 * ms);
            EXPECT_LE(seen[i], 320 * ms);
        } else {
            EXPECT_EQ(seen[i], 10 * ms);
        }
    }
    EXPECT_EQ(gaps, 1u);
    EXPECT_EQ(early, 1u);

    // The third phone: a restart at 0.3 s, the camera silent for 200 ms and the microphone for
    // 270, then everything 15 s early and a second configuration.
    std::size_t configs = 0;
    // Counts type-1 packets; the first configuration plus the one from restart-config=1 make two.
    for (const simtest::Arrival& arrival : restarting)
        configs += arrival.packet.type == 1;
    EXPECT_EQ(configs, 2u);
    for (const auto& [type, step, gap] : {std::tuple{2u, simtest::NS / 30, 200 * ms},
                                          std::tuple{3u, simtest::NS / 100, 270 * ms}}) {
        SCOPED_TRACE(type);
        std::size_t restarts = 0;
        for (const int64_t s : steps(restarting, type)) {
            // A negative step can only be the restart, because restart-shift=-15s moves every
            // later timestamp 15 s back.
            if (s < 0) {
                ++restarts;
                // Adding the 15 s back gives the real step across the restart. It must be the
                // silence plus one to three normal steps; for video that is 233.3 to 300 ms.
                EXPECT_GE(s + 15000 * ms, gap + static_cast<int64_t>(step)) << s;
                EXPECT_LE(s + 15000 * ms, gap + 3 * static_cast<int64_t>(step)) << s;
            } else {
                EXPECT_NEAR(static_cast<double>(s), static_cast<double>(step), 1);
            }
        }
        EXPECT_EQ(restarts, 1u);
    }
    // Status 0 once the 2 s run has ended.
    EXPECT_EQ(::pclose(out), 0);
}

// --drip: told in the help; answers come one byte at a time; no phone is attached unless one is
// asked for.
TEST(SimCli, DripAnswersByteByByteWithoutADefaultPhone) {
    testsupport::TempDir dir;
    ASSERT_EQ(testsupport::run("'" + SIM + "' --help > '" + dir.file("help.txt") + "'"), 0);
    EXPECT_NE(text_of(testsupport::read_file(dir.file("help.txt"))).find("--drip S"),
              std::string::npos);

    const std::string path = dir.file("mux");
    // No --duration, so the simulator runs until the SIGTERM below.
    RunningSim sim("--socket '" + path + "' --drip 0.005 --quiet");
    // A pid above zero shows that the shell printed its pid and the output was read.
    ASSERT_GT(sim.pid(), 0) << sim.printed();
    EXPECT_NE(sim.printed().find("one byte every 0.005 s"), std::string::npos) << sim.printed();

    simtest::Fd fd = simtest::connect_unix(path);
    ASSERT_TRUE(fd);
    // Timing starts before the request is sent, so it covers the whole reply.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(simtest::send_request(fd.get(), simtest::list_devices_request(), 1));
    const auto answer = simtest::read_reply(fd.get());
    ASSERT_TRUE(answer);
    // The length bounds make sure a real message came before the timing check, which scales with
    // it.
    ASSERT_GT(answer->length, 16u);
    ASSERT_LT(answer->length, 65536u);
    // 5 ms before every byte: the answer cannot have come faster.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(5) * answer->length);
    ASSERT_TRUE(answer->dict["DeviceList"].is_array());
    EXPECT_EQ(answer->dict["DeviceList"].size(), 0u) << "no phone unless --phone asks for one";

    // Closes the client connection before the simulator is stopped.
    fd = simtest::Fd();
    ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
    // wait() clears the pipe, so the destructor does not signal or pclose again.
    const int status = sim.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --stuck: every connection takes its request and then keeps silent, or floods an answer that
// never ends; a client gets no answer from it, and no phone is attached unless one is asked for.
TEST(SimCli, StuckDaemonsNeverAnswer) {
    for (const char* kind : {"silent", "flood"}) {
        SCOPED_TRACE(kind);
        testsupport::TempDir dir;
        const std::string path = dir.file("mux");
        RunningSim sim("--socket '" + path + "' --stuck " + kind + " --quiet");
        ASSERT_GT(sim.pid(), 0) << sim.printed();
        EXPECT_NE(sim.printed().find("stuck"), std::string::npos) << sim.printed();
        EXPECT_EQ(sim.printed().find("orvanto-sim: phone "), std::string::npos) << sim.printed();

        {
            // For this scope the library's own device listing is pointed at the stuck socket, and
            // it must report no result at all.
            const tarvi::sim::ScopedAddress address("UNIX:" + path);
            EXPECT_FALSE(tarvi::listed_devices().has_value()) << "no valid answer";
        }
        simtest::Fd fd = simtest::connect_unix(path);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(simtest::send_request(fd.get(), simtest::list_devices_request(), 1));
        if (std::string(kind) == "flood") {
            // The header of a 4 MiB answer, then its body, a kilobyte a millisecond.
            uint8_t bytes[16 + 4096];
            // 16 header bytes plus the first 4 KiB of the body, read in full.
            ASSERT_TRUE(simtest::read_all(fd.get(), bytes, sizeof bytes));
            // The header fields are little-endian: a length of 4 MiB, version 1 and message type
            // 8.
            EXPECT_EQ(tarvi::load_le32(bytes), 4194304u);
            EXPECT_EQ(tarvi::load_le32(bytes + 4), 1u);
            EXPECT_EQ(tarvi::load_le32(bytes + 8), 8u);
        } else {
            // Without a receive timeout this read would block forever. -1 means it timed out; 0
            // would have meant the daemon closed the connection.
            simtest::set_receive_timeout(fd.get(), 500ms);
            uint8_t byte = 0;
            EXPECT_EQ(::read(fd.get(), &byte, 1), -1) << "nothing comes";
        }

        fd = simtest::Fd();
        ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
        const int status = sim.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // After SIGTERM the socket file must be gone.
        EXPECT_FALSE(exists(path));
    }
}

TEST(SimCli, DefaultSocketIsAFreshTemporaryPath) {
    testsupport::TempDir dir;
    ASSERT_EQ(
        testsupport::run("'" + SIM + "' --duration 0.2 --quiet > '" + dir.file("out.txt") + "'"),
        0);
    const std::string printed = text_of(testsupport::read_file(dir.file("out.txt")));
    const std::string marker = "USBMUXD_SOCKET_ADDRESS=UNIX:";
    // The path runs from the end of the marker up to the newline. If there is no newline, find
    // gives npos, the length underflows to a huge value, and substr takes the rest of the output.
    const std::size_t at = printed.find(marker);
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string path =
        printed.substr(at + marker.size(), printed.find('\n', at) - at - marker.size());
    EXPECT_FALSE(path.empty());
    // It must be neither of the usual system daemon paths.
    EXPECT_NE(path, "/var/run/usbmuxd");
    EXPECT_NE(path, "/run/usbmuxd");
    EXPECT_FALSE(exists(path)) << "removed at exit";
}

TEST(SimCli, StopsCleanlyOnSigintAndSigterm) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        testsupport::TempDir dir;
        const std::string path = dir.file("mux");
        const std::string errors = dir.file("status.txt");
        // No --quiet: the status line goes to stderr.
        std::vector<std::string> args = {SIM, "--socket", path};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdout goes to /dev/null and stderr to the status file, the only output the test reads.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        // posix_spawn rather than a shell, so `pid` is the simulator itself and receives the
        // signal directly.
        ASSERT_EQ(posix_spawn(&pid, SIM.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);

        // Without --phone the simulator attaches one phone; a listing that shows it means the
        // socket is up.
        EXPECT_TRUE(testsupport::eventually([&] { return listed_serials(path).size() == 1; }, 10s));
        // An open stream gives the status line frame counts to report.
        simtest::Fd stream = simtest::open_stream(path, 1);
        EXPECT_TRUE(stream);
        // The signal is sent only after a status line with "fps" has been written, so the check on
        // the final output means something.
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                return text_of(testsupport::read_file(errors)).find("fps") != std::string::npos;
            },
            10s))
            << "a status line with the frame rate";

        ASSERT_EQ(::kill(pid, signal_number), 0);
        int status = 0;
        // Polls with WNOHANG. On a time-out, SIGKILL and a blocking waitpid reap the process so
        // the next signal case starts clean.
        if (!testsupport::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                     10s)) {
            ADD_FAILURE() << "still running after the signal";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(exists(path));
        const std::string shown = text_of(testsupport::read_file(errors));
        // The closing summary written on the way out mentions "frames".
        EXPECT_NE(shown.find("frames"), std::string::npos) << shown;
    }
}

} // namespace
