// Decoder(obs_source_t*) in real libobs: the frames and audio blocks reach the host source, and
// the host shows the NV12 pictures with the right range and chroma order, whatever the stream's
// chroma subsampling and bit depth.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <util/platform.h>

#include "stream/decoder.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/support.hpp"
#include "tools/host/obs_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace host = tarvi::host;

// The id under which register_source_type registers the test source type; SetUp creates its source
// by this id, so main must register the type before any test runs.
constexpr const char* SOURCE_ID = "orvanto_decoder_test_source";

// A bare asynchronous source: the Decoder is what feeds it.
void register_source_type() {
    // Value-initialised, so every callback not set below stays null.
    obs_source_info info{};
    info.id = SOURCE_ID;
    info.type = OBS_SOURCE_TYPE_INPUT;
    // The source accepts pushed asynchronous frames and audio, the two kinds these tests send
    // through the Decoder.
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO | OBS_SOURCE_AUDIO;
    info.get_name = [](void*) { return "Decoder test source"; };
    // The source itself serves as the private data, so destroy has nothing to free.
    info.create = [](obs_data_t*, obs_source_t* source) -> void* { return source; };
    info.destroy = [](void*) {};
    obs_register_source(&info);
}

// Each test gets a fresh source with taps on its picture and its sound; the output tap is a plain
// member and needs no source.
class DecoderInHost : public testing::Test {
protected:
    void SetUp() override {
        source = obs_source_create(SOURCE_ID, "decoder test", nullptr, nullptr);
        ASSERT_NE(source, nullptr);
        // Frames are shown as they are pushed rather than held back by their timestamps.
        obs_source_set_async_unbuffered(source, true);
        stage = std::make_unique<host::Stage>(source);
        audio = std::make_unique<host::AudioTap>(source);
    }
    // The taps were built from the source, so they go before the source is released.
    void TearDown() override {
        audio.reset();
        stage.reset();
        if (source)
            host::release_and_wait(source);
    }
    obs_source_t* source = nullptr;
    std::unique_ptr<host::Stage> stage;
    std::unique_ptr<host::AudioTap> audio;
    host::OutputTap output;
};

// How a solid-colour test stream is coded.
struct Coding {
    const char* label;
    const char* codec; // x264 options
};
// Every entry except the first, 8-bit 4:2:0, reaches the decoder in another layout or depth.
const Coding CODINGS[] = {
    {"4:2:0", "-pix_fmt yuv420p -profile:v baseline"},
    {"4:2:2", "-pix_fmt yuv422p -profile:v high422"},
    {"4:4:4", "-pix_fmt yuv444p -profile:v high444"},
    {"10-bit 4:2:0", "-pix_fmt yuv420p10le -profile:v high10"},
};

// Spaces and colons are replaced in the name, so "10-bit 4:2:0" with red gives
// "solid-red-10-bit-4-2-0".
fixtures::SampleRecipe solid(const std::string& colour, const Coding& coding) {
    fixtures::SampleRecipe recipe;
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

// Every coding and colour gets a new Decoder on the same source, fed one config packet and then
// the sample's access units.
TEST_F(DecoderInHost, PicturesOfEveryCodingShowWithVideoRangeLevelsAndChromaInOrder) {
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
            const fixtures::Sample& sample = fixtures::load(solid(row.colour, coding));
            ASSERT_TRUE(sample.usable());
            tarvi::Decoder decoder(source);
            tarvi::Packet packet;
            packet.type = tarvi::PACKET_CONFIG;
            packet.payload = sample.config();
            ASSERT_TRUE(decoder.consume(packet));
            packet.type = tarvi::PACKET_VIDEO;
            for (const auto& unit : sample.packets.access_units) {
                packet.payload = unit;
                // Each picture is stamped with the current host clock.
                packet.timestamp = os_gettime_ns();
                ASSERT_TRUE(decoder.consume(packet));
            }
            // A wanted value of -1 accepts anything up to 60; red, for example, needs blue and
            // green at most 60 and red within 50 of 255.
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
            // wait_for reports whether a matching frame appeared within three seconds; seen is
            // then replaced by the latest frame, so a failure prints the last output pixel, or -1s
            // when no frame came at all.
            const bool shown = output.wait_for(shows, 3s, &seen);
            seen = output.latest();
            const uint8_t* p = seen.width ? seen.pixel(seen.width / 2, seen.height / 2) : nullptr;
            EXPECT_TRUE(shown) << "last output pixel BGR " << (p ? int{p[0]} : -1) << ","
                               << (p ? int{p[1]} : -1) << "," << (p ? int{p[2]} : -1);
        }
    }
}

// 1920 bytes are 960 mono 16-bit samples alternating between -16384 and +16384, half of the 32768
// full scale, which is the 0.5 peak expected.
TEST_F(DecoderInHost, AudioBlocksArePlayedBySource) {
    // 16-bit mono at half of full scale.
    std::vector<uint8_t> samples(1920);
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        // Cast to 16 bits, -16384 becomes 0xC000; the low byte is stored first, so the samples are
        // little-endian.
        const auto value = static_cast<uint16_t>((i / 2) % 2 ? 16384 : -16384);
        samples[i] = static_cast<uint8_t>(value);
        samples[i + 1] = static_cast<uint8_t>(value >> 8);
    }
    tarvi::Decoder decoder(source);
    tarvi::Packet packet;
    packet.type = tarvi::PACKET_AUDIO;
    packet.payload = samples;
    const uint64_t start = os_gettime_ns();
    for (int i = 0; i < 25; ++i) {
        // Blocks are stamped 20 ms apart, starting from the current host clock.
        packet.timestamp = start + static_cast<uint64_t>(i) * 20'000'000;
        ASSERT_TRUE(decoder.consume(packet));
    }
    // 960 frames is one block's worth of samples.
    ASSERT_TRUE(host::wait_until([&] { return audio->frames() >= 960; }, 3s));
    EXPECT_NEAR(audio->peak(), 0.5f, 0.02f);
}

} // namespace

// A display and a started libobs must exist before the source type is registered and the tests
// run; if either fails, main returns 1 and no test runs.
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
    const int result = RUN_ALL_TESTS();
    host::shutdown();
    return result;
}
