// The H.264 decompression layer on libavcodec: formats, sessions, held pictures and log silence.
#include "platform/video_decoder.hpp"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "tests/support/fixtures.hpp"

namespace {

using tarvi::video::Decoder;
using tarvi::video::Format;
using tarvi::video::Picture;
using testsupport::Sample;

// A sample whose encoding failed fails the test that loads it first only; to every later test,
// which finds it in the cache, it is not usable, so that each test's own check stops it.
TEST(Fixtures, ASampleThatFailedIsUnusableWhenLoadedAgain) {
    testsupport::SampleRecipe broken = testsupport::baseline_640x480();
    broken.stream.name = "fixture-check-unencodable";
    // A profile name the encoder does not know, so encoding this recipe must fail.
    broken.stream.codec = "-profile:v no-such-profile";
    // EXPECT_NONFATAL_FAILURE passes only if this load records a non-fatal failure whose message
    // contains "could not encode"; that expected failure does not fail this test.
    EXPECT_NONFATAL_FAILURE(testsupport::load(broken), "could not encode");
    // This load is outside EXPECT_NONFATAL_FAILURE, so if it reported the failure again this test
    // would fail; it must return the cached, unusable sample without complaint.
    const Sample& again = testsupport::load(broken);
    EXPECT_FALSE(again.usable());
    // A sample that was made is usable wherever it is loaded.
    EXPECT_TRUE(testsupport::load(testsupport::baseline_640x480()).usable());
}

// One sink call, in arrival order; `status` is set only by failed(), and `has_picture` tells the
// two kinds apart.
struct Output {
    int32_t status = 0;
    bool has_picture = false;
    int64_t pts = 0;
    std::vector<uint8_t> nv12;
    // Kept only as addresses, never dereferenced after the call; the buffer-reuse test compares
    // them across pictures.
    const uint8_t* planes[2] = {nullptr, nullptr}; // where the picture was
};

// Collects what a decoder's sink receives.
struct Collector final : tarvi::video::Sink {
    std::vector<Output> outputs;

