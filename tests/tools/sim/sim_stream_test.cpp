// The phone's packet stream as a raw client receives it: layout and timestamps, real-time pacing,
// disconnect and stall, the broken packets, Annex-B files, and attach validation.
#include "tests/support/support.hpp"
#include "tests/tools/sim/client.hpp"
#include "tests/tools/sim/phones.hpp"
#include "tools/sim/simulator.hpp"

#include "platform/h264_sps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using simtest::Fd;
using simtest::NS;
using simtest::RawPacket;
using simtest::small_phone;
using tarvi::sim::BadPacket;
using tarvi::sim::PhoneOptions;
using tarvi::sim::Simulator;
using testsupport::eventually;

// The pointers point into packets and stay valid only while that vector lives unchanged.
std::vector<const RawPacket*> of_type(const std::vector<RawPacket>& packets, uint32_t type) {
    std::vector<const RawPacket*> out;
    for (const RawPacket& packet : packets)
        if (packet.type == type)
            out.push_back(&packet);
    return out;
}

TEST(SimStream, ConfigurationThenVideoAndAudioOnOneClockInRealTime) {
    Simulator sim;
    PhoneOptions phone = small_phone("LAYOUT", 1);
    phone.width = 176;
    phone.height = 144;
    phone.fps = 25;
    // A second phone without audio, read after the first, to show that the clock carries across
    // streams.
    PhoneOptions silent = small_phone("LAYOUT-NOAUDIO", 2);
    silent.audio = false;
    ASSERT_TRUE(sim.attach(phone));
    ASSERT_TRUE(sim.attach(silent));
    ASSERT_TRUE(sim.start());

    const auto wall_start = std::chrono::steady_clock::now();
    Fd fd = simtest::open_stream(sim.path(), phone.id);
    ASSERT_TRUE(fd);
    const std::vector<RawPacket> packets = simtest::read_stream_for(fd.get(), 1000ms);
    const auto wall = std::chrono::steady_clock::now() - wall_start;
    ASSERT_GT(packets.size(), 2u);
    EXPECT_TRUE(simtest::refused_packets(packets).empty());
    EXPECT_GE(wall, 900ms) << "a second of stream takes about a second to arrive";

    // The configuration comes first and describes the phone's picture, as its SPS does.
    ASSERT_EQ(packets[0].type, 1u);
    const auto config = simtest::parse_config(packets[0].payload);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->width, static_cast<uint32_t>(phone.width));
    EXPECT_EQ(config->height, static_cast<uint32_t>(phone.height));
    const auto sps = tarvi::h264::parse_sps(config->sps.data(), config->sps.size());
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->width, config->width);
    EXPECT_EQ(sps->height, config->height);
    // 8 is the H.264 NAL unit type of a picture parameter set.
    EXPECT_EQ(config->pps[0] & 0x1F, 8) << "a PPS NAL unit";

    // Video: one packet per frame at exact frame times, no parameter sets or delimiters inside,
    // and the first one an IDR picture.
    const auto video = of_type(packets, 2);
    const uint64_t t0 = packets[0].timestamp;
    ASSERT_GE(video.size(), static_cast<std::size_t>(phone.fps));
    for (std::size_t k = 0; k < video.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        // At 25 fps each frame is exactly 40 ms after the last, counted from the configuration's
        // timestamp.
        EXPECT_EQ(video[k]->timestamp - t0, k * NS / static_cast<uint64_t>(phone.fps));
        const auto nals = simtest::video_nal_units(video[k]->payload);
        ASSERT_FALSE(nals.empty());
        for (const auto& nal : nals) {
            const int type = nal[0] & 0x1F;
            // Types 7, 8 and 9 are the H.264 SPS, PPS and access unit delimiter, which belong only
            // in the configuration.
            EXPECT_TRUE(type != 7 && type != 8 && type != 9) << "NAL type " << type;
        }
        if (k == 0) {
            EXPECT_TRUE(std::any_of(nals.begin(), nals.end(),
                                    [](const auto& nal) { return (nal[0] & 0x1F) == 5; }));
        }
    }

    // Audio: 10 ms of 48 kHz mono 16-bit per packet, back to back from the same start.
    const auto audio = of_type(packets, 3);
    ASSERT_GE(audio.size(), 90u);
    for (std::size_t j = 0; j < audio.size(); ++j) {
        EXPECT_EQ(audio[j]->timestamp - t0, j * NS / 100);
        // 480 samples of two bytes each, that is 960 bytes per 10 ms packet.
        EXPECT_EQ(audio[j]->payload.size(), 48000u / 100 * 2);
    }
    // An audio packet is sent once its last sample is recorded: after the frames due by the end
    // of its 10 ms, before the frames due later.
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].type != 3)
            continue;
        // An audio packet stamped at 30 ms becomes complete at 40 ms.
        const uint64_t full = packets[i].timestamp + NS / 100;
        for (std::size_t k = 1; k < packets.size(); ++k) {
            if (packets[k].type == 2) {
                EXPECT_TRUE(k < i ? packets[k].timestamp <= full : packets[k].timestamp >= full)
                    << "audio packet " << i << ", frame packet " << k;
            }
        }
    }

    // A later stream continues on the same clock; a phone without audio sends none.
    Fd later = simtest::open_stream(sim.path(), silent.id);
    ASSERT_TRUE(later);
    const auto quiet = simtest::read_stream_for(later.get(), 300ms);
    ASSERT_FALSE(quiet.empty());
    EXPECT_GT(quiet[0].timestamp, packets.back().timestamp);
    EXPECT_TRUE(of_type(quiet, 3).empty());
    EXPECT_GT(of_type(quiet, 2).size(), 2u);
    EXPECT_TRUE(simtest::refused_packets(quiet).empty());

    const auto stats = sim.stats(phone.serial);
    // One stream was opened to this phone, and it is still counted as streaming because its reader
    // has not closed yet.
    EXPECT_EQ(stats.connections, 1u);
    EXPECT_TRUE(stats.streaming);
    EXPECT_GE(stats.frames_sent, video.size());
    EXPECT_GE(stats.audio_packets, audio.size());
    std::size_t bytes = 0;
    for (const RawPacket& packet : packets)
        bytes += 24 + packet.payload.size();
    // The counts are lower bounds, since the phone may have sent more than the read window took
    // in.
    EXPECT_GE(stats.bytes_sent, bytes);
}

