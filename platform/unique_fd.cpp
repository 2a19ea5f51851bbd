/*
 * Closes the held descriptor when it is replaced, moved onto or destroyed.
 */
#include "platform/unique_fd.hpp"

#include <unistd.h>

namespace tarvi {

UniqueFd::~UniqueFd() {
    reset();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int descriptor) noexcept {
    const int old = std::exchange(fd_, descriptor);
    // Resetting to the descriptor already held does not close it, since that would leave the owner
    // holding a closed descriptor.
    if (old >= 0 && old != descriptor)
        ::close(old);
}

} // namespace tarvi
