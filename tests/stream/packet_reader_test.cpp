// The packet reader over real descriptors: pipes and socket pairs, data arriving in pieces,
// interrupted reads, every header rule, end of stream and payload storage reuse.
#include "platform/byte_io.hpp"
#include "platform/socket.hpp"
#include "stream/packet.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tarvi::MAX_PAYLOAD;
using tarvi::Packet;
using tarvi::PacketFault;
using tarvi::read_exact;
using tarvi::read_packet;
using tarvi::ReadFault;
using Bytes = std::vector<uint8_t>;

enum class ChannelKind { Pipe, SocketPair };

const char* kind_name(ChannelKind kind) {
    return kind == ChannelKind::Pipe ? "pipe" : "socketpair";
}

struct Channel {
    tarvi::UniqueFd reader;
    tarvi::UniqueFd writer;
};

Channel open_channel(ChannelKind kind) {
    int fds[2] = {-1, -1};
    const int rc =
        kind == ChannelKind::Pipe ? ::pipe(fds) : ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    EXPECT_EQ(rc, 0) << "cannot open a " << kind_name(kind);
    return {tarvi::UniqueFd(fds[0]), tarvi::UniqueFd(fds[1])};
}

void write_all(int fd, const uint8_t* data, std::size_t size) {
    ASSERT_TRUE(tarvi::write_all(fd, data, size)) << "write failed, errno " << errno;
}

void write_all(int fd, const Bytes& bytes) {
    write_all(fd, bytes.data(), bytes.size());
}

// Bytes written into the channel and not read yet.
int pending(int fd) {
    int count = -1;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &count), 0);
    return count;
}

void pause_briefly() {
    ::usleep(100);
}

// A packet type's value on the wire.
constexpr uint32_t wire_type(tarvi::PacketType type) {
    return static_cast<uint32_t>(type);
}

struct Header {
    std::array<uint8_t, 4> magic{'T', 'R', '0', '1'};
    uint32_t type = wire_type(tarvi::PacketType::Video);
    uint32_t length = 0;
    uint64_t timestamp = 0;
    std::array<uint8_t, 4> reserved{};

    Bytes encode() const {
        Bytes out(magic.begin(), magic.end());
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(type >> shift));
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(length >> shift));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(timestamp >> shift));
        out.insert(out.end(), reserved.begin(), reserved.end());
        return out;
    }
};

Bytes pattern(std::size_t size, uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return out;
}

struct Message {
    tarvi::PacketType type;
    uint64_t timestamp;
    Bytes payload;

    Bytes wire() const {
        Bytes out = Header{.type = wire_type(type),
                           .length = static_cast<uint32_t>(payload.size()),
                           .timestamp = timestamp}
                        .encode();
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
};

void expect_packet(const Packet& packet, const Message& message) {
    EXPECT_EQ(packet.type, message.type);
    EXPECT_EQ(packet.timestamp, message.timestamp);
    EXPECT_EQ(packet.payload, message.payload);
}

pid_t current_tid() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// True once thread `tid` sleeps inside read(2) on `fd`; false if `finished` is set first.
bool wait_until_blocked_in_read(pid_t tid, int fd, const std::atomic<bool>& finished) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    while (!finished) {
        std::ifstream in(path);
        long number = -1;
        std::string first_arg;
        // A running thread shows "running" instead of a system call number.
        if (in >> number >> first_arg && number == SYS_read &&
            std::stol(first_arg, nullptr, 16) == fd)
            return true;
        pause_briefly();
    }
    return false;
}

// Waits until the reader has taken every byte written so far, so that the next write can only
// reach it through another read call; gives up when the reader has finished.
void wait_until_drained(int read_fd, const std::atomic<bool>& finished) {
    while (!finished && pending(read_fd) > 0)
        pause_briefly();
}

// ---------------------------------------------------------------------------------------------

