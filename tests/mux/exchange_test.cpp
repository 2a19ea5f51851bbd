// One connection to the daemon and one exchange on it: framing, answer checks, interrupted and
// split transfers, silence, and where the daemon is found.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux/address.hpp"
#include "mux/devices.hpp"
#include "mux/exchange.hpp"
#include "platform/socket.hpp"
#include "tests/mux/mux_fixture.hpp"

namespace muxtest {
namespace {

using tarvi::plist::Plist;
namespace detail = tarvi::detail;

// The deadline the library gives one exchange.
detail::Clock::time_point soon() {
    // soon() returns the same deadline the library itself uses, so these tests exercise request()
    // under the real limit.
    return detail::Clock::now() + detail::MUX_EXCHANGE_TIME;
}

// Only MessageType is set; request() adds the client keys itself, as
// ClientKeysReplaceTheCallersWithoutChangingThem shows.
Plist list_devices_message() {
    Plist message = Plist::new_dict();
    message.set_string("MessageType", "ListDevices");
    return message;
}

Bytes peer_file(const std::string& name) {
    return testsupport::read_file(std::string(ORVANTO_PEER_DATA) + "/" + name);
}

// A plist document whose dictionary maps Answer to "yes"; answers_yes checks for exactly that.
const std::string ANSWER = xml_document("<dict><key>Answer</key><string>yes</string></dict>");

struct ExchangeCase {
    std::string name;
    std::vector<Bytes> pieces; // what the daemon writes, in separate writes
    // When set, the simulator interrupts the client's reads with signals between the pieces.
    bool interrupt_reads = false;
    // Whether request() must return a dictionary rather than an empty Plist.
    bool accepted = false;
    Bytes left;                                   // what the client must leave unread
    std::function<void(const Plist&)> check = {}; // on an accepted answer
};

void answers_yes(const Plist& reply) {
    EXPECT_TRUE(reply["Answer"].string_equals("yes"));
}

// Most cases append tail after the answer. What drain finds afterwards shows whether request()
// read exactly the framed length, no more and no less.
std::vector<ExchangeCase> exchange_cases() {
    const Bytes tail = to_bytes("TAIL");
    const Bytes body = to_bytes(ANSWER);
    const Bytes whole = answer(ANSWER);

    // An answer of the largest length allowed, 4,194,304 bytes with its header.
    const std::string open =
        xml_document("<dict><key>Answer</key><string>yes</string><key>Pad</key><string>");
    const std::string close = "</string></dict></plist>\n";
    // Cuts the document at its last "\n</plist>", keeping everything up to the opened string.
    // close then ends the string, the dictionary and the document.
    const std::string prefix = open.substr(0, open.rfind("\n</plist>"));
    // Sizes the padding so that header plus body is exactly 4194304. For example, a 100-byte
    // prefix and the 25-byte close would give 4194304 - 141 = 4194163 bytes.
    const std::size_t pad = 4194304 - 16 - prefix.size() - close.size();
    const std::string largest = prefix + std::string(pad, 'x') + close;
    // A body sized so that header plus body is 4194305, one byte over the limit. The refusal must
    // come from the header alone and leave these bytes unread.
    const Bytes too_large_body(4194305 - 16, 'y');

    // The captured reply is refused on its header, and its remaining bytes after the first 16 are
    // expected to stay unread.
    const Bytes captured_binary = peer_file("daemon-binary-protocol-reply.bin");

    Plist binary_dict = Plist::new_dict();
    binary_dict.set_string("Answer", "yes");
    char* raw = nullptr;
    uint32_t raw_length = 0;
    // Serializes the same Answer dictionary in binary form. The bytes are copied into binary_body
    // before the buffer plist_to_bin allocated is freed.
    plist_to_bin(binary_dict.get(), &raw, &raw_length);
    const Bytes binary_body(raw, raw + raw_length);
    std::free(raw);

    // The expected left bytes show two rules. A frame refused on its header (length 15, length
    // over the limit, version 2, message 1) consumes only the 16 header bytes. A body that parses
    // to no dictionary is still read in full, leaving just tail.
    std::vector<ExchangeCase> cases = {
        {"tag 7 is accepted", {join({answer(ANSWER, 7), tail})}, false, true, tail, answers_yes},
        {"the real daemon's ListDevices answer",
         {join({peer_file("daemon-listdevices-reply.bin"), tail})},
         false,
         true,
         tail,
         [](const Plist& reply) {
             EXPECT_TRUE(reply["DeviceList"].is_array());
             EXPECT_EQ(reply["DeviceList"].size(), 0u);
         }},
        {"a binary property list",
         {join({answer(binary_body), tail})},
         false,
         true,
         tail,
         answers_yes},
        {"length 4,194,304",
         {join({answer(largest), tail})},
         false,
         true,
         tail,
         [pad](const Plist& reply) {
             EXPECT_TRUE(reply["Answer"].string_equals("yes"));
             EXPECT_EQ(reply["Pad"].string().value_or("").size(), pad);
         }},
        {"length 4,194,305",
         {join({header(4194305, 1, 8, 1), too_large_body})},
         false,
         false,
         too_large_body},
        {"length 15", {join({header(15, 1, 8, 1), body})}, false, false, body},
        {"length 16: no body", {join({header(16, 1, 8, 1), tail})}, false, false, tail},
        {"version 2",
         {join({header(16 + uint32_t(body.size()), 2, 8, 1), body})},
         false,
         false,
         body},
        {"message 1",
         {join({header(16 + uint32_t(body.size()), 1, 1, 1), body})},
         false,
         false,
         body},
        {"the real daemon's binary-protocol reply",
         {captured_binary},
         false,
         false,
         Bytes(captured_binary.begin() + 16, captured_binary.end())},
        {"an array body",
         {join({answer(xml_document("<array><dict/></array>")), tail})},
         false,
         false,
         tail},
        {"a string body",
         {join({answer(xml_document("<string>x</string>")), tail})},
         false,
         false,
         tail},
        {"a body that is no property list",
         {join({answer("not a plist at all"), tail})},
         false,
         false,
         tail},
        {"closed before the body is complete",
         {join({header(16 + uint32_t(body.size()), 1, 8, 1),
                Bytes(body.begin(), body.begin() + 40)})},
         false,
         false,
         {}},
        {"closed before answering", {}, false, false, {}},
        {"closed inside the header", {Bytes(whole.begin(), whole.begin() + 9)}, false, false, {}},
    };

    // The answer split inside the header and inside the body, with the client's reads
    // interrupted by signals between the pieces.
    ExchangeCase pieces{
        "header and body in pieces, reads interrupted", {}, true, true, tail, answers_yes};
    // Splits the answer and tail at 5 and 11 (inside the header), 16 (its end) and 60 (inside the
    // body), then sends the rest. Each piece is a separate write.
    const Bytes full = join({whole, tail});
    for (const auto& [from, to] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 5}, {5, 11}, {11, 16}, {16, 60}, {60, full.size()}})
        pieces.pieces.emplace_back(full.begin() + static_cast<long>(from),
                                   full.begin() + static_cast<long>(to));
    cases.push_back(std::move(pieces));
    return cases;
}

