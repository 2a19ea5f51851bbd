#include "platform/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvi {

Socket::~Socket() {
    reset();
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

void Socket::reset(int descriptor) noexcept {
    const int old = std::exchange(fd_, descriptor);
    if (old >= 0 && old != descriptor)
        ::close(old);
}

SocketPair make_socket_pair() {
    int fds[2] = {-1, -1};
#ifdef SOCK_CLOEXEC
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return {};
#else
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return {};
    for (const int fd : fds)
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
#endif
    return {Socket(fds[0]), Socket(fds[1])};
}

} // namespace tarvi