// The phone ends each of its streams after disconnect_after seconds, and a second stream to the
// same phone gets the same treatment.
TEST(SimStream, DisconnectAfterClosesEveryStream) {
    Simulator sim;
    PhoneOptions phone = small_phone("DISCONNECT", 1);
    phone.disconnect_after = 0.3;
    ASSERT_TRUE(sim.attach(phone));
    ASSERT_TRUE(sim.start());
    for (int stream = 0; stream < 2; ++stream) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        Fd fd = simtest::open_stream(sim.path(), phone.id);
        ASSERT_TRUE(fd);
        std::vector<RawPacket> packets;
        RawPacket packet;
        // read_packet fails on both a close and a time-out; at_end_of_stream then tells the two
        // apart.
        while (simtest::read_packet(fd.get(), packet))
            packets.push_back(packet);
        EXPECT_TRUE(simtest::at_end_of_stream(fd.get())) << "closed, not timed out";
        ASSERT_FALSE(packets.empty());
        EXPECT_TRUE(simtest::refused_packets(packets).empty());
        // The stream ends within one frame period before disconnect_after: the span stays under
        // 0.3 s, yet adding one frame period reaches it.
        const uint64_t span = packets.back().timestamp - packets.front().timestamp;
        EXPECT_LT(span, static_cast<uint64_t>(phone.disconnect_after * NS));
        EXPECT_GE(span + NS / static_cast<uint64_t>(phone.fps),
                  static_cast<uint64_t>(phone.disconnect_after * NS))
            << "the stream ran until its disconnect time";
    }
    EXPECT_EQ(sim.stats(phone.serial).connections, 2u);
}

