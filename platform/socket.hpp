// Sockets and pipes made close-on-exec: a process started meanwhile (fork and exec, posix_spawn)
// does not inherit them. Where the platform cannot create one that way at once, it is marked
// right after, and only a process started in between inherits it.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/unique_fd.hpp"

namespace tarvi {

// A new socket, as socket(family, type, protocol) makes it; empty when it cannot be made.
[[nodiscard]] UniqueFd make_socket(int family, int type, int protocol);

// The two connected ends of a new socket pair (AF_UNIX, SOCK_STREAM); both empty when it cannot
// be made.
struct SocketPair {
    UniqueFd first;
    UniqueFd second;
};
[[nodiscard]] SocketPair make_socket_pair();

// The two ends of a new pipe; both empty when it cannot be made.
struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};
[[nodiscard]] PipeEnds make_pipe();

// The bytes that have come in on a connected socket and wait to be read; empty when the platform
// cannot tell.
std::optional<std::size_t> bytes_waiting(int fd);

} // namespace tarvi
