// ConnectionSlot: where devices() and connect_device() show the daemon connection they are using,
// so that another thread can end an exchange in progress at once with shutdown(fd, SHUT_RDWR).
#pragma once

namespace tarvi {

class ConnectionSlot {
public:
    // `fd` has just been made, before it connects. False means "do not use it": the call then
    // closes it and fails at once, without talking to the daemon.
    [[nodiscard]] virtual bool publish(int fd) noexcept = 0;
    // `fd` is about to be closed, or handed to the caller of connect_device. Once this returns,
    // nobody may shut it down any more: its number can be reused after the close.
    virtual void withdraw(int fd) noexcept = 0;

protected:
    ConnectionSlot() = default;
    ~ConnectionSlot() = default;
    ConnectionSlot(const ConnectionSlot&) = default;
    ConnectionSlot& operator=(const ConnectionSlot&) = default;
};

} // namespace tarvi
