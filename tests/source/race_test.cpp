// Create, update and destroy racing the capture worker at every stage of its scan: while it lists
// the phones, connects, reads the first packet, streams, tears down and pauses, with phones that
// stream, refuse, stall, disconnect or send bad packets, and with the properties panel and further
// updates coming from other host threads all the while. Meant for ThreadSanitizer (label
// "threads") and AddressSanitizer; on its own it checks that destroy always returns and that no
// descriptor is left open.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <obs-module.h>

#include "source/callbacks.hpp"
#include "tests/support/skips.hpp"
#include "tests/support/support.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/sim/simulator.hpp"

namespace {

using namespace std::chrono_literals;
namespace sim = tarvi::sim;
using Clock = std::chrono::steady_clock;

sim::Simulator* g_sim = nullptr;

// An asynchronous source of the test's own, as the host-side handle the instances output to.
constexpr const char* kSinkId = "orvanto_race_sink";

void register_sink_type() {
    obs_source_info info{};
    info.id = kSinkId;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO;
    info.get_name = [](void*) { return "race sink"; };
    info.create = [](obs_data_t*, obs_source_t* source) -> void* { return source; };
    info.destroy = [](void*) {};
    obs_register_source(&info);
}

obs_data_t* device_settings(const std::string& device) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "device", device.c_str());
    obs_data_set_string(settings, "test_file", "");
    return settings;
}

struct Behaviour {
    const char* name;
    bool attached;
    void (*setup)(sim::PhoneOptions&);
};

const Behaviour kBehaviours[] = {
    {"streaming", true, [](sim::PhoneOptions&) {}},
    {"refusing", true, [](sim::PhoneOptions& o) { o.refuse = true; }},
    {"stalling", true, [](sim::PhoneOptions& o) { o.stall_after = 0.2; }},
    {"disconnecting", true, [](sim::PhoneOptions& o) { o.disconnect_after = 0.15; }},
    {"bad magic", true,
     [](sim::PhoneOptions& o) {
         o.bad_packet = sim::BadPacket::BadMagic;
         o.bad_after = 0.1;
     }},
    {"video before config", true,
     [](sim::PhoneOptions& o) { o.bad_packet = sim::BadPacket::VideoBeforeConfig; }},
    {"bad configuration", true,
     [](sim::PhoneOptions& o) {
         o.bad_packet = sim::BadPacket::BadConfiguration;
         o.bad_after = 0.05;
     }},
    {"absent", false, nullptr},
};

// Delays that land in different stages of the worker: at once, during the first exchanges with
// the daemon, around the first packets, while streaming, and during the one-second pause.
std::chrono::microseconds random_delay(std::mt19937& rng) {
    const auto pick = [&](int low, int high) {
        return std::chrono::microseconds(std::uniform_int_distribution<int>(low, high)(rng));
    };
    switch (rng() % 5) {
    case 0:
        return 0us;
    case 1:
        return pick(0, 2000);
    case 2:
        return pick(2000, 60000);
    case 3:
        return pick(60000, 400000);
    default:
        return pick(900000, 1300000);
    }
}

int iterations() {
    const char* text = std::getenv("ORVANTO_RACE_ITERATIONS");
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : 120;
}

TEST(Race, CreateUpdateDestroyAgainstTheWorkerAtEveryStage) {
    obs_source_t* sink = obs_source_create_private(kSinkId, "race sink", nullptr);
    ASSERT_NE(sink, nullptr);
    const std::size_t descriptors_before = testsupport::open_fds().size();

    // The instance that the other host threads may use; null while there is none.
    std::mutex current_mutex;
    void* current = nullptr;
    std::string current_serial;
    std::atomic<bool> done{false};

    // The properties panel, built again and again on a host thread.
    std::thread panel([&] {
        while (!done) {
            {
                std::lock_guard lock(current_mutex);
                if (current)
                    obs_properties_destroy(tarvi::properties(current));
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    // Updates from another host thread: the chosen phone, automatic, the chosen phone again.
    std::thread updater([&] {
        bool chosen = false;
        while (!done) {
            {
                std::lock_guard lock(current_mutex);
                if (current) {
                    obs_data_t* settings = device_settings(chosen ? current_serial : "");
                    tarvi::update(current, settings);
                    obs_data_release(settings);
                    chosen = !chosen;
                }
            }
            std::this_thread::sleep_for(170ms);
        }
    });

    std::mt19937 rng(20240521);
    const int count = iterations();
    for (int i = 0; i < count; ++i) {
        const Behaviour& behaviour = kBehaviours[rng() % std::size(kBehaviours)];
        const std::string serial = "RACE-" + std::to_string(i);
        SCOPED_TRACE(std::string(behaviour.name) + " #" + std::to_string(i));
        if (behaviour.attached) {
            sim::PhoneOptions options;
            options.serial = serial;
            options.id = 1000 + static_cast<uint32_t>(i);
            options.width = 160;
            options.height = 120;
            behaviour.setup(options);
            if (!g_sim->attach(options)) {
                ADD_FAILURE() << g_sim->last_error();
                break; // (the host threads must be joined below)
            }
        }

        const bool chosen = rng() % 2 == 0;
        obs_data_t* settings = device_settings(chosen ? serial : "");
        void* data = tarvi::create(settings, sink);
        obs_data_release(settings);
        if (!data) {
            ADD_FAILURE() << "create gave no instance";
            break;
        }
        {
            std::lock_guard lock(current_mutex);
            current = data;
            current_serial = serial;
        }
        std::this_thread::sleep_for(random_delay(rng));
        settings = device_settings(chosen ? "" : serial);
        tarvi::update(data, settings);
        obs_data_release(settings);
        std::this_thread::sleep_for(random_delay(rng));
        {
            std::lock_guard lock(current_mutex);
            current = nullptr;
        }
        const auto start = Clock::now();
        tarvi::destroy(data);
        EXPECT_LT(Clock::now() - start, 10s) << "destroy must not wait for a stalled phone";
        if (behaviour.attached)
            g_sim->detach(serial);
    }
    done = true;
    panel.join();
    updater.join();

    // Every tunnel and daemon connection of the instances is closed (the simulator closes its
    // ends once it sees that).
    EXPECT_TRUE(tarvi::host::wait_until(
        [&] { return testsupport::open_fds().size() <= descriptors_before; }, 15s))
        << testsupport::open_fds().size() << " descriptors open, " << descriptors_before
        << " before";
    tarvi::host::release_and_wait(sink);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    sim::Simulator simulator;
    if (!simulator.start()) {
        std::fprintf(stderr, "the simulator could not start: %s\n", simulator.last_error().c_str());
        return 1;
    }
    g_sim = &simulator;
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + simulator.path()).c_str(), 1);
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
