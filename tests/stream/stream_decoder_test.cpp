// StreamDecoder: packets in, pictures and sound out, checked against ffmpeg's own decoding.
#include "stream/stream_decoder.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/video_decoder.hpp"
#include "tests/support/fixtures.hpp"

namespace {

using tarvi::ConsumeFault;
using tarvi::Packet;
using tarvi::PhoneTime;
using tarvi::StreamDecoder;
using testsupport::Sample;

// Pairs the picture as handed over with a copy of its planes, so oracle comparisons can still read
// the pixels after the sink call returns. The session count lets the drain test check that held
// pictures were delivered before the next session was requested.
struct CapturedFrame {
    tarvi::Picture picture;        // as handed over; its plane pointers are stale afterwards
    uint64_t at = 0;               // the phone instant it carried, in nanoseconds
    std::vector<uint8_t> nv12;     // compact copy of the planes, taken during the call
    uint64_t sessions_created = 0; // sessions ever created when the frame arrived
};

// Holds the span rather than a copy of the bytes, so tests can compare its data pointer with the
// packet payload and prove the sound was passed through without copying.
struct CapturedSound {
    std::span<const uint8_t> pcm; // as handed over: where it points and how many bytes
    // The instant that consume reported with the sound, converted to nanoseconds by to_ns.
    uint64_t at = 0;
};

// Calls the StreamDecoder made into the decompression layer.
struct Calls {
    uint64_t sessions = 0; // sessions asked for, opened or not
    uint64_t decodes = 0;
    uint64_t flushes = 0;
    // Incremented only by the CountingDecoder destructor, so a session that create failed to open
    // adds to sessions but never to closes.
    uint64_t closes = 0;                    // sessions destroyed
    // Overwritten on each factory call. CallDelta passes it through as it is rather than
    // subtracting it.
    tarvi::video::Dimensions last_format{}; // of the format the last session was asked for
};

// The real session, with every call counted.
class CountingDecoder final : public tarvi::video::Decoder {
public:
    // Owns the real session. The Calls it updates belong to the Host, which every test declares
    // before its Decoding, so the counters outlive this wrapper.
    CountingDecoder(std::unique_ptr<tarvi::video::Decoder> session, Calls& counts)
        : inner(std::move(session)), calls(counts) {}
    // Counting in the destructor means both a session replaced by a new configuration and one
    // ended by reset or destruction show up in closes.
    ~CountingDecoder() override { ++calls.closes; }

    // Counts every access unit that reaches the session, whether it decodes or not, and returns
    // the inner status unchanged.
    int32_t decode(std::span<const uint8_t> access_unit, int64_t pts) override {
        ++calls.decodes;
        return inner->decode(access_unit, pts);
    }
    // Effort changes are forwarded but not counted, so CallDelta::total ignores them.
    void set_effort(tarvi::video::Effort effort) override { inner->set_effort(effort); }
    // The count is taken before forwarding, so a flush that produces pictures is already counted
    // when those pictures reach Host::picture.
    void flush() override {
        ++calls.flushes;
        inner->flush();
    }

private:
    std::unique_ptr<tarvi::video::Decoder> inner;
    Calls& calls;
};

// Stands in for the host: copies every picture and keeps where every block of sound points, and
// counts the StreamDecoder's calls into the decompression layer.
struct Host final : StreamDecoder::Pictures {
    // In delivery order, which for B-frame streams is presentation order rather than packet order.
    std::vector<CapturedFrame> frames;
    // Filled by Decoding::consume, one entry per audio packet, whatever fault the packet produced.
    std::vector<CapturedSound> audio;
    Calls calls;

    // The returned factory captures this Host, so the Host must outlive any StreamDecoder built
    // with it. Each call records the request and then tries the real platform session.
    StreamDecoder::DecoderFactory session_factory() {
        return [this](const tarvi::video::Format& format, tarvi::video::Sink& sink,
                      const tarvi::video::DecoderOptions& options)
                   -> std::unique_ptr<tarvi::video::Decoder> {
            ++calls.sessions;
            calls.last_format = format.dimensions();
            auto session = tarvi::video::Decoder::create(format, sink, options);
            // A failed create is returned as null without wrapping, so no close is ever counted
            // for it.
            if (!session)
                return nullptr;
            return std::make_unique<CountingDecoder>(std::move(session), calls);
        };
    }

