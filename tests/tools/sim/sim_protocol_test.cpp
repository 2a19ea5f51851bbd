// The simulator's usbmuxd side, seen by a raw client: listings, Connect results, requests outside
// the protocol, hostile headers, many clients at once, detach and stop.
#include "mux/devices.hpp"
#include "tests/support/support.hpp"
#include "tests/tools/sim/client.hpp"
#include "tests/tools/sim/phones.hpp"
#include "tools/sim/simulator.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using simtest::Fd;
using simtest::small_phone;
using tarvi::plist::Plist;
using tarvi::sim::BadPacket;
using tarvi::sim::PhoneOptions;
using tarvi::sim::Simulator;
using testsupport::eventually;

// Holds one DeviceList entry: the top-level DeviceID, the DeviceID repeated under Properties, and
// the serial and connection type. Any field that is missing reads as 0 or as an empty string.
struct Listed {
    uint32_t id = 0, properties_id = 0;
    std::string serial, type;
};

// Sends ListDevices on a fresh connection and flattens the reply. A failed exchange, or a reply
// with no dictionary, gives an empty list, which callers then see as a count mismatch.
std::vector<Listed> listing(const std::string& path) {
    std::vector<Listed> out;
    const auto reply = simtest::exchange(path, simtest::list_devices_request());
    if (!reply || !reply->dict)
        return out;
    const tarvi::plist::View list = reply->dict["DeviceList"];
    for (std::size_t i = 0; i < list.size(); ++i) {
        const tarvi::plist::View entry = list.at(i);
        out.push_back({entry["DeviceID"].uint32().value_or(0),
                       entry["Properties"]["DeviceID"].uint32().value_or(0),
                       entry["Properties"]["SerialNumber"].string().value_or(""),
                       entry["Properties"]["ConnectionType"].string().value_or("")});
    }
    return out;
}

TEST(SimMux, ListDevicesReportsAttachedPhonesWithDeviceIdAtBothLevels) {
    Simulator sim;
    PhoneOptions usb = small_phone("LIST-USB", 3);
    // An id of 4294967295 is the largest uint32, so both DeviceID fields must carry it unchanged.
    PhoneOptions network = small_phone("LIST-NET", 4294967295u);
    network.connection_type = "Network";
    ASSERT_TRUE(sim.attach(usb)) << sim.last_error();
    ASSERT_TRUE(sim.attach(network)) << sim.last_error();
    ASSERT_TRUE(sim.start()) << sim.last_error();

    // Tag 7 is sent so the test can check that the reply echoes the request's tag rather than
    // using one of its own.
    const auto reply = simtest::exchange(sim.path(), simtest::list_devices_request(), 7);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, 1u);
    EXPECT_EQ(reply->message, 8u);
    EXPECT_EQ(reply->tag, 7u);
    ASSERT_TRUE(reply->dict && reply->dict.view().is_dict());
    EXPECT_TRUE(reply->dict["DeviceList"].is_array());

    const std::vector<Listed> both = listing(sim.path());
    ASSERT_EQ(both.size(), 2u);
    // The listing is expected in attach order, the same order serials() reports.
    const PhoneOptions* expected[] = {&usb, &network};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i]->serial);
        EXPECT_EQ(both[i].id, expected[i]->id);
        EXPECT_EQ(both[i].properties_id, expected[i]->id);
        EXPECT_EQ(both[i].serial, expected[i]->serial);
        EXPECT_EQ(both[i].type, expected[i]->connection_type);
    }
    EXPECT_EQ(sim.serials(), (std::vector<std::string>{usb.serial, network.serial}));

    EXPECT_TRUE(sim.detach(usb.serial));
    // Detaching a serial that is no longer attached fails rather than being ignored.
    EXPECT_FALSE(sim.detach(usb.serial));
    const std::vector<Listed> one = listing(sim.path());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].serial, network.serial);
    EXPECT_EQ(sim.serials(), std::vector<std::string>{network.serial});

    ASSERT_TRUE(sim.attach(usb)) << "a detached phone can come back";
    EXPECT_EQ(listing(sim.path()).size(), 2u);
}