    // Copies the pixels during the call, because only the plane addresses survive it. Only a
    // two-plane picture is compacted into `nv12`; any other plane count leaves it empty.
    void picture(const Picture& picture, int64_t pts) override {
        Output output;
        output.has_picture = true;
        output.pts = pts;
        output.planes[0] = picture.planes[0];
        output.planes[1] = picture.planes[1];
        if (picture.plane_count == 2)
            output.nv12 = testsupport::compact_nv12(picture.planes, picture.bytes_per_row,
                                                    static_cast<uint32_t>(picture.width),
                                                    static_cast<uint32_t>(picture.height));
        outputs.push_back(std::move(output));
    }
    // A failure takes a slot in `outputs` like a picture does, so counts and indexes cover both
    // kinds.
    void failed(int32_t status, int64_t pts) override {
        Output output;
        output.status = status;
        output.pts = pts;
        outputs.push_back(std::move(output));
    }
};

// Builds a Format with 4-byte length prefixes. EXPECT_TRUE records the failure, and the throw is
// needed because a Format must be returned; gtest reports the exception as a failure of the
// calling test.
Format format_of(const Sample& sample) {
    std::optional<Format> format =
        Format::from_h264_parameter_sets(sample.packets.sps.data(), sample.packets.sps.size(),
                                         sample.packets.pps.data(), sample.packets.pps.size(), 4);
    EXPECT_TRUE(format.has_value()) << sample.name;
    if (!format)
        throw std::runtime_error("no format for " + sample.name);
    return std::move(*format);
}

// at() throws on an index past the sample's units. The pts comes from the index, so each delivered
// picture can be matched back to its unit.
int32_t decode(Decoder& session, const Sample& sample, std::size_t index) {
    const std::vector<uint8_t>& unit = sample.packets.access_units.at(index);
    return session.decode(unit, static_cast<int64_t>(testmedia::timestamp_of(index)));
}

// ---- Format ----

TEST(Format, PictureSizeIsTheOneTheSpsDescribes) {
    // The cropped 630x470 recipe checks that the reported size is the sample's own size, not the
    // coded size padded to whole 16-pixel macroblocks.
    for (const auto recipe :
         {testsupport::high_640x480, testsupport::high_1920x1080, testsupport::baseline_1080x1920,
          testsupport::cropped_630x470, testsupport::high_3840x2160}) {
        const Sample& sample = testsupport::load(recipe());
        SCOPED_TRACE(sample.name);
        ASSERT_TRUE(sample.usable());
        const Format format = format_of(sample);
        EXPECT_EQ(format.dimensions().width, static_cast<int32_t>(sample.width));
        EXPECT_EQ(format.dimensions().height, static_cast<int32_t>(sample.height));
        // The Format keeps the exact SPS and PPS bytes it was built from, not a re-encoded copy.
        EXPECT_EQ(format.sps(), sample.packets.sps);
        EXPECT_EQ(format.pps(), sample.packets.pps);
        EXPECT_EQ(format.nal_length_size(), 4);
    }
}

TEST(Format, RefusedParameterSets) {
    const Sample& sample = testsupport::load(testsupport::high_640x480());
    ASSERT_TRUE(sample.usable());
    const std::vector<uint8_t>& sps = sample.packets.sps;
    const std::vector<uint8_t>& pps = sample.packets.pps;
    std::vector<uint8_t> long_sps = sps;
    // An avcC record stores each parameter-set length in 16 bits, so 65535 bytes is the most it
    // can describe; 65536 is one byte over.
    long_sps.resize(65536, 0);
    // The four bytes are the NAL header, profile_idc, the constraint flags and level_idc.
    const std::vector<uint8_t> truncated(sps.begin(), sps.begin() + 4); // ends before its id
    std::vector<uint8_t> not_sps = sps;
    // The NAL type is the low five bits: 0x65 & 0x1F = 5, while an SPS is type 7.
    not_sps[0] = 0x65; // same bytes under the header of an IDR slice
    struct Row {
        const char* label;
        const uint8_t* sps;
        std::size_t sps_size;
        const uint8_t* pps;
        std::size_t pps_size;
        int length_size;
        bool made;
    };
    // Only length sizes 1, 2 and 4 are accepted. A null pointer is refused even with a nonzero
    // size, and a zero size is refused even with a valid pointer.
    const Row rows[] = {
        {"valid, length size 4", sps.data(), sps.size(), pps.data(), pps.size(), 4, true},
        {"valid, length size 2", sps.data(), sps.size(), pps.data(), pps.size(), 2, true},
        {"valid, length size 1", sps.data(), sps.size(), pps.data(), pps.size(), 1, true},
        {"length size 3", sps.data(), sps.size(), pps.data(), pps.size(), 3, false},
        {"length size 0", sps.data(), sps.size(), pps.data(), pps.size(), 0, false},
        {"empty SPS", sps.data(), 0, pps.data(), pps.size(), 4, false},
        {"empty PPS", sps.data(), sps.size(), pps.data(), 0, 4, false},
        {"no SPS", nullptr, sps.size(), pps.data(), pps.size(), 4, false},
        {"no PPS", sps.data(), sps.size(), nullptr, pps.size(), 4, false},
        {"SPS and PPS swapped", pps.data(), pps.size(), sps.data(), sps.size(), 4, false},
        {"SPS cut short", truncated.data(), truncated.size(), pps.data(), pps.size(), 4, false},
        {"SPS with another NAL type", not_sps.data(), not_sps.size(), pps.data(), pps.size(), 4,
         false},
        {"SPS longer than an avcC record allows", long_sps.data(), long_sps.size(), pps.data(),
         pps.size(), 4, false},
    };
    // Each row is a separate call; SCOPED_TRACE puts the row's label on any failure.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(Format::from_h264_parameter_sets(row.sps, row.sps_size, row.pps, row.pps_size,
                                                   row.length_size)
                      .has_value(),
                  row.made);
    }
}

TEST(Format, EqualWhenParameterSetsAndLengthSizeAreEqual) {
    const Sample& a = testsupport::load(testsupport::high_640x480());
    const Sample& b = testsupport::load(testsupport::baseline_640x480());
    ASSERT_TRUE(a.usable());
    ASSERT_TRUE(b.usable());
    // make dereferences the optional directly, so every combination passed to it must be one that
    // from_h264_parameter_sets accepts.
    const auto make = [](const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                         int length_size) {
        return *Format::from_h264_parameter_sets(sps.data(), sps.size(), pps.data(), pps.size(),
                                                 length_size);
    };
    const Format reference = make(a.packets.sps, a.packets.pps, 4);
    struct Row {
        const char* label;
        Format other;
        bool equal;
    };
    const Row rows[] = {
        {"same sets", make(a.packets.sps, a.packets.pps, 4), true},
        {"other length size", make(a.packets.sps, a.packets.pps, 2), false},
        {"other SPS, same size", make(b.packets.sps, a.packets.pps, 4), false},
        {"other PPS", make(a.packets.sps, b.packets.pps, 4), false},
    };
    // Both directions are checked, so equals must be symmetric.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(reference.equals(row.other), row.equal);
        EXPECT_EQ(row.other.equals(reference), row.equal);
    }
}