TEST(ReadExact, SizeZeroSucceedsWithoutReading) {
    // An invalid descriptor: any read call would fail with EBADF.
    uint8_t byte = 0x5a;
    EXPECT_EQ(read_exact(-1, &byte, 0), ReadFault::None);
    EXPECT_EQ(read_exact(-1, nullptr, 0), ReadFault::None);
    EXPECT_EQ(byte, 0x5a);
    EXPECT_EQ(read_exact(-1, &byte, 1), ReadFault::Failed);
}

class ReaderOverChannel : public ::testing::TestWithParam<ChannelKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, ReaderOverChannel,
                         ::testing::Values(ChannelKind::Pipe, ChannelKind::SocketPair),
                         [](const auto& test) { return std::string(kind_name(test.param)); });

// Two packets written in pieces: one header byte, then the other 23, then the rest in small
// writes whose boundaries fall anywhere, including across the second header. Every write waits
// until the reader has drained the previous one, so each piece is a read call of its own.
TEST_P(ReaderOverChannel, AssemblesPacketsArrivingInPieces) {
    Channel channel = open_channel(GetParam());
    const std::vector<Message> messages = {
        {tarvi::PacketType::Video, 123456789, pattern(1000, 1)},
        {tarvi::PacketType::Audio, 123456790, pattern(38, 2)},
    };
    Bytes stream;
    for (const Message& message : messages) {
        const Bytes wire = message.wire();
        stream.insert(stream.end(), wire.begin(), wire.end());
    }

    std::atomic<bool> finished{false};
    std::thread writer([&] {
        const std::vector<std::size_t> first = {1, 23};
        const std::vector<std::size_t> cycle = {1, 2, 3, 5, 8, 13, 21, 34};
        std::size_t offset = 0;
        for (std::size_t i = 0; offset < stream.size() && !finished; ++i) {
            const std::size_t want = i < first.size() ? first[i] : cycle[(i - first.size()) % 8];
            const std::size_t size = std::min(want, stream.size() - offset);
            write_all(channel.writer.get(), stream.data() + offset, size);
            offset += size;
            wait_until_drained(channel.reader.get(), finished);
        }
    });

    Packet packet;
    bool results[2] = {};
    for (int i = 0; i < 2; ++i) {
        results[i] = read_packet(channel.reader.get(), packet) == PacketFault::None;
        if (!results[i])
            break;
        expect_packet(packet, messages[i]);
    }
    finished = true;
    writer.join();
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_EQ(pending(channel.reader.get()), 0);
}

TEST_P(ReaderOverChannel, ReadsPacketsWrittenBackToBack) {
    Channel channel = open_channel(GetParam());
    const std::vector<Message> messages = {
        {tarvi::PacketType::Config, 1, pattern(57, 3)},
        {tarvi::PacketType::Ignored, 2, pattern(3, 4)},
        {tarvi::PacketType::Audio, 3, pattern(64, 5)},
    };
    Bytes stream;
    for (const Message& message : messages) {
        const Bytes wire = message.wire();
        stream.insert(stream.end(), wire.begin(), wire.end());
    }
    write_all(channel.writer.get(), stream);
    channel.writer = tarvi::UniqueFd();

    Packet packet;
    for (const Message& message : messages) {
        ASSERT_EQ(read_packet(channel.reader.get(), packet), PacketFault::None);
        expect_packet(packet, message);
    }
    EXPECT_NE(read_packet(channel.reader.get(), packet), PacketFault::None)
        << "end of stream after three packets";
}

// A SIGUSR1 handler installed without SA_RESTART makes a blocked read fail with EINTR.
std::atomic<int> signals_seen{0};
void count_signal(int) {
    signals_seen.fetch_add(1);
}

class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action = {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        EXPECT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

private:
    struct sigaction previous_ = {};
};

