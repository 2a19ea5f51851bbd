// orvanto-doctor's parts: the phone clock's rate from the packets as they are read, and the
// escaping of what the daemon and the phone send into JSON and onto a terminal.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/byte_io.hpp"
#include "platform/socket.hpp"
#include "tools/doctor/diagnosis.hpp"
#include "tools/doctor/report.hpp"
#include "tools/doctor/stream_watch.hpp"
#include "tools/sim/media.hpp"

namespace {

using tarvi::doctor::StreamWatch;
using Clock = std::chrono::steady_clock;

constexpr uint64_t MS = 1'000'000;
constexpr uint64_t AUDIO_PACKET_NS = 10 * MS;
const std::vector<uint8_t> SILENCE(960, 0); // 10 ms of 48 kHz mono

tarvi::Packet audio_packet(uint64_t timestamp) {
    tarvi::Packet packet;
    packet.type = tarvi::PacketType::Audio;
    packet.timestamp = timestamp;
    packet.payload = SILENCE;
    return packet;
}

// A phone whose clock runs `ppm` fast sends 20 s of audio; the packets reach this computer after
// a delay of 1 to 3 ms, every 50th one up to 40 ms late (a busy reader), as the same function
// the doctor calls for every packet sees them.
TEST(DoctorClock, RateOfAPhoneClockFromPacketArrivals) {
    for (const double ppm : {300.0, -300.0, 0.0, 40.0}) {
        SCOPED_TRACE(ppm);
        StreamWatch watch;
        const uint64_t phone_start = 3'600'000 * MS;
        const uint64_t host_start = 77'000 * MS;
        uint32_t noise = 12345;
        for (uint64_t k = 0; k < 2000; ++k) {
            noise = noise * 1103515245u + 12345u;
            const uint64_t phone_elapsed = k * AUDIO_PACKET_NS;
            const auto host_elapsed = static_cast<uint64_t>(
                std::llround(static_cast<double>(phone_elapsed) / (1.0 + ppm * 1e-6)));
            uint64_t delay = MS + (noise >> 8) % (2 * MS);
            if (k % 50 == 49)
                delay += (noise >> 4) % (40 * MS);
            ASSERT_EQ(watch.take(audio_packet(phone_start + phone_elapsed),
                                 tarvi::host_time(host_start + host_elapsed + delay)),
                      tarvi::ConsumeFault::None);
        }
        const tarvi::doctor::StreamFigures figures = watch.figures();
        ASSERT_TRUE(figures.clock_ppm.has_value());
        EXPECT_NEAR(*figures.clock_ppm, ppm, 10.0);
    }
}

// The same through the doctor's whole stream check in real time: a stream over a socket whose
// timestamps run 300 ppm fast, read for 20 s. Each packet is stamped with the phone's time at
// the moment it is sent, so that a sender woken late on a loaded computer sends a late stamp,
// not an early packet: what the doctor sees late is only the reading, as with a real phone.
TEST(DoctorClock, PhoneClock300PpmFastOver20Seconds) {
    std::string error;
    const auto video = tarvi::sim::encode_pattern(160, 120, 30, error);
    ASSERT_NE(video, nullptr) << error;
    tarvi::SocketPair pair = tarvi::make_socket_pair();
    ASSERT_TRUE(pair.first && pair.second);
    tarvi::UniqueFd reader = std::move(pair.first);
    tarvi::UniqueFd writer = std::move(pair.second);
    timeval timeout{2, 0};
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    constexpr double PPM = 300;
    constexpr double SECONDS = 20;
    std::atomic<bool> stop{false};
    std::thread phone([&] {
        const auto send_packet = [&](tarvi::PacketType type, uint64_t timestamp,
                                     const std::vector<uint8_t>& payload) {
            uint8_t header[24] = {'T', 'R', '0', '1'};
            tarvi::store_be32(header + 4, static_cast<uint32_t>(type));
            tarvi::store_be32(header + 8, static_cast<uint32_t>(payload.size()));
            tarvi::store_be64(header + 12, timestamp);
            std::vector<uint8_t> bytes(header, header + sizeof header);
            bytes.insert(bytes.end(), payload.begin(), payload.end());
            return ::send(writer.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(bytes.size());
        };
        const Clock::time_point start = Clock::now();
        const uint64_t phone_start = 3'600'000 * MS;
        // The phone's time now: its clock gains 300 ns a ms on the host's.
        const auto phone_now = [&] {
            const auto host_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            return phone_start +
                   static_cast<uint64_t>(static_cast<double>(host_ns) * (1 + PPM * 1e-6));
        };
        if (!send_packet(tarvi::PacketType::Config, phone_start, video->config))
            return;
        const uint64_t frame_ns = 1'000'000'000 / 30;
        uint64_t frame = 0, audio = 0;
        while (!stop) {
            const uint64_t video_at = frame * frame_ns, audio_at = audio * AUDIO_PACKET_NS;
            const uint64_t at = std::min(video_at, audio_at);
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(at));
            bool sent = false;
            if (video_at <= audio_at) {
                sent = send_packet(tarvi::PacketType::Video, phone_now(),
                                   video->units[frame % video->units.size()]);
                ++frame;
            } else {
                sent = send_packet(tarvi::PacketType::Audio, phone_now(), SILENCE);
                ++audio;
            }
            if (!sent)
                return;
        }
    });
    tarvi::doctor::Report report;
    tarvi::doctor::watch(reader.get(), SECONDS, report);
    stop = true;
    ::shutdown(writer.get(), SHUT_RDWR);
    phone.join();

    EXPECT_EQ(report.verdict, tarvi::doctor::Verdict::Ok) << report.reason;
    ASSERT_TRUE(report.stream.has_value());
    EXPECT_EQ(report.stream->width, 160u);
    ASSERT_TRUE(report.stream->clock_ppm.has_value());
    EXPECT_NEAR(*report.stream->clock_ppm, PPM, 100.0);
    std::printf("phone clock %+.0f ppm, measured %+.1f ppm\n", PPM, *report.stream->clock_ppm);
}

// ---- What the daemon sends, written out ----

TEST(DoctorReport, JsonStringsAreEscapedAndValidUtf8) {
    struct Row {
        const char* label;
        std::string in;
        std::string out; // between the quotes
    };
    const Row rows[] = {
        {"plain", "00008110-000A1B2C3D4E5F60", "00008110-000A1B2C3D4E5F60"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"control characters", std::string("\n\t\x01\x1f\x7f\b\f\r", 8),
         "\\n\\t\\u0001\\u001f\\u007f\\b\\f\\r"},
        {"a NUL inside", std::string("a\0b", 3), "a\\u0000b"},
        {"UTF-8 kept", "P\xc3\xa4r-\xf0\x9f\x93\xb1-\xe6\x97\xa5",
         "P\xc3\xa4r-\xf0\x9f\x93\xb1-\xe6\x97\xa5"},
        {"line separator",
         "a\xe2\x80\xa8"
         "b",
         "a\\u2028b"},
        {"a lone byte above ASCII",
         "a\xff"
         "b",
         "a\\ufffdb"},
        {"a sequence cut short", "a\xc3", "a\\ufffd"},
        {"an overlong slash", "\xc0\xaf", "\\ufffd\\ufffd"},
        {"an overlong three-byte form", "\xe0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
        {"a surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string quoted = tarvi::doctor::json_string(row.in);
        EXPECT_EQ(quoted, "\"" + row.out + "\"");
        EXPECT_TRUE(nlohmann::json::accept(quoted)) << quoted;
    }
}

TEST(DoctorReport, HostileSerialsStayInsideTheirStringAndOffTheTerminal) {
    tarvi::doctor::Report report;
    report.verdict = tarvi::doctor::Verdict::NoPhone;
    report.reason = "No phone with the serial number \x1b]0;owned\x07 is attached.";
    report.address = "UNIX:/tmp/a \"b\"";
    const std::string hostile = "\",\"verdict\":\"ok\"}\n\x1b[2J\\";
    report.phones = {{1, hostile, "USB"}, {4294967295u, "B", "Network\x01"}};
    const nlohmann::json parsed = nlohmann::json::parse(tarvi::doctor::to_json(report));
    EXPECT_EQ(parsed["verdict"], "no_phone");
    EXPECT_EQ(parsed["reason"], report.reason);
    EXPECT_EQ(parsed["address"], report.address);
    ASSERT_EQ(parsed["phones"].size(), 2u);
    EXPECT_EQ(parsed["phones"][0]["serial"], hostile);
    EXPECT_EQ(parsed["phones"][1]["id"], 4294967295u);
    EXPECT_EQ(parsed["phones"][1]["connection"], "Network\x01");
    EXPECT_FALSE(parsed.contains("stream"));

    const std::string text = tarvi::doctor::to_text(report, {});
    for (const char c : text)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int{c};
    EXPECT_NE(text.find("\\x1b[2J\\\\"), std::string::npos) << text;
    EXPECT_NE(text.find("Network\\x01"), std::string::npos) << text;
}

} // namespace
