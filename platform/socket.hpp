// Socket: the one owner of a descriptor (socket, pipe end, file). It closes the descriptor when it
// goes out of scope or is reset, unless the descriptor was released to another owner first.
#pragma once

#include <utility>

namespace tarvi {

class Socket {
public:
    Socket() = default;
    explicit Socket(int descriptor) noexcept : fd_(descriptor) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // The descriptor, still owned here; -1 when there is none.
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Hands the descriptor to the caller; the guard then closes nothing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and takes `descriptor` instead.
    void reset(int descriptor = -1) noexcept;

private:
    int fd_ = -1;
};

// Descriptors made here are close-on-exec: a process started meanwhile (fork and exec,
// posix_spawn) does not inherit them. Where the platform cannot create a socket that way at once,
// it is marked right after, and only a process started in between inherits it.

// A new socket, as socket(family, type, protocol) makes it; empty when it cannot be made.
Socket make_socket(int family, int type, int protocol);

// The two connected ends of a new socket pair (AF_UNIX, SOCK_STREAM); both empty when it cannot
// be made.
struct SocketPair {
    Socket first;
    Socket second;
};
SocketPair make_socket_pair();

} // namespace tarvi
