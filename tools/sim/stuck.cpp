#include "tools/sim/stuck.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvi::sim {

ScopedAddress::ScopedAddress(const char* value) {
    // The earlier value is copied so that the destructor can restore it, or unset the variable
    // when there was none.
    if (const char* old = std::getenv("USBMUXD_SOCKET_ADDRESS")) {
        had_value_ = true;
        previous_ = old;
    }
    if (value)
        setenv("USBMUXD_SOCKET_ADDRESS", value, 1);
    else
        unsetenv("USBMUXD_SOCKET_ADDRESS");
}

ScopedAddress::~ScopedAddress() {
    if (had_value_)
        setenv("USBMUXD_SOCKET_ADDRESS", previous_.c_str(), 1);
    else
        unsetenv("USBMUXD_SOCKET_ADDRESS");
}

FullListener::FullListener(std::string path) : path_(std::move(path)) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A path that does not fit `sun_path` with its terminating zero leaves no listener.
    if (path_.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    listener_ = make_socket(AF_UNIX, SOCK_STREAM, 0);
    if (!listener_)
        return;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Resetting here also keeps the destructor from unlinking a path that belongs to someone
        // else.
        listener_.reset(); // nothing of ours at `path` to remove
        return;
    }
    if (listen(listener_.get(), 0) != 0)
        return;
    // Connections that nobody accepts, until the queue refuses the next one.
    for (int i = 0; i < 16 && !full_; ++i) {
        Socket client = make_socket(AF_UNIX, SOCK_STREAM, 0);
        if (!client || fcntl(client.get(), F_SETFL, O_NONBLOCK) != 0)
            break;
        if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            queued_.push_back(std::move(client));
        else
            full_ = errno == EAGAIN;
    }
}

FullListener::~FullListener() {
    // The queued clients are closed before the listener, and the socket file is removed only when
    // our bind made it.
    queued_.clear();
    if (listener_) {
        listener_.reset();
        unlink(path_.c_str());
    }
}

Script stuck_script(Stuck how, const Bytes& answer) {
    Script script;
    script.close_after = false;
    if (how == Stuck::Drips) {
        script.pieces = {answer};
        script.drip_ms = STUCK_DRIP_MS;
    } else if (how == Stuck::Floods) {
        script.pieces = {header(4194304, 1, 8, 1)};
        script.flood = true;
    }
    return script;
}

StuckDaemon::StuckDaemon(Stuck how, const std::string& path, const Bytes& answer) {
    if (how == Stuck::NeverAccepts) {
        full_ = std::make_unique<FullListener>(path);
        address_ = std::make_unique<ScopedAddress>(full_->address());
        ready_ = full_->full();
        return;
    }
    simulator_ = std::make_unique<Simulator>();
    simulator_->expect(stuck_script(how, answer));
    ready_ = simulator_->start(path);
    address_ = std::make_unique<ScopedAddress>(simulator_->address());
}

std::vector<Seen> StuckDaemon::finish() {
    // The full listener records nothing, so it gives an empty list.
    return simulator_ ? simulator_->finish() : std::vector<Seen>{};
}

} // namespace tarvi::sim
