// The phone's packet stream: framing and the reader.
//
// Each packet is a 24-byte big-endian header (magic "TR01", type, length, timestamp, reserved)
// followed by exactly `length` payload bytes. The reader checks every header rule before it
// reads a payload byte and never resynchronises: a bad header ends the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byte_io.hpp" // read_exact, for readers of the stream's other bytes

namespace tarvi {

// The packet types the stream defines, by their value on the wire.
enum class PacketType : uint32_t {
    Config = 1,
    Video = 2,
    Audio = 3,
    Ignored = 4,
};

inline constexpr std::size_t PACKET_HEADER_SIZE = 24;
inline constexpr std::size_t MAX_PAYLOAD = 4194304;

struct Packet {
    PacketType type{};      // as read: a refused header may leave a value outside the enumeration
    uint64_t timestamp = 0; // nanoseconds; below 2^63 after a successful read
    std::vector<uint8_t> payload;
};

// Why read_packet did not read a packet; None when it did.
enum class [[nodiscard]] PacketFault {
    None,
    Closed,          // end of stream: the peer closed it, or the descriptor was shut down
    TimedOut,        // nothing arrived within the descriptor's receive time-out
    ReadFailed,      // any other read error
    BadMagic,        // the header's magic is not "TR01"
    TimestampTopBit, // the timestamp's most significant bit is set
    ReservedNotZero, // the reserved bytes are not all zero
    BadType,         // a type other than 1 to 4
    TooLong,         // a length above MAX_PAYLOAD
    OddAudioLength,  // an audio packet of odd length
};

// Reads one whole packet into `packet`, reusing its payload storage. A fault at end of stream,
// on a read error (receive time-out and shut-down descriptor included) and on a refused header.
PacketFault read_packet(int fd, Packet& packet);

} // namespace tarvi
