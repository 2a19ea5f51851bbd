// The whole path: the built orvanto.so in real libobs, the phone simulator as usbmuxd and as the
// phones. What a user sees: the picture in OBS's output, the sound, the status line, the panel.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream/source_id.hpp"
#include "tests/support/skips.hpp"
#include "tests/support/support.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/sim/simulator.hpp"

namespace {

using namespace std::chrono_literals;
namespace host = tarvi::host;
namespace sim = tarvi::sim;

// The status text the panel shows with no phone streaming, and while a phone's feed is received;
// tests compare it whole, so any change to the wording fails them.
const std::string kWaiting = "Status at last refresh: Waiting for USB camera";
const std::string kReceiving = "Status at last refresh: Receiving camera feed";
// Written out, not taken from the product, so that a change to the text shows here.
const std::string kEnded = "Status at last refresh: Waiting for USB camera. Unlock iPhone, trust "
                           "this computer, and open Orvanto.";

// Both globals are set in main before any test runs: g_sim for the whole run, g_output only while
// the tests run, and it is back to null before libobs shuts down.
sim::Simulator* g_sim = nullptr;
host::OutputTap* g_output = nullptr;

// The test pattern's bar colours, sampled at the middle of each bar in the upper part.
bool shows_bars(const host::OutputTap::Frame& frame) {
    // An output with no frame yet has width 0 and never counts as showing the bars.
    if (frame.width == 0)
        return false;
    for (int i = 0; i < 8; ++i) {
        // The centre of bar i when the width is split into eight equal bars: at width 640, bar 0
        // is sampled at x 40 and bar 7 at x 600; the row at 3/10 of the height is 144 at height
        // 480.
        const uint32_t x = frame.width * (2 * i + 1) / 16;
        const uint8_t* p = frame.pixel(x, frame.height * 3 / 10);
        const sim::Rgb want = sim::PATTERN_BARS[i];
        // The pixel's bytes are read as blue, green, red (p[0], p[1], p[2]), and each channel may
        // be off by up to 40 from the pattern's colour.
        if (std::abs(p[2] - want.r) > 40 || std::abs(p[1] - want.g) > 40 ||
            std::abs(p[0] - want.b) > 40)
            return false;
    }
    return true;
}

// Cleared: where the white bar was, nothing is drawn any more.
bool cleared(const host::OutputTap::Frame& frame) {
    // Samples the middle of the first of the eight bars and counts it as cleared only when all
    // three channels are below 8.
    const uint8_t* p = frame.pixel(frame.width / 16, frame.height * 3 / 10);
    return p[0] < 8 && p[1] < 8 && p[2] < 8;
}

sim::PhoneOptions phone(const std::string& serial, uint32_t id) {
    sim::PhoneOptions options;
    options.serial = serial;
    options.id = id;
    return options;
}

// One Orvanto source shown on the output, and the phones a test attached, removed afterwards.
class Scene {
public:
    // An empty device leaves the choice automatic; a serial chooses that phone alone.
    explicit Scene(const std::string& device = "") {
        obs_data_t* settings = obs_data_create();
        obs_data_set_string(settings, "device", device.c_str());
        source = obs_source_create(tarvi::SOURCE_ID, "orvanto e2e", settings, nullptr);
        obs_data_release(settings);
        // The stage and audio tap are built on the new source, and destroy() tears them down
        // before the source itself is released.
        stage = std::make_unique<host::Stage>(source);
        audio = std::make_unique<host::AudioTap>(source);
    }
    ~Scene() {
        // A test that already called destroy() left source null, so the source is not released
        // twice; the phones are detached afterwards either way.
        if (source)
            destroy();
        for (const auto& serial : attached)
            g_sim->detach(serial);
    }
    void destroy() {
        audio.reset();
        stage.reset();
        host::release_and_wait(source);
        source = nullptr;
    }
    void attach(const sim::PhoneOptions& options) {
        // A failed attach ends attach() with a fatal failure and leaves the serial out of the
        // list, so the destructor detaches only phones that were attached.
        ASSERT_TRUE(g_sim->attach(options));
        attached.push_back(options.serial);
    }
    std::string status() const { return host::panel_status(source); }
    bool status_becomes(const std::string& want, std::chrono::milliseconds timeout = 10s) const {
        return host::wait_until([&] { return status() == want; }, timeout);
    }
    void set_device(const std::string& device) {
        obs_data_t* settings = obs_data_create();
        obs_data_set_string(settings, "device", device.c_str());
        // Given to libobs on its graphics thread, where it also runs the deferred update callback:
        // from another thread, libobs hands the new settings over with atomics of its own, which
        // ThreadSanitizer does not see (libobs is not instrumented) and reports as a race.
        struct Update {
            obs_source_t* source;
            obs_data_t* settings;
        } update{source, settings};
        // The final true makes obs_queue_task wait until the task has run, so `update`, which
        // lives on this stack, is still valid when the graphics thread reads it, and settings is
        // released only after obs_source_update has had it.
        obs_queue_task(
            OBS_TASK_GRAPHICS,
            [](void* param) {
                auto* u = static_cast<Update*>(param);
                obs_source_update(u->source, u->settings);
            },
            &update, true);
        obs_data_release(settings);
    }

