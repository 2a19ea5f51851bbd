// Shared pieces of the client tests: the simulator as the daemon (scripted to misbehave where a
// test says so), a fixture that checks for leaked descriptors, and checks of what the client sent.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/byte_io.hpp"
#include "platform/plist.hpp"
#include "tests/support/support.hpp"
#include "tools/sim/script.hpp"
#include "tools/sim/simulator.hpp"
#include "tools/sim/stuck.hpp"

namespace muxtest {

using tarvi::sim::answer;
using tarvi::sim::Bytes;
using tarvi::sim::header;
using tarvi::sim::join;
using tarvi::sim::ScopedAddress;
using tarvi::sim::Script;
using tarvi::sim::Seen;
using tarvi::sim::Simulator;
using tarvi::sim::Stuck;
using tarvi::sim::STUCK_DAEMONS;
using tarvi::sim::StuckCase;
using tarvi::sim::StuckDaemon;
using tarvi::sim::to_bytes;
using tarvi::sim::xml_document;

enum class Transport { Unix, Tcp };

// Starts the simulator as the daemon at `path` (or on 127.0.0.1, `path` unused), recording every
// connection for its `finish`.
inline bool start_recording(Simulator& daemon, const std::string& path,
                            Transport transport = Transport::Unix) {
    daemon.record_connections();
    return transport == Transport::Tcp ? daemon.start_tcp() : daemon.start(path);
}

// The next `size` bytes, read within five seconds; empty when they do not all come.
inline Bytes read_exactly(int fd, std::size_t size) {
    Bytes out(size);
    if (!tarvi::read_exact(fd, out.data(), size,
                           tarvi::IoClock::now() + std::chrono::milliseconds(5000)))
        out.clear();
    return out;
}

// Reads from `fd` until end of file (or 5 s without data) and returns what came.
inline Bytes drain(int fd) {
    Bytes out;
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 5000) <= 0)
            break;
        uint8_t buffer[65536];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// Every test starts and ends with the same open descriptors.
class MuxTest : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = testsupport::open_fds(); }
    void TearDown() override { EXPECT_EQ(testsupport::open_fds(), baseline_); }

    // A fresh socket path in the test's private directory.
    std::string socket_path() { return dir_.file("usbmuxd-" + std::to_string(++sockets_)); }

    testsupport::TempDir dir_;

private:
    std::vector<int> baseline_;
    int sockets_ = 0;
};

inline std::set<std::string> keys_of(const tarvi::plist::View& dict) {
    std::set<std::string> keys;
    if (!dict.is_dict())
        return keys;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict.get(), &iter);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict.get(), iter, &key, &value);
        if (!value)
            break;
        keys.insert(key);
        std::free(key);
    }
    std::free(iter);
    return keys;
}

// One request as the client must frame it: version 1, message 8, tag 1, a length that counts the
// header, and an XML property list 1.0 holding the client's three identification keys.
inline void expect_request_framing(const Seen& seen) {
    const tarvi::sim::MuxMessage& request = seen.request;
    ASSERT_TRUE(request.complete);
    EXPECT_EQ(request.length, request.body.size() + 16);
    EXPECT_EQ(request.version, 1u);
    EXPECT_EQ(request.message, 8u);
    EXPECT_EQ(request.tag, 1u);
    const std::string body(request.body.begin(), request.body.end());
    EXPECT_EQ(body.rfind("<?xml", 0), 0u);
    EXPECT_NE(body.find("<plist version=\"1.0\">"), std::string::npos);
    ASSERT_TRUE(request.dict.view().is_dict());
    EXPECT_TRUE(request.dict["ClientVersionString"].string_equals("Orvanto/1"));
    EXPECT_TRUE(request.dict["ProgName"].string_equals("Orvanto"));
    EXPECT_EQ(request.dict["kLibUSBMuxVersion"].uint32(), 3u);
}

} // namespace muxtest