TEST(SimMux, ConnectAnswersWithTheDaemonsResultCodes) {
    Simulator sim;
    PhoneOptions ready = small_phone("CONNECT-READY", 1);
    PhoneOptions refusing = small_phone("CONNECT-REFUSING", 2);
    refusing.refuse = true;
    ASSERT_TRUE(sim.attach(ready));
    ASSERT_TRUE(sim.attach(refusing));
    ASSERT_TRUE(sim.start());

    struct Case {
        const char* what;
        uint32_t id;
        uint32_t port;
        int32_t number;
    };
    // Per these cases, an unknown device id gives result 2 and a refusing phone gives 3. A port
    // sent as a plain 52148 also gives 3, so only STREAM_PORT_ON_WIRE reaches the stream.
    const Case cases[] = {
        {"unknown device", 99, simtest::STREAM_PORT_ON_WIRE, 2},
        {"app not running", refusing.id, simtest::STREAM_PORT_ON_WIRE, 3},
        {"port not byte-swapped", ready.id, 52148, 3},
        {"stream port", ready.id, simtest::STREAM_PORT_ON_WIRE, 0},
    };
    // Every request gets a new tag, so each reply's tag shows which request it answers.
    uint32_t tag = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case opens its own socket, because a successful Connect turns the socket into the
        // phone's stream.
        Fd fd = simtest::connect_unix(sim.path());
        ASSERT_TRUE(fd);
        ASSERT_TRUE(simtest::send_request(fd.get(), simtest::connect_request(c.id, c.port), ++tag));
        const auto reply = simtest::read_reply(fd.get());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->tag, tag);
        EXPECT_EQ(simtest::result_number(reply), c.number);
        if (c.number == 0) {
            // The same socket is now the phone's stream, starting with its configuration.
            simtest::RawPacket packet;
            ASSERT_TRUE(simtest::read_packet(fd.get(), packet));
            EXPECT_TRUE(packet.follows_rules());
            EXPECT_EQ(packet.type, 1u);
        } else {
            // A failed Connect leaves the connection taking requests.
            ASSERT_TRUE(simtest::send_request(fd.get(), simtest::list_devices_request(), ++tag));
            const auto listing = simtest::read_reply(fd.get());
            ASSERT_TRUE(listing && listing->dict);
            EXPECT_EQ(listing->tag, tag);
            EXPECT_EQ(listing->dict["DeviceList"].size(), 2u);
        }
    }
    // The ready phone shows one connection for the stream port and one refusal for the unswapped
    // port. The unknown id counts against neither phone.
    EXPECT_EQ(sim.stats(ready.serial).connections, 1u);
    EXPECT_EQ(sim.stats(ready.serial).refused, 1u);
    EXPECT_EQ(sim.stats(refusing.serial).connections, 0u);
    EXPECT_EQ(sim.stats(refusing.serial).refused, 1u);
}

