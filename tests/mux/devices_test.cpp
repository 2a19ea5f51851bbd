// Listing the phones and connecting to one, against the fake daemon and the captured bytes of
// the real daemon and of libusbmuxd.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mux/devices.hpp"
#include "mux/exchange.hpp"
#include "platform/byte_io.hpp"
#include "platform/socket.hpp"
#include "tests/mux/mux_fixture.hpp"

namespace muxtest {
namespace {

using tarvi::Device;
using tarvi::plist::Plist;

// Reads one captured byte file from the directory named by the ORVANTO_PEER_DATA macro. The real
// daemon's replies and libusbmuxd's requests used below are all loaded this way.
Bytes peer_file(const std::string& name) {
    return testsupport::read_file(std::string(ORVANTO_PEER_DATA) + "/" + name);
}

// One ListDevices entry the way usbmuxd builds it; `entry_id` is the XML of the entry-level
// "DeviceID" (none when empty), `properties` the inside of "Properties".
std::string entry(const std::string& entry_id, const std::string& properties) {
    // An empty entry_id leaves the entry-level DeviceID key out entirely. The "DeviceID only
    // inside Properties" case builds an entry that devices() must skip this way.
    std::string xml = "<dict>";
    if (!entry_id.empty())
        xml += "<key>DeviceID</key>" + entry_id;
    xml += "<key>MessageType</key><string>Attached</string>";
    xml += "<key>Properties</key>" + properties + "</dict>";
    return xml;
}

// Speed, location and product are fixed, so cases differ only in connection type, serial and the
// inner DeviceID. The inner id defaults to 1 where its value must not matter.
std::string properties(const std::string& type, const std::string& serial,
                       const std::string& id = "<integer>1</integer>") {
    return "<dict><key>ConnectionSpeed</key><integer>480000000</integer>"
           "<key>ConnectionType</key><string>" +
           type + "</string><key>DeviceID</key>" + id +
           "<key>LocationID</key><integer>0</integer><key>ProductID</key><integer>4776</integer>"
           "<key>SerialNumber</key><string>" +
           serial + "</string></dict>";
}

// A uint64_t argument lets cases write 4294967296, one past the 32-bit range, which the listing
// must reject.
std::string integer(uint64_t value) {
    return "<integer>" + std::to_string(value) + "</integer>";
}

// A USB phone with the same number at both levels, as the real daemon reports it.
std::string usb(uint64_t id, const std::string& serial) {
    // For example, usb(4, "S") gives DeviceID 4 at the entry level and inside Properties,
    // ConnectionType "USB" and SerialNumber "S".
    return entry(integer(id), properties("USB", serial, integer(id)));
}

// An empty entries string gives an empty DeviceList array, which is still a well-formed answer.
std::string device_list(const std::string& entries) {
    return xml_document("<dict><key>DeviceList</key><array>" + entries + "</array></dict>");
}

// reply is the complete framed answer, header included, that the fake daemon writes; expected is
// exactly the list devices() must return.
struct ListCase {
    std::string name;
    Bytes reply;
    std::vector<Device> expected;
    bool daemon_closes = false; // the daemon closes first, so the client's close is not seen
};

// By the expected lists, an entry is kept only when ConnectionType is exactly "USB", the
// entry-level DeviceID is an unsigned 32-bit integer and SerialNumber is a string, even an empty
// one. Order and duplicate serials pass through as the daemon sent them. Entries with only the
// inner DeviceID are dropped.
std::vector<ListCase> list_cases() {
    const std::string serial_a = "00008110-001A2B3C4D5E801E";
    const std::string serial_b = "00008030-000C1D2E3F40002E";
    const std::string non_ascii = "P\xc3\xa4r-\xf0\x9f\x93\xb1-\xe6\x97\xa5"; // "Pär-📱-日"
    return {
        {"the real daemon's answer, no phones", peer_file("daemon-listdevices-reply.bin"), {}},
        {"an empty list", answer(device_list("")), {}},
        {"no DeviceList",
         answer(xml_document("<dict><key>MessageType</key><string>Result"
                             "</string><key>Number</key><integer>0</integer>"
                             "</dict>")),
         {}},
        {"DeviceList is a dictionary",
         answer(xml_document("<dict><key>DeviceList</key><dict><key>0</key>" + usb(1, serial_a) +
                             "</dict></dict>")),
         {}},
        {"one USB phone and one on the network",
         answer(device_list(usb(4, serial_a) +
                            entry(integer(5), properties("Network", serial_b, integer(5))))),
         {{4, serial_a}}},
        {"lower-case usb is not USB",
         answer(device_list(entry(integer(4), properties("usb", serial_a, integer(4))) +
                            usb(6, serial_b))),
         {{6, serial_b}}},
        {"DeviceID only inside Properties",
         answer(device_list(entry("", properties("USB", serial_a, integer(4))) + usb(7, serial_b))),
         {{7, serial_b}}},
        {"the daemon's order, duplicate serials kept",
         answer(device_list(usb(9, serial_b) + usb(2, serial_a) + usb(5, serial_b))),
         {{9, serial_b}, {2, serial_a}, {5, serial_b}}},
        {"a serial beyond ASCII", answer(device_list(usb(3, non_ascii))), {{3, non_ascii}}},
        {"the largest device number",
         answer(device_list(usb(4294967295u, serial_a))),
         {{4294967295u, serial_a}}},
        {"device numbers that are no unsigned 32-bit integer",
         answer(device_list(entry("<string>7</string>", properties("USB", "S1")) +
                            entry(integer(4294967296u), properties("USB", "S2")) +
                            entry("<integer>-1</integer>", properties("USB", "S3")) +
                            entry("<real>7</real>", properties("USB", "S4")) + usb(8, "S5"))),
         {{8, "S5"}}},
        {"entries of the wrong shape",
         answer(device_list("<string>USB</string><integer>3</integer><array/>" +
                            entry(integer(1), "<array/>") + entry(integer(2), "<dict/>") +
                            entry(integer(3), "<string>USB</string>") + usb(10, "OK"))),
         {{10, "OK"}}},
        {"wrong or missing properties",
         answer(device_list(
             entry(integer(1), "<dict><key>SerialNumber</key><string>S1</string></dict>") +
             entry(integer(2), "<dict><key>ConnectionType</key><integer>0</integer>"
                               "<key>SerialNumber</key><string>S2</string></dict>") +
             entry(integer(3), "<dict><key>ConnectionType</key><string>USB</string></dict>") +
             entry(integer(4), "<dict><key>ConnectionType</key><string>USB</string>"
                               "<key>SerialNumber</key><integer>4</integer></dict>") +
             entry(integer(5), "<dict><key>ConnectionType</key><string>USB</string>"
                               "<key>SerialNumber</key><string></string></dict>"))),
         {{5, ""}}},
        {"an answer that is refused",
         join({header(15, 1, 8, 1), to_bytes(device_list(usb(1, "S")))}),
         {},
         true},
        {"an answer whose body is an array",
         answer(xml_document("<array>" + usb(1, "S") + "</array>")),
         {}},
        {"no answer at all", {}, {}, true},
    };
}

// Each case gets a fresh simulator that serves one connection, so a listing that opened a second
// connection or sent a second request would fail the size check.
TEST_F(MuxTest, DevicesReadsTheListAsAnswered) {
    for (const ListCase& c : list_cases()) {
        SCOPED_TRACE(c.name);
        Simulator daemon;
        ASSERT_TRUE(start_recording(daemon, socket_path()));
        // The ScopedAddress keeps the simulator's address in effect for this iteration only, so
        // devices() reaches this daemon and no other.
        const ScopedAddress address(daemon.address());
        Script script;
        // An empty reply scripts no pieces at all, so the daemon writes nothing, as in the "no
        // answer at all" case.
        if (!c.reply.empty())
            script.pieces = {c.reply};
        script.close_after = c.daemon_closes;
        daemon.expect(script);

        const std::vector<Device> found = tarvi::devices();
        // finish() runs after devices() has returned, so the record already shows whether the
        // client closed its side.
        const std::vector<Seen> seen = daemon.finish();

        EXPECT_EQ(found, c.expected);
        ASSERT_EQ(seen.size(), 1u); // one connection per listing
        expect_request_framing(seen[0]);
        // Exactly these four keys: a listing request carries no DeviceID or PortNumber.
        EXPECT_EQ(keys_of(seen[0].request.dict.view()),
                  (std::set<std::string>{"MessageType", "ClientVersionString", "ProgName",
                                         "kLibUSBMuxVersion"}));
        EXPECT_TRUE(seen[0].request.dict["MessageType"].string_equals("ListDevices"));
        // When the daemon closes first, the client's close cannot be observed, so these checks
        // apply only while the daemon keeps its side open.
        if (!c.daemon_closes) {
            EXPECT_TRUE(seen[0].client_closed); // the connection is closed after the listing
            EXPECT_TRUE(seen[0].after.empty());
        }
    }
}

// id is the device number passed to connect_device; connected is whether a usable socket must come
// back.
struct ConnectCase {
    std::string name;
    uint32_t id;
    Bytes reply;
    bool connected;
    bool daemon_closes = false;
};

// An empty number leaves the Number key out, for the "no Number" case; otherwise the given XML is
// inserted as the value.
std::string result(const std::string& number) {
    std::string xml = "<dict><key>MessageType</key><string>Result</string>";
    if (!number.empty())
        xml += "<key>Number</key>" + number;
    return xml_document(xml + "</dict>");
}

// Only the integer 0 under Number in a dictionary opens the tunnel. A string "0", false, -1,
// 4294967296, a dictionary nested in an array, or a refused frame all fail.
std::vector<ConnectCase> connect_cases() {
    return {
        {"Number 0", 7, answer(result(integer(0))), true},
        {"Number 0, the largest device number", 4294967295u, answer(result(integer(0))), true},
        {"Number 0 with the tag echoed", 0, answer(result(integer(0)), 2), true},
        {"Number 3", 7, answer(result(integer(3))), false},
        {"the real daemon's answer for an unknown device", 99,
         peer_file("daemon-connect-unknown-device-reply.bin"), false},
        {"no Number", 7, answer(result("")), false},
        {"Number as a string", 7, answer(result("<string>0</string>")), false},
        {"Number 4294967296", 7, answer(result(integer(4294967296u))), false},
        {"Number -1", 7, answer(result("<integer>-1</integer>")), false},
        {"Number as a boolean", 7, answer(result("<false/>")), false},
        {"Number 0 inside an array", 7,
         answer(xml_document("<array><dict><key>Number</key><integer>0</integer></dict></array>")),
         false},
        {"an answer that is refused", 7, join({header(15, 1, 8, 1), to_bytes(result(integer(0)))}),
         false, true},
        {"no answer at all", 7, {}, false, true},
    };
}

// The answer and the phone's first bytes arrive in one write. connect_device must therefore
// consume exactly the answer and leave the stream bytes on the socket for the caller.
TEST_F(MuxTest, ConnectDeviceOpensTheTunnelOnlyOnNumberZero) {
    const Bytes stream = to_bytes("first bytes of the phone's stream");
    const Bytes reply_bytes = to_bytes("PING");
    for (const ConnectCase& c : connect_cases()) {
        SCOPED_TRACE(c.name);
        Simulator daemon;
        ASSERT_TRUE(start_recording(daemon, socket_path()));
        const ScopedAddress address(daemon.address());
        Script script;
        if (!c.reply.empty())
            // The stream's first bytes come in the same write as the answer.
            script.pieces = {join({c.reply, stream})};
        script.close_after = c.daemon_closes;
        daemon.expect(script);

        // owned closes the descriptor on reset or destruction. fd is only a borrowed copy for the
        // reads and writes below.
        tarvi::Socket owned = tarvi::connect_device(c.id);
        const int fd = owned.get();
        if (fd >= 0) {
            // The connection on which the request went is now the phone's byte stream.
            EXPECT_EQ(read_exactly(fd, stream.size()), stream);
            // MSG_NOSIGNAL keeps a daemon that has already closed from ending the test process
            // with SIGPIPE.
            EXPECT_EQ(send(fd, reply_bytes.data(), reply_bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(reply_bytes.size()));
            // The tunnel handed to the caller still carries a 2-second receive timeout, so a
            // silent phone cannot block a read forever.
            timeval timeout{};
            socklen_t size = sizeof timeout;
            EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size), 0);
            EXPECT_EQ(timeout.tv_sec, 2);
            // Closing before finish() lets the daemon record the client's close and the PING that
            // followed the request.
            owned.reset();
        }
        const std::vector<Seen> seen = daemon.finish();

        EXPECT_EQ(fd >= 0, c.connected);
        ASSERT_EQ(seen.size(), 1u);
        expect_request_framing(seen[0]);
        EXPECT_EQ(keys_of(seen[0].request.dict.view()),
                  (std::set<std::string>{"MessageType", "DeviceID", "PortNumber",
                                         "ClientVersionString", "ProgName", "kLibUSBMuxVersion"}));
        EXPECT_TRUE(seen[0].request.dict["MessageType"].string_equals("Connect"));
        // The number must arrive unchanged. For the largest id, the XML body must contain
        // <integer>4294967295</integer> as a plain decimal.
        EXPECT_EQ(seen[0].request.dict["DeviceID"].uint32(), c.id);
        // 46283 is also the PortNumber in libusbmuxd's captured Connect request, which
        // RequestsMatchLibusbmuxd checks.
        EXPECT_EQ(seen[0].request.dict["PortNumber"].uint32(), 46283u);
        const std::string body(seen[0].request.body.begin(), seen[0].request.body.end());
        EXPECT_NE(body.find("<integer>" + std::to_string(c.id) + "</integer>"), std::string::npos);
        if (!c.daemon_closes) {
            EXPECT_TRUE(seen[0].client_closed);
            // Only a connected tunnel passes the PING on; after a refused answer the client must
            // send nothing more.
            EXPECT_EQ(seen[0].after, c.connected ? reply_bytes : Bytes{});
        }
    }
}

// A phone is listed and then connected to, over a Unix socket and over TCP: the number listed
// goes back unchanged, the largest one included.
TEST_F(MuxTest, ListThenConnectOverEitherTransport) {
    const Bytes stream = to_bytes("stream");
    // The same flow runs once over a Unix socket and once over TCP, each with its own simulator.
    for (const auto transport : {Transport::Unix, Transport::Tcp}) {
        SCOPED_TRACE(transport == Transport::Tcp ? "TCP" : "Unix");
        Simulator daemon;
        ASSERT_TRUE(start_recording(daemon, socket_path(), transport));
        const ScopedAddress address(daemon.address());
        // The two scripts are served in order, one per connection: the first for the listing, the
        // second for the connect.
        daemon.expect(
            Script{{answer(device_list(usb(4294967295u, "PHONE")))}, false, false, false});
        daemon.expect(Script{{join({answer(result(integer(0))), stream})}, false, false, false});

        const std::vector<Device> found = tarvi::devices();
        ASSERT_EQ(found, (std::vector<Device>{{4294967295u, "PHONE"}}));
        // The id comes straight from the listing; 4294967295 shows it is not truncated or
        // sign-changed on the way back.
        tarvi::Socket owned = tarvi::connect_device(found[0].id);
        const int fd = owned.get();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_exactly(fd, stream.size()), stream);
        owned.reset();
        const std::vector<Seen> seen = daemon.finish();

        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(seen[0].request.dict["MessageType"].string_equals("ListDevices"));
        EXPECT_TRUE(seen[1].request.dict["MessageType"].string_equals("Connect"));
        EXPECT_EQ(seen[1].request.dict["DeviceID"].uint32(), 4294967295u);
        // Both connections end closed: the listing's by devices() itself, the tunnel's by
        // owned.reset().
        EXPECT_TRUE(seen[0].client_closed);
        EXPECT_TRUE(seen[1].client_closed);
    }
}