// After stall_after the phone sends nothing but keeps the connection. Only a detach or the reader
// leaving ends it.
TEST(SimStream, StallKeepsTheTunnelOpenButSilent) {
    Simulator sim;
    PhoneOptions phone = small_phone("STALL", 1);
    phone.stall_after = 0.3;
    ASSERT_TRUE(sim.attach(phone));
    ASSERT_TRUE(sim.start());

    Fd fd = simtest::open_stream(sim.path(), phone.id);
    ASSERT_TRUE(fd);
    // The 800 ms time-out is what ends the read loop once the stall begins.
    simtest::set_receive_timeout(fd.get(), 800ms);
    std::vector<RawPacket> packets;
    RawPacket packet;
    while (simtest::read_packet(fd.get(), packet))
        packets.push_back(packet);
    ASSERT_FALSE(packets.empty());
    EXPECT_LT(packets.back().timestamp - packets.front().timestamp,
              static_cast<uint64_t>(phone.stall_after * NS));
    // A time-out with no end of stream means the connection is silent but still open.
    simtest::set_receive_timeout(fd.get(), 300ms);
    EXPECT_FALSE(simtest::at_end_of_stream(fd.get())) << "silent, yet still open";
    EXPECT_TRUE(sim.stats(phone.serial).streaming);

    ASSERT_TRUE(sim.detach(phone.serial));
    // The long time-out gives the detach time to close the stream, so only a close can end this
    // wait.
    simtest::set_receive_timeout(fd.get(), 5000ms);
    EXPECT_TRUE(simtest::at_end_of_stream(fd.get())) << "detach ends the stall";

    // A stalled stream whose reader leaves ends by itself.
    ASSERT_TRUE(sim.attach(phone));
    Fd second = simtest::open_stream(sim.path(), phone.id);
    ASSERT_TRUE(second);
    ASSERT_TRUE(simtest::read_packet(second.get(), packet));
    ASSERT_TRUE(sim.stats(phone.serial).streaming);
    // Dropping the descriptor closes the client's side; eventually polls the stats until the phone
    // notices and stops streaming.
    second = Fd();
    EXPECT_TRUE(eventually([&] { return !sim.stats(phone.serial).streaming; }));
}

// What each broken packet must look like: it breaks exactly the one rule of its kind.
struct BadCase {
    BadPacket kind;
    const char* name;
    std::function<bool(const std::vector<RawPacket>&, std::size_t)> matches;
};

// The packet is taken by value, so the change never touches the received packet.
RawPacket with(RawPacket packet, const std::function<void(RawPacket&)>& change) {
    change(packet);
    return packet;
}

const std::vector<BadCase>& bad_cases() {
    // Each matcher checks that the packet breaks its rule and that repairing only that field makes
    // follows_rules pass, which shows that no other rule was broken.
    static const std::vector<BadCase> cases = {
        {BadPacket::BadMagic, "magic",
         [](const auto& packets, std::size_t i) {
             const RawPacket& p = packets[i];
             return !p.magic_ok() &&
                    with(p, [](RawPacket& q) { q.magic = {'T', 'R', '0', '1'}; }).follows_rules();
         }},
        {BadPacket::ReservedBits, "reserved",
         [](const auto& packets, std::size_t i) {
             const RawPacket& p = packets[i];
             return p.reserved != 0 &&
                    with(p, [](RawPacket& q) { q.reserved = 0; }).follows_rules();
         }},
        {BadPacket::OddAudioLength, "odd-audio",
         [](const auto& packets, std::size_t i) {
             const RawPacket& p = packets[i];
             // The declared length is odd and all of its bytes arrived; one byte less makes the
             // length even and the packet passes.
             return p.type == 3 && p.length % 2 == 1 && p.payload.size() == p.length &&
                    with(p, [](RawPacket& q) { q.length -= 1; }).follows_rules();
         }},
        {BadPacket::OversizeLength, "oversize",
         [](const auto& packets, std::size_t i) {
             const RawPacket& p = packets[i];
             // The length is exactly one byte over MAX_PAYLOAD and the whole payload was sent;
             // capping the length makes the packet pass.
             return p.length == simtest::MAX_PAYLOAD + 1 && p.payload.size() == p.length &&
                    with(p, [](RawPacket& q) { q.length = simtest::MAX_PAYLOAD; }).follows_rules();
         }},
        {BadPacket::VideoBeforeConfig, "video-before-config",
         [](const auto& packets, std::size_t i) {
             // This break is one of order only: a video packet that passes on its own arrives
             // first, and the configuration follows it.
             return i == 0 && packets[0].type == 2 && packets[0].follows_rules() &&
                    packets.size() > 1 && packets[1].type == 1;
         }},
        {BadPacket::BadConfiguration, "bad-config",
         [](const auto& packets, std::size_t i) {
             // A well-formed configuration whose SPS parses but gives a picture size other than
             // the one the configuration declares.
             const RawPacket& p = packets[i];
             const auto config = simtest::parse_config(p.payload);
             const auto sps = config
                                  ? tarvi::h264::parse_sps(config->sps.data(), config->sps.size())
                                  : std::nullopt;
             return p.type == 1 && p.follows_rules() && sps &&
                    (sps->width != config->width || sps->height != config->height);
         }},
    };
    return cases;
}