// Builds a mux frame by hand: length, version, message and tag as little-endian uint32 values,
// then the body. Length is never checked against the body, so tests can send headers that do not
// add up; for example, 16 is written as the bytes 10 00 00 00.
std::vector<uint8_t> mux_message(uint32_t length, uint32_t version, uint32_t message, uint32_t tag,
                                 const std::string& body) {
    std::vector<uint8_t> bytes;
    for (const uint32_t value : {length, version, message, tag})
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::vector<uint8_t> plist_message(uint32_t message, uint32_t tag, const Plist& body) {
    const std::string xml = body.to_xml().value_or("");
    // The length covers the 16-byte header plus the XML. Version 1 is the one the plist replies
    // carry, while the binary case uses version 0.
    return mux_message(static_cast<uint32_t>(16 + xml.size()), 1, message, tag, xml);
}

Plist message_of_type(const char* type) {
    Plist body = Plist::new_dict();
    // A null type leaves the dictionary without MessageType, which is what the last protocol case
    // needs.
    if (type)
        body.set_string("MessageType", type);
    return body;
}

TEST(SimMux, RequestsOutsideTheProtocolGetTheDaemonsAnswers) {
    Simulator sim;
    ASSERT_TRUE(sim.attach(small_phone("OTHER-REQUESTS", 1)));
    ASSERT_TRUE(sim.start());

    // PlistResult1 is a plist Result with Number 1 carrying the request's tag. BinaryResult is a
    // 20-byte version-0 result message. None means no reply comes back at all.
    enum class Answer { PlistResult1, BinaryResult, None };
    const std::string garbage = "this is not a property list";
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        Answer answer;
    };
    const Case cases[] = {
        {"Listen", plist_message(8, 5, message_of_type("Listen")), Answer::PlistResult1},
        {"ReadBUID", plist_message(8, 5, message_of_type("ReadBUID")), Answer::PlistResult1},
        {"plist body under another message number",
         plist_message(3, 5, message_of_type("ListDevices")), Answer::PlistResult1},
        {"binary protocol", mux_message(16, 0, 3, 5, ""), Answer::BinaryResult},
        {"body that is no property list",
         mux_message(static_cast<uint32_t>(16 + garbage.size()), 1, 8, 5, garbage), Answer::None},
        {"dictionary without MessageType", plist_message(8, 5, message_of_type(nullptr)),
         Answer::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fd fd = simtest::connect_unix(sim.path());
        ASSERT_TRUE(fd);
        ASSERT_TRUE(simtest::write_all(fd.get(), c.request.data(), c.request.size()));
        if (c.answer == Answer::BinaryResult) {
            uint8_t reply[20];
            // Only the low byte of each little-endian field is checked; 20, 0, 1 and 5 each fit in
            // one byte.
            ASSERT_TRUE(simtest::read_all(fd.get(), reply, sizeof reply));
            EXPECT_EQ(reply[0], sizeof reply) << "length";
            EXPECT_EQ(reply[4], 0) << "version 0";
            EXPECT_EQ(reply[8], 1) << "a result message";
            EXPECT_EQ(reply[12], 5) << "tag";
            continue;
        }
        // The connection keeps taking requests; unanswered ones leave nothing behind.
        ASSERT_TRUE(simtest::send_request(fd.get(), simtest::list_devices_request(), 9));
        if (c.answer == Answer::PlistResult1) {
            const auto reply = simtest::read_reply(fd.get());
            EXPECT_EQ(simtest::result_number(reply), 1);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->tag, 5u);
        }
        const auto listing = simtest::read_reply(fd.get());
        ASSERT_TRUE(listing && listing->dict);
        EXPECT_EQ(listing->tag, 9u);
        EXPECT_EQ(listing->dict["DeviceList"].size(), 1u);
    }
}

TEST(SimMux, HostileHeadersDropOnlyTheirConnection) {
    Simulator sim;
    ASSERT_TRUE(sim.attach(small_phone("HOSTILE", 1)));
    ASSERT_TRUE(sim.start());

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool server_closes; // else the client hangs up
    };
    // A length below the 16-byte header, or one too large to accept, makes the server close at
    // once. A body or header that is cut short leaves the server waiting for bytes, so the client
    // hangs up instead.
    const Case cases[] = {
        {"length 0", mux_message(0, 1, 8, 1, ""), true},
        {"length 15", mux_message(15, 1, 8, 1, ""), true},
        {"length 65537", mux_message(65537, 1, 8, 1, ""), true},
        {"length 4294967295", mux_message(0xFFFFFFFF, 1, 8, 1, ""), true},
        {"body cut short", mux_message(1000, 1, 8, 1, "<?xml"), false},
        {"header cut short", {0x20, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The socket is closed at the end of this block, before the listing, so every case
            // also shows that the server survived the hang-up.
            Fd fd = simtest::connect_unix(sim.path());
            ASSERT_TRUE(fd);
            ASSERT_TRUE(simtest::write_all(fd.get(), c.bytes.data(), c.bytes.size()));
            if (c.server_closes) {
                EXPECT_TRUE(simtest::at_end_of_stream(fd.get()));
            }
        }
        EXPECT_EQ(listing(sim.path()).size(), 1u) << "the simulator still serves";
    }
}

