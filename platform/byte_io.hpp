// Byte I/O on descriptors, and big- and little-endian loads and stores.
//
// Reads: `read_exact` reads exactly N bytes with blocking reads (a read interrupted by a signal is
// repeated; the descriptor's receive time-out, if it has one, ends the wait); its deadline variant
// waits in poll on the time left and reads without blocking, so that nothing holds the caller
// past the deadline. Writes: every send asks for no SIGPIPE (MSG_NOSIGNAL where the platform has
// it; elsewhere set SO_NOSIGPIPE on the socket with `set_no_sigpipe`).
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvi {

using IoClock = std::chrono::steady_clock;

// Why a read of exactly N bytes did not get them all; None when it did.
enum class [[nodiscard]] ReadFault {
    None,
    Closed,   // end of stream first: the peer closed it, or the descriptor was shut down
    TimedOut, // the descriptor's receive time-out, or the deadline, passed first
    Failed,   // any other read error
};

// Reads exactly `size` bytes with blocking reads; EINTR is retried.
[[nodiscard]] ReadFault read_exact(int fd, void* data, std::size_t size);
// The same by `deadline`: poll on the time left before every read, reads that do not block.
[[nodiscard]] ReadFault read_exact(int fd, void* data, std::size_t size,
                                   IoClock::time_point deadline);

// Sends all of `data`; EINTR is retried, any other failure (or a send of nothing) ends it. On a
// descriptor that is not a socket (a pipe), plain writes; SIGPIPE is then the caller's affair.
[[nodiscard]] bool write_all(int fd, const void* data, std::size_t size);
// The same for a gathered message; `parts` is consumed (its entries are advanced as bytes go).
[[nodiscard]] bool write_all(int fd, std::span<iovec> parts);
// The same by `deadline`: poll on the time left before every send, sends that do not block.
[[nodiscard]] bool write_all(int fd, const void* data, std::size_t size,
                             IoClock::time_point deadline);

// Sets SO_NOSIGPIPE where the platform has it (there sends carry no MSG_NOSIGNAL); else nothing.
void set_no_sigpipe(int fd);

// Milliseconds left until `deadline`, rounded up so that a wait never ends before it; 0 once it
// has passed.
int ms_left(IoClock::time_point deadline);
// Waits until `fd` reports one of `events`, an error or a hang-up (the call that follows tells
// which); false when the deadline has passed. The clock is read before every wait, so a peer
// that always has a byte ready still cannot hold the caller past the deadline.
[[nodiscard]] bool wait_ready(int fd, short events, IoClock::time_point deadline);

// Byte order.
inline uint16_t load_be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t load_be64(const uint8_t* p) {
    return uint64_t{load_be32(p)} << 32 | load_be32(p + 4);
}
inline uint16_t load_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void store_be16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
inline void store_be32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
inline void store_be64(uint8_t* p, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}
inline void store_le16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}
inline void store_le32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Appends `value` to `out` in the given order.
inline void append_be32(std::vector<uint8_t>& out, uint32_t value) {
    out.resize(out.size() + 4);
    store_be32(out.data() + out.size() - 4, value);
}
inline void append_le32(std::vector<uint8_t>& out, uint32_t value) {
    out.resize(out.size() + 4);
    store_le32(out.data() + out.size() - 4, value);
}

} // namespace tarvi