    // Runs inside the StreamDecoder call, while the plane pointers are still valid. This is why
    // the compact copy is made here and not later.
    void picture(const tarvi::Picture& picture, PhoneTime at) override {
        CapturedFrame captured;
        captured.picture = picture;
        captured.at = tarvi::to_ns(at);
        // A picture missing either plane leaves nv12 empty instead of reading through a null
        // pointer.
        if (picture.planes[0] && picture.planes[1])
            captured.nv12 = testsupport::compact_nv12(picture.planes, picture.bytes_per_row,
                                                      picture.width, picture.height);
        // Snapshot at arrival. If a held picture were delivered after the new session was
        // requested, this value would be larger than the count taken before the new configuration.
        captured.sessions_created = calls.sessions;
        frames.push_back(std::move(captured));
    }
};

// The StreamDecoder with the host as every call's receiver of pictures and of the sound it
// returns.
class Decoding {
public:
    // The factory decides what the StreamDecoder opens as its session: the counted platform
    // decoder or a scripted one.
    Decoding(Host& host, StreamDecoder::DecoderFactory factory)
        : host_(host), decoder_(std::move(factory)) {}
    // Passes the packet on with the host as its receiver. Leaving at empty makes pictures carry
    // the packet timestamp, as the oracle test checks against timestamp_of.
    ConsumeFault consume(const Packet& packet, std::optional<PhoneTime> at = std::nullopt) {
        const StreamDecoder::Consumed consumed = decoder_.consume(packet, host_, at);
        // Only audio packets add a CapturedSound, so host.audio grows by exactly one per audio
        // packet consumed through this wrapper.
        if (packet.type == tarvi::PacketType::Audio)
            host_.audio.push_back({consumed.sound, tarvi::to_ns(consumed.sound_at)});
        return consumed.fault;
    }
    // Hands any pictures the session still holds to the host. B-frame tests rely on this to get
    // their last pictures.
    void finish() { decoder_.finish(host_); }
    // No receiver is passed here, and the reset test observes one flush and one close.
    void reset() { decoder_.reset(); }
    uint64_t pictures_dropped() const { return decoder_.pictures_dropped(); }

private:
    Host& host_;
    StreamDecoder decoder_;
};

// The timestamp defaults to 0 when a test does not care about it.
Packet make_packet(tarvi::PacketType type, std::vector<uint8_t> payload, uint64_t timestamp = 0) {
    Packet packet;
    packet.type = type;
    packet.payload = std::move(payload);
    packet.timestamp = timestamp;
    return packet;
}

// Configurations are stamped 1 so their timestamp is never 0.
Packet config_packet(const Sample& sample) {
    return make_packet(tarvi::PacketType::Config, sample.config(), 1);
}

// at() throws for an index past the stream's access units. The timestamp comes from
// testmedia::timestamp_of, which the oracle test expects pictures to carry back.
Packet video_packet(const Sample& sample, std::size_t index) {
    return make_packet(tarvi::PacketType::Video, sample.packets.access_units.at(index),
                       testmedia::timestamp_of(index));
}

// Calls into the decompression layer since construction.
struct CallDelta {
    // Copies the counters at construction. get() subtracts them from the host's current counts, so
    // only calls made after this point are reported.
    explicit CallDelta(const Host& of) : host(of), start(of.calls) {}
    Calls get() const {
        const Calls& now = host.calls;
        return {now.sessions - start.sessions, now.decodes - start.decodes,
                now.flushes - start.flushes, now.closes - start.closes, now.last_format};
    }
    // Sums the four counters and leaves out last_format. Zero means the StreamDecoder made no call
    // into the decompression layer at all.
    uint64_t total() const {
        const Calls d = get();
        return d.sessions + d.decodes + d.flushes + d.closes;
    }

private:
    const Host& host;
    Calls start;
};

// Big-endian read of the configuration header fields. For example, the bytes 00 00 02 80 give
// 2*256 + 128 = 640.
uint32_t read_be32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// A session that, for every access unit, gives the sink what `output` gives it instead of
// decoding: pictures and failures of any shape, as a backend could hand over.
class ScriptedDecoder final : public tarvi::video::Decoder {
public:
    using Output = std::function<void(tarvi::video::Sink&, int64_t pts)>;
    // Holds a reference to the StreamDecoder's sink, so every call to output reports to that one
    // StreamDecoder.
    ScriptedDecoder(tarvi::video::Sink& to, Output what) : sink(to), output(std::move(what)) {}

    // Ignores the bytes and always returns 0, so a failure can reach the StreamDecoder only
    // through what output does with the sink.
    int32_t decode(std::span<const uint8_t>, int64_t pts) override {
        output(sink, pts);
        return 0;
    }
    void set_effort(tarvi::video::Effort) override {}
    void flush() override {}

private:
    tarvi::video::Sink& sink;
    Output output;
};

// Every session created gets its own copy of output. Tests pass lambdas that capture by reference,
// so the data they use must outlive the Decoding.
StreamDecoder::DecoderFactory scripted(ScriptedDecoder::Output output) {
    return [output](const tarvi::video::Format&, tarvi::video::Sink& sink,
                    const tarvi::video::DecoderOptions&) {
        return std::make_unique<ScriptedDecoder>(sink, output);
    };
}

// Whether a video decoder runs, asked through consume: an empty video packet is refused before any
// decoding, as NoDecoder without a decoder and as EmptyVideo with one.
bool runs_session(Decoding& decoder) {
    // Has a side effect on the decoder under test: it consumes an empty video packet. The NAL walk
    // test shows such a packet reaches no decode call, so the probe leaves the session untouched.
    return decoder.consume(make_packet(tarvi::PacketType::Video, {})) != ConsumeFault::NoDecoder;
}

// Compares count captured frames, starting at first_frame, with oracle pictures starting at
// first_oracle, so a second stream's pictures can be checked from index 0 of its own oracle.
// compare_with_oracle returns an empty string on a match.
void expect_matches_oracle(const Sample& sample, const std::vector<CapturedFrame>& frames,
                           std::size_t first_frame, std::size_t first_oracle, std::size_t count,
                           int tolerance = 0) {
    // Guards the indexing below. A short list fails here instead of reading past the end.
    ASSERT_GE(frames.size(), first_frame + count);
    for (std::size_t i = 0; i < count; ++i) {
        const CapturedFrame& frame = frames[first_frame + i];
        EXPECT_EQ(frame.picture.width, sample.width);
        EXPECT_EQ(frame.picture.height, sample.height);
        const std::string difference =
            testsupport::compare_with_oracle(sample, first_oracle + i, frame.nv12, tolerance);
        EXPECT_EQ(difference, "") << sample.name << " picture " << first_oracle + i;
    }
}

// ---- Pictures against ffmpeg ----

struct OracleCase {
    const char* label;
    testsupport::SampleRecipe (*recipe)();
    // With 1, a byte may differ from the oracle by one and still match.
    int tolerance; // per byte; non-zero only where ffmpeg's range conversion rounds differently
};

class StreamDecoderMatchesFfmpeg : public testing::TestWithParam<OracleCase> {};

// Each consume must have delivered its picture by the time it returns. Ending the inner scope
// destroys the StreamDecoder, and the count is checked again afterwards to catch pictures added
// while it is torn down.
TEST_P(StreamDecoderMatchesFfmpeg, EveryPictureBeforeConsumeReturnsWithThePacketTimestamp) {
    const Sample& sample = testsupport::load(GetParam().recipe());
    ASSERT_TRUE(sample.usable());
    const std::size_t count = sample.packets.access_units.size();
    ASSERT_EQ(sample.oracle_frames(), count);

    Host host;
    {
        // Scoped so that the destructor runs before the check on the final frame count below.
        Decoding decoder(host, host.session_factory());
        ASSERT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(decoder.consume(video_packet(sample, i)), ConsumeFault::None)
                << "access unit " << i;
            // Fails at the first access unit whose picture is still held after consume returns.
            ASSERT_EQ(host.frames.size(), i + 1) << "picture " << i << " was held back";
            EXPECT_EQ(host.frames[i].at, testmedia::timestamp_of(i));
        }
    }
    EXPECT_EQ(host.frames.size(), count) << "the final drain produced extra pictures";
    expect_matches_oracle(sample, host.frames, 0, 0, count, GetParam().tolerance);
}