// A captured libusbmuxd request file, with the tag and MessageType it is expected to carry.
struct CapturedRequest {
    const char* file;
    uint32_t tag;
    const char* message_type;
};

// libusbmuxd's own requests, as captured: our layer reads them, and ours carry the same keys
// and values, except the client's name.
TEST_F(MuxTest, RequestsMatchLibusbmuxd) {
    Simulator daemon;
    ASSERT_TRUE(start_recording(daemon, socket_path()));
    const ScopedAddress address(daemon.address());
    daemon.expect(Script{{peer_file("daemon-listdevices-reply.bin")}, false, false, false});
    daemon.expect(
        Script{{peer_file("daemon-connect-unknown-device-reply.bin")}, false, false, false});
    // Both captured replies mean failure (no phones, an unknown device). These calls serve only to
    // record our two requests in the same order as libusbmuxd's.
    EXPECT_TRUE(tarvi::devices().empty());
    EXPECT_FALSE(tarvi::connect_device(3));
    const std::vector<Seen> ours = daemon.finish();
    ASSERT_EQ(ours.size(), 2u);

    // libusbmuxd tagged its two requests 1 and 2 in the order sent.
    const CapturedRequest captured[] = {
        {"libusbmuxd-listdevices-request.bin", 1, "ListDevices"},
        {"libusbmuxd-connect-request.bin", 2, "Connect"},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(captured[i].file);
        const Bytes raw = peer_file(captured[i].file);
        // The first 16 bytes are the header, four little-endian 32-bit fields, and the plist body
        // follows.
        ASSERT_GE(raw.size(), 16u);
        // Reads the little-endian 32-bit word at byte offset at; for example, bytes 10 00 00 00
        // give 16.
        const auto le32 = [&](std::size_t at) {
            return uint32_t{raw[at]} | uint32_t{raw[at + 1]} << 8 | uint32_t{raw[at + 2]} << 16 |
                   uint32_t{raw[at + 3]} << 24;
        };
        // The first field is the whole length including the header. The next two are the version
        // and message fields, which must be 1 and 8, and the fourth is the tag.
        EXPECT_EQ(le32(0), raw.size());
        EXPECT_EQ(le32(4), 1u);
        EXPECT_EQ(le32(8), 8u);
        EXPECT_EQ(le32(12), captured[i].tag);
        const Plist theirs = Plist::parse(raw.data() + 16, raw.size() - 16);
        ASSERT_TRUE(theirs.view().is_dict());
        EXPECT_TRUE(theirs["MessageType"].string_equals(captured[i].message_type));
        EXPECT_TRUE(theirs["ClientVersionString"].is_string());
        EXPECT_TRUE(theirs["ProgName"].is_string());

        expect_request_framing(ours[i]);
        EXPECT_EQ(keys_of(ours[i].request.dict.view()), keys_of(theirs.view()));
        // These are compared for both requests. Since the key sets already match, a ListDevices
        // request has neither DeviceID nor PortNumber on either side.
        for (const char* key : {"kLibUSBMuxVersion", "DeviceID", "PortNumber"})
            EXPECT_EQ(ours[i].request.dict[key].uint32(), theirs[key].uint32()) << key;
        EXPECT_TRUE(ours[i].request.dict["MessageType"].string_equals(captured[i].message_type));
    }
    // The captured Connect was for device 3 on port 46283, the same values connect_device(3) sent
    // above.
    const Bytes raw_connect = peer_file("libusbmuxd-connect-request.bin");
    ASSERT_GE(raw_connect.size(), 16u);
    const Plist connect = Plist::parse(raw_connect.data() + 16, raw_connect.size() - 16);
    EXPECT_EQ(connect["PortNumber"].uint32(), 46283u);
    EXPECT_EQ(connect["DeviceID"].uint32(), 3u);
}

} // namespace
} // namespace muxtest
