// Shared pieces of the client tests: a fixture that checks for leaked descriptors, and checks of
// what the client sent.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/plist.hpp"
#include "tests/mux/fake_daemon.hpp"
#include "tests/support/support.hpp"

namespace muxtest {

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
    ASSERT_TRUE(seen.request_complete);
    EXPECT_EQ(seen.length, seen.body.size() + 16);
    EXPECT_EQ(seen.version, 1u);
    EXPECT_EQ(seen.message, 8u);
    EXPECT_EQ(seen.tag, 1u);
    const std::string body(seen.body.begin(), seen.body.end());
    EXPECT_EQ(body.rfind("<?xml", 0), 0u);
    EXPECT_NE(body.find("<plist version=\"1.0\">"), std::string::npos);
    ASSERT_TRUE(seen.dict.view().is_dict());
    EXPECT_TRUE(seen.dict["ClientVersionString"].string_equals("Orvanto/1"));
    EXPECT_TRUE(seen.dict["ProgName"].string_equals("Orvanto"));
    EXPECT_EQ(seen.dict["kLibUSBMuxVersion"].uint32(), 3u);
}

} // namespace muxtest