// Each case connects, runs one exchange, collects what is left unread, closes and only then
// inspects the daemon's record.
TEST_F(MuxTest, ExchangeChecksEveryAnswer) {
    for (const ExchangeCase& c : exchange_cases()) {
        SCOPED_TRACE(c.name);
        Simulator daemon;
        ASSERT_TRUE(start_recording(daemon, socket_path()));
        const ScopedAddress address(daemon.address());
        daemon.expect(Script{c.pieces, c.interrupt_reads, false, true});

        // service_socket opens a connection to the address now in effect; request() then works on
        // the bare descriptor.
        tarvi::UniqueFd owned = detail::service_socket();
        const int fd = owned.get();
        ASSERT_GE(fd, 0);
        const Plist reply = detail::request(fd, list_devices_message(), soon());
        // drain collects whatever remains on the socket after request() returns, compared below
        // with c.left.
        const Bytes left = drain(fd);
        owned.reset();
        const std::vector<Seen> seen = daemon.finish();

        EXPECT_EQ(static_cast<bool>(reply), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(reply.view().is_dict());
            c.check(reply);
        }
        EXPECT_EQ(left, c.left);
        ASSERT_EQ(seen.size(), 1u);
        expect_request_framing(seen[0]);
        EXPECT_EQ(keys_of(seen[0].request.dict.view()),
                  (std::set<std::string>{"MessageType", "ClientVersionString", "ProgName",
                                         "kLibUSBMuxVersion"}));
        EXPECT_TRUE(seen[0].request.dict["MessageType"].string_equals("ListDevices"));
        if (c.interrupt_reads) {
            // At least one interruption per gap between pieces: the five-piece case needs at least
            // four.
            EXPECT_GE(seen[0].interruptions, static_cast<int>(c.pieces.size()) - 1);
        }
    }
}