// Only the full-range stream gets a one-step tolerance. Every other stream must match the oracle
// byte for byte.
const OracleCase ORACLE_CASES[] = {
    {"Baseline640x480", testsupport::baseline_640x480, 0},
    {"High640x480", testsupport::high_640x480, 0},
    {"High1920x1080", testsupport::high_1920x1080, 0},
    {"Baseline1080x1920", testsupport::baseline_1080x1920, 0},
    {"High3840x2160", testsupport::high_3840x2160, 0},
    {"FourSlices1920x1080", testsupport::sliced_1920x1080, 0},
    {"UnalignedCrop630x470", testsupport::cropped_630x470, 0},
    {"FullRangeToVideoRange", testsupport::full_range_640x480, 1},
    // Converted by libswscale; the oracle is ffmpeg's conversion with the same settings.
    {"High422", testsupport::high422_640x480, 0},
    {"High444", testsupport::high444_640x480, 0},
    {"High10", testsupport::high10_640x480, 0},
    {"High422TenBit", testsupport::high422_10bit_640x480, 0},
    {"FullRangeHigh444", testsupport::full_range_high444_640x480, 0},
};

// Each case is named by its label, so labels must contain only characters gtest accepts in test
// names.
INSTANTIATE_TEST_SUITE_P(Streams, StreamDecoderMatchesFfmpeg, testing::ValuesIn(ORACLE_CASES),
                         [](const testing::TestParamInfo<OracleCase>& param_info) {
                             return std::string(param_info.param.label);
                         });

// Backs the FourSlices oracle case: every access unit in that stream must really contain at least
// two slices.
TEST(StreamDecoderStreams, SlicedStreamReallyHasSeveralSlicesPerPicture) {
    const Sample& sample = testsupport::load(testsupport::sliced_1920x1080());
    ASSERT_FALSE(sample.packets.access_units.empty());
    for (const auto& unit : sample.packets.access_units)
        EXPECT_GE(testsupport::slice_count(unit), 2u);
}

// ---- Streams with B-frames ----

TEST(StreamDecoderBFrames, HeldPicturesAllReachTheReceiverWhenTheDecoderFinishes) {
    const Sample& sample = testsupport::load(testsupport::bframes_640x480());
    ASSERT_TRUE(sample.usable());
    const std::size_t count = sample.packets.access_units.size();
    ASSERT_EQ(sample.oracle_frames(), count);

    Host host;
    std::size_t delivered_while_streaming = 0;
    {
        Decoding decoder(host, host.session_factory());
        ASSERT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_EQ(decoder.consume(video_packet(sample, i)), ConsumeFault::None)
                << "access unit " << i;
        // Counted before finish, so the checks below can tell pictures delivered during streaming
        // from those released by the drain.
        delivered_while_streaming = host.frames.size();
        decoder.finish();
    }
    // Reordering holds pictures back: the stream must exercise that, or this test proves nothing.
    EXPECT_GT(delivered_while_streaming, 0u);
    EXPECT_LT(delivered_while_streaming, count);
    ASSERT_EQ(host.frames.size(), count);
    expect_matches_oracle(sample, host.frames, 0, 0, count);

    // Pictures come out in presentation order, each with the timestamp of its own packet.
    std::vector<uint64_t> got;
    std::vector<uint64_t> sent;
    for (std::size_t i = 0; i < count; ++i) {
        got.push_back(host.frames[i].at);
        sent.push_back(testmedia::timestamp_of(i));
    }
    // Sorting removes delivery order from the comparison, which then checks that each packet
    // timestamp appears exactly once among the pictures.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, sent);
}

// A B-frame stream leaves pictures held in the session. The new configuration must flush them out
// to the host before the factory is called for the next session.
TEST(StreamDecoderBFrames, NewConfigurationDrainsTheOldVideoDecoderBeforeTheNewOneExists) {
    const Sample& old_stream = testsupport::load(testsupport::bframes_640x480());
    const Sample& new_stream = testsupport::load(testsupport::baseline_640x480());
    ASSERT_TRUE(old_stream.usable());
    ASSERT_TRUE(new_stream.usable());
    const std::size_t old_count = old_stream.packets.access_units.size();

    Host host;
    Decoding decoder(host, host.session_factory());
    ASSERT_EQ(decoder.consume(config_packet(old_stream)), ConsumeFault::None);
    for (std::size_t i = 0; i < old_count; ++i)
        ASSERT_EQ(decoder.consume(video_packet(old_stream, i)), ConsumeFault::None);
    // Pictures still inside the old session after its last access unit. The test is only
    // meaningful if at least one is held.
    const std::size_t held = old_count - host.frames.size();
    ASSERT_GT(held, 0u);
    // Compared with each held picture's sessions_created. Equal values mean the picture arrived
    // before the new session was requested.
    const uint64_t sessions_before = host.calls.sessions;

    const CallDelta delta(host);
    ASSERT_EQ(decoder.consume(config_packet(new_stream)), ConsumeFault::None);
    // All held pictures have come out by the time the configuration consume returns.
    ASSERT_EQ(host.frames.size(), old_count);
    for (std::size_t i = old_count - held; i < old_count; ++i)
        EXPECT_EQ(host.frames[i].sessions_created, sessions_before)
            << "held picture " << i << " arrived after the new session was created";
    // Exactly one flush, one close and one new session: the old session is drained, destroyed and
    // replaced once.
    EXPECT_EQ(delta.get().flushes, 1u);
    EXPECT_EQ(delta.get().closes, 1u);
    EXPECT_EQ(delta.get().sessions, 1u);
    expect_matches_oracle(old_stream, host.frames, 0, 0, old_count);

    // The new stream's pictures follow the old ones, so they are compared from index old_count
    // against the start of their own oracle.
    const std::size_t new_count = new_stream.packets.access_units.size();
    for (std::size_t i = 0; i < new_count; ++i)
        ASSERT_EQ(decoder.consume(video_packet(new_stream, i)), ConsumeFault::None);
    ASSERT_EQ(host.frames.size(), old_count + new_count);
    expect_matches_oracle(new_stream, host.frames, old_count, 0, new_count);
}

