// The daemon's side of the usbmuxd exchange under the fuzzer's control: the input is the whole
// answer (16-byte header and body) that the daemon sends back.
//
// Each input goes through three paths: `request` itself on a socket pair whose other end already
// holds the answer; `devices()` and `connect_device()` against a fake daemon on a Unix socket
// (found through USBMUXD_SOCKET_ADDRESS) that reads the request and answers with the input.
// Besides the sanitizers: an answer is a dictionary or nothing, a tunnel is a descriptor that is
// open, and no call leaves a descriptor of its own open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/check.hpp"
#include "mux/devices.hpp"
#include "mux/exchange.hpp"
#include "platform/byte_io.hpp"
#include "platform/socket.hpp"

namespace {

// The open descriptors of the process, each with what it refers to.
std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> open;
    DIR* dir = opendir("/proc/self/fd");
    FUZZ_CHECK(dir != nullptr);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir))
            continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0)
            continue; // closed meanwhile
        open.emplace(std::atoi(entry->d_name), target);
    }
    closedir(dir);
    return open;
}

// True when the same descriptors are open as `before`; otherwise says which differ.
bool same_descriptors(const std::map<int, std::string>& before) {
    const std::map<int, std::string> now = open_descriptors();
    if (now == before)
        return true;
    for (const auto& [fd, target] : now) {
        if (!before.count(fd))
            std::fprintf(stderr, "descriptor %d left open: %s\n", fd, target.c_str());
    }
    for (const auto& [fd, target] : before) {
        if (!now.count(fd))
            std::fprintf(stderr, "descriptor %d closed: %s\n", fd, target.c_str());
    }
    return false;
}

// Accepts one connection at a time, reads the client's whole request, then sends the current
// answer, ends its side and waits for the client to close.
class FakeDaemon {
public:
    FakeDaemon() {
        char pattern[] = "/tmp/orvanto-fuzz-mux-XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern) != nullptr);
        directory_ = pattern;
        path_ = directory_ + "/usbmuxd";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FUZZ_CHECK(listen_fd_ >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        FUZZ_CHECK(path_.size() < sizeof address.sun_path);
        std::memcpy(address.sun_path, path_.c_str(), path_.size());
        FUZZ_CHECK(bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                   0);
        FUZZ_CHECK(listen(listen_fd_, 4) == 0);
        thread_ = std::thread([this] { run(); });
        thread_.detach(); // lives as long as the process
    }
    // Removes the socket file and its folder; the process is ending.
    void remove_files() const {
        unlink(path_.c_str());
        rmdir(directory_.c_str());
    }

    std::string address() const { return "UNIX:" + path_; }

    // Sets the answer for the next connections; returns how many were served so far.
    uint64_t set_answer(const uint8_t* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        answer_.assign(data, data + size);
        return served_;
    }

    // Waits until `count` connections have been served and closed on the daemon's side.
    bool wait_served(uint64_t count) {
        std::unique_lock lock(mutex_);
        return served_changed_.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return served_ >= count; });
    }

private:
    void run() {
        for (;;) {
            {
                const tarvi::UniqueFd client(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
                if (!client)
                    continue;
                serve(client.get());
            } // closed before it counts as served
            std::lock_guard lock(mutex_);
            ++served_;
            served_changed_.notify_all();
        }
    }

    void serve(int fd) {
        uint8_t header[tarvi::detail::MUX_HEADER_SIZE];
        if (tarvi::read_exact(fd, header, sizeof header) != tarvi::ReadFault::None)
            return;
        const uint32_t length = tarvi::load_le32(header);
        if (length < sizeof header || length > tarvi::detail::MUX_MAX_MESSAGE)
            return;
        std::vector<uint8_t> body(length - sizeof header);
        if (tarvi::read_exact(fd, body.data(), body.size()) != tarvi::ReadFault::None)
            return;
        {
            std::lock_guard lock(mutex_);
            // A client that hung up early makes the write fail; the client's result is checked.
            static_cast<void>(tarvi::write_all(fd, answer_.data(), answer_.size()));
        }
        shutdown(fd, SHUT_WR);
        uint8_t rest[256];
        while (read(fd, rest, sizeof rest) > 0) {
        }
    }

    std::string directory_, path_;
    int listen_fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable served_changed_;
    uint64_t served_ = 0;
    std::vector<uint8_t> answer_;
};

FakeDaemon* daemon_instance = nullptr;

void remove_daemon_files() {
    daemon_instance->remove_files();
}

// `request` with the answer already waiting on the other end of a socket pair (the input is
// small enough to fit the socket's buffer).
void fuzz_request(const uint8_t* data, std::size_t size) {
    const tarvi::SocketPair pair = tarvi::make_socket_pair();
    FUZZ_CHECK(pair.first && pair.second);
    const int buffer = 1 << 20;
    setsockopt(pair.second.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    fcntl(pair.second.get(), F_SETFL, O_NONBLOCK);
    if (tarvi::write_all(pair.second.get(), data, size)) {
        shutdown(pair.second.get(), SHUT_WR);
        tarvi::plist::Plist message = tarvi::plist::Plist::new_dict();
        message.set_string("MessageType", "ListDevices");
        const tarvi::plist::Plist answer =
            tarvi::detail::request(pair.first.get(), message,
                                   tarvi::detail::Clock::now() + tarvi::detail::MUX_EXCHANGE_TIME);
        FUZZ_CHECK(!answer || answer.view().is_dict());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    daemon_instance = new FakeDaemon();
    std::atexit(remove_daemon_files);
    setenv("USBMUXD_SOCKET_ADDRESS", daemon_instance->address().c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::map<int, std::string> descriptors = open_descriptors();
    fuzz_request(data, size);

    const uint64_t served = daemon_instance->set_answer(data, size);
    for (const tarvi::Device& phone : tarvi::devices())
        FUZZ_CHECK(phone.serial.size() < size); // every serial came from the answer
    {
        const tarvi::UniqueFd tunnel = tarvi::connect_device(3).socket;
        if (tunnel)
            FUZZ_CHECK(fcntl(tunnel.get(), F_GETFD) >= 0);
    }
    FUZZ_CHECK(daemon_instance->wait_served(served + 2)); // one connection per call
    FUZZ_CHECK(same_descriptors(descriptors));
    return 0;
}
