#include "stream/packet.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvi {

namespace {

constexpr uint8_t PACKET_MAGIC[4] = {'T', 'R', '0', '1'};

uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint64_t load_be64(const uint8_t* p) {
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}

// Reads exactly `size` bytes; None when they all arrived.
PacketFault read_all(int fd, void* buffer, std::size_t size) {
    auto* next = static_cast<uint8_t*>(buffer);
    std::size_t remaining = size;
    while (remaining > 0) {
        const ssize_t n = ::read(fd, next, remaining);
        if (n > 0) {
            next += n;
            remaining -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return PacketFault::Closed;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return PacketFault::TimedOut;
        } else if (errno != EINTR) {
            return PacketFault::ReadFailed;
        }
    }
    return PacketFault::None;
}

} // namespace

bool read_exact(int fd, void* buffer, std::size_t size) {
    return read_all(fd, buffer, size) == PacketFault::None;
}

bool read_packet(int fd, Packet& packet) {
    PacketFault fault;
    return read_packet(fd, packet, fault);
}

bool read_packet(int fd, Packet& packet, PacketFault& fault) {
    uint8_t header[PACKET_HEADER_SIZE];
    fault = read_all(fd, header, sizeof header);
    if (fault != PacketFault::None)
        return false;
    if (std::memcmp(header, PACKET_MAGIC, sizeof PACKET_MAGIC) != 0) {
        fault = PacketFault::BadMagic;
        return false;
    }

    const uint32_t type = load_be32(header + 4);
    const uint32_t length = load_be32(header + 8);
    const uint64_t timestamp = load_be64(header + 12);
    const uint32_t reserved = load_be32(header + 20);
    packet.type = type;
    packet.timestamp = timestamp;

    if ((timestamp >> 63) != 0)
        fault = PacketFault::TimestampTopBit;
    else if (reserved != 0)
        fault = PacketFault::ReservedNotZero;
    else if (type < PACKET_CONFIG || type > PACKET_IGNORED)
        fault = PacketFault::BadType;
    else if (length > MAX_PAYLOAD)
        fault = PacketFault::TooLong;
    else if (type == PACKET_AUDIO && length % 2 != 0)
        fault = PacketFault::OddAudioLength;
    if (fault != PacketFault::None)
        return false;

    packet.payload.resize(length);
    fault = read_all(fd, packet.payload.data(), length);
    return fault == PacketFault::None;
}

} // namespace tarvi