// request() sends its own client keys in place of the caller's ProgName and kLibUSBMuxVersion
// without touching the caller's dictionary. Unknown keys such as Extra are passed through
// unchanged.
TEST_F(MuxTest, ClientKeysReplaceTheCallersWithoutChangingThem) {
    Simulator daemon;
    ASSERT_TRUE(start_recording(daemon, socket_path()));
    const ScopedAddress address(daemon.address());
    daemon.expect(Script{{answer(ANSWER)}});

    Plist mine = Plist::new_dict();
    mine.set_string("MessageType", "ListDevices");
    mine.set_string("ProgName", "Mine");
    mine.set_uint("kLibUSBMuxVersion", 99);
    mine.set_string("Extra", "kept");
    // The XML snapshot taken before the call proves afterwards that the caller's dictionary was
    // neither changed nor extended.
    const std::optional<std::string> before = mine.to_xml();

    tarvi::UniqueFd owned = detail::service_socket();
    const int fd = owned.get();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(detail::request(fd, mine, soon()));
    owned.reset();
    const std::vector<Seen> seen = daemon.finish();

    EXPECT_EQ(mine.to_xml(), before);
    EXPECT_TRUE(mine["ProgName"].string_equals("Mine"));
    // ClientVersionString appears only in the sent copy, never in the caller's Plist.
    EXPECT_FALSE(mine["ClientVersionString"]);
    ASSERT_EQ(seen.size(), 1u);
    expect_request_framing(seen[0]);
    // Each key appears once on the wire: the replaced ones are not duplicated.
    EXPECT_EQ(keys_of(seen[0].request.dict.view()),
              (std::set<std::string>{"MessageType", "ProgName", "kLibUSBMuxVersion", "Extra",
                                     "ClientVersionString"}));
    EXPECT_TRUE(seen[0].request.dict["Extra"].string_equals("kept"));
}

TEST_F(MuxTest, NothingIsSentForAMessageThatIsNoDictionary) {
    Simulator daemon;
    ASSERT_TRUE(start_recording(daemon, socket_path()));
    const ScopedAddress address(daemon.address());
    daemon.expect(Script{{answer(ANSWER)}});
    tarvi::UniqueFd owned = detail::service_socket();
    const int fd = owned.get();
    ASSERT_GE(fd, 0);
    // An empty Plist and an array are both refused before a single byte is written, as the zero
    // length recorded below confirms.
    EXPECT_FALSE(detail::request(fd, Plist(), soon()));
    Plist array(plist_new_array());
    EXPECT_FALSE(detail::request(fd, array, soon()));
    shutdown(fd, SHUT_WR); // the daemon sees the end at once
    owned.reset();
    const std::vector<Seen> seen = daemon.finish();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].request.complete);
    EXPECT_EQ(seen[0].request.length, 0u); // not even a header arrived

    // A negative descriptor is refused outright, with no connection involved.
    EXPECT_FALSE(detail::request(-1, list_devices_message(), soon()));
}

