// Socket: owns one descriptor and closes it when it goes out of scope, unless released.
#pragma once

#include <utility>

namespace tarvi {

class Socket {
public:
    Socket() = default;
    explicit Socket(int descriptor) : fd(descriptor) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Hands the descriptor to the caller; the guard then closes nothing.
    int release() noexcept { return std::exchange(fd, -1); }

    int fd = -1;
};

} // namespace tarvi