    obs_source_t* source = nullptr;
    std::unique_ptr<host::Stage> stage;
    std::unique_ptr<host::AudioTap> audio;
    std::vector<std::string> attached;
};

// Polls the simulator's count of connections made to this phone until it reaches at least `count`.
bool connections_reach(const std::string& serial, uint64_t count,
                       std::chrono::milliseconds timeout = 15s) {
    return host::wait_until([&] { return g_sim->stats(serial).connections >= count; }, timeout);
}

TEST(EndToEnd, PictureSoundAndStatusFollowThePhone) {
    Scene scene;
    EXPECT_EQ(scene.status(), kWaiting);
    std::this_thread::sleep_for(300ms); // scans with no phone change nothing
    EXPECT_EQ(scene.status(), kWaiting);

    scene.attach(phone("E2E-PICTURE-0001", 11));
    ASSERT_TRUE(scene.status_becomes(kReceiving));
    EXPECT_TRUE(g_output->wait_for(shows_bars, 10s)) << "the phone's colour bars are on the output";
    // Waits for 48000 audio frames before judging the peak, so the beep has had time to be heard.
    ASSERT_TRUE(host::wait_until([&] { return scene.audio->frames() >= 48000; }, 10s));
    EXPECT_GT(scene.audio->peak(), 0.25f) << "the once-a-second beep is heard";

    g_sim->detach("E2E-PICTURE-0001");
    EXPECT_TRUE(scene.status_becomes(kEnded));
    EXPECT_TRUE(g_output->wait_for(cleared, 5s)) << "the picture is cleared when the phone goes";
}

TEST(EndToEnd, ReconnectsByItselfAfterTheStreamEnds) {
    Scene scene;
    auto options = phone("E2E-RECONNECT-01", 12);
    // The simulated phone ends its stream after one second; the picture must clear and a second
    // connection must follow without the test doing anything.
    options.disconnect_after = 1.0;
    scene.attach(options);
    ASSERT_TRUE(scene.status_becomes(kReceiving));
    EXPECT_TRUE(g_output->wait_for(cleared, 10s)) << "cleared at the disconnect";
    ASSERT_TRUE(connections_reach(options.serial, 2)) << "the source comes back by itself";
    EXPECT_TRUE(g_output->wait_for(shows_bars, 10s));
}

TEST(EndToEnd, AutomaticChoiceTriesPhonesInOrderThenSticks) {
    Scene scene;
    auto a = phone("E2E-AUTO-PHONE-A", 21);
    auto b = phone("E2E-AUTO-PHONE-B", 22);
    // Both phones end each stream after a second: B reaching three connections while A stays at
    // one shows that, once A's stream ended, only B was chosen.
    a.disconnect_after = b.disconnect_after = 1.0;
    scene.attach(a);
    scene.attach(b);
    ASSERT_TRUE(connections_reach(a.serial, 1));
    EXPECT_EQ(g_sim->stats(b.serial).connections, 0u) << "B is untouched while A streams";
    // A's stream ends: B follows in the same scan; from then on only B is chosen.
    ASSERT_TRUE(connections_reach(b.serial, 3, 20s));
    EXPECT_EQ(g_sim->stats(a.serial).connections, 1u) << "the automatic choice sticks to B";
}

TEST(EndToEnd, StickyChoiceIgnoresANewPhoneUntilTheChoiceChanges) {
    Scene scene;
    auto a = phone("E2E-STICKY-PH-A", 23);
    scene.attach(a);
    ASSERT_TRUE(scene.status_becomes(kReceiving));
    g_sim->detach(a.serial);
    ASSERT_TRUE(scene.status_becomes(kEnded));
    auto b = phone("E2E-STICKY-PH-B", 24);
    scene.attach(b);
    // Had B been taken during this wait, its connection count would be above zero.
    std::this_thread::sleep_for(2500ms); // two scans
    EXPECT_EQ(g_sim->stats(b.serial).connections, 0u) << "A is remembered; B is not taken";

    scene.set_device(b.serial);
    EXPECT_TRUE(connections_reach(b.serial, 1)) << "choosing B brings it in";
}

TEST(EndToEnd, ChosenSerialIsTheOnlyPhoneConnected) {
    auto a = phone("E2E-CHOSEN-PH-A", 31);
    auto b = phone("E2E-CHOSEN-PH-B", 32);
    Scene scene(b.serial);
    scene.attach(a);
    scene.attach(b);
    ASSERT_TRUE(scene.status_becomes(kReceiving));
    EXPECT_TRUE(g_sim->stats(b.serial).streaming);
    EXPECT_EQ(g_sim->stats(a.serial).connections, 0u);
}

TEST(EndToEnd, UpdateCutsTheStreamAndTheNewPhoneFollowsAfterThePause) {
    auto a = phone("E2E-UPDATE-PH-A", 41);
    auto b = phone("E2E-UPDATE-PH-B", 42);
    Scene scene(a.serial);
    scene.attach(a);
    scene.attach(b);
    ASSERT_TRUE(scene.status_becomes(kReceiving));
    ASSERT_TRUE(g_output->wait_for(shows_bars, 10s));

    // Measured from before the change, so the check below holds only if B's first connection came
    // at least 900 ms after it.
    const auto changed = std::chrono::steady_clock::now();
    scene.set_device(b.serial);
    EXPECT_TRUE(g_output->wait_for(cleared, 5s)) << "the stream is cut and the picture cleared";
    ASSERT_TRUE(connections_reach(b.serial, 1));
    EXPECT_GE(std::chrono::steady_clock::now() - changed, 900ms) << "B comes after the pause";
    EXPECT_TRUE(scene.status_becomes(kReceiving));
    EXPECT_EQ(g_sim->stats(a.serial).connections, 1u);
}

TEST(EndToEnd, DestroyDuringAStreamReturnsPromptly) {
    Scene scene;
    auto a = phone("E2E-DESTROY-0001", 51);
    scene.attach(a);
    ASSERT_TRUE(scene.status_becomes(kReceiving));
    const auto start = std::chrono::steady_clock::now();
    scene.destroy();
    // Destroying the source must not wait on the phone: it returns within a second, then the
    // simulator sees the stream stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(host::wait_until([&] { return !g_sim->stats(a.serial).streaming; }, 5s))
        << "the tunnel is closed";
}

TEST(EndToEnd, StalledPhoneIsDroppedAfterAboutTwoSeconds) {
    Scene scene;
    auto a = phone("E2E-STALL-000001", 61);
    a.stall_after = 1.0;
    scene.attach(a);
    ASSERT_TRUE(scene.status_becomes(kReceiving));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(scene.status_becomes(kEnded, 10s));
    const auto took = std::chrono::steady_clock::now() - start;
    // The phone stalls after one second of stream, so the status may not turn to ended sooner than
    // 1.5 s after receiving began.
    EXPECT_GE(took, 1500ms) << "one second of stream, then two seconds of silence";
    EXPECT_TRUE(connections_reach(a.serial, 2)) << "and the phone is tried again";
}

TEST(EndToEnd, EachBadPacketEndsTheStreamAndTheNextConnectionStreams) {
    const std::pair<const char*, sim::BadPacket> kinds[] = {
        {"magic", sim::BadPacket::BadMagic},
        {"reserved", sim::BadPacket::ReservedBits},
        {"odd-audio", sim::BadPacket::OddAudioLength},
        {"oversize", sim::BadPacket::OversizeLength},
        {"video-before-config", sim::BadPacket::VideoBeforeConfig},
        {"bad-config", sim::BadPacket::BadConfiguration},
    };
    // Incremented before use, so the six kinds get ids 71 to 76 and serials named after each kind.
    uint32_t id = 70;
    for (const auto& [name, kind] : kinds) {
        SCOPED_TRACE(name);
        // A fresh scene each time: its destructor detaches this kind's phone before the next kind
        // starts.
        Scene scene;
        auto a = phone(std::string("E2E-BAD-") + name, ++id);
        a.bad_packet = kind;
        a.bad_after = 0.5;
        scene.attach(a);
        ASSERT_TRUE(connections_reach(a.serial, 2)) << "the bad packet ended the first stream";
        EXPECT_TRUE(scene.status_becomes(kReceiving)) << "the second stream is received";
        EXPECT_TRUE(g_sim->stats(a.serial).streaming);
    }
}

TEST(EndToEnd, RefusedConnectionChangesNothing) {
    Scene scene;
    auto a = phone("E2E-REFUSED-0001", 81);
    a.refuse = true;
    scene.attach(a);
    // Two refused attempts show the source went on trying while the status stayed waiting and the
    // output stayed clear.
    ASSERT_TRUE(host::wait_until([&] { return g_sim->stats(a.serial).refused >= 2; }, 10s));
    EXPECT_EQ(scene.status(), kWaiting);
    EXPECT_TRUE(g_output->wait_for(cleared, 2s));
}

struct PanelList {
    std::vector<std::pair<std::string, std::string>> items; // label, value
    std::string status;
};

PanelList read_panel(obs_properties_t* props) {
    PanelList panel;
    obs_property_t* list = obs_properties_get(props, "device");
    // A panel without a device list leaves items empty instead of reading through null.
    for (size_t i = 0; list && i < obs_property_list_item_count(list); ++i)
        panel.items.emplace_back(obs_property_list_item_name(list, i),
                                 obs_property_list_item_string(list, i));
    if (obs_property_t* status = obs_properties_get(props, "status"))
        panel.status = obs_property_description(status);
    return panel;
}

TEST(EndToEnd, PanelListsPhonesAndRefreshes) {
    // The chosen serial is never attached, so nothing connects while the panel lists the phones.
    Scene scene("NOT-ATTACHED"); // a chosen phone that is absent: nothing streams
    scene.attach(phone("ABC123", 91));
    scene.attach(phone("XY", 92));
    scene.attach(phone("0000-LONG-SERIAL-TWIN01", 93));
    scene.attach(phone("9999-OTHER-SERIAL-TWIN01", 94));

    obs_properties_t* props = obs_source_properties(scene.source);
    PanelList panel = read_panel(props);
    // The expected labels keep only the last six characters of a serial: ABC123 and XY fit whole,
    // and the two phones ending in TWIN01 share a label but keep their own values.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Automatic", ""},
        {"USB iPhone \xC2\xB7 ABC123", "ABC123"},
        {"USB iPhone \xC2\xB7 XY", "XY"},
        {"USB iPhone \xC2\xB7 TWIN01", "0000-LONG-SERIAL-TWIN01"},
        {"USB iPhone \xC2\xB7 TWIN01", "9999-OTHER-SERIAL-TWIN01"},
    };
    EXPECT_EQ(panel.items, want);
    EXPECT_EQ(panel.status, kWaiting);

