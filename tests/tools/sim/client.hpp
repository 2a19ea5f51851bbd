// A raw client for the simulator's two protocols: usbmuxd messages (framed and read with the
// simulator's own wire pieces, tools/sim/script.hpp), sent as no well-behaved client would (any
// tag, several on one connection), and the phone's packet stream (24-byte big-endian header),
// written from the wire format alone. The packet reader here is lenient so that tests can look at
// broken packets; `follows_rules` says whether a header passes the receiver's rules.
#pragma once

#include "platform/byte_io.hpp"
#include "platform/plist.hpp"
#include "platform/socket.hpp"
#include "tools/sim/script.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simtest {

inline constexpr uint32_t STREAM_PORT_ON_WIRE = 46283; // 52148 with its two bytes swapped
inline constexpr uint32_t MAX_PAYLOAD = 4194304;
inline constexpr uint64_t NS = 1000000000;

// The tests' name for the descriptor owner.
using Fd = tarvi::UniqueFd;

// Connects to the Unix socket at `path`; reads and writes time out after `timeout`.
Fd connect_unix(const std::string& path,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
void set_receive_timeout(int fd, std::chrono::milliseconds timeout);

// Blocking writes and reads of every byte (see platform/byte_io.hpp).
inline bool write_all(int fd, const void* data, std::size_t size) {
    return tarvi::write_all(fd, data, size);
}
inline bool read_all(int fd, void* data, std::size_t size) {
    return tarvi::read_exact(fd, data, size) == tarvi::ReadFault::None;
}
// Skips whatever is still to be read and tells whether the peer then closed the connection
// (end of stream rather than a receive time-out).
bool at_end_of_stream(int fd);

// A reply's header fields and body; `dict` is empty when the body is not a property list.
using MuxReply = tarvi::sim::MuxMessage;

// Sends `body` as one plist message (version 1, message 8) with `tag`.
bool send_request(int fd, const tarvi::plist::Plist& body, uint32_t tag);
// The next message, up to 1 MiB; none when it does not come whole.
std::optional<MuxReply> read_reply(int fd);
// One exchange on a fresh connection.
std::optional<MuxReply> exchange(const std::string& path, const tarvi::plist::Plist& body,
                                 uint32_t tag = 1);

tarvi::plist::Plist list_devices_request();
tarvi::plist::Plist connect_request(uint32_t id, uint32_t port = STREAM_PORT_ON_WIRE);
// The "Number" of a Result answer, when there is one.
std::optional<int32_t> result_number(const std::optional<MuxReply>& reply);

// Connects to phone `id`'s stream port: the open stream, or an empty Fd when refused.
Fd open_stream(const std::string& path, uint32_t id);

struct RawPacket {
    std::array<uint8_t, 4> magic{};
    uint32_t type = 0;
    uint32_t length = 0;
    uint64_t timestamp = 0;
    uint32_t reserved = 0;
    std::vector<uint8_t> payload;

    bool magic_ok() const;
    // Every header rule of the receiver: magic, type 1-4, length limit, even audio length, top
    // bit of the timestamp clear, reserved bytes zero.
    bool follows_rules() const;
};

// Reads one packet, whatever its header says (payloads up to 2 × MAX_PAYLOAD).
bool read_packet(int fd, RawPacket& packet);
// Reads packets until one's timestamp is `span` or more after the first packet's.
// The bytes of `count` samples of the simulator's sound from sample `first` on (its one second,
// looped), as the phone sends them: little-endian 16-bit.
std::vector<uint8_t> pcm_bytes(uint64_t first, uint64_t count);

std::vector<RawPacket> read_stream_for(int fd, std::chrono::nanoseconds span);
// A packet with the steady-clock instant (ns) at which the whole of it had been read.
struct Arrival {
    RawPacket packet;
    int64_t host_ns = 0;
};
// Reads packets for `span` of host time, or until the stream ends or times out.
std::vector<Arrival> read_arrivals_for(int fd, std::chrono::nanoseconds span);
// Opens the streams of the phones `ids` at once and reads each on a thread of its own, as
// read_arrivals_for does; empty when any phone refused its stream.
std::optional<std::vector<std::vector<Arrival>>>
read_arrivals_together(const std::string& path, const std::vector<uint32_t>& ids,
                       std::chrono::nanoseconds span);
// Reads packets until a video and an audio packet stamped `span` or more after the first packet
// (phone time) have both come, or the stream ends, or `limit` of host time has passed.
std::vector<Arrival> read_arrivals_until(int fd, std::chrono::nanoseconds span,
                                         std::chrono::nanoseconds limit);
// The same for the phones `ids` at once, each on a thread of its own; empty when any phone
// refused its stream.
std::optional<std::vector<std::vector<Arrival>>>
read_arrivals_together_until(const std::string& path, const std::vector<uint32_t>& ids,
                             std::chrono::nanoseconds span, std::chrono::nanoseconds limit);
// Splits a captured byte stream into packets; a trailing partial packet is dropped.
std::vector<RawPacket> parse_packets(std::span<const uint8_t> bytes);

struct StreamConfig {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> sps, pps;
};
// The configuration packet's payload, when it is laid out correctly.
std::optional<StreamConfig> parse_config(std::span<const uint8_t> payload);
// The NAL units of a length-prefixed video payload; empty when the prefixes do not add up.
std::vector<std::span<const uint8_t>> video_nal_units(std::span<const uint8_t> payload);

// Indices of the packets that a receiver must refuse: a header that breaks a rule, a
// configuration that is malformed or whose size disagrees with its SPS, video before any
// configuration, or a video payload whose length prefixes do not add up.
std::vector<std::size_t> refused_packets(const std::vector<RawPacket>& packets);

// Peak absolute sample of a 16-bit little-endian PCM payload.
int audio_peak(std::span<const uint8_t> payload);

} // namespace simtest
