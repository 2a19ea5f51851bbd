/*
 * Closes an owned descriptor on destruction or move-assignment; a self-move leaves it open.
 */
#include "mux/socket.hpp"

#include <unistd.h>

namespace tarvi {

Socket::~Socket() {
    if (fd >= 0)
        close(fd);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd >= 0)
            close(fd);
        fd = other.release();
    }
    return *this;
}

} // namespace tarvi