// The reader is interrupted while it waits for the first header byte, in the middle of the
// header and in the middle of the payload; each time the read is repeated and the packet still
// arrives whole.
TEST_P(ReaderOverChannel, RepeatsReadsInterruptedBySignals) {
    InterruptingSignal handler;
    Channel channel = open_channel(GetParam());
    const Message message{tarvi::PacketType::Video, 42, pattern(300, 6)};
    const Bytes wire = message.wire();
    // Bytes written before each interruption: none, 10 header bytes, the header and 100 payload
    // bytes. The rest follows the last one.
    const std::size_t written_before[] = {0, 10, 124};

    std::atomic<bool> finished{false};
    std::atomic<pid_t> reader_tid{0};
    Packet packet;
    bool result = false;
    std::thread reader([&] {
        reader_tid = current_tid();
        result = read_packet(channel.reader.get(), packet) == PacketFault::None;
        finished = true;
    });
    while (reader_tid == 0)
        pause_briefly();

    signals_seen = 0;
    int interruptions = 0;
    std::size_t written = 0;
    for (const std::size_t target : written_before) {
        write_all(channel.writer.get(), wire.data() + written, target - written);
        written = target;
        wait_until_drained(channel.reader.get(), finished);
        if (!wait_until_blocked_in_read(reader_tid, channel.reader.get(), finished))
            break;
        if (::pthread_kill(reader.native_handle(), SIGUSR1) != 0) {
            ADD_FAILURE() << "pthread_kill failed";
            break;
        }
        ++interruptions;
        while (signals_seen < interruptions)
            pause_briefly();
    }
    write_all(channel.writer.get(), wire.data() + written, wire.size() - written);
    reader.join();
    EXPECT_EQ(interruptions, 3) << "the reader stopped waiting before every interruption was sent";
    EXPECT_TRUE(result);
    expect_packet(packet, message);
}

// ---------------------------------------------------------------------------------------------

struct HeaderCase {
    const char* name;
    Header header;
    PacketFault fault; // None: accepted
};

Header with_magic(const char (&magic)[5]) {
    Header header;
    for (int i = 0; i < 4; ++i)
        header.magic[i] = static_cast<uint8_t>(magic[i]);
    return header;
}

Header with(uint32_t type, uint32_t length, uint64_t timestamp = 1000) {
    return Header{.type = type, .length = length, .timestamp = timestamp};
}

Header with_reserved(std::array<uint8_t, 4> reserved) {
    Header header = with(wire_type(tarvi::PacketType::Video), 4);
    header.reserved = reserved;
    return header;
}

bool magic_ok(const Header& header) {
    return header.magic == std::array<uint8_t, 4>{'T', 'R', '0', '1'};
}

constexpr uint64_t TOP_BIT = uint64_t{1} << 63;
constexpr uint32_t MAX = static_cast<uint32_t>(MAX_PAYLOAD);

const HeaderCase HEADER_CASES[] = {
    {"magic lower case", with_magic("tr01"), PacketFault::BadMagic},
    {"magic one letter lower case", with_magic("Tr01"), PacketFault::BadMagic},
    {"magic other digit", with_magic("TR02"), PacketFault::BadMagic},
    {"magic other first digit", with_magic("TR11"), PacketFault::BadMagic},
    {"magic other first letter", with_magic("SR01"), PacketFault::BadMagic},
    {"magic all zero", with_magic("\0\0\0\0"), PacketFault::BadMagic},
    {"type 0", with(0, 4), PacketFault::BadType},
    {"type 1", with(1, 4), PacketFault::None},
    {"type 2", with(2, 4), PacketFault::None},
    {"type 3", with(3, 4), PacketFault::None},
    {"type 4", with(4, 4), PacketFault::None},
    {"type 5", with(5, 4), PacketFault::BadType},
    {"type 1 written little-endian", with(0x01000000, 4), PacketFault::BadType},
    {"type all ones", with(0xffffffff, 4), PacketFault::BadType},
    {"length 0 type 1", with(1, 0), PacketFault::None},
    {"length 0 type 2", with(2, 0), PacketFault::None},
    {"length 0 type 3", with(3, 0), PacketFault::None},
    {"length 0 type 4", with(4, 0), PacketFault::None},
    {"length MAX_PAYLOAD", with(2, MAX), PacketFault::None},
    {"length MAX_PAYLOAD audio", with(3, MAX), PacketFault::None},
    {"length MAX_PAYLOAD + 1", with(2, MAX + 1), PacketFault::TooLong},
    {"length MAX_PAYLOAD + 1 type 4", with(4, MAX + 1), PacketFault::TooLong},
    {"length all ones", with(1, 0xffffffff), PacketFault::TooLong},
    {"odd length type 1", with(1, 1), PacketFault::None},
    {"odd length type 2", with(2, 3), PacketFault::None},
    {"odd length type 4", with(4, 5), PacketFault::None},
    {"odd length type 3", with(3, 1), PacketFault::OddAudioLength},
    {"odd length type 3 near MAX_PAYLOAD", with(3, MAX - 1), PacketFault::OddAudioLength},
    {"even length type 3", with(3, 2), PacketFault::None},
    {"timestamp 0", with(2, 4, 0), PacketFault::None},
    {"timestamp 2^63 - 1", with(2, 4, TOP_BIT - 1), PacketFault::None},
    {"timestamp 2^63", with(2, 4, TOP_BIT), PacketFault::TimestampTopBit},
    {"timestamp all ones", with(2, 4, ~uint64_t{0}), PacketFault::TimestampTopBit},
    {"reserved 00 00 00 01", with_reserved({0, 0, 0, 1}), PacketFault::ReservedNotZero},
    {"reserved 01 00 00 00", with_reserved({1, 0, 0, 0}), PacketFault::ReservedNotZero},
    {"reserved 00 80 00 00", with_reserved({0, 0x80, 0, 0}), PacketFault::ReservedNotZero},
};