// A request far larger than the socket's buffer: the client blocks in send, is interrupted by
// signals there, and must resume where it stopped.
TEST_F(MuxTest, InterruptedSendsResume) {
    Simulator daemon;
    ASSERT_TRUE(start_recording(daemon, socket_path()));
    const ScopedAddress address(daemon.address());
    daemon.expect(Script{{answer(ANSWER)}, false, true, true});

    Plist big = list_devices_message();
    // 8 MiB is far more than a socket buffer holds, so send blocks part way and a signal can land
    // inside it.
    const std::string blob(8 * 1024 * 1024, 'b');
    big.set_string("Blob", blob);
    tarvi::UniqueFd owned = detail::service_socket();
    const int fd = owned.get();
    ASSERT_GE(fd, 0);
    const Plist reply = detail::request(fd, big, soon());
    owned.reset();
    const std::vector<Seen> seen = daemon.finish();

    EXPECT_TRUE(reply);
    ASSERT_EQ(seen.size(), 1u);
    expect_request_framing(seen[0]);
    // The blob arriving intact shows that resumed sends lost or repeated no bytes.
    EXPECT_EQ(seen[0].request.dict["Blob"].string(), blob);
    EXPECT_GE(seen[0].interruptions, 1);
}

// The daemon has gone before the request is written: the send fails, and no SIGPIPE ends the
// process.
TEST_F(MuxTest, PeerGoneBeforeTheRequest) {
    Simulator daemon;
    ASSERT_TRUE(start_recording(daemon, socket_path()));
    const ScopedAddress address(daemon.address());
    Script hang_up;
    hang_up.hang_up = true; // the daemon closes at once
    daemon.expect(hang_up);
    tarvi::UniqueFd owned = detail::service_socket();
    const int fd = owned.get();
    ASSERT_GE(fd, 0);
    // Reading end of file first confirms the daemon has closed before the request is attempted.
    EXPECT_TRUE(drain(fd).empty()); // end of file: the daemon's side is closed
    EXPECT_FALSE(detail::request(fd, list_devices_message(), soon()));
    owned.reset();
    daemon.finish();
}

// The one slow case: a daemon that takes the request and never answers.
TEST_F(MuxTest, SilentDaemonEndsTheExchangeAfterTheReceiveTimeout) {
    Simulator daemon;
    ASSERT_TRUE(start_recording(daemon, socket_path()));
    const ScopedAddress address(daemon.address());
    daemon.expect(Script{{}, false, false, false});
    tarvi::UniqueFd owned = detail::service_socket();
    const int fd = owned.get();
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    // The simulator takes the request and stays silent, so only the socket's receive timeout ends
    // the wait.
    const Plist reply = detail::request(fd, list_devices_message(), soon());
    const auto waited = std::chrono::steady_clock::now() - start;
    owned.reset();
    const std::vector<Seen> seen = daemon.finish();

    EXPECT_FALSE(reply);
    // At least 1.5 s, allowing margin below the 2-second receive timeout; the 10-second bound
    // catches a wait that never ends.
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_LE(waited, std::chrono::seconds(10));
    ASSERT_EQ(seen.size(), 1u);
    // The request was written in full and the client closed, so the failure came from the missing
    // answer, not from sending.
    EXPECT_TRUE(seen[0].request.complete);
    EXPECT_TRUE(seen[0].client_closed);
}

// Both timeouts must be exactly 2 seconds with no microseconds, checked on the live descriptor.
void expect_two_second_timeouts(int fd) {
    for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval value{};
        socklen_t size = sizeof value;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, option, &value, &size), 0);
        EXPECT_EQ(value.tv_sec, 2);
        EXPECT_EQ(value.tv_usec, 0);
    }
}

// Both transports must set the same timeouts; one connection per transport reaches its simulator.
TEST_F(MuxTest, ConnectionsCarryTwoSecondTimeouts) {
    for (const auto transport : {Transport::Unix, Transport::Tcp}) {
        Simulator daemon;
        ASSERT_TRUE(start_recording(daemon, socket_path(), transport));
        const ScopedAddress address(daemon.address());
        tarvi::UniqueFd owned = detail::service_socket();
        const int fd = owned.get();
        ASSERT_GE(fd, 0);
        expect_two_second_timeouts(fd);
        owned.reset();
        EXPECT_EQ(daemon.finish().size(), 1u);
    }
}

