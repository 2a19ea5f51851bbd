// The built-in test pattern and its sound, checked on the stream: the pictures are decoded with
// libavcodec and sampled where the pattern puts its bars, box and flash; the audio is measured
// by its timestamps against the flash.
#include "tests/tools/sim/client.hpp"
#include "tools/sim/simulator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace std::chrono_literals;
using simtest::NS;
using simtest::RawPacket;
using tarvi::sim::PhoneOptions;
using tarvi::sim::Rgb;
using tarvi::sim::Simulator;

// Holds the luma plane of a decoded picture, copied without the decoder's row padding, so at(x, y)
// reads element y * width + x. It does no bounds check, so callers must keep x below width and y
// below height.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> luma; // rows of exactly `width` bytes
    int at(int x, int y) const { return luma[static_cast<std::size_t>(y) * width + x]; }
};

// Wraps one libavcodec H.264 context that the caller feeds one access unit at a time, getting at
// most one picture back for each. The context must see the SPS and PPS before the first slice, so
// callers prepend them to the first unit they pass and again after every new configuration.
class H264Decoder {
public:
    H264Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        // One thread and low delay ask the decoder not to hold frames back, so the picture for a
        // packet comes out on the same call that sent it.
        context_->thread_count = 1;
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        // ok() is true only if every allocation and avcodec_open2 succeeded; the tests assert it
        // before decoding.
        ok_ = context_ && frame_ && packet_ && avcodec_open2(context_.get(), codec, nullptr) == 0;
    }
    bool ok() const { return ok_; }

    // Decodes one access unit given as Annex-B bytes; the picture, or none.
    std::optional<Picture> decode(const std::vector<uint8_t>& annexb) {
        // Sizes the packet to exactly the Annex-B bytes and fills it by copy. The packet is
        // unreferenced right after sending, so each call starts from an empty packet.
        if (av_new_packet(packet_.get(), static_cast<int>(annexb.size())) < 0)
            return std::nullopt;
        std::copy(annexb.begin(), annexb.end(), packet_->data);
        const int sent = avcodec_send_packet(context_.get(), packet_.get());
        av_packet_unref(packet_.get());
        // Only one receive follows each send, so a decoder that still buffers the frame yields
        // none here, and the tests treat that as a failed picture.
        if (sent < 0 || avcodec_receive_frame(context_.get(), frame_.get()) < 0)
            return std::nullopt;
        Picture picture{frame_->width, frame_->height, {}};
        // Copies width bytes from each row and skips the linesize padding. Only plane 0, the luma,
        // is kept.
        for (int y = 0; y < frame_->height; ++y) {
            const uint8_t* row =
                frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0];
            picture.luma.insert(picture.luma.end(), row, row + frame_->width);
        }
        // Drops the frame's buffers before the next decode reuses frame_.
        av_frame_unref(frame_.get());
        return picture;
    }

private:
    // The libav free functions take a pointer to the pointer, so these deleters adapt them for
    // unique_ptr.
    struct FreeContext {
        void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
    };
    struct FreeFrame {
        void operator()(AVFrame* f) const { av_frame_free(&f); }
    };
    struct FreePacket {
        void operator()(AVPacket* p) const { av_packet_free(&p); }
    };
    std::unique_ptr<AVCodecContext, FreeContext> context_;
    std::unique_ptr<AVFrame, FreeFrame> frame_;
    std::unique_ptr<AVPacket, FreePacket> packet_;
    bool ok_ = false;
};

// Puts a four-byte Annex-B start code before the NAL unit, the form the decoder splits a packet
// on.
void append_nal(std::vector<uint8_t>& out, std::span<const uint8_t> nal) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
}

