/*
 * Creates sockets, socket pairs and pipes with close-on-exec set, either at creation through
 * SOCK_CLOEXEC or pipe2 with O_CLOEXEC, or by marking each descriptor with fcntl right after. It
 * also reports how many bytes a descriptor has pending.
 */
#include "platform/socket.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvi {

#if !defined(SOCK_CLOEXEC) || !defined(__linux__)
namespace {

void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // When F_GETFD fails, the descriptor is left as it is rather than have its flags overwritten
    // with bits of -1.
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace
#endif

UniqueFd make_socket(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
    return UniqueFd(::socket(family, type | SOCK_CLOEXEC, protocol));
#else
    UniqueFd sock(::socket(family, type, protocol));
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
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

PipeEnds make_pipe() {
    int fds[2] = {-1, -1};
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
#else
    if (::pipe(fds) != 0)
        return {};
    for (const int fd : fds)
        set_close_on_exec(fd);
#endif
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::optional<std::size_t> bytes_waiting(int fd) {
    int count = 0;
    // A negative count is treated as unknown, so it never wraps into a huge size_t.
    if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0)
        return std::nullopt;
    return static_cast<std::size_t>(count);
}

} // namespace tarvi
