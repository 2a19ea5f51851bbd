/*
 * Gives the test suites helpers for process descriptors, scratch directories, shell commands,
 * whole-file reads and writes, polling with a deadline, and a media cache directory.
 * HangingUpDaemon listens on a Unix socket from a background thread that accepts and closes each
 * client at once. It records the time of the first accept under a mutex, and first_connection
 * waits on a condition variable for it. A pipe wakes the thread so the destructor can join it
 * before closing the socket.
 */
#include "tests/support/support.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace testsupport {

std::vector<int> open_fds() {
    std::vector<int> fds;
    // Without /proc the result is simply empty.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    // opendir holds a descriptor of its own while listing, which is left out so callers compare
    // only their own descriptors.
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            fds.push_back(fd);
    }
    closedir(dir);
    return fds;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, just as in media_cache_dir.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvanto-test-XXXXXX";
    // mkdtemp fills in the X's in place and creates the directory with mode 0700.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    run("rm -rf '" + path_ + "'");
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    // A failed fork or a command killed by a signal both come back as -1, so -1 cannot be told
    // apart from a real exit status here.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    if (in.bad())
        throw std::runtime_error("error while reading " + path);
    return bytes;
}

std::vector<uint8_t> read_file_if_present(const std::string& path) {
    struct stat info;
    // Only a missing file returns empty. Any other stat error falls through to read_file, which
    // throws naming the path. An empty existing file also returns empty.
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT)
        return {};
    return read_file(path);
}

void write_file(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

HangingUpDaemon::HangingUpDaemon(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path stays zeroed, so a path shorter than the buffer is NUL-terminated. On any failure
    // below, listener_ stays -1 and ready() reports false.
    if (path_.size() >= sizeof address.sun_path || pipe2(stop_, O_CLOEXEC) != 0)
        return;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        close(listener);
        return;
    }
    listener_ = listener;
    // The thread starts only after listener_ is set, because serve() polls it.
    thread_ = std::thread([this] { serve(); });
}

HangingUpDaemon::~HangingUpDaemon() {
    if (stop_[1] >= 0) {
        const char byte = 0;
        // The byte only wakes poll in serve(); its value is never read.
        static_cast<void>(write(stop_[1], &byte, 1));
    }
    if (thread_.joinable())
        thread_.join();
    // The socket file is unlinked only when bind succeeded, so a failed daemon never removes a
    // path it did not create.
    if (listener_ >= 0) {
        close(listener_);
        unlink(path_.c_str());
    }
    for (const int fd : stop_)
        if (fd >= 0)
            close(fd);
}

void HangingUpDaemon::serve() {
    for (;;) {
        pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(watched, 2, -1) < 0 && errno != EINTR)
            return;
        // A stop request ends the loop even if a client is waiting at the same time.
        if (watched[1].revents != 0)
            return;
        // After EINTR the revents are not set, so the loop polls again.
        if (watched[0].revents == 0)
            continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        {
            std::lock_guard lock(mutex_);
            if (!first_)
                first_ = std::chrono::steady_clock::now();
        }
        taken_.notify_all();
        close(client);
    }
}

std::optional<std::chrono::steady_clock::time_point>
HangingUpDaemon::first_connection(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate makes this return at once when a connection was already taken, and lets it
    // ignore spurious wakeups.
    taken_.wait_for(lock, limit, [&] { return first_.has_value(); });
    return first_;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline on every pass. With a 25 ms limit it is tried
    // at about 0, 10, 20 and 30 ms, and only then does the call return false.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string media_cache_dir() {
    std::string dir;
    if (const char* env = std::getenv("ORVANTO_TEST_CACHE"); env && *env) {
        dir = env;
    } else {
        const char* base = std::getenv("TMPDIR");
        // The user id in the name keeps users who share a temporary directory apart.
        dir = std::string(base && *base ? base : "/tmp") + "/orvanto-test-media-" +
              std::to_string(getuid());
    }
    // The result of mkdir is ignored, so an existing directory from an earlier run is reused as
    // is.
    mkdir(dir.c_str(), 0700);
    return dir;
}

} // namespace testsupport
