// A source against a daemon that is stuck (it drips its answers one byte at a time, keeps
// silent, floods, or never accepts): destroy and update end the worker's exchange at once, the
// properties panel lists "Automatic" alone once the exchange's deadline has passed, and no
// descriptor is left open.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <obs-module.h>

#include "source/callbacks.hpp"
#include "source/source.hpp"
#include "tests/support/skips.hpp"
#include "tests/support/support.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/sim/stuck.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarvi::sim::Stuck;
using tarvi::sim::StuckCase;
using tarvi::sim::StuckDaemon;

// An asynchronous source of the test's own, as the host-side handle the instances output to; an
// Orvanto source there would have a worker of its own talking to the daemon.
constexpr const char* kSinkId = "orvanto_stuck_daemon_sink";

void register_sink_type() {
    obs_source_info info{};
    info.id = kSinkId;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO;
    info.get_name = [](void*) { return "stuck daemon sink"; };
    info.create = [](obs_data_t*, obs_source_t* source) -> void* { return source; };
    info.destroy = [](void*) {};
    obs_register_source(&info);
}

// What the dripping daemon sends: a phone, which the client would list if it came in time.
tarvi::sim::Bytes listing() {
    return tarvi::sim::answer(tarvi::sim::xml_document(
        "<dict><key>DeviceList</key><array><dict><key>DeviceID</key><integer>4</integer>"
        "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
        "<key>SerialNumber</key><string>STUCK</string></dict></dict></array></dict>"));
}

obs_data_t* device_settings(const char* device) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "device", device);
    obs_data_set_string(settings, "test_file", "");
    return settings;
}

bool in_exchange(tarvi::Source* self) {
    tarvi::MutexLock lock(self->mutex);
    return self->mux_fd >= 0;
}

// Waits up to 5 s for the worker to be inside an exchange with the daemon. Returns an instant
// before that exchange began (the time of the last look that found none, or `created`), so that
// the exchange's deadline is at least two seconds after it.
std::optional<Clock::time_point> exchange_began_after(tarvi::Source* self,
                                                      Clock::time_point created) {
    Clock::time_point not_before = created;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (in_exchange(self))
            return not_before;
        if (now - created > 5s)
            return std::nullopt;
        not_before = now;
        std::this_thread::sleep_for(1ms);
    }
}

class StuckDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = obs_source_create_private(kSinkId, "sink", nullptr);
        ASSERT_NE(sink_, nullptr);
        baseline_ = testsupport::open_fds();
    }
    void TearDown() override {
        EXPECT_EQ(testsupport::open_fds(), baseline_);
        tarvi::host::release_and_wait(sink_);
    }
    std::string socket_path() { return dir_.file("usbmuxd-" + std::to_string(++sockets_)); }

    obs_source_t* sink_ = nullptr;
    testsupport::TempDir dir_;
    std::vector<int> baseline_;
    int sockets_ = 0;
};

// The worker is inside its first exchange, whose deadline is two seconds after it began: destroy
// returns, and update ends the exchange, within a second of its start.
TEST_F(StuckDaemonTest, DestroyAndUpdateEndTheExchangeInProgress) {
    for (const StuckCase& c : tarvi::sim::STUCK_DAEMONS) {
        for (const bool destroying : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (destroying ? ", destroy" : ", update"));
            StuckDaemon daemon(c.kind, socket_path(), listing());
            ASSERT_TRUE(daemon.ready());
            obs_data_t* settings = device_settings("");
            const Clock::time_point created = Clock::now();
            auto* self = static_cast<tarvi::Source*>(tarvi::create(settings, sink_));
            obs_data_release(settings);
            ASSERT_NE(self, nullptr);
            const std::optional<Clock::time_point> began = exchange_began_after(self, created);
            ASSERT_TRUE(began.has_value());
            // The worker writes its request as soon as it has connected; these daemons then
            // hold the exchange until its deadline, two seconds or more after `began`.
            std::this_thread::sleep_for(200ms);
            ASSERT_TRUE(in_exchange(self));

            if (destroying) {
                tarvi::destroy(self);
                EXPECT_LT(Clock::now() - *began, 1000ms);
            } else {
                obs_data_t* next = device_settings("ANOTHER");
                tarvi::update(self, next);
                obs_data_release(next);
                EXPECT_TRUE(testsupport::eventually([&] { return !in_exchange(self); }, 1000ms));
                EXPECT_LT(Clock::now() - *began, 1000ms);
                tarvi::destroy(self);
            }
            const std::vector<tarvi::sim::Seen> seen = daemon.finish();
            if (c.kind != Stuck::NeverAccepts) {
                ASSERT_FALSE(seen.empty());
                EXPECT_TRUE(seen[0].request.complete);
                EXPECT_TRUE(seen[0].client_closed);
            }
        }
    }
}

// A panel built while the daemon is stuck lists "Automatic" alone, as with no daemon, once the
// exchange's deadline has passed (per read, the drip would hold it for minutes).
TEST_F(StuckDaemonTest, PanelListsAutomaticAloneWhenTheDaemonDoesNotAnswer) {
    for (const StuckCase& c : tarvi::sim::STUCK_DAEMONS) {
        SCOPED_TRACE(c.name);
        StuckDaemon daemon(c.kind, socket_path(), listing());
        ASSERT_TRUE(daemon.ready());
        const Clock::time_point start = Clock::now();
        obs_properties_t* props = tarvi::properties(nullptr);
        const auto waited = Clock::now() - start;
        ASSERT_NE(props, nullptr);
        obs_property_t* list = obs_properties_get(props, "device");
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(obs_property_list_item_count(list), 1u);
        EXPECT_STREQ(obs_property_list_item_name(list, 0), "Automatic");
        EXPECT_STREQ(obs_property_list_item_string(list, 0), "");
        obs_properties_destroy(props);
        EXPECT_LT(waited, 3500ms);
        daemon.finish();
    }
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    tarvi::host::VirtualDisplay display;
    if (!display.ok() || !tarvi::host::startup({})) {
        std::fprintf(stderr, "libobs could not be started\n");
        return 1;
    }
    register_sink_type();
    const int result = testsupport::run_all_tests();
    tarvi::host::shutdown();
    return result;
}
