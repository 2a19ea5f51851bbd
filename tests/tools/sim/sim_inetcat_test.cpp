// libusbmuxd's own client, inetcat, against the simulator: it must find the phone by serial among
// several and receive the phone's stream, which proves the simulator speaks the real daemon's
// protocol and not only our client's idea of it.
#include "tests/support/support.hpp"
#include "tests/tools/sim/client.hpp"
#include "tools/sim/simulator.hpp"

#include "platform/h264_sps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using namespace std::chrono_literals;
using simtest::NS;
using tarvi::sim::PhoneOptions;
using tarvi::sim::Simulator;

std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

TEST(SimInetcat, ReceivesTheChosenPhonesStream) {
    testsupport::TempDir dir;
    Simulator sim;
    PhoneOptions other;
    other.serial = "00008110-0000000000000001";
    other.id = 5;
    other.width = 160;
    other.height = 120;
    PhoneOptions chosen;
    chosen.serial = "00008110-0000000000000002";
    chosen.id = 6;
    chosen.width = 352;
    chosen.height = 288;
    chosen.fps = 25;
    chosen.disconnect_after = 1.0; // inetcat exits when the tunnel closes
    ASSERT_TRUE(sim.attach(other));
    ASSERT_TRUE(sim.attach(chosen));
    ASSERT_TRUE(sim.start());

    // inetcat stops at the end of its standard input, so it gets a pipe that stays open until
    // inetcat ends by itself: when the phone closes the tunnel, or when it finds no phone.
    const std::string output = dir.file("stream.bin");
    const std::string exit_file = dir.file("exit.txt");
    const std::string command = "USBMUXD_SOCKET_ADDRESS=UNIX:" + sim.path() + " inetcat -u " +
                                chosen.serial + " 52148 > '" + output + "' 2> '" +
                                dir.file("stderr.txt") + "'; echo $? > '" + exit_file + "'";
    FILE* input = ::popen(command.c_str(), "w");
    ASSERT_NE(input, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (testsupport::read_file_if_present(exit_file).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ::pclose(input);
    EXPECT_EQ(text_of(testsupport::read_file(exit_file)), "0\n")
        << "inetcat: " << text_of(testsupport::read_file(dir.file("stderr.txt")));
    ASSERT_EQ(sim.stats(chosen.serial).connections, 1u);
    EXPECT_EQ(sim.stats(other.serial).connections, 0u);

    const std::vector<uint8_t> bytes = testsupport::read_file(output);
    const std::vector<simtest::RawPacket> packets = simtest::parse_packets(bytes);
    ASSERT_GT(packets.size(), 2u);
    EXPECT_EQ(bytes.size(), sim.stats(chosen.serial).bytes_sent) << "every byte arrived";
    EXPECT_TRUE(simtest::refused_packets(packets).empty());

    ASSERT_EQ(packets[0].type, 1u);
    const auto config = simtest::parse_config(packets[0].payload);
    ASSERT_TRUE(config);
    const auto sps = tarvi::h264::parse_sps(config->sps.data(), config->sps.size());
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->width, static_cast<uint32_t>(chosen.width));
    EXPECT_EQ(sps->height, static_cast<uint32_t>(chosen.height));

    uint64_t last_video = 0, last_audio = 0;
    std::size_t frames = 0, audio = 0;
    for (std::size_t i = 1; i < packets.size(); ++i) {
        const simtest::RawPacket& packet = packets[i];
        ASSERT_TRUE(packet.type == 2 || packet.type == 3) << "packet " << i;
        uint64_t& last = packet.type == 2 ? last_video : last_audio;
        if (last != 0) {
            EXPECT_GT(packet.timestamp, last) << "packet " << i;
        }
        last = packet.timestamp;
        (packet.type == 2 ? frames : audio)++;
    }
    // About the disconnect time's worth of each.
    const double seconds = chosen.disconnect_after;
    EXPECT_NEAR(static_cast<double>(frames), seconds * chosen.fps, 2);
    EXPECT_NEAR(static_cast<double>(audio), seconds * 100, 2);
    EXPECT_LT(packets.back().timestamp - packets[0].timestamp,
              static_cast<uint64_t>(seconds * static_cast<double>(NS)));
}

} // namespace