// ---- Decoder ----

TEST(VideoDecoder, FlushDeliversHeldPicturesAndDecodingGoesOnAfterIt) {
    // B-frames make the decoder hold pictures until later units arrive, which is what gives flush
    // something to deliver.
    const Sample& sample = testsupport::load(testsupport::bframes_640x480());
    ASSERT_TRUE(sample.usable());
    const std::size_t count = sample.packets.access_units.size();
    ASSERT_EQ(sample.oracle_frames(), count);
    Collector collector;
    const auto session = Decoder::create(format_of(sample), collector);
    ASSERT_NE(session, nullptr);
    // The second pass feeds the same stream from its first unit into the same session, showing it
    // decodes normally again after a flush.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        collector.outputs.clear();
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(decode(*session, sample, i), 0) << "access unit " << i;
        const std::size_t before_flush = collector.outputs.size();
        // Fewer outputs than units before the flush proves that some pictures were held back.
        EXPECT_LT(before_flush, count);
        session->flush();
        ASSERT_EQ(collector.outputs.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(collector.outputs[i].status, 0);
            // outputs[i] is checked against oracle frame i, so the pictures must also come out in
            // the oracle's order.
            EXPECT_EQ(testsupport::compare_with_oracle(sample, i, collector.outputs[i].nv12), "")
                << "picture " << i;
        }
        // Nothing is left to flush.
        session->flush();
        EXPECT_EQ(collector.outputs.size(), count);
    }
}

// Each decode call must deliver its own picture before it returns, at every thread count, with
// bytes equal to the oracle's.
TEST(VideoDecoder, SliceThreadsGiveEveryPictureAtOnceAndTheSameBytes) {
    const Sample& sample = testsupport::load(testsupport::sliced_1920x1080());
    ASSERT_TRUE(sample.usable());
    const std::size_t count = sample.packets.access_units.size();
    ASSERT_EQ(sample.oracle_frames(), count);
    for (const int threads : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Collector collector;
        tarvi::video::DecoderOptions options;
        options.thread_count = threads;
        const auto session = Decoder::create(format_of(sample), collector, options);
        ASSERT_NE(session, nullptr);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(decode(*session, sample, i), 0);
            // The exact count after every call shows that slice threading adds no picture of
            // delay.
            ASSERT_EQ(collector.outputs.size(), i + 1);
            EXPECT_EQ(collector.outputs[i].pts, static_cast<int64_t>(testmedia::timestamp_of(i)));
            EXPECT_EQ(testsupport::compare_with_oracle(sample, i, collector.outputs[i].nv12), "")
                << "picture " << i;
        }
    }
}

TEST(VideoDecoder, DestroyedDecoderDiscardsHeldPicturesAndNeverCallsBack) {
    const Sample& sample = testsupport::load(testsupport::bframes_640x480());
    ASSERT_TRUE(sample.usable());
    // The collector is declared before the session, so it outlives the session's use of the sink.
    Collector collector;
    auto session = Decoder::create(format_of(sample), collector);
    ASSERT_NE(session, nullptr);
    for (std::size_t i = 0; i < 6; ++i)
        ASSERT_EQ(decode(*session, sample, i), 0);
    session->flush();
    const std::size_t delivered = collector.outputs.size();
    // After the flush, exactly the six units decoded have produced six outputs.
    EXPECT_EQ(delivered, 6u);
    // Pictures held again, then the session goes: none of them reaches the sink.
    for (std::size_t i = 0; i < 6; ++i)
        ASSERT_EQ(decode(*session, sample, i), 0);
    const std::size_t before_destruction = collector.outputs.size();
    // At least one of the second six pictures is still held when the session is destroyed.
    EXPECT_LT(before_destruction, delivered + 6);
    session.reset();
    // Destruction neither flushes nor calls failed(): the count is unchanged.
    EXPECT_EQ(collector.outputs.size(), before_destruction);
}

