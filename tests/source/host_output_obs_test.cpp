// HostOutput in real libobs: a connection's Pipeline feeds a source through the output the
// capture worker uses. The pictures reach the host and show with the right range and chroma
// order, whatever the stream's chroma subsampling and bit depth; the sound plays at its level and
// at the host's rate; a render tick reports the picture it showed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <util/platform.h>

#include "source/callbacks.hpp"
#include "source/host_output.hpp"
#include "source/source.hpp"
#include "stream/pipeline.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/skips.hpp"
#include "tools/host/obs_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace host = tarvi::host;

constexpr const char* SOURCE_ID = "orvanto_host_output_test_source";

// The phone's clock, from an origin unrelated to this computer's.
constexpr uint64_t PHONE_START_NS = 5'000'000'000;

tarvi::HostTime now() {
    return tarvi::host_time(os_gettime_ns());
}

// A source whose instance is a tarvi::Source with its worker already ended, so that only the
// test feeds it. The device names no phone: a scan the worker began before it saw `stopping`
// connects to none.
void* create_idle(obs_data_t*, obs_source_t* source) {
    try {
        auto* self = new tarvi::Source(source, "no phone has this serial", "");
        {
            tarvi::MutexLock lock(self->mutex);
            self->stopping = true;
        }
        self->wake.notify_all();
        self->worker.join();
        return self;
    } catch (...) {
        // A host callback: no exception may reach libobs, whatever its type.
        return nullptr;
    }
}

void register_source_type() {
    obs_source_info info{};
    info.id = SOURCE_ID;
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO;
    info.get_name = [](void*) { return "Host output test source"; };
    info.create = create_idle;
    info.destroy = [](void* data) { delete static_cast<tarvi::Source*>(data); };
    info.video_tick = tarvi::video_tick;
    obs_register_source(&info);
}

class HostOutputInHost : public testing::Test {
protected:
    void SetUp() override {
        source = obs_source_create(SOURCE_ID, "host output test", nullptr, nullptr);
        ASSERT_NE(source, nullptr);
        self = static_cast<tarvi::Source*>(obs_obj_get_data(source));
        ASSERT_NE(self, nullptr);
        obs_source_set_async_unbuffered(source, true);
        stage = std::make_unique<host::Stage>(source);
        audio = std::make_unique<host::AudioTap>(source);
    }
    void TearDown() override {
        audio.reset();
        stage.reset();
        if (source)
            host::release_and_wait(source);
    }
    // A new connection, as the worker starts one: no picture handed or shown yet.
    void connect() {
        tarvi::MutexLock lock(self->mutex);
        self->newest_handed_number = 0;
        self->pending_shown_number = 0;
        self->last_reported_number = 0;
    }
    uint64_t newest_handed_number() {
        tarvi::MutexLock lock(self->mutex);
        return self->newest_handed_number;
    }
    uint64_t last_reported_number() {
        tarvi::MutexLock lock(self->mutex);
        return self->last_reported_number;
    }

    obs_source_t* source = nullptr;
    tarvi::Source* self = nullptr;
    std::unique_ptr<host::Stage> stage;
    std::unique_ptr<host::AudioTap> audio;
    host::OutputTap output;
};

// How a solid-colour test stream is coded.
struct Coding {
    const char* label;
    const char* codec; // x264 options
};
const Coding CODINGS[] = {
    {"4:2:0", "-pix_fmt yuv420p -profile:v baseline"},
    {"4:2:2", "-pix_fmt yuv422p -profile:v high422"},
    {"4:4:4", "-pix_fmt yuv444p -profile:v high444"},
    {"10-bit 4:2:0", "-pix_fmt yuv420p10le -profile:v high10"},
};

testsupport::SampleRecipe solid(const std::string& colour, const Coding& coding) {
    testsupport::SampleRecipe recipe;
    recipe.stream.name = "solid-" + colour + "-" + coding.label;
    std::replace(recipe.stream.name.begin(), recipe.stream.name.end(), ' ', '-');
    std::replace(recipe.stream.name.begin(), recipe.stream.name.end(), ':', '-');
    recipe.stream.input = "color=c=" + colour + ":s=640x480:r=30";
    recipe.stream.frames = 2;
    recipe.stream.codec = std::string(coding.codec) + " -tune zerolatency";
    recipe.width = 640;
    recipe.height = 480;
    recipe.with_oracle = false;
    return recipe;
}

