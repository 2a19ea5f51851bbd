/*
 * Moves whole buffers through descriptors in two styles. The blocking calls retry after a signal
 * and stop on the descriptor's own time-out. The deadline variants call wait_ready before every
 * transfer and then transfer without blocking. wait_ready polls for the time that ms_left rounds
 * up, and re-reads the clock after each interruption or early wake. Sends pass SEND_FLAGS, so
 * where MSG_NOSIGNAL exists a vanished peer yields an error instead of SIGPIPE; elsewhere
 * set_no_sigpipe must be applied to the socket beforehand.
 */
#include "platform/byte_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace tarvi {

namespace {

// Linux has no SO_NOSIGPIPE; there every send asks for no SIGPIPE itself.
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

} // namespace

ReadFault read_exact(int fd, void* data, std::size_t size) {
    auto* next = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, next, size);
        if (n > 0) {
            next += n;
            size -= static_cast<std::size_t>(n);
        } else if (n == 0) {
            return ReadFault::Closed;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // On a blocking descriptor EAGAIN means its receive time-out expired; bytes already
            // read stay in `data`, but their count is not returned.
            return ReadFault::TimedOut;
        } else if (errno != EINTR) {
            return ReadFault::Failed;
        }
    }
    return ReadFault::None;
}

ReadFault read_exact(int fd, void* data, std::size_t size, IoClock::time_point deadline) {
    auto* next = static_cast<uint8_t*>(data);
    while (size > 0) {
        if (!wait_ready(fd, POLLIN, deadline))
            return ReadFault::TimedOut;
        // MSG_DONTWAIT keeps this call from blocking even on a blocking socket, so readiness that
        // vanished after poll gives EAGAIN and loops back to wait_ready instead of blocking past
        // the deadline.
        const ssize_t got = ::recv(fd, next, size, MSG_DONTWAIT);
        if (got > 0) {
            next += got;
            size -= static_cast<std::size_t>(got);
        } else if (got == 0) {
            return ReadFault::Closed;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return ReadFault::Failed;
        }
    }
    return ReadFault::None;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* next = static_cast<const uint8_t*>(data);
    // Starts as a socket send; the first ENOTSOCK switches to write for the rest of this call
    // only.
    bool socket = true;
    while (size > 0) {
        const ssize_t sent = socket ? ::send(fd, next, size, SEND_FLAGS) : ::write(fd, next, size);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == ENOTSOCK && socket) {
            socket = false; // a pipe or a file: plain writes
            continue;
        }
        // A zero-byte result with bytes still left counts as failure, so the loop cannot spin
        // without progress.
        if (sent <= 0)
            return false;
        next += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool write_all(int fd, std::span<iovec> parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
        // Empty entries are stepped over before building the message; if only empty entries
        // remain, the loop ends.
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = &parts[first];
        message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(parts.size() - first);
        const ssize_t sent = ::sendmsg(fd, &message, SEND_FLAGS);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        // Drops every entry sent in full and trims a partly sent one: lengths 4 and 10 with 7
        // bytes sent leave one entry at offset 3 with length 7.
        while (first < parts.size() && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

bool write_all(int fd, const void* data, std::size_t size, IoClock::time_point deadline) {
    const auto* next = static_cast<const uint8_t*>(data);
    while (size > 0) {
        if (!wait_ready(fd, POLLOUT, deadline))
            return false;
        const ssize_t sent = ::send(fd, next, size, SEND_FLAGS | MSG_DONTWAIT);
        if (sent > 0) {
            next += sent;
            size -= static_cast<std::size_t>(sent);
        } else if (sent == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
    }
    return true;
}

void set_no_sigpipe(int fd) {
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    (void)fd;
#endif
}

int ms_left(IoClock::time_point deadline) {
    // Rounded up so that 0.3 ms left becomes 1 instead of 0, which wait_ready would take as an
    // expired deadline; clamped because poll takes an int.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - IoClock::now()).count();
    if (left <= 0)
        return 0;
    return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                  : static_cast<int>(left);
}

bool wait_ready(int fd, short events, IoClock::time_point deadline) {
    for (;;) {
        const int left = ms_left(deadline);
        if (left == 0)
            return false;
        // poll reports POLLERR and POLLHUP even when not asked for, so true may mean an error that
        // the following recv or send then returns.
        pollfd waiting{fd, events, 0};
        const int ready = ::poll(&waiting, 1, left);
        if (ready > 0)
            return true;
        // A timed-out poll and EINTR both loop; ms_left then recomputes the time left, and returns
        // 0 once it is gone.
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

} // namespace tarvi
