// UniqueFd: the one owner of a descriptor (socket, pipe end, file). It closes the descriptor when
// it goes out of scope or is reset, unless the descriptor was released to another owner first.
#pragma once

#include <utility>

namespace tarvi {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int descriptor) noexcept : fd_(descriptor) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // The descriptor, still owned here; -1 when there is none.
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Hands the descriptor to the caller; the owner then closes nothing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and takes `descriptor` instead.
    void reset(int descriptor = -1) noexcept;

private:
    int fd_ = -1;
};

} // namespace tarvi