// ---- Configuration ----

struct ConfigCase {
    const char* label;
    std::function<std::vector<uint8_t>()> payload;
    ConsumeFault fault; // None: accepted
};

// Builds the 16-byte header from four big-endian fields (width, height, SPS length, PPS length),
// then appends body_size filler bytes. For example, header_only(640, 480, 0, 4, 4) gives 20 bytes
// that declare an empty SPS.
std::vector<uint8_t> header_only(uint32_t width, uint32_t height, uint32_t sps_size,
                                 uint32_t pps_size, std::size_t body_size) {
    std::vector<uint8_t> out;
    testmedia::put_be32(out, width);
    testmedia::put_be32(out, height);
    testmedia::put_be32(out, sps_size);
    testmedia::put_be32(out, pps_size);
    out.resize(out.size() + body_size, 0x68);
    return out;
}

// Payloads are built lazily, so samples load only when a row runs. with() combines declared
// dimensions with a sample's real parameter sets, which lets rows declare a size those sets
// contradict.
std::vector<ConfigCase> config_cases() {
    using testsupport::load;
    const auto vga = [] { return load(testsupport::high_640x480()); };
    const auto with = [](uint32_t width, uint32_t height, const Sample& sets) {
        return testmedia::config_payload(width, height, sets.packets.sps, sets.packets.pps);
    };
    return {
        {"15 bytes", [] { return std::vector<uint8_t>(15, 0); }, ConsumeFault::ConfigTooShort},
        {"only the 16-byte header", [] { return header_only(640, 480, 0, 0, 0); },
         ConsumeFault::ConfigEmptyParameterSet},
        {"width 3841", [=] { return with(3841, 100, vga()); }, ConsumeFault::ConfigBadDimensions},
        {"width 0", [=] { return with(0, 1080, vga()); }, ConsumeFault::ConfigBadDimensions},
        {"height 3841", [=] { return with(100, 3841, vga()); }, ConsumeFault::ConfigBadDimensions},
        {"height 0", [=] { return with(640, 0, vga()); }, ConsumeFault::ConfigBadDimensions},
        {"SPS length 0", [] { return header_only(640, 480, 0, 4, 4); },
         ConsumeFault::ConfigEmptyParameterSet},
        {"PPS length 0", [] { return header_only(640, 480, 10, 0, 10); },
         ConsumeFault::ConfigEmptyParameterSet},
        {"one byte after the PPS",
         [=] {
             auto payload = vga().config();
             // Adds one byte beyond what the header's SPS and PPS lengths account for.
             payload.push_back(0);
             return payload;
         },
         ConsumeFault::ConfigWrongLength},
        {"PPS one byte short",
         [=] {
             auto payload = vga().config();
             // Removes the last PPS byte, so the payload ends one byte before the declared lengths
             // say it should.
             payload.pop_back();
             return payload;
         },
         ConsumeFault::ConfigWrongLength},
        // 16 + 0xFFFFFFF0 + 0x20 is 32 modulo 2^32: only a 64-bit sum refuses it.
        {"lengths whose sum wraps around",
         [] { return header_only(640, 480, 0xFFFFFFF0u, 0x20, 16); },
         ConsumeFault::ConfigWrongLength},
        {"declared size of another stream", [=] { return with(1920, 1080, vga()); },
         ConsumeFault::ConfigSizeDisagrees},
        {"declared width one short", [=] { return with(639, 480, vga()); },
         ConsumeFault::ConfigSizeDisagrees},
        {"declared height one more", [=] { return with(640, 481, vga()); },
         ConsumeFault::ConfigSizeDisagrees},
        {"SPS cut short",
         [=] {
             const Sample& s = vga();
             // Only the first four SPS bytes are used. The expected fault is ConfigUnreadable
             // rather than a length fault, so the refusal has to come from parsing the parameter
             // set.
             const std::span<const uint8_t> sps(s.packets.sps.data(), 4);
             return testmedia::config_payload(640, 480, sps, s.packets.pps);
         },
         ConsumeFault::ConfigUnreadable},
        {"PPS that is another SPS",
         [=] {
             const Sample& s = vga();
             // A real SPS placed where the PPS belongs. The lengths are consistent, but the
             // contents cannot be read as a PPS.
             return testmedia::config_payload(640, 480, s.packets.sps, s.packets.sps);
         },
         ConsumeFault::ConfigUnreadable},
        {"3840x2161, more pixels than allowed",
         [=] { return with(3840, 2161, load(testsupport::high444_3840x2161())); },
         ConsumeFault::ConfigTooManyPixels},
        {"3840x2160", [=] { return with(3840, 2160, load(testsupport::high_3840x2160())); },
         ConsumeFault::None},
        {"2160x3840", [=] { return with(2160, 3840, load(testsupport::high_2160x3840())); },
         ConsumeFault::None},
        {"640x480", [=] { return vga().config(); }, ConsumeFault::None},
    };
}

