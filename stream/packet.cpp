/*
 * Reads one framed packet from a descriptor: read_all turns read_exact's outcome into a
 * PacketFault, and read_packet reads the 24-byte header, checks each rule in turn, and only then
 * reads the payload into the caller's reused buffer.
 */
#include "stream/packet.hpp"

#include <cstring>

#include "platform/byte_io.hpp"

namespace tarvi {

namespace {

constexpr uint8_t PACKET_MAGIC[4] = {'T', 'R', '0', '1'};

// Reads exactly `size` bytes; None when they all arrived.
PacketFault read_all(int fd, void* buffer, std::size_t size) {
    switch (read_exact(fd, buffer, size)) {
    case ReadFault::None:
        return PacketFault::None;
    case ReadFault::Closed:
        return PacketFault::Closed;
    case ReadFault::TimedOut:
        return PacketFault::TimedOut;
    case ReadFault::Failed:
        break;
    }
    // Reached for ReadFault::Failed and for any value outside that enumeration.
    return PacketFault::ReadFailed;
}

} // namespace

PacketFault read_packet(int fd, Packet& packet) {
    uint8_t header[PACKET_HEADER_SIZE];
    if (const PacketFault fault = read_all(fd, header, sizeof header); fault != PacketFault::None)
        return fault;
    if (std::memcmp(header, PACKET_MAGIC, sizeof PACKET_MAGIC) != 0)
        return PacketFault::BadMagic;

    const uint32_t type = load_be32(header + 4);
    const uint32_t length = load_be32(header + 8);
    const uint64_t timestamp = load_be64(header + 12);
    const uint32_t reserved = load_be32(header + 20);
    // Stored before the checks, so a refused header still leaves its type and timestamp as read.
    packet.type = static_cast<PacketType>(type);
    packet.timestamp = timestamp;

    if ((timestamp >> 63) != 0)
        return PacketFault::TimestampTopBit;
    if (reserved != 0)
        return PacketFault::ReservedNotZero;
    // Relies on the wire values 1 to 4 being contiguous.
    if (type < static_cast<uint32_t>(PacketType::Config) ||
        type > static_cast<uint32_t>(PacketType::Ignored))
        return PacketFault::BadType;
    // Checked before the resize, so no header can grow the buffer past MAX_PAYLOAD.
    if (length > MAX_PAYLOAD)
        return PacketFault::TooLong;
    // Sound is 16-bit samples, so an odd byte count would split one.
    if (type == static_cast<uint32_t>(PacketType::Audio) && length % 2 != 0)
        return PacketFault::OddAudioLength;

    packet.payload.resize(length);
    return read_all(fd, packet.payload.data(), length);
}

} // namespace tarvi