// Phones are attached with ids 1, 2, … in the order of bad_cases, and each name goes through
// parse_bad_packet and back to its kind. Each phone is then read twice, and only the first stream
// may carry the broken packet, placed bad_after seconds in.
TEST(SimStream, EachBadPacketKindComesOnceOnTheFirstStreamOnly) {
    Simulator sim;
    const double bad_after = 0.2;
    uint32_t id = 0;
    for (const BadCase& c : bad_cases()) {
        PhoneOptions phone = small_phone(std::string("BAD-") + c.name, ++id);
        BadPacket parsed = BadPacket::None;
        ASSERT_TRUE(tarvi::sim::parse_bad_packet(c.name, parsed)) << c.name;
        EXPECT_EQ(parsed, c.kind) << c.name;
        phone.bad_packet = parsed;
        phone.bad_after = bad_after;
        ASSERT_TRUE(sim.attach(phone));
    }
    BadPacket unused;
    EXPECT_FALSE(tarvi::sim::parse_bad_packet("none-such", unused));
    ASSERT_TRUE(sim.start());

    // All phones at once: two streams each, one after the other.
    std::map<std::string, std::vector<std::vector<RawPacket>>> streams;
    for (const BadCase& c : bad_cases())
        streams[c.name].resize(2);
    std::vector<std::thread> readers;
    // The ids are counted again in the same order, so each reader opens the phone attached for its
    // case.
    id = 0;
    for (const BadCase& c : bad_cases()) {
        auto& mine = streams[c.name];
        // All map entries exist before any thread starts and none are added while they run, so
        // each thread's reference to its own entry stays valid.
        readers.emplace_back([&sim, &mine, phone_id = ++id, bad_after] {
            for (auto& packets : mine) {
                Fd fd = simtest::open_stream(sim.path(), phone_id);
                if (fd)
                    packets = simtest::read_stream_for(
                        fd.get(), std::chrono::nanoseconds(static_cast<int64_t>(
                                      (bad_after + 0.3) * static_cast<double>(NS))));
            }
        });
    }
    for (std::thread& reader : readers)
        reader.join();

    for (const BadCase& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        const auto& first = streams[c.name][0];
        const auto& second = streams[c.name][1];
        ASSERT_GT(first.size(), 10u);
        ASSERT_GT(second.size(), 10u);
        const std::vector<std::size_t> refused = simtest::refused_packets(first);
        ASSERT_EQ(refused.size(), 1u) << "exactly one broken packet";
        EXPECT_TRUE(c.matches(first, refused[0]));
        // A video-before-config break is the stream's first packet, so it has no offset to check.
        if (c.kind != BadPacket::VideoBeforeConfig) {
            const uint64_t offset = first[refused[0]].timestamp - first[0].timestamp;
            EXPECT_EQ(offset, static_cast<uint64_t>(bad_after * static_cast<double>(NS)));
        }
        EXPECT_TRUE(simtest::refused_packets(second).empty()) << "the second stream is clean";
        EXPECT_EQ(second[0].type, 1u);
    }
}