// Every stream whose parameter sets the table uses.
bool config_samples_usable() {
    // The table cannot run meaningfully if any stream it draws parameter sets from is unavailable,
    // so both table tests assert on this first.
    for (const auto recipe : {testsupport::high_640x480, testsupport::high444_3840x2161,
                              testsupport::high_3840x2160, testsupport::high_2160x3840})
        if (!testsupport::load(recipe()).usable())
            return false;
    return true;
}

TEST(StreamDecoderConfiguration, FreshDecoderAcceptsOrRefusesAsTheTableSays) {
    ASSERT_TRUE(config_samples_usable());
    for (const ConfigCase& row : config_cases()) {
        SCOPED_TRACE(row.label);
        const std::vector<uint8_t> payload = row.payload();
        Host host;
        Decoding decoder(host, host.session_factory());
        // Taken after construction, so only calls caused by the configuration packet are counted.
        const CallDelta delta(host);
        const bool accepted = row.fault == ConsumeFault::None;
        EXPECT_EQ(decoder.consume(make_packet(tarvi::PacketType::Config, payload)), row.fault);
        // A refused configuration must not even ask the factory for a session.
        EXPECT_EQ(delta.get().sessions, accepted ? 1u : 0u);
        EXPECT_EQ(runs_session(decoder), accepted);
        if (accepted) {
            // The session was asked for the format the parameter sets describe, and the format
            // is kept: the same configuration again opens no other session.
            const uint32_t width = read_be32(payload.data());
            const uint32_t height = read_be32(payload.data() + 4);
            EXPECT_EQ(delta.get().last_format.width, static_cast<int32_t>(width));
            EXPECT_EQ(delta.get().last_format.height, static_cast<int32_t>(height));
            // Sending the identical payload again must be recognised as the current format and
            // open no second session.
            EXPECT_EQ(decoder.consume(make_packet(tarvi::PacketType::Config, payload)),
                      ConsumeFault::None);
            EXPECT_EQ(delta.get().sessions, 1u);
        }
        // A fresh decoder has nothing to drain, so no row may cause a flush, whether it is
        // accepted or refused.
        EXPECT_EQ(delta.get().flushes, 0u);
        EXPECT_TRUE(host.frames.empty());
    }
}

TEST(StreamDecoderConfiguration, RefusedConfigurationKeepsTheRunningVideoDecoder) {
    const Sample& running = testsupport::load(testsupport::baseline_640x480());
    ASSERT_TRUE(running.usable());
    ASSERT_TRUE(config_samples_usable());
    const std::size_t count = running.packets.access_units.size();
    // Three pictures are decoded before the configuration under test arrives, so later pictures
    // depend on state the old session already holds.
    const std::size_t split = 3;
    for (const ConfigCase& row : config_cases()) {
        SCOPED_TRACE(row.label);
        const std::vector<uint8_t> payload = row.payload();
        Host host;
        Decoding decoder(host, host.session_factory());
        ASSERT_EQ(decoder.consume(config_packet(running)), ConsumeFault::None);
        for (std::size_t i = 0; i < split; ++i)
            ASSERT_EQ(decoder.consume(video_packet(running, i)), ConsumeFault::None);

        const CallDelta delta(host);
        const bool accepted = row.fault == ConsumeFault::None;
        // Only acceptance versus refusal is compared here. The exact faults are checked on a fresh
        // decoder in the test above.
        EXPECT_EQ(decoder.consume(make_packet(tarvi::PacketType::Config, payload)) ==
                      ConsumeFault::None,
                  accepted);
        // Every accepted row carries parameter sets from a different stream than the running
        // baseline stream, so each one replaces the session.
        if (accepted) {
            // Another stream: the running session is drained and ended first.
            EXPECT_EQ(delta.get().flushes, 1u);
            EXPECT_EQ(delta.get().closes, 1u);
            EXPECT_EQ(delta.get().sessions, 1u);
            EXPECT_TRUE(runs_session(decoder));
            continue;
        }
        // A refused configuration must leave the running session without a flush, a close or a
        // replacement.
        EXPECT_EQ(delta.get().sessions + delta.get().flushes + delta.get().closes, 0u);
        EXPECT_TRUE(runs_session(decoder));
        // The old session goes on: its next pictures still depend on the earlier ones.
        for (std::size_t i = split; i < count; ++i)
            ASSERT_EQ(decoder.consume(video_packet(running, i)), ConsumeFault::None)
                << "access unit " << i;
        // A full match with the oracle shows the old session kept its reference pictures across
        // the refused configuration.
        ASSERT_EQ(host.frames.size(), count);
        expect_matches_oracle(running, host.frames, 0, 0, count);
    }
}

// Configuring again mid-stream with the same payload must not drain or replace the session. The
// remaining pictures would otherwise lose their references.
TEST(StreamDecoderConfiguration, SameConfigurationTwiceKeepsTheVideoDecoderDecoding) {
    const Sample& sample = testsupport::load(testsupport::high_640x480());
    ASSERT_TRUE(sample.usable());
    const std::size_t count = sample.packets.access_units.size();
    Host host;
    Decoding decoder(host, host.session_factory());
    ASSERT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_EQ(decoder.consume(video_packet(sample, i)), ConsumeFault::None);

    const CallDelta delta(host);
    EXPECT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
    EXPECT_EQ(delta.get().sessions + delta.get().flushes + delta.get().closes, 0u);
    for (std::size_t i = 4; i < count; ++i)
        ASSERT_EQ(decoder.consume(video_packet(sample, i)), ConsumeFault::None);
    ASSERT_EQ(host.frames.size(), count);
    expect_matches_oracle(sample, host.frames, 0, 0, count);
}