// Limited-range BT.709 luma, the colour description the pattern is encoded with.
int luma_of(Rgb c) {
    // Worked values: white gives 16 + 219 = 235, black gives 16, and grey 32 gives 16 + 219 * 32 /
    // 255 ≈ 43.5, which rounds to 43.
    return static_cast<int>(
        std::lround(16 + 219 * (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255.0));
}

// This is the largest luma difference allowed between a sampled pixel and the value its colour
// should give.
constexpr int LUMA_TOLERANCE = 10; // lossy coding

TEST(SimPattern, BarsMovingBoxAndFlashWithTheBeepInTheFirstTenthOfEverySecond) {
    Simulator sim;
    PhoneOptions phone;
    phone.serial = "PATTERN";
    phone.width = 320;
    phone.height = 240;
    phone.fps = 30;
    ASSERT_TRUE(sim.attach(phone));
    ASSERT_TRUE(sim.start());
    simtest::Fd fd = simtest::open_stream(sim.path(), phone.id);
    ASSERT_TRUE(fd);
    // Long enough for the flash and beep of the first two seconds of stream time.
    const std::vector<RawPacket> packets = simtest::read_stream_for(fd.get(), 1150ms);
    ASSERT_TRUE(simtest::refused_packets(packets).empty());
    const auto config = simtest::parse_config(packets.at(0).payload);
    ASSERT_TRUE(config);

    H264Decoder decoder;
    ASSERT_TRUE(decoder.ok());
    const int w = phone.width, h = phone.height;
    // These are the sample points for 320x240: the strip starts at row 180, its middle row is 210,
    // and flash_x is (280 + 320) / 2 = 300, the centre of the last eighth of the width.
    const int strip_top = h * 3 / 4;
    const int strip_middle = (strip_top + h) / 2;
    const int flash_x = (w * 7 / 8 + w) / 2;
    std::optional<uint64_t> origin; // the first frame's time: the start of stream second 0
    std::vector<int> box_positions;
    int flashes = 0, dark = 0;
    for (const RawPacket& packet : packets) {
        if (packet.type != 2)
            continue;
        std::vector<uint8_t> annexb;
        // Only the first frame gets the SPS and PPS prepended; the decoder keeps them for the
        // frames that follow, because this stream has one configuration.
        if (!origin) {
            origin = packet.timestamp;
            append_nal(annexb, config->sps);
            append_nal(annexb, config->pps);
        }
        for (const auto& nal : simtest::video_nal_units(packet.payload))
            append_nal(annexb, nal);
        const auto picture = decoder.decode(annexb);
        // This is the frame's position within its stream second, counted from the first frame. At
        // 30 fps the frames at 0, 33 and 67 ms fall under NS / 10 and must show the flash.
        const uint64_t offset = (packet.timestamp - *origin) % NS;
        SCOPED_TRACE("frame at " + std::to_string((packet.timestamp - *origin) / 1000000) + " ms");
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->width, w);
        ASSERT_EQ(picture->height, h);

        // The eight bars are sampled at their centre columns, w * (2i + 1) / 16, at 3/8 of the
        // height. At a width of 320 that runs from x = 20 for bar 0 to x = 300 for bar 7.
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(picture->at(w * (2 * i + 1) / 16, h * 3 / 8),
                        luma_of(tarvi::sim::PATTERN_BARS[i]), LUMA_TOLERANCE)
                << "bar " << i;
        const bool flash = offset < NS / 10;
        EXPECT_NEAR(picture->at(flash_x, strip_middle),
                    luma_of(flash ? Rgb{255, 255, 255} : Rgb{0, 0, 0}), LUMA_TOLERANCE)
            << (flash ? "the flash is white" : "the flash square is black");
        (flash ? flashes : dark)++;

        // The white box on the grey strip: its left edge.
        int box = -1;
        // Scans the strip's middle row from the left, stopping before the flash square's eighth.
        // The box's edge is the first pixel brighter than halfway between grey and white, (43 +
        // 235) / 2 = 139. The result stays -1 if there is no box.
        for (int x = 0; x < w * 7 / 8 && box < 0; ++x)
            if (picture->at(x, strip_middle) >
                (luma_of({32, 32, 32}) + luma_of({255, 255, 255})) / 2)
                box = x;
        EXPECT_GE(box, 0) << "the box is on the strip";
        // Samples a point just left of the flash square and two rows into the strip, which the box
        // is not expected to cover.
        EXPECT_NEAR(picture->at(w * 7 / 8 - 2, strip_top + 2), luma_of({32, 32, 32}),
                    LUMA_TOLERANCE)
            << "grey strip";
        box_positions.push_back(box);
    }
    // (fps + 9) / 10 rounds fps / 10 up. At 30 fps that is 3 frames in each first 100 ms, so 6
    // over the two seconds read.
    EXPECT_EQ(flashes, 2 * ((phone.fps + 9) / 10)) << "frames in the first 100 ms of two seconds";
    EXPECT_GT(dark, flashes);
    ASSERT_GE(box_positions.size(), 2u);
    EXPECT_TRUE(std::is_sorted(box_positions.begin(), box_positions.end()))
        << "the box moves one way within a loop";
    EXPECT_GT(box_positions.back(), box_positions.front() + w / 8) << "and visibly so";

    // The beep: loud during the flash, the quiet tone otherwise.
    int quietest_beep = 1 << 16, loudest_tone = 0, beeps = 0;
    for (const RawPacket& packet : packets) {
        if (packet.type != 3)
            continue;
        const int peak = simtest::audio_peak(packet.payload);
        // Audio is sorted into beep and tone by the same phase as video, measured from the first
        // video frame's timestamp set in the loop above.
        if ((packet.timestamp - *origin) % NS < NS / 10) {
            quietest_beep = std::min(quietest_beep, peak);
            ++beeps;
        } else {
            loudest_tone = std::max(loudest_tone, peak);
        }
    }
    EXPECT_EQ(beeps, 20) << "ten 10 ms packets in each of two seconds";
    EXPECT_GT(loudest_tone, 0) << "the tone is not silence";
    EXPECT_GT(quietest_beep, 8 * loudest_tone) << "the beep stands out (24 dB apart)";
}

