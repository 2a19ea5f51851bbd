// One connection to usbmuxd and one request/answer exchange on it.
//
// Messages are a 16-byte little-endian header (length, version, message, tag) followed by an
// XML property list. Every connection carries exactly one exchange; after a successful
// "Connect" the same connection becomes the raw stream to the phone.
//
// An exchange has one deadline for all of it: the connect, the request's send and the answer's
// header and body. Every wait is a poll on the time left, so a daemon that answers one byte at a
// time, or keeps sending without end, cannot hold the caller past it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "mux/address.hpp"
#include "mux/connection_slot.hpp"
#include "platform/plist.hpp"
#include "platform/socket.hpp"

namespace tarvi::detail {

using Clock = std::chrono::steady_clock;

inline constexpr uint32_t MUX_HEADER_SIZE = 16;
inline constexpr uint32_t MUX_MAX_MESSAGE = 4194304; // header included
inline constexpr uint32_t MUX_VERSION = 1;
inline constexpr uint32_t MUX_MESSAGE_PLIST = 8;
inline constexpr uint32_t MUX_REQUEST_TAG = 1;
// Receive and send time-outs of the socket, which the tunnel keeps after a "Connect".
inline constexpr int MUX_TIMEOUT_SECONDS = 2;
// The whole of one exchange, from the connect to the last byte of the answer.
inline constexpr std::chrono::seconds MUX_EXCHANGE_TIME{MUX_TIMEOUT_SECONDS};

// A connection to the first address of `order` that accepts one by the deadline (each is
// published in `slot`, when there is one, before it connects), and that address's index; an
// empty socket when none did, or when the slot refused one.
struct OpenedAt {
    UniqueFd socket;
    std::size_t index = 0;
};
[[nodiscard]] OpenedAt open_first(const std::vector<MuxAddress>& order, Clock::time_point deadline,
                                  ConnectionSlot* slot);

// One connection to the daemon at the first address of the search order that accepts it
// (mux_addresses), opened by the constructor (close-on-exec, 2-second send and
// receive time-outs, no SIGPIPE). With a slot, the descriptor is published in it before it
// connects and withdrawn before it is closed or handed on.
class MuxConnection {
public:
    MuxConnection(Clock::time_point deadline, ConnectionSlot* slot);
    ~MuxConnection();
    MuxConnection(const MuxConnection&) = delete;
    MuxConnection& operator=(const MuxConnection&) = delete;

    // The connected descriptor, or -1 when none could be opened by the deadline (or the slot
    // refused it).
    int fd() const { return socket_.get(); }
    // Withdraws the descriptor from the slot and hands it, with its ownership, to the caller.
    [[nodiscard]] UniqueFd release() noexcept;

private:
    UniqueFd socket_;
    ConnectionSlot* slot_;
};

// A connection to the daemon made within MUX_EXCHANGE_TIME; empty when none could be made.
[[nodiscard]] UniqueFd service_socket();

// Sends `message` (plus "ClientVersionString", "ProgName" and "kLibUSBMuxVersion", which replace
// any caller values; the caller's dictionary is not changed) and returns the answer's top-level
// dictionary, or an empty Plist when the exchange failed or `deadline` passed first. Neither
// opens nor closes `fd`.
[[nodiscard]] plist::Plist request(int fd, const plist::Plist& message, Clock::time_point deadline);

} // namespace tarvi::detail
