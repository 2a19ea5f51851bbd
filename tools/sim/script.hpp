// The simulator's daemon misbehaving on purpose, for the multiplexer client's tests: a script
// says what to write on one connection in place of usbmuxd's answers (any bytes, at once, one at
// a time, without end, or nothing), and a record says what arrived there. Also the wire pieces
// that both the faithful daemon and the scripts are made of.
#pragma once

#include "platform/byte_io.hpp"
#include "platform/plist.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvi::sim {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t MUX_HEADER_SIZE = 16;

Bytes to_bytes(std::string_view text);
Bytes join(std::initializer_list<Bytes> parts);
// usbmuxd's 16-byte header: four little-endian numbers.
Bytes header(uint32_t length, uint32_t version, uint32_t message, uint32_t tag);
// A well-formed property-list message: version 1, message 8, `tag`, then `body`.
Bytes answer(const Bytes& body, uint32_t tag = 1);
Bytes answer(std::string_view body, uint32_t tag = 1);
// An XML property-list document around `inner`.
std::string xml_document(std::string_view inner);

// One message as read from a connection.
struct MuxMessage {
    bool complete = false; // the header and the whole body arrived
    uint32_t length = 0, version = 0, message = 0, tag = 0;
    Bytes body;
    plist::Plist dict; // the body parsed; empty when it is no property list

    MuxMessage copy() const { return {complete, length, version, message, tag, body, dict.copy()}; }
};

// Reads one message whose length (header included) is at most `max_length`; the body is not read
// when the length is outside [16, max_length]. Without a deadline the reads block (the socket's
// receive time-out, or a shutdown, ends them).
[[nodiscard]] MuxMessage read_message(int fd, uint32_t max_length,
                                      std::optional<IoClock::time_point> deadline = std::nullopt);

// What the daemon does on one connection instead of answering as usbmuxd.
struct Script {
    std::vector<Bytes> pieces;    // written one after the other, after the request arrived
    bool interrupt_reads = false; // before every piece but the first, signal the client while it
                                  // waits for the answer
    bool interrupt_send = false;  // before taking the request, signal the client while it waits
                                  // to send
    bool close_after = true;      // close once the pieces are out; otherwise read whatever the
                                  // client sends until it closes
    int drip_ms = 0;              // write the pieces one byte at a time, this many ms apart
    bool flood = false; // after the pieces, write FLOOD_CHUNK bytes every millisecond without end,
                        // until the client leaves: a byte is always waiting for its next read
    bool hang_up = false; // close at once, before the request is read
};

inline constexpr std::size_t FLOOD_CHUNK = 1024;
// Largest request a script takes: far above usbmuxd's, so that a client's oversized request is
// seen whole.
inline constexpr uint32_t SCRIPT_MAX_REQUEST = 64u * 1024 * 1024;
// Bound of every wait of a script: the request's arrival, a write, the client's closing.
inline constexpr int SCRIPT_WAIT_MS = 5000;

// What arrived on one connection (scripted or not).
struct Seen {
    MuxMessage request; // the first one
    // Scripted connections only:
    Bytes after; // bytes the client sent after its request
    bool client_closed = false;
    int interruptions = 0;      // signals that reached the client while it was blocked as intended
    std::size_t bytes_sent = 0; // of the pieces and the flood, what the client was sent
};

} // namespace tarvi::sim