    // Phones come and go; the refresh button rebuilds the panel.
    g_sim->detach("XY");
    scene.attach(phone("NEWPHONE-77", 95));
    obs_property_t* refresh = obs_properties_get(props, "refresh_status");
    ASSERT_NE(refresh, nullptr);
    EXPECT_STREQ(obs_property_description(refresh), "Refresh devices and status");
    EXPECT_TRUE(obs_property_button_clicked(refresh, scene.source));
    // The properties are rebuilt after the click and read again; the old set is destroyed first.
    obs_properties_destroy(props);

    props = obs_source_properties(scene.source);
    panel = read_panel(props);
    obs_properties_destroy(props);
    ASSERT_EQ(panel.items.size(), 5u);
    // With XY gone, the long twin moves up to index 2 and NEWPHONE-77 takes the last place,
    // labelled by its last six characters.
    EXPECT_EQ(panel.items[2].second, "0000-LONG-SERIAL-TWIN01") << "XY is gone";
    EXPECT_EQ(panel.items[4], std::make_pair(std::string("USB iPhone \xC2\xB7 ONE-77"),
                                             std::string("NEWPHONE-77")));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    sim::Simulator simulator;
    // The simulator starts first so its socket path exists before the variable below points
    // usbmuxd clients at it.
    if (!simulator.start()) {
        std::fprintf(stderr, "the simulator could not start\n");
        return 1;
    }
    g_sim = &simulator;
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + simulator.path()).c_str(), 1);

    host::VirtualDisplay display;
    host::LogCapture log;
    // The capture starts watching before libobs starts, so any line the module writes during the
    // whole run is caught and fails the run after shutdown.
    log.watch_module(ORVANTO_MODULE_FILE);
    if (!display.ok() || !host::startup({640, 480, 30})) {
        std::fprintf(stderr, "libobs could not be started\n");
        return 1;
    }
    if (!host::load_module(ORVANTO_MODULE_FILE)) {
        std::fprintf(stderr, "the module could not be loaded\n");
        return 1;
    }
    obs_post_load_modules();
    int result;
    {
        // The output tap lives only for the test run, so it is gone before host::shutdown.
        host::OutputTap output;
        g_output = &output;
        result = testsupport::run_all_tests();
        g_output = nullptr;
    }
    host::shutdown();
    for (const auto& line : log.module_lines()) {
        std::fprintf(stderr, "module wrote to the host log: %s\n", line.text.c_str());
        result = 1;
    }
    return result;
}
