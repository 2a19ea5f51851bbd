// A source stays live on a computer that cannot decode every picture: the built orvanto.so in
// real libobs, confined to one core, fed a 1080p stream at 240 pictures a second (about twice
// what one core decodes). The phone's sending must not fall behind (the reader keeps reading),
// pictures keep coming, and the sound is never dropped. The rates an overloaded source reaches
// are the overload benchmark's to measure.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "stream/source_id.hpp"
#include "tests/support/skips.hpp"
#include "tests/support/support.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/media/test_media.hpp"
#include "tools/sim/simulator.hpp"

namespace {

using namespace std::chrono_literals;
namespace host = tarvi::host;
namespace sim = tarvi::sim;

sim::Simulator* g_sim = nullptr;

// Moving 1080p at 12 Mb/s (grain on the test pattern), a key picture every 60 pictures: at 240
// pictures a second, four a second.
std::string heavy_stream() {
    testmedia::StreamRecipe recipe;
    recipe.name = "1920x1080-grain-12mbps-g60";
    recipe.input = "testsrc2=size=1920x1080:rate=30,noise=alls=10:allf=t";
    recipe.frames = 240;
    recipe.codec = "-pix_fmt yuv420p -profile:v high -tune zerolatency -preset veryfast "
                   "-b:v 12M -maxrate 12M -bufsize 6M -g 60 -keyint_min 60 -sc_threshold 0";
    return testmedia::encode(recipe, testsupport::media_cache_dir());
}

TEST(Live, OverloadedSourceCatchesUp) {
    const std::string file = heavy_stream();
    ASSERT_FALSE(file.empty()) << "ffmpeg could not encode the stream";
    sim::PhoneOptions phone;
    phone.serial = "OVERLOADED-PHONE";
    phone.id = 1;
    phone.h264_file = file;
    phone.fps = 240;
    ASSERT_TRUE(g_sim->attach(phone));

    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "device", phone.serial.c_str());
    obs_source_t* source = obs_source_create(tarvi::SOURCE_ID, "overloaded", settings, nullptr);
    obs_data_release(settings);
    ASSERT_NE(source, nullptr);
    {
        host::Stage stage(source);
        host::FrameCounter pictures(source);
        host::AudioTap sound(source);
        ASSERT_TRUE(host::wait_until([&] { return pictures.frames() > 0; }, 15000ms));

        std::this_thread::sleep_for(5s); // past the start and the first steps
        const uint64_t samples_before = sound.frames();
        const uint64_t audio_packets_before = g_sim->stats(phone.serial).audio_packets;
        // For 10 s, a new picture at least every 2 s: at the least the key pictures (four a
        // second) are shown. How many pictures a second an overloaded source shows is measured
        // by the overload benchmark (orvanto-bench-overload).
        const auto window_end = std::chrono::steady_clock::now() + 10s;
        uint64_t shown = pictures.frames();
        while (std::chrono::steady_clock::now() < window_end) {
            const bool next = host::wait_until([&] { return pictures.frames() > shown; }, 2000ms);
            ASSERT_TRUE(next) << "the picture froze after " << shown << " pictures";
            shown = pictures.frames();
        }
        const sim::PhoneStats stats = g_sim->stats(phone.serial);
        const uint64_t samples_played = sound.frames() - samples_before;
        const uint64_t samples_sent =
            (stats.audio_packets - audio_packets_before) * static_cast<uint64_t>(phone.mic_block);
        std::printf("overloaded: phone behind %.0f ms (at most %.0f ms), %llu of %llu pictures "
                    "shown, %llu samples played of %llu sent in the last 10 s\n",
                    static_cast<double>(stats.send_lateness_ns) / 1e6,
                    static_cast<double>(stats.max_send_lateness_ns) / 1e6,
                    static_cast<unsigned long long>(pictures.frames()),
                    static_cast<unsigned long long>(stats.frames_sent),
                    static_cast<unsigned long long>(samples_played),
                    static_cast<unsigned long long>(samples_sent));

        // A reader that decoded every picture would be seconds behind by now, and more every
        // second.
        EXPECT_LT(stats.send_lateness_ns, 1'000'000'000) << "the phone's sending fell behind";
        EXPECT_LT(pictures.frames(), stats.frames_sent) << "nothing was skipped";
        // No sound dropped: what played in the window is what the phone sent in it, give or take
        // the retiming (at most 2 %) and what was on its way at either end.
        EXPECT_NEAR(static_cast<double>(samples_played), static_cast<double>(samples_sent),
                    0.03 * static_cast<double>(samples_sent));
    }
    host::release_and_wait(source);
    g_sim->detach(phone.serial);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // One core for the whole process, libobs's threads included: they are made after this.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        std::perror("sched_setaffinity");
        return 1;
    }
    sim::Simulator simulator;
    if (!simulator.start()) {
        std::fprintf(stderr, "the simulator could not start\n");
        return 1;
    }
    g_sim = &simulator;
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + simulator.path()).c_str(), 1);

    host::VirtualDisplay display;
    if (!display.ok() || !host::startup({640, 360, 30})) {
        std::fprintf(stderr, "libobs could not be started\n");
        return 1;
    }
    if (!host::load_module(ORVANTO_MODULE_FILE)) {
        std::fprintf(stderr, "the module could not be loaded\n");
        return 1;
    }
    obs_post_load_modules();
    const int result = testsupport::run_all_tests();
    host::shutdown();
    return result;
}
