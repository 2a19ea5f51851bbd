// One connection to usbmuxd and one request/answer exchange on it.
//
// Messages are a 16-byte little-endian header (length, version, message, tag) followed by an
// XML property list. Every connection carries exactly one exchange; after a successful
// "Connect" the same connection becomes the raw stream to the phone.
#pragma once

#include <cstdint>

#include "platform/plist.hpp"

namespace tarvi::detail {

inline constexpr uint32_t MUX_HEADER_SIZE = 16;
inline constexpr uint32_t MUX_MAX_MESSAGE = 4194304; // header included
inline constexpr uint32_t MUX_VERSION = 1;
inline constexpr uint32_t MUX_MESSAGE_PLIST = 8;
inline constexpr uint32_t MUX_REQUEST_TAG = 1;
inline constexpr int MUX_TIMEOUT_SECONDS = 2;

// A descriptor connected to the daemon (2-second send and receive time-outs, no SIGPIPE), or -1.
// The caller owns and closes it.
int service_socket();

// Sends `message` (plus "ClientVersionString", "ProgName" and "kLibUSBMuxVersion", which replace
// any caller values; the caller's dictionary is not changed) and returns the answer's top-level
// dictionary, or an empty Plist when the exchange failed. Neither opens nor closes `fd`.
plist::Plist request(int fd, const plist::Plist& message);

} // namespace tarvi::detail