// Each header is followed by its payload when it should be accepted, and then by a few bytes
// that belong to nobody: the reader must leave exactly those in the pipe. A refused header must
// not make the reader touch the payload storage (no resize, no allocation), and one with a bad
// magic leaves the packet entirely as it was.
TEST(ReadPacket, AppliesEveryHeaderRule) {
    const Bytes trailer = {'n', 'e', 'x', 't', '!'};
    for (const HeaderCase& test : HEADER_CASES) {
        SCOPED_TRACE(test.name);
        Channel channel = open_channel(ChannelKind::Pipe);
        const bool accepted = test.fault == PacketFault::None;
        const Bytes payload = accepted ? pattern(test.header.length, 7) : Bytes{};
        Bytes wire = test.header.encode();
        wire.insert(wire.end(), payload.begin(), payload.end());
        wire.insert(wire.end(), trailer.begin(), trailer.end());
        std::thread writer(
            [out = std::move(channel.writer), &wire] { write_all(out.get(), wire); });

        Packet packet;
        packet.type = static_cast<tarvi::PacketType>(99);
        packet.timestamp = 77;
        packet.payload = pattern(16, 8);
        const Packet before = packet;
        const uint8_t* const storage = packet.payload.data();
        const std::size_t capacity = packet.payload.capacity();

        const PacketFault fault = read_packet(channel.reader.get(), packet);
        writer.join();
        EXPECT_EQ(fault, test.fault);
        EXPECT_EQ(pending(channel.reader.get()), static_cast<int>(trailer.size()))
            << "the reader consumed the wrong number of bytes";
        if (accepted) {
            EXPECT_EQ(wire_type(packet.type), test.header.type);
            EXPECT_EQ(packet.timestamp, test.header.timestamp);
            EXPECT_EQ(packet.payload, payload);
        } else if (!magic_ok(test.header)) {
            EXPECT_EQ(packet.type, before.type);
            EXPECT_EQ(packet.timestamp, before.timestamp);
            EXPECT_EQ(packet.payload, before.payload);
        } else {
            // Type and timestamp are taken over before the other rules are applied.
            EXPECT_EQ(wire_type(packet.type), test.header.type);
            EXPECT_EQ(packet.timestamp, test.header.timestamp);
            EXPECT_EQ(packet.payload, before.payload);
            EXPECT_EQ(packet.payload.data(), storage);
            EXPECT_EQ(packet.payload.capacity(), capacity);
        }
    }
}

struct EndCase {
    const char* name;
    std::size_t bytes_before_end; // of a packet with a 100-byte payload
};