// Annex-B text of a stream: each access unit after a delimiter, parameter sets repeated, start
// codes of three and four bytes, and trailing zero bytes.
std::vector<uint8_t> annexb_file(const simtest::StreamConfig& config,
                                 const std::vector<std::vector<std::span<const uint8_t>>>& units) {
    std::vector<uint8_t> out;
    bool long_code = false;
    auto put = [&](std::span<const uint8_t> nal) {
        if (long_code)
            out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
        long_code = !long_code;
    };
    const uint8_t delimiter[] = {0x09, 0xF0};
    for (std::size_t i = 0; i < units.size(); ++i) {
        put(delimiter);
        if (i % 4 == 0) {
            put(config.sps);
            put(config.pps);
        }
        for (const auto& nal : units[i])
            put(nal);
        if (i % 3 == 0)
            out.insert(out.end(), {0, 0});
    }
    return out;
}

// A stream from a generated phone is written as an Annex-B file with delimiters, repeated
// parameter sets, mixed start codes and padding. A phone playing that file must send the same
// configuration and the same frames, looped, with all of that stripped.
TEST(SimStream, LoopsAnAnnexBFileWithoutDelimitersOrParameterSets) {
    testsupport::TempDir dir;
    Simulator source;
    ASSERT_TRUE(source.attach(small_phone("SOURCE", 1)));
    ASSERT_TRUE(source.start());
    Fd fd = simtest::open_stream(source.path(), 1);
    ASSERT_TRUE(fd);
    const auto original = simtest::read_stream_for(fd.get(), 300ms);
    fd = Fd();
    const auto config = simtest::parse_config(original.at(0).payload);
    ASSERT_TRUE(config);
    std::vector<std::vector<std::span<const uint8_t>>> units;
    std::vector<std::vector<uint8_t>> payloads;
    for (const RawPacket* packet : of_type(original, 2)) {
        units.push_back(simtest::video_nal_units(packet->payload));
        payloads.push_back(packet->payload);
    }
    ASSERT_GE(units.size(), 6u);
    const std::vector<uint8_t> file = annexb_file(*config, units);
    testsupport::write_file(dir.file("loop.h264"), file.data(), file.size());

    Simulator sim;
    PhoneOptions phone = small_phone("FILE", 1);
    phone.h264_file = dir.file("loop.h264");
    phone.fps = 120;
    phone.width = phone.height = 0; // not used for files
    ASSERT_TRUE(sim.attach(phone)) << sim.last_error();
    ASSERT_TRUE(sim.start());
    Fd stream = simtest::open_stream(sim.path(), phone.id);
    ASSERT_TRUE(stream);
    const auto packets = simtest::read_stream_for(
        stream.get(), std::chrono::nanoseconds(2 * payloads.size() * NS / 120 + NS / 20));
    EXPECT_TRUE(simtest::refused_packets(packets).empty());
    ASSERT_EQ(packets.at(0).type, 1u);
    EXPECT_EQ(packets[0].payload, original[0].payload)
        << "the same size, SPS and PPS, the size read from the SPS";
    const auto video = of_type(packets, 2);
    ASSERT_GT(video.size(), 2 * payloads.size());
    for (std::size_t k = 0; k < video.size(); ++k)
        EXPECT_EQ(video[k]->payload, payloads[k % payloads.size()]) << "frame " << k;
}