TEST_F(HostOutputInHost, PicturesOfEveryCodingShowWithVideoRangeLevelsAndChromaInOrder) {
    struct Row {
        const char* colour;
        // Expected output channels (BGRA) within `tolerance`; -1 for "at most 60".
        int blue, green, red;
        int tolerance;
    };
    // Black and white catch a picture read as full range (16 and 235 would stay), red and blue
    // catch swapped chroma planes; every coding but 8-bit 4:2:0 goes through the conversion.
    const Row rows[] = {
        {"black", 0, 0, 0, 4},    {"white", 255, 255, 255, 4}, {"gray", 128, 128, 128, 4},
        {"red", -1, -1, 255, 50}, {"blue", 255, -1, -1, 50},
    };
    for (const Coding& coding : CODINGS) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(coding.label) + " " + row.colour);
            const testsupport::Sample& sample = testsupport::load(solid(row.colour, coding));
            ASSERT_TRUE(sample.usable());
            connect();
            tarvi::HostOutput host_output(*self);
            tarvi::Pipeline pipeline(host_output);
            tarvi::Packet packet;
            packet.type = tarvi::PacketType::Config;
            packet.payload = sample.config();
            ASSERT_EQ(pipeline.take(packet, now()), tarvi::ConsumeFault::None);
            packet.type = tarvi::PacketType::Video;
            for (std::size_t i = 0; i < sample.packets.access_units.size(); ++i) {
                packet.payload = sample.packets.access_units[i];
                packet.timestamp = PHONE_START_NS + i * 33'333'333;
                ASSERT_EQ(pipeline.take(packet, now()), tarvi::ConsumeFault::None);
            }
            // Every picture went to the host, the last one's number stored for the render tick.
            EXPECT_EQ(pipeline.handed_count(), sample.packets.access_units.size());
            EXPECT_EQ(newest_handed_number(), pipeline.handed_count());

            const auto near = [&](int got, int want) {
                return want < 0 ? got <= 60 : std::abs(got - want) <= row.tolerance;
            };
            const auto shows = [&](const host::OutputTap::Frame& frame) {
                if (frame.width == 0)
                    return false;
                const uint8_t* p = frame.pixel(frame.width / 2, frame.height / 2);
                return near(p[0], row.blue) && near(p[1], row.green) && near(p[2], row.red);
            };
            host::OutputTap::Frame seen;
            const bool shown = output.wait_for(shows, 3s, &seen);
            seen = output.latest();
            const uint8_t* p = seen.width ? seen.pixel(seen.width / 2, seen.height / 2) : nullptr;
            EXPECT_TRUE(shown) << "last output pixel BGR " << (p ? int{p[0]} : -1) << ","
                               << (p ? int{p[1]} : -1) << "," << (p ? int{p[2]} : -1);
            EXPECT_TRUE(host::wait_until(
                [&] { return last_reported_number() == pipeline.handed_count(); }, 3s))
                << "no render tick reported picture " << pipeline.handed_count();
        }
    }
}

TEST_F(HostOutputInHost, SoundPlaysAtItsLevelAndAtTheHostsRate) {
    // 16-bit mono, 20 ms a packet: a 1 kHz sine at half of full scale, whole periods in each
    // packet. Well below the highest frequency, so the pipeline's resampling keeps its level.
    std::vector<uint8_t> samples(1920);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        const double phase = 2 * std::numbers::pi * 1000.0 * double(i / 2) / tarvi::SOUND_RATE;
        const auto value = static_cast<uint16_t>(static_cast<int16_t>(16384 * std::sin(phase)));
        samples[i] = static_cast<uint8_t>(value);
        samples[i + 1] = static_cast<uint8_t>(value >> 8);
    }
    connect();
    tarvi::HostOutput host_output(*self);
    tarvi::Pipeline pipeline(host_output);
    tarvi::Packet packet;
    packet.type = tarvi::PacketType::Audio;
    packet.payload = samples;
    // Sent as a phone sends: one packet every 20 ms.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_until(start + i * 20ms);
        packet.timestamp = PHONE_START_NS + static_cast<uint64_t>(i) * 20'000'000;
        ASSERT_EQ(pipeline.take(packet, now()), tarvi::ConsumeFault::None);
    }
    const tarvi::AudioRetimer::Counts& counts = pipeline.sound_counts();
    EXPECT_EQ(counts.samples_in, 25u * 960u);
    // The source hands the host every sample the pipeline played, silence before the first
    // included, at the host's own rate: as many frames reach the host's mix.
    const uint64_t played = counts.samples_out + counts.preroll;
    ASSERT_GT(counts.samples_out, 0u);
    EXPECT_TRUE(host::wait_until([&] { return audio->frames() >= played; }, 3s));
    EXPECT_EQ(audio->frames(), played);
    EXPECT_NEAR(audio->peak(), 0.5f, 0.02f);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    host::VirtualDisplay display;
    if (!display.ok()) {
        std::fprintf(stderr, "no X display and Xvfb could not be started\n");
        return 1;
    }
    if (!host::startup({})) {
        std::fprintf(stderr, "libobs failed to start\n");
        return 1;
    }
    register_source_type();
    const int result = testsupport::run_all_tests();
    host::shutdown();
    return result;
}