TEST(ReadPacket, EndOfStreamAnywhereFails) {
    const Bytes wire = Message{tarvi::PacketType::Video, 5, pattern(100, 9)}.wire();
    const EndCase cases[] = {
        {"before the header", 0},      {"after 1 header byte", 1},
        {"after 10 header bytes", 10}, {"after 23 header bytes", 23},
        {"after the header", 24},      {"in the middle of the payload", 24 + 40},
        {"one byte short", 123},
    };
    for (const EndCase& test : cases) {
        SCOPED_TRACE(test.name);
        Channel channel = open_channel(ChannelKind::Pipe);
        write_all(channel.writer.get(), wire.data(), test.bytes_before_end);
        channel.writer = tarvi::UniqueFd();
        Packet packet;
        EXPECT_EQ(read_packet(channel.reader.get(), packet), PacketFault::Closed);
        EXPECT_EQ(pending(channel.reader.get()), 0);
    }
}

TEST(ReadPacket, ReadErrorsFail) {
    Packet packet;
    EXPECT_EQ(read_packet(-1, packet), PacketFault::ReadFailed) << "bad descriptor";

    // A descriptor without data that does not block: the read fails with EAGAIN, as one with a
    // receive time-out does when the time is up.
    Channel channel = open_channel(ChannelKind::Pipe);
    const int flags = ::fcntl(channel.reader.get(), F_GETFL);
    ASSERT_EQ(::fcntl(channel.reader.get(), F_SETFL, flags | O_NONBLOCK), 0);
    EXPECT_EQ(read_packet(channel.reader.get(), packet), PacketFault::TimedOut) << "EAGAIN";
}

// Another thread shutting the descriptor down while the reader waits ends the stream.
TEST(ReadPacket, ShutdownByAnotherThreadEndsTheStream) {
    Channel channel = open_channel(ChannelKind::SocketPair);
    const Bytes wire = Message{tarvi::PacketType::Video, 5, pattern(100, 10)}.wire();
    write_all(channel.writer.get(), wire.data(), 50);

    std::atomic<bool> finished{false};
    std::atomic<pid_t> reader_tid{0};
    PacketFault fault = PacketFault::None;
    std::thread reader([&] {
        reader_tid = current_tid();
        Packet packet;
        fault = read_packet(channel.reader.get(), packet);
        finished = true;
    });
    while (reader_tid == 0)
        pause_briefly();
    const bool blocked = wait_until_blocked_in_read(reader_tid, channel.reader.get(), finished);
    ::shutdown(channel.reader.get(), SHUT_RDWR);
    reader.join();
    EXPECT_TRUE(blocked);
    EXPECT_EQ(fault, PacketFault::Closed);
}

// One Packet kept for a whole connection reuses its payload storage: a smaller (or empty)
// payload after a larger one lands in the same buffer.
TEST(ReadPacket, ReusesPayloadStorage) {
    Channel channel = open_channel(ChannelKind::SocketPair);
    const std::vector<Message> messages = {
        {tarvi::PacketType::Video, 10, pattern(4096, 11)},
        {tarvi::PacketType::Ignored, 11, pattern(100, 12)},
        {tarvi::PacketType::Audio, 12, {}},
        {tarvi::PacketType::Video, 13, pattern(4096, 13)},
    };
    std::thread writer([out = std::move(channel.writer), &messages] {
        for (const Message& message : messages)
            write_all(out.get(), message.wire());
    });

    Packet packet;
    ASSERT_EQ(read_packet(channel.reader.get(), packet), PacketFault::None);
    expect_packet(packet, messages[0]);
    const uint8_t* const storage = packet.payload.data();
    const std::size_t capacity = packet.payload.capacity();
    for (std::size_t i = 1; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(read_packet(channel.reader.get(), packet), PacketFault::None);
        expect_packet(packet, messages[i]);
        EXPECT_EQ(packet.payload.capacity(), capacity);
        if (!packet.payload.empty()) {
            EXPECT_EQ(packet.payload.data(), storage);
        }
    }
    EXPECT_NE(read_packet(channel.reader.get(), packet), PacketFault::None);
    writer.join();
}

} // namespace