TEST(SimStream, GroupsSlicesOfAnEncodedFileIntoAccessUnits) {
    // Two slices per picture and no delimiters: access units are told apart by first_mb_in_slice.
    const int frames = 12;
    // The encoded file is cached, and the encoder writes to a .tmp name first, so a failed run
    // never leaves a partial file at path.
    const std::string path = testsupport::media_cache_dir() + "/sim-two-slices-320x240.h264";
    if (testsupport::read_file_if_present(path).empty()) {
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v " +
            std::to_string(frames) +
            " -c:v libx264 -pix_fmt yuv420p -profile:v baseline -tune zerolatency -threads 2 "
            "-f h264 '" +
            path + ".tmp' && mv '" + path + ".tmp' '" + path + "'";
        ASSERT_EQ(testsupport::run(command), 0) << command;
    }
    Simulator sim;
    PhoneOptions phone = small_phone("SLICES", 1);
    phone.h264_file = path;
    phone.fps = 120;
    ASSERT_TRUE(sim.attach(phone)) << sim.last_error();
    ASSERT_TRUE(sim.start());
    Fd stream = simtest::open_stream(sim.path(), phone.id);
    ASSERT_TRUE(stream);
    const auto packets = simtest::read_stream_for(
        stream.get(), std::chrono::nanoseconds(2 * frames * NS / 120 + NS / 20));
    EXPECT_TRUE(simtest::refused_packets(packets).empty());
    const auto config = simtest::parse_config(packets.at(0).payload);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->width, 320u);
    EXPECT_EQ(config->height, 240u);
    const auto video = of_type(packets, 2);
    ASSERT_GT(video.size(), static_cast<std::size_t>(2 * frames));
    for (std::size_t k = 0; k < video.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        std::size_t slices = 0;
        for (const auto& nal : simtest::video_nal_units(video[k]->payload))
            slices += (nal[0] & 0x1F) == 1 || (nal[0] & 0x1F) == 5;
        EXPECT_EQ(slices, 2u);
        // From the second pass on, each frame repeats the one a file length earlier.
        if (k >= static_cast<std::size_t>(frames)) {
            EXPECT_EQ(video[k]->payload, video[k - frames]->payload) << "the file loops";
        }
    }
}

TEST(SimStream, AttachRefusesUnusableOptions) {
    testsupport::TempDir dir;
    const uint8_t junk[] = {0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 1, 0x41, 0x9a};
    testsupport::write_file(dir.file("no-parameter-sets.h264"), junk, sizeof junk);
    testsupport::write_file(dir.file("empty.h264"), "", 0);

    Simulator sim;
    // The TAKEN phone holds serial TAKEN and id 7, so the cases can collide with both.
    ASSERT_TRUE(sim.attach(small_phone("TAKEN", 7)));
    struct Case {
        const char* what;
        std::function<void(PhoneOptions&)> change;
    };
    const Case cases[] = {
        {"missing file", [&](PhoneOptions& p) { p.h264_file = dir.file("none.h264"); }},
        {"file without parameter sets",
         [&](PhoneOptions& p) { p.h264_file = dir.file("no-parameter-sets.h264"); }},
        {"empty file", [&](PhoneOptions& p) { p.h264_file = dir.file("empty.h264"); }},
        {"odd width", [](PhoneOptions& p) { p.width = 161; }},
        {"too small", [](PhoneOptions& p) { p.height = 8; }},
        {"too large", [](PhoneOptions& p) { p.width = 3842; }},
        {"no frame rate", [](PhoneOptions& p) { p.fps = 0; }},
        {"negative time", [](PhoneOptions& p) { p.stall_after = -1; }},
        {"serial taken", [](PhoneOptions& p) { p.serial = "TAKEN"; }},
        {"id taken", [](PhoneOptions& p) { p.id = 7; }},
        {"id 0", [](PhoneOptions& p) { p.id = 0; }},
        {"empty serial", [](PhoneOptions& p) { p.serial.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a free serial and id and changes one thing, so a refusal can only
        // come from that change.
        PhoneOptions phone = small_phone("FRESH", 8);
        c.change(phone);
        EXPECT_FALSE(sim.attach(phone));
        EXPECT_FALSE(sim.last_error().empty());
    }
    // No refused attach registered anything, and the unchanged FRESH phone still attaches
    // afterwards.
    EXPECT_EQ(sim.serials(), std::vector<std::string>{"TAKEN"});
    EXPECT_TRUE(sim.attach(small_phone("FRESH", 8))) << "the same phone with usable options";
}

} // namespace