// ---- Video packets ----

TEST(StreamDecoderVideo, NalUnitWalk) {
    const Sample& sample = testsupport::load(testsupport::baseline_640x480());
    ASSERT_TRUE(sample.usable());
    const std::vector<uint8_t>& valid = sample.packets.access_units.at(0);
    // Builds payloads where a valid access unit is followed by a malformed tail, checking that the
    // walk examines units after the first.
    const auto followed_by = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> payload = valid;
        payload.insert(payload.end(), tail.begin(), tail.end());
        return payload;
    };
    struct Row {
        const char* label;
        std::vector<uint8_t> payload;
        bool walk_passes; // a refused walk is BadNalLengths, but for the empty payload
    };
    // Each NAL unit is a 4-byte big-endian length followed by that many bytes. For example,
    // {0,0,0,5,1,2,3} declares 5 bytes but carries 3, and a tail of up to three stray bytes is too
    // short to hold the next length.
    const Row rows[] = {
        {"length 1 and one byte", {0, 0, 0, 1, 0x09}, true},
        {"a whole access unit", valid, true},
        {"empty", {}, false},
        {"three bytes", {0, 0, 1}, false},
        {"length 5 with 3 bytes after it", {0, 0, 0, 5, 1, 2, 3}, false},
        {"zero length", {0, 0, 0, 0}, false},
        {"zero length after a unit", followed_by({0, 0, 0, 0}), false},
        {"length past the end by one", {0, 0, 0, 4, 0x09, 0xF0, 0}, false},
        {"length 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0x09}, false},
        {"one stray byte", followed_by({0}), false},
        {"two stray bytes", followed_by({0, 0}), false},
        {"three stray bytes", followed_by({0, 0, 1}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Host host;
        Decoding decoder(host, host.session_factory());
        ASSERT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
        // Taken after configuration, so decodes counts only the walked packet.
        const CallDelta delta(host);
        const ConsumeFault fault =
            decoder.consume(make_packet(tarvi::PacketType::Video, row.payload, 9));
        // A passing walk hands the access unit to the session exactly once. A refused walk hands
        // nothing.
        EXPECT_EQ(delta.get().decodes, row.walk_passes ? 1u : 0u);
        // The fault is checked only for refused walks. For passing rows, the real session decides
        // the result.
        if (!row.walk_passes) {
            EXPECT_EQ(fault,
                      row.payload.empty() ? ConsumeFault::EmptyVideo : ConsumeFault::BadNalLengths);
        }
    }
}

// Covers three values besides the Video type itself, including 0 and the largest uint32_t: all are
// treated as video.
TEST(StreamDecoderVideo, RefusedWithoutAVideoDecoderAndWithoutPlatformCall) {
    const Sample& sample = testsupport::load(testsupport::baseline_640x480());
    ASSERT_TRUE(sample.usable());
    // Type 2 and every value the reader does not define go the video way.
    for (const uint32_t value :
         {static_cast<uint32_t>(tarvi::PacketType::Video), 0u, 5u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        // Casts a raw value to PacketType, as a reader would receive it from the wire.
        const auto type = static_cast<tarvi::PacketType>(value);
        Host host;
        Decoding decoder(host, host.session_factory());
        const CallDelta delta(host);
        EXPECT_EQ(decoder.consume(make_packet(type, sample.packets.access_units.at(0), 1)),
                  ConsumeFault::NoDecoder);
        // Without a configuration, a video packet is refused before any factory, decode or flush
        // call.
        EXPECT_EQ(delta.total(), 0u);
        ASSERT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
        EXPECT_EQ(decoder.consume(make_packet(type, sample.packets.access_units.at(0), 1)),
                  ConsumeFault::None);
        // After configuration, the same packet under the same type produces exactly one picture.
        EXPECT_EQ(host.frames.size(), 1u);
    }
}

// ---- Instants given by the caller ----

TEST(StreamDecoderStamped, PicturesAndSoundCarryTheGivenInstantNotThePacketTimestamp) {
    struct Row {
        const char* label;
        testsupport::SampleRecipe (*recipe)();
        bool reordered; // pictures come out in another order than their packets
    };
    const Row rows[] = {
        {"in order", testsupport::baseline_640x480, false},
        {"B-frames", testsupport::bframes_640x480, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Sample& sample = testsupport::load(row.recipe());
        ASSERT_TRUE(sample.usable());
        const std::size_t count = sample.packets.access_units.size();
        // Another origin and another interval than the packets' own timestamps.
        const auto instant = [](std::size_t index) { return uint64_t{40'000'000} * index; };
        Host host;
        {
            Decoding decoder(host, host.session_factory());
            // The configuration is given an instant as well, here PhoneTime().
            ASSERT_EQ(decoder.consume(config_packet(sample), PhoneTime()), ConsumeFault::None);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_EQ(decoder.consume(video_packet(sample, i), tarvi::phone_time(instant(i))),
                          ConsumeFault::None)
                    << "access unit " << i;
                // Only streams without reordering can check each picture right after its consume.
                // B-frame pictures are checked after the drain.
                if (!row.reordered) {
                    ASSERT_EQ(host.frames.size(), i + 1);
                    EXPECT_EQ(host.frames[i].at, instant(i));
                }
            }
            // The packet timestamp and the given instant differ, so the check on at shows which
            // one the sound carries.
            const Packet sound = make_packet(tarvi::PacketType::Audio, {1, 2, 3, 4}, 987654321);
            EXPECT_EQ(decoder.consume(sound, tarvi::phone_time(123456789)), ConsumeFault::None);
            ASSERT_EQ(host.audio.size(), 1u);
            // The block points into the packet's own payload, not into a copy.
            EXPECT_EQ(host.audio[0].pcm.data(), sound.payload.data());
            EXPECT_EQ(host.audio[0].pcm.size(), sound.payload.size());
            EXPECT_EQ(host.audio[0].at, 123456789u);
            // Called inside the scope, so held B-frame pictures reach the host before the frame
            // count is checked.
            decoder.finish();
        }
        ASSERT_EQ(host.frames.size(), count);
        expect_matches_oracle(sample, host.frames, 0, 0, count);
        std::vector<uint64_t> got;
        std::vector<uint64_t> given;
        for (std::size_t i = 0; i < count; ++i) {
            got.push_back(host.frames[i].at);
            given.push_back(instant(i));
        }
        // Reordered pictures arrive in presentation order, so only the set of instants can be
        // compared with the given ones.
        if (row.reordered)
            std::sort(got.begin(), got.end());
        EXPECT_EQ(got, given);
    }
}

// ---- The session's output ----

TEST(StreamDecoderOutput, VideoDecoderPictureHandedOnWithItsPlanesAndThePacketTimestamp) {
    const Sample& sample = testsupport::load(testsupport::baseline_640x480());
    ASSERT_TRUE(sample.usable());
    // 6x4 luma with a 16-byte stride, 3x2 CbCr pairs with an 8-byte stride.
    std::vector<uint8_t> luma(16 * 4);
    std::vector<uint8_t> chroma(8 * 2);
    for (std::size_t i = 0; i < luma.size(); ++i)
        luma[i] = static_cast<uint8_t>(i);
    for (std::size_t i = 0; i < chroma.size(); ++i)
        chroma[i] = static_cast<uint8_t>(200 + i);
    tarvi::video::Picture picture;
    picture.width = 6;
    picture.height = 4;
    picture.plane_count = 2;
    picture.planes[0] = luma.data();
    picture.planes[1] = chroma.data();
    picture.bytes_per_row[0] = 16;
    picture.bytes_per_row[1] = 8;

    Host host;
    // The scripted session ignores the access unit and hands this one picture to the sink for any
    // decode call.
    Decoding decoder(
        host, scripted([&](tarvi::video::Sink& sink, int64_t pts) { sink.picture(picture, pts); }));
    ASSERT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
    // A single one-byte NAL unit passes the walk. The timestamp is larger than 2^32 (4294967296),
    // so narrowing to 32 bits anywhere along the path would show in at.
    ASSERT_EQ(
        decoder.consume(make_packet(tarvi::PacketType::Video, {0, 0, 0, 1, 0x09}, 1234567890123)),
        ConsumeFault::None);
    ASSERT_EQ(host.frames.size(), 1u);
    const tarvi::Picture& handed = host.frames[0].picture;
    // Pointer equality shows the planes were handed on, not copied.
    EXPECT_EQ(handed.planes[0], luma.data());
    EXPECT_EQ(handed.planes[1], chroma.data());
    EXPECT_EQ(handed.bytes_per_row[0], 16u);
    EXPECT_EQ(handed.bytes_per_row[1], 8u);
    EXPECT_EQ(handed.width, 6u);
    EXPECT_EQ(handed.height, 4u);
    EXPECT_EQ(host.frames[0].at, 1234567890123u);
}

TEST(StreamDecoderOutput, PicturesWithAnErrorOrTheWrongShapeAreDropped) {
    const Sample& sample = testsupport::load(testsupport::baseline_640x480());
    ASSERT_TRUE(sample.usable());
    // One 64-byte buffer serves both planes, with the second plane starting 32 bytes in.
    uint8_t plane[64] = {};
    const auto picture_with = [&](int plane_count) {
        tarvi::video::Picture picture;
        picture.width = 4;
        picture.height = 2;
        picture.plane_count = plane_count;
        picture.planes[0] = plane;
        picture.planes[1] = plane + 32;
        picture.bytes_per_row[0] = 4;
        picture.bytes_per_row[1] = 4;
        return picture;
    };
    const tarvi::video::Picture two = picture_with(2);
    const tarvi::video::Picture one = picture_with(1);
    const tarvi::video::Picture three = picture_with(3);
    tarvi::video::Picture no_width = two;
    no_width.width = 0;
    tarvi::video::Picture negative_height = two;
    // Height -1 and width 0 are both refused as having the wrong shape.
    negative_height.height = -1;
    // A failure (status other than 0) carries no picture.
    struct Row {
        const char* label;
        int32_t status;
        const tarvi::video::Picture* picture;
        bool delivered;
    };
    const Row rows[] = {
        {"status 0, two planes", 0, &two, true},
        {"status -1", -1, nullptr, false},
        {"unsupported picture", tarvi::video::UNSUPPORTED_PICTURE, nullptr, false},
        {"status 1", 1, nullptr, false},
        {"no memory for the picture", -12, nullptr, false},
        {"one plane", 0, &one, false},
        {"three planes", 0, &three, false},
        {"width 0", 0, &no_width, false},
        {"height -1", 0, &negative_height, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Host host;
        // A status of 0 delivers the row's picture. Any other status goes through sink.failed with
        // the packet's pts.
        Decoding decoder(host, scripted([&](tarvi::video::Sink& sink, int64_t pts) {
                             if (row.status == 0)
                                 sink.picture(*row.picture, pts);
                             else
                                 sink.failed(row.status, pts);
                         }));
        ASSERT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
        EXPECT_EQ(decoder.consume(make_packet(tarvi::PacketType::Video, {0, 0, 0, 1, 0x09}, 42)),
                  ConsumeFault::None);
        // Each row either delivers its picture or adds exactly one to pictures_dropped, never
        // both.
        EXPECT_EQ(host.frames.size(), row.delivered ? 1u : 0u);
        EXPECT_EQ(decoder.pictures_dropped(), row.delivered ? 0u : 1u);
    }
}

// ---- Audio and ignored packets ----

TEST(StreamDecoderAudio, BlocksPointIntoThePayloadInEveryState) {
    const Sample& sample = testsupport::load(testsupport::baseline_640x480());
    ASSERT_TRUE(sample.usable());
    // Payload sizes: none, one sample, an odd byte count, 20 ms, and the largest packet.
    const std::size_t sizes[] = {1920, 0, 2, 3, 4194304};
    for (const bool configured : {false, true}) {
        Host host;
        Decoding decoder(host, host.session_factory());
        if (configured) {
            ASSERT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
        }
        for (const std::size_t bytes : sizes) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes, configured " +
                         std::to_string(configured));
            std::vector<uint8_t> samples(bytes);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<uint8_t>(i * 7);
            // A timestamp close to the largest int64 value, reduced by the payload size so each
            // row differs. It must come back unchanged.
            const uint64_t timestamp = 0x7FFFFFFFFFFFFFF0ull - bytes;
            const Packet packet = make_packet(tarvi::PacketType::Audio, samples, timestamp);
            // Cleared before each payload, so audio[0] is always the block from this packet.
            host.audio.clear();
            const CallDelta delta(host);
            EXPECT_EQ(decoder.consume(packet), ConsumeFault::None);
            // Audio never touches the decompression layer, whether or not a configuration was
            // received.
            EXPECT_EQ(delta.total(), 0u);
            ASSERT_EQ(host.audio.size(), 1u);
            const CapturedSound& block = host.audio[0];
            EXPECT_EQ(block.pcm.data(), packet.payload.data());
            EXPECT_EQ(block.pcm.size(), bytes);
            EXPECT_EQ(block.at, timestamp);
            EXPECT_TRUE(host.frames.empty());
        }
    }
}

TEST(StreamDecoderIgnored, DroppedInEveryStateWithoutEffect) {
    const Sample& sample = testsupport::load(testsupport::bframes_640x480());
    ASSERT_TRUE(sample.usable());
    // Empty, filler, a real access unit and a real configuration. None of them may act when the
    // packet type is Ignored.
    const std::vector<std::vector<uint8_t>> payloads = {
        {}, std::vector<uint8_t>(100, 0xA5), sample.packets.access_units.at(0), sample.config()};
    // 0: never configured; 1: configured; 2: configured with pictures held by the decoder.
    for (int state = 0; state < 3; ++state) {
        SCOPED_TRACE("state " + std::to_string(state));
        Host host;
        Decoding decoder(host, host.session_factory());
        if (state >= 1) {
            ASSERT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
        }
        // State 2 feeds four B-frame access units, leaving pictures held inside the session when
        // the ignored packets arrive.
        for (std::size_t i = 0; state == 2 && i < 4; ++i)
            ASSERT_EQ(decoder.consume(video_packet(sample, i)), ConsumeFault::None);
        const std::size_t frames_before = host.frames.size();
        for (const auto& payload : payloads) {
            const CallDelta delta(host);
            EXPECT_EQ(decoder.consume(make_packet(tarvi::PacketType::Ignored, payload, 3)),
                      ConsumeFault::None);
            EXPECT_EQ(delta.total(), 0u);
        }
        // No ignored packet may release held pictures or produce new ones.
        EXPECT_EQ(host.frames.size(), frames_before);
        EXPECT_TRUE(host.audio.empty());
        // The session survives in the configured states, so an ignored configuration payload
        // neither replaced nor cancelled the format.
        EXPECT_EQ(runs_session(decoder), state >= 1);
    }
}

// ---- Lifetime ----

TEST(StreamDecoderLifetime, UnconfiguredDecoderMakesNoPlatformCall) {
    Host host;
    // Taken outside the scope, so the destructor's calls are counted as well.
    const CallDelta delta(host);
    {
        Decoding decoder(host, host.session_factory());
        EXPECT_EQ(decoder.consume(make_packet(tarvi::PacketType::Audio, {1, 2, 3, 4}, 5)),
                  ConsumeFault::None);
        EXPECT_EQ(decoder.consume(make_packet(tarvi::PacketType::Ignored, {1}, 5)),
                  ConsumeFault::None);
        // A three-byte configuration is refused without a session being requested.
        EXPECT_NE(decoder.consume(make_packet(tarvi::PacketType::Config, {1, 2, 3}, 5)),
                  ConsumeFault::None);
        // Resetting a decoder that was never configured makes no call and leaves it without a
        // session.
        decoder.reset();
        EXPECT_FALSE(runs_session(decoder));
    }
    EXPECT_EQ(delta.total(), 0u);
}

TEST(StreamDecoderLifetime, ResetEndsTheVideoDecoderAndGivesUpTheFormat) {
    const Sample& sample = testsupport::load(testsupport::baseline_640x480());
    ASSERT_TRUE(sample.usable());
    Host host;
    Decoding decoder(host, host.session_factory());
    ASSERT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
    ASSERT_EQ(decoder.consume(video_packet(sample, 0)), ConsumeFault::None);
    const CallDelta delta(host);
    // Reset drains and ends the running session: one flush and one close.
    decoder.reset();
    EXPECT_FALSE(runs_session(decoder));
    EXPECT_EQ(delta.get().flushes, 1u);
    EXPECT_EQ(delta.get().closes, 1u);
    // After reset the format is gone, so video is refused until a new configuration arrives.
    EXPECT_NE(decoder.consume(video_packet(sample, 1)), ConsumeFault::None);
    // The same configuration is new again after a reset.
    EXPECT_EQ(decoder.consume(config_packet(sample)), ConsumeFault::None);
    // Exactly one new session is opened for the repeated configuration.
    EXPECT_EQ(delta.get().sessions, 1u);
    EXPECT_EQ(decoder.consume(video_packet(sample, 0)), ConsumeFault::None);
    // One picture from before the reset and one from the new session.
    EXPECT_EQ(host.frames.size(), 2u);
}

} // namespace