// A restart with a new encoder: the pictures after it show the time they were captured, whatever
// their timestamps say, so the flash keeps to the phone's seconds (and with it to the beep).
TEST(SimPattern, AfterARestartWithANewEncoderTheFlashKeepsToTheCaptureTime) {
    Simulator sim;
    PhoneOptions phone;
    phone.serial = "RESTART";
    phone.width = 320;
    phone.height = 240;
    phone.restart_ms = 430; // resumes at frame 28 of 30, in the middle of the loop
    phone.restart_after = 0.5;
    phone.restart_shift_ms = -15000;
    phone.restart_config = true;
    ASSERT_TRUE(sim.attach(phone));
    ASSERT_TRUE(sim.start());
    simtest::Fd fd = simtest::open_stream(sim.path(), phone.id);
    ASSERT_TRUE(fd);
    // Past the flash of the second stream second.
    const std::vector<simtest::Arrival> arrivals = simtest::read_arrivals_for(fd.get(), 1300ms);
    // Capture times are measured from the simulator's stream start, not from the first packet,
    // because packets after the restart carry earlier timestamps.
    const uint64_t t0 = sim.stats(phone.serial).stream_start;
    const uint64_t shift = 15 * NS;

    H264Decoder decoder;
    ASSERT_TRUE(decoder.ok());
    const int w = phone.width, h = phone.height;
    const int flash_x = (w * 7 / 8 + w) / 2, flash_y = (h * 3 / 4 + h) / 2;
    std::optional<simtest::StreamConfig> config;
    bool fresh_config = false;
    int configs = 0, after = 0, flashes_after = 0, beeps_after = 0;
    for (const simtest::Arrival& arrival : arrivals) {
        const RawPacket& packet = arrival.packet;
        // Phone time of capture: the timestamps after the restart are 15 s early.
        const bool resumed = packet.timestamp < t0;
        // Timestamps after the restart are 15 s early, so they fall below t0, and adding shift
        // restores the capture time. For example, a frame captured 1.0 s in carries t0 + 1 s - 15
        // s and comes back out as 1.0 s.
        const uint64_t captured = packet.timestamp + (resumed ? shift : 0) - t0;
        const bool flash = captured % NS < NS / 10;
        // Each configuration packet replaces the parameter sets and flags them to be prepended to
        // the next video frame, because the restarted encoder sends a configuration of its own.
        if (packet.type == 1) {
            config = simtest::parse_config(packet.payload);
            ASSERT_TRUE(config);
            fresh_config = true;
            ++configs;
            continue;
        }
        if (packet.type == 3) {
            if (resumed && flash) {
                EXPECT_GT(simtest::audio_peak(packet.payload), 8000) << "the beep";
                ++beeps_after;
            }
            continue;
        }
        // A video packet that arrives before any configuration would leave the decoder without
        // parameter sets.
        ASSERT_TRUE(config);
        std::vector<uint8_t> annexb;
        // std::exchange clears the flag while reading it, so the parameter sets go in front of
        // exactly one frame per configuration.
        if (std::exchange(fresh_config, false)) {
            append_nal(annexb, config->sps);
            append_nal(annexb, config->pps);
        }
        for (const auto& nal : simtest::video_nal_units(packet.payload))
            append_nal(annexb, nal);
        const auto picture = decoder.decode(annexb);
        SCOPED_TRACE("frame captured at " + std::to_string(captured / 1000000) + " ms");
        ASSERT_TRUE(picture);
        EXPECT_NEAR(picture->at(flash_x, flash_y),
                    luma_of(flash ? Rgb{255, 255, 255} : Rgb{0, 0, 0}), LUMA_TOLERANCE);
        // A bool adds as 0 or 1, so only frames after the restart are counted.
        after += resumed;
        flashes_after += resumed && flash;
    }
    EXPECT_EQ(configs, 2) << "at the start and as the camera resumed";
    EXPECT_GT(after, 5);
    EXPECT_EQ(flashes_after, 3) << "the flash of stream second 1";
    EXPECT_EQ(beeps_after, 10) << "and its beep";
}

} // namespace