// ---- Log silence ----

struct LogCapture {
    // Static state, because av_log_set_callback takes a plain function pointer with no context
    // argument. The mutex covers messages logged from decoder threads.
    struct Message {
        int level;
        std::string text;
    };
    static std::mutex mutex;
    static std::vector<Message> messages;

    static void callback(void*, int level, const char* format, va_list args) {
        // vsnprintf truncates a longer message to 511 characters and always ends it with a
        // terminator.
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        const std::lock_guard lock(mutex);
        messages.push_back({level, text});
    }
};
std::mutex LogCapture::mutex;
std::vector<LogCapture::Message> LogCapture::messages;

// Installs the capture for one test; the default callback is back afterwards.
struct ScopedLogCapture {
    ScopedLogCapture() {
        // Messages from any earlier test are dropped before capture starts.
        LogCapture::messages.clear();
        av_log_set_callback(&LogCapture::callback);
    }
    // The callback is process-wide, so the default has to be restored or later tests would keep
    // logging into `messages`.
    ~ScopedLogCapture() { av_log_set_callback(&av_log_default_callback); }
};

TEST(VideoDecoder, CorruptStreamLogsNothingAtTheDefaultLevel) {
    const Sample& sample = testsupport::load(testsupport::high_640x480());
    ASSERT_TRUE(sample.usable());
    Collector collector;
    {
        // The capture's scope ends before the checks, so the default callback is back, while the
        // static messages remain for inspection.
        const ScopedLogCapture capture;
        const auto session = Decoder::create(format_of(sample), collector);
        ASSERT_NE(session, nullptr);
        // A fixed seed makes the scrambling the same on every run.
        uint32_t noise = 12345;
        for (std::size_t i = 0; i < sample.packets.access_units.size(); ++i) {
            std::vector<uint8_t> unit = sample.packets.access_units[i];
            // Keep the length prefixes; scramble bytes inside the units.
            for (std::size_t offset = 0; offset + 4 < unit.size();) {
                // Reads the 4-byte big-endian length prefix; the loop condition requires a prefix
                // plus at least one byte.
                const std::size_t length = std::size_t{unit[offset]} << 24 |
                                           std::size_t{unit[offset + 1]} << 16 |
                                           std::size_t{unit[offset + 2]} << 8 | unit[offset + 3];
                // Skips the prefix, the NAL header and one more byte, then flips every fifth byte.
                // For example, with length 10 at offset 0, bytes 6 and 11 change. The bound relies
                // on the prefixes being intact, which is why they are not scrambled.
                for (std::size_t j = offset + 6; j < offset + 4 + length; j += 5) {
                    // A linear congruential step; the shift takes bits 16 to 23, the better-mixed
                    // ones.
                    noise = noise * 1103515245u + 12345u;
                    unit[j] ^= static_cast<uint8_t>(noise >> 16);
                }
                offset += 4 + length;
            }
            // Whether a scrambled unit is refused does not matter here: only what is logged.
            static_cast<void>(session->decode(unit, static_cast<int64_t>(i)));
        }
        // A unit of reserved type and garbage, and a slice header that does not parse.
        const uint8_t garbage[] = {0, 0, 0, 6, 0x1F, 0xDE, 0xAD, 0xBE, 0xEF, 0x00};
        static_cast<void>(session->decode(garbage, 99));
        // Header 0x65 is type 5, an IDR slice, followed by four 0xFF bytes.
        const uint8_t bad_slice[] = {0, 0, 0, 5, 0x65, 0xFF, 0xFF, 0xFF, 0xFF};
        static_cast<void>(session->decode(bad_slice, 100));
        session->flush();
    }
    // The decoder did complain, only at levels below the default threshold.
    EXPECT_FALSE(LogCapture::messages.empty());
    for (const LogCapture::Message& message : LogCapture::messages) {
        const int level = message.level & 0xFF; // libavutil's own reading of a level
        // Larger av_log levels are less severe, so every message must be above AV_LOG_INFO, the
        // default threshold.
        EXPECT_GT(level, AV_LOG_INFO) << "level " << message.level << ": " << message.text;
        // No bits may be set above the low byte.
        EXPECT_EQ(message.level & ~0xFF, 0) << "level out of range: " << message.level;
    }
}

