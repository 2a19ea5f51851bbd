#include "stream/packet.hpp"

#include <cstring>

#include "platform/byte_io.hpp"

namespace tarvi {

namespace {

constexpr uint8_t PACKET_MAGIC[4] = {'T', 'R', '0', '1'};

// Reads exactly `size` bytes; None when they all arrived.
PacketFault read_all(int fd, void* buffer, std::size_t size) {
    switch (read_fully(fd, buffer, size)) {
    case ReadStatus::Done:
        return PacketFault::None;
    case ReadStatus::Closed:
        return PacketFault::Closed;
    case ReadStatus::TimedOut:
        return PacketFault::TimedOut;
    default:
        return PacketFault::ReadFailed;
    }
}

} // namespace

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
    packet.type = static_cast<PacketType>(type);
    packet.timestamp = timestamp;

    if ((timestamp >> 63) != 0)
        fault = PacketFault::TimestampTopBit;
    else if (reserved != 0)
        fault = PacketFault::ReservedNotZero;
    else if (type < static_cast<uint32_t>(PacketType::Config) ||
             type > static_cast<uint32_t>(PacketType::Ignored))
        fault = PacketFault::BadType;
    else if (length > MAX_PAYLOAD)
        fault = PacketFault::TooLong;
    else if (type == static_cast<uint32_t>(PacketType::Audio) && length % 2 != 0)
        fault = PacketFault::OddAudioLength;
    if (fault != PacketFault::None)
        return false;

    packet.payload.resize(length);
    fault = read_all(fd, packet.payload.data(), length);
    return fault == PacketFault::None;
}

} // namespace tarvi
