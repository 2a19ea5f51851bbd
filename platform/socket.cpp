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

#ifndef SOCK_CLOEXEC
namespace {

void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace
#endif

Socket make_socket(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
    return Socket(::socket(family, type | SOCK_CLOEXEC, protocol));
#else
    Socket sock(::socket(family, type, protocol));
    if (sock)
        set_close_on_exec(sock.get());
    return sock;
#endif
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
        set_close_on_exec(fd);
#endif
    return {Socket(fds[0]), Socket(fds[1])};
}

} // namespace tarvi