TEST(VideoDecoder, InBandParameterSetsCannotEnlargeThePicture) {
    // A 640x480 session given a 1920x1080 SPS and PPS inside an access unit, then that stream's
    // first picture: refused before libavcodec allocates the larger picture (or logs about it).
    const Sample& small = testsupport::load(testsupport::baseline_640x480());
    const Sample& large = testsupport::load(testsupport::high_1920x1080());
    ASSERT_TRUE(small.usable());
    ASSERT_TRUE(large.usable());
    std::vector<uint8_t> unit;
    // One access unit holding three length-prefixed NAL units: the large SPS, the large PPS, and
    // the large stream's first unit, which already carries its own prefixes.
    testmedia::put_be32(unit, static_cast<uint32_t>(large.packets.sps.size()));
    unit.insert(unit.end(), large.packets.sps.begin(), large.packets.sps.end());
    testmedia::put_be32(unit, static_cast<uint32_t>(large.packets.pps.size()));
    unit.insert(unit.end(), large.packets.pps.begin(), large.packets.pps.end());
    const std::vector<uint8_t>& first = large.packets.access_units.at(0);
    unit.insert(unit.end(), first.begin(), first.end());

    Collector collector;
    {
        const ScopedLogCapture capture;
        const auto session = Decoder::create(format_of(small), collector);
        ASSERT_NE(session, nullptr);
        // Refused with a nonzero status returned from decode.
        EXPECT_NE(session->decode(unit, 1), 0);
        session->flush();
        // The session still decodes its own stream.
        ASSERT_EQ(decode(*session, small, 0), 0);
    }
    // Exactly one output: the refused unit produced neither a picture nor a failed() call, and the
    // flush added nothing.
    ASSERT_EQ(collector.outputs.size(), 1u);
    EXPECT_EQ(testsupport::compare_with_oracle(small, 0, collector.outputs[0].nv12), "");
    // These messages were captured while the session was alive; the capture ended with the block
    // above.
    for (const LogCapture::Message& message : LogCapture::messages)
        EXPECT_GT(message.level & 0xFF, AV_LOG_INFO) << message.text;
}

// ---- Pictures that are not 8-bit 4:2:0 ----

TEST(VideoDecoder, OtherPictureFormatsAreConvertedLikeFfmpegIntoReusedBuffersAndSilently) {
    struct Row {
        testsupport::SampleRecipe (*recipe)();
        // Every row uses a tolerance of 0, so the conversion must match the reference bytes
        // exactly.
        int tolerance; // per byte, against ffmpeg's conversion with the same scaler settings
    };
    const Row rows[] = {
        {testsupport::high422_640x480, 0},
        {testsupport::high444_640x480, 0},
        {testsupport::high10_640x480, 0},
        {testsupport::high422_10bit_640x480, 0},
        {testsupport::full_range_high444_640x480, 0},
        {testsupport::cropped_high422_630x470, 0},
    };
    for (const Row& row : rows) {
        const Sample& sample = testsupport::load(row.recipe());
        SCOPED_TRACE(sample.name);
        ASSERT_TRUE(sample.usable());
        const std::size_t count = sample.packets.access_units.size();
        ASSERT_EQ(sample.oracle_frames(), count);
        Collector collector;
        {
            // The capture covers creation, decoding and the flush, so a conversion path that
            // logged at INFO or above would fail the check below.
            const ScopedLogCapture capture;
            const auto session = Decoder::create(format_of(sample), collector);
            ASSERT_NE(session, nullptr);
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(decode(*session, sample, i), 0);
            session->flush();
        }
        for (const LogCapture::Message& message : LogCapture::messages)
            EXPECT_GT(message.level & 0xFF, AV_LOG_INFO) << message.text;
        // The flush must deliver every remaining picture, so the count equals the number of units.
        ASSERT_EQ(collector.outputs.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            const Output& output = collector.outputs[i];
            ASSERT_EQ(output.status, 0) << "picture " << i;
            EXPECT_EQ(output.pts, static_cast<int64_t>(testmedia::timestamp_of(i)));
            EXPECT_EQ(testsupport::compare_with_oracle(sample, i, output.nv12, row.tolerance), "")
                << "picture " << i;
            // One pair of buffers for the whole stream.
            EXPECT_EQ(output.planes[0], collector.outputs[0].planes[0]);
            EXPECT_EQ(output.planes[1], collector.outputs[0].planes[1]);
        }
    }
}

} // namespace