TEST(SimMux, ServesListingsWhileStreamsRun) {
    Simulator sim;
    ASSERT_TRUE(sim.attach(small_phone("BUSY-1", 1)));
    ASSERT_TRUE(sim.attach(small_phone("BUSY-2", 2)));
    ASSERT_TRUE(sim.start());
    Fd first = simtest::open_stream(sim.path(), 1);
    Fd second = simtest::open_stream(sim.path(), 2);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(sim.stats("BUSY-1").streaming);
    EXPECT_TRUE(sim.stats("BUSY-2").streaming);

    // Eight threads each list the devices on their own connection at the same time, and each
    // thread writes only its own element of counts.
    std::vector<std::size_t> counts(8);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < counts.size(); ++i)
        clients.emplace_back([&, i] { counts[i] = listing(sim.path()).size(); });
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(counts, std::vector<std::size_t>(counts.size(), 2));

    // Both streams kept flowing meanwhile.
    for (const Fd* fd : {&first, &second}) {
        // Reading 200 ms from each stream after the listings shows the streams still deliver
        // packets.
        const auto packets = simtest::read_stream_for(fd->get(), 200ms);
        EXPECT_GT(packets.size(), 2u);
        EXPECT_TRUE(simtest::refused_packets(packets).empty());
    }
    // Assigning an empty Fd closes the stream socket, and the simulator must notice that its
    // reader has gone.
    first = Fd();
    second = Fd();
    EXPECT_TRUE(eventually([&] { return !sim.stats("BUSY-1").streaming; }))
        << "a reader that leaves ends its stream";
    EXPECT_TRUE(eventually([&] { return !sim.stats("BUSY-2").streaming; }));
}

TEST(SimMux, DetachAndStopEndEveryConnectionAndLeaveNothingBehind) {
    // The descriptors open before the test are compared at the end, so every socket the simulator
    // opened must be closed once it is destroyed.
    const std::vector<int> fds_before = testsupport::open_fds();
    testsupport::TempDir dir;
    const std::string path = dir.file("mux");
    {
        Simulator sim;
        PhoneOptions streaming = small_phone("END-STREAMING", 1);
        PhoneOptions stalled = small_phone("END-STALLED", 2);
        stalled.stall_after = 0.05;
        PhoneOptions blocked = small_phone("END-BLOCKED", 3);
        blocked.bad_packet = BadPacket::OversizeLength; // 4 MiB that nobody reads
        blocked.bad_after = 0;
        for (const PhoneOptions& phone : {streaming, stalled, blocked})
            ASSERT_TRUE(sim.attach(phone));
        ASSERT_TRUE(sim.start(path));
        EXPECT_EQ(sim.path(), path);

        Fd detached = simtest::open_stream(path, streaming.id);
        Fd silent = simtest::open_stream(path, stalled.id);
        Fd full = simtest::open_stream(path, blocked.id);
        Fd idle = simtest::connect_unix(path); // connected, never asks anything
        ASSERT_TRUE(detached && silent && full && idle);
        // This waits until the blocked phone has begun writing its oversized packet, so that
        // connection is stuck sending when stop runs.
        ASSERT_TRUE(eventually([&] { return sim.stats(blocked.serial).bytes_sent > 0; }));

        ASSERT_TRUE(sim.detach(streaming.serial));
        simtest::RawPacket packet;
        // Drains whatever the detached phone had already sent until a read fails.
        while (simtest::read_packet(detached.get(), packet)) {
        }
        EXPECT_TRUE(simtest::at_end_of_stream(detached.get())) << "detach closes the tunnel";
        EXPECT_EQ(sim.stats(streaming.serial).connections, 0u) << "no longer attached";

        const auto before_stop = std::chrono::steady_clock::now();
        sim.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 3s)
            << "stop does not wait for stalled, blocked or idle clients";
        struct stat info{};
        EXPECT_NE(::stat(path.c_str(), &info), 0) << "the socket file is removed";
        for (const Fd* fd : {&silent, &idle}) {
            EXPECT_TRUE(simtest::at_end_of_stream(fd->get()));
        }
        EXPECT_FALSE(simtest::connect_unix(path));

        // The streaming phone was detached, so only the other two phones are listed after the
        // restart.
        ASSERT_TRUE(sim.start(path)) << "a stopped simulator can start again";
        EXPECT_EQ(listing(path).size(), 2u);
    }
    EXPECT_EQ(testsupport::open_fds(), fds_before);
}