TEST_F(MuxTest, UnreachableDaemon) {
    // A socket file with no listener behind it.
    const std::string stale = socket_path();
    {
        // bind creates the socket file without listening, and it stays on disk after this block
        // closes leftover, so connects to it are refused.
        const tarvi::UniqueFd leftover(socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        // where is zero-filled, so the copied path stays NUL-terminated as long as it is shorter
        // than sun_path.
        std::memcpy(where.sun_path, stale.c_str(), stale.size());
        ASSERT_EQ(bind(leftover.get(), reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    }
    // Every value must make all three entry points fail: a missing or dead socket, a malformed
    // address, or a port out of range.
    const std::string values[] = {
        "UNIX:" + socket_path(), // nothing there
        "UNIX:" + stale,         // a socket file nobody listens on
        "UNIX:",                 // no path
        socket_path(),           // a path without "UNIX:"
        "127.0.0.1:",            // no port
        "127.0.0.1:0",
        "127.0.0.1:65536",
        ":27015",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        const ScopedAddress address(value);
        EXPECT_FALSE(detail::service_socket());
        EXPECT_TRUE(tarvi::devices().empty());
        EXPECT_FALSE(tarvi::connect_device(1).socket);
    }
    // A TCP port on which nothing listens.
    {
        // Starting and finishing a TCP simulator leaves a numeric address whose port no longer has
        // a listener.
        Simulator closed;
        ASSERT_TRUE(start_recording(closed, socket_path(), Transport::Tcp));
        const std::string value = closed.address();
        closed.finish();
        const ScopedAddress address(value);
        EXPECT_FALSE(detail::service_socket());
    }
}

// A host name is never looked up: "localhost" names the daemon that listens on 127.0.0.1, and
// still nothing reaches it, while its numeric address does.
TEST_F(MuxTest, AHostNameReachesNoDaemon) {
    Simulator daemon;
    ASSERT_TRUE(start_recording(daemon, socket_path(), Transport::Tcp));
    const std::string numeric = daemon.address();
    ASSERT_EQ(numeric.rfind("127.0.0.1:", 0), 0u) << numeric;
    {
        const ScopedAddress address("localhost" + numeric.substr(numeric.rfind(':')));
        EXPECT_FALSE(detail::service_socket());
        EXPECT_TRUE(tarvi::devices().empty());
        EXPECT_FALSE(tarvi::connect_device(1).socket);
    }
    {
        const ScopedAddress address(numeric);
        EXPECT_TRUE(detail::service_socket());
    }
    // Exactly one connection reached the daemon, the numeric one, so "localhost" was never
    // resolved to it.
    EXPECT_EQ(daemon.finish().size(), 1u);
}

// A path one byte too long for the address structure is refused. Cut to fit, it would name
// the socket on which a daemon listens.
TEST_F(MuxTest, OverlongPathIsRefusedNotShortened) {
    // On Linux, sun_path is 108 bytes, so the longest usable path is 107 characters.
    const std::size_t longest = sizeof(sockaddr_un::sun_path) - 1; // room for the NUL
    std::string fits = dir_.path() + "/";
    if (fits.size() + 1 > longest)
        GTEST_SKIP() << "the temporary directory's path is too long for this test";
    // Pads the path with 'p' to exactly the longest length, where the simulator then listens.
    fits += std::string(longest - fits.size(), 'p');
    ASSERT_EQ(fits.size(), longest);
    Simulator daemon;
    ASSERT_TRUE(start_recording(daemon, fits));

    {
        const ScopedAddress address("UNIX:" + fits);
        tarvi::UniqueFd owned = detail::service_socket();
        const int fd = owned.get();
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            owned.reset();
    }
    // fits + "q" is one byte too long and, if cut, would equal fits. A refusal is the only way no
    // connection reaches the daemon.
    for (const std::string& longer :
         {fits + "q", fits + "/and/much/more/" + std::string(300, 'z')}) {
        const ScopedAddress address("UNIX:" + longer);
        EXPECT_FALSE(detail::service_socket());
        EXPECT_TRUE(tarvi::devices().empty());
        EXPECT_FALSE(tarvi::connect_device(1).socket);
    }
    // Only the connection through the path that fits reached the daemon.
    EXPECT_EQ(daemon.finish().size(), 1u);
}

// path is checked only for Unix results, host and port only for Tcp results.
struct AddressCase {
    const char* value;
    tarvi::MuxAddress::Kind kind;
    const char* path;
    const char* host;
    const char* port;
    bool host_name = false; // refused for naming its host
};

TEST(MuxAddress, ParsesTheEnvironmentValue) {
    using Kind = tarvi::MuxAddress::Kind;
    const AddressCase cases[] = {
        {nullptr, Kind::Unix, "/var/run/usbmuxd", "", ""},
        {"", Kind::Unix, "/var/run/usbmuxd", "", ""},
        {"UNIX:/tmp/other", Kind::Unix, "/tmp/other", "", ""},
        {"UNIX:relative:with:colons", Kind::Unix, "relative:with:colons", "", ""},
        {"UNIX:", Kind::Invalid, "", "", ""},
        {"unix:/tmp/other", Kind::Invalid, "", "", ""},
        {"/var/run/usbmuxd", Kind::Invalid, "", "", ""},
        {"127.0.0.1:27015", Kind::Tcp, "", "127.0.0.1", "27015"},
        {"[::1]:27015", Kind::Tcp, "", "::1", "27015"},
        {"[fd00::a:1]:1", Kind::Tcp, "", "fd00::a:1", "1"},
        // Numeric addresses only: a name is refused, never looked up.
        {"localhost:27015", Kind::Invalid, "", "", "", true},
        {"my-mac.local:27015", Kind::Invalid, "", "", "", true},
        {"ip6-localhost:27015", Kind::Invalid, "", "", "", true},
        {"[localhost]:27015", Kind::Invalid, "", "", ""},
        {"[127.0.0.1]:27015", Kind::Invalid, "", "", ""},
        {"::1:27015", Kind::Invalid, "", "", ""},
        {"[::1:27015", Kind::Invalid, "", "", ""},
        {"127.1:27015", Kind::Invalid, "", "", ""},
        {"256.0.0.1:27015", Kind::Invalid, "", "", ""},
        {"localhost:0", Kind::Invalid, "", "", ""},
        {"127.0.0.1:", Kind::Invalid, "", "", ""},
        {":27015", Kind::Invalid, "", "", ""},
        {"127.0.0.1:0", Kind::Invalid, "", "", ""},
        {"127.0.0.1:65536", Kind::Invalid, "", "", ""},
        {"127.0.0.1:27x15", Kind::Invalid, "", "", ""},
        {"127.0.0.1:-1", Kind::Invalid, "", "", ""},
    };
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // parse_mux_address takes the raw value, possibly null; null and empty both give the
        // default path.
        const tarvi::MuxAddress parsed = tarvi::parse_mux_address(c.value);
        EXPECT_EQ(parsed.kind, c.kind);
        // host_name is set only for values refused because they name a host. Bracketed names and
        // other malformed values are Invalid without it.
        EXPECT_EQ(parsed.host_name, c.host_name);
        if (c.kind == Kind::Unix) {
            EXPECT_EQ(parsed.path, c.path);
        }
        if (c.kind == Kind::Tcp) {
            EXPECT_EQ(parsed.host, c.host);
            EXPECT_EQ(parsed.port, c.port);
        }
    }
    // With the variable unset, the first address tried is the default path.
    const ScopedAddress unset(nullptr);
    EXPECT_EQ(tarvi::mux_addresses().front().path, tarvi::DEFAULT_USBMUXD_PATH);
    EXPECT_STREQ(tarvi::DEFAULT_USBMUXD_PATH, "/var/run/usbmuxd");
}

// The search order: the environment's address alone when set; else the default path, and inside
// a Flatpak sandbox the relay's socket below an absolute XDG_RUNTIME_DIR after it.
TEST(MuxAddress, SearchOrder) {
    // Each case gives the environment value, whether inside Flatpak, and the runtime folder, in
    // the order MuxSearch takes them.
    const struct {
        const char* label;
        tarvi::MuxSearch search;
        std::vector<std::string> paths; // "tcp" for a TCP address
    } cases[] = {
        {"outside a sandbox", {nullptr, false, "/run/user/1000"}, {"/var/run/usbmuxd"}},
        {"in a Flatpak",
         {nullptr, true, "/run/user/1000"},
         {"/var/run/usbmuxd", "/run/user/1000/orvanto/usbmuxd"}},
        {"in a Flatpak, runtime folder with a slash",
         {"", true, "/run/user/1000/"},
         {"/var/run/usbmuxd", "/run/user/1000/orvanto/usbmuxd"}},
        {"in a Flatpak, no runtime folder", {nullptr, true, nullptr}, {"/var/run/usbmuxd"}},
        {"in a Flatpak, an empty runtime folder", {nullptr, true, ""}, {"/var/run/usbmuxd"}},
        {"in a Flatpak, a relative runtime folder",
         {nullptr, true, "run/user"},
         {"/var/run/usbmuxd"}},
        {"in a Flatpak, the environment's socket",
         {"UNIX:/run/user/1000/mux/usbmuxd", true, "/run/user/1000"},
         {"/run/user/1000/mux/usbmuxd"}},
        {"in a Flatpak, the environment's TCP address",
         {"127.0.0.1:27015", true, "/run/user/1000"},
         {"tcp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> paths;
        // TCP addresses have no path, so they are recorded as "tcp" for comparison.
        for (const tarvi::MuxAddress& address : tarvi::mux_search_order(c.search))
            paths.push_back(address.kind == tarvi::MuxAddress::Kind::Tcp ? "tcp" : address.path);
        EXPECT_EQ(paths, c.paths);
    }
    // An invalid environment value is not replaced by the default: nothing is tried.
    const std::vector<tarvi::MuxAddress> invalid =
        tarvi::mux_search_order({"localhost:27015", true, "/run/user/1000"});
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].kind, tarvi::MuxAddress::Kind::Invalid);
}

// A socket file whose listener is gone, as usbmuxd leaves it when it exits.
void leave_dead_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strncpy leaves the last byte of the zero-filled sun_path as its terminating NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // listen and then close leaves the socket file behind with no listener, so later connects to
    // it are refused.
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
}

// Each address is tried in turn until one accepts: a missing socket, a dead one (what a
// sandbox that keeps the old socket file sees) and an invalid address are passed over.
TEST_F(MuxTest, OpensTheFirstAddressThatAccepts) {
    Simulator daemon;
    const std::string live = socket_path();
    ASSERT_TRUE(start_recording(daemon, live));
    const std::string dead = live + ".dead";
    leave_dead_socket(dead);
    // Only the path is set; the default-constructed address is taken as Unix, as the cases that
    // reach the daemon show.
    const auto unix_at = [](const std::string& path) {
        tarvi::MuxAddress address;
        address.path = path;
        return address;
    };
    tarvi::MuxAddress invalid;
    invalid.kind = tarvi::MuxAddress::Kind::Invalid;
    const struct {
        const char* label;
        std::vector<tarvi::MuxAddress> order;
        bool opened;
        std::size_t index;
    } cases[] = {
        {"missing, then the daemon", {unix_at(live + ".none"), unix_at(live)}, true, 1},
        {"dead, then the daemon", {unix_at(dead), unix_at(live)}, true, 1},
        {"invalid, dead, then the daemon", {invalid, unix_at(dead), unix_at(live)}, true, 2},
        {"the daemon first", {unix_at(live), unix_at(dead)}, true, 0},
        {"none accepts", {unix_at(dead), unix_at(live + ".none")}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A script is queued only when a connection is expected to reach the daemon; a case where
        // none accepts sends it nothing.
        if (c.opened)
            daemon.expect(Script{{answer(ANSWER)}});
        const auto started = detail::Clock::now();
        detail::OpenedAt opened = detail::open_first(c.order, soon(), nullptr);
        // Under 500 ms shows that failed addresses are passed over at once rather than waited out
        // until the deadline.
        EXPECT_LT(detail::Clock::now() - started, std::chrono::milliseconds(500));
        ASSERT_EQ(static_cast<bool>(opened.socket), c.opened);
        if (!c.opened)
            continue;
        // index is the position in the order of the address that accepted, not a count of
        // attempts.
        EXPECT_EQ(opened.index, c.index);
        // The connection is the daemon's: an exchange on it goes through.
        const Plist reply = detail::request(opened.socket.get(), list_devices_message(), soon());
        ASSERT_TRUE(static_cast<bool>(reply));
        answers_yes(reply);
    }
}

} // namespace
} // namespace muxtest