// A dripping daemon: every answer comes one byte at a time, each within a client's 2-second
// receive time-out; the Orvanto client gives up by its deadline; stop still ends the drip at
// once; and without the drip the same phone is listed at once.
TEST(SimMux, DripSendsAnswersOneByteAtATime) {
    Simulator sim;
    ASSERT_TRUE(sim.attach(small_phone("DRIP", 1)));
    ASSERT_TRUE(sim.start()) << sim.last_error();
    // Sets 1.5 s between bytes. That is shorter than the receive time-out, so each single read
    // succeeds, yet a whole answer takes many intervals.
    sim.set_drip(1.5);
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + sim.path()).c_str(), 1);

    const auto start = std::chrono::steady_clock::now();
    // devices() must return empty within 3 s instead of waiting for the whole dripped listing.
    EXPECT_TRUE(tarvi::devices().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    Fd fd = simtest::connect_unix(sim.path());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(simtest::send_request(fd.get(), simtest::list_devices_request(), 1));
    pollfd waiting{fd.get(), POLLIN, 0};
    // Polls 1 s with no data, then gets data within 2 s more; a 16-byte read returns 1 because
    // only one byte has been sent so far.
    EXPECT_EQ(::poll(&waiting, 1, 1000), 0) << "nothing before the first interval";
    ASSERT_EQ(::poll(&waiting, 1, 2000), 1);
    uint8_t bytes[16];
    EXPECT_EQ(::read(fd.get(), bytes, sizeof bytes), 1);

    const auto stopping = std::chrono::steady_clock::now();
    sim.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s) << "stop ends a drip at once";
    EXPECT_TRUE(simtest::at_end_of_stream(fd.get()));

    // Drip is cleared before the restart, so the new listing comes back in one piece.
    sim.set_drip(0);
    ASSERT_TRUE(sim.start());
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + sim.path()).c_str(), 1);
    const std::vector<tarvi::Device> found = tarvi::devices();
    // The variable is removed so later code in this process does not reach a socket that is gone.
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].serial, "DRIP");
}

TEST(SimMux, StartReplacesAStaleSocketButNoOtherFile) {
    testsupport::TempDir dir;
    Simulator first;
    ASSERT_TRUE(first.start(dir.file("mux")));
    Simulator second;
    // Starting on a path where a live socket already exists replaces that socket. The first
    // simulator's stop then leaves the second simulator's socket in place.
    ASSERT_TRUE(second.start(dir.file("mux"))) << "an existing socket is replaced";
    ASSERT_TRUE(second.attach(small_phone("REPLACED", 1)));
    EXPECT_EQ(listing(dir.file("mux")).size(), 1u);
    first.stop();
    EXPECT_EQ(listing(dir.file("mux")).size(), 1u) << "stop leaves a socket that is not its own";

    testsupport::write_file(dir.file("plain"), "x", 1);
    Simulator third;
    // A path that holds a regular file is refused with an error message, and the file keeps its
    // one byte.
    EXPECT_FALSE(third.start(dir.file("plain")));
    EXPECT_FALSE(third.last_error().empty());
    EXPECT_EQ(testsupport::read_file(dir.file("plain")).size(), 1u);

    Simulator temporary;
    // start() with no path picks a path of its own rather than the system daemon's socket, and
    // stop removes the file it made.
    ASSERT_TRUE(temporary.start());
    EXPECT_NE(temporary.path(), "/var/run/usbmuxd");
    const std::string made = temporary.path();
    temporary.stop();
    struct stat info{};
    EXPECT_NE(::stat(made.c_str(), &info), 0);
}

} // namespace
