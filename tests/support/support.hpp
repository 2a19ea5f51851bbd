// Small helpers shared by the test suites.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Open descriptors of this process (entries of /proc/self/fd, minus the one used to list them).
std::vector<int> open_fds();

// A fresh private directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls `condition` every 10 ms until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A daemon at the Unix socket `path` that hangs up on every client as soon as it has taken the
// connection, so that each exchange with it fails at once; it tells when it took the first.
class HangingUpDaemon {
public:
    explicit HangingUpDaemon(std::string path);
    ~HangingUpDaemon();
    HangingUpDaemon(const HangingUpDaemon&) = delete;
    HangingUpDaemon& operator=(const HangingUpDaemon&) = delete;

    bool ready() const { return listener_ >= 0; }
    // When the first connection was taken; nothing when none came within `limit`.
    std::optional<std::chrono::steady_clock::time_point>
    first_connection(std::chrono::milliseconds limit);

private:
    void serve();

    std::string path_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable taken_;
    std::optional<std::chrono::steady_clock::time_point> first_;
    std::thread thread_;
};

// Runs `command` through /bin/sh; returns its exit status (or -1 when it did not exit).
int run(const std::string& command);

// The whole file. Throws std::runtime_error naming the path when it cannot be read, so that a
// test whose fixture is missing fails and says which file.
std::vector<uint8_t> read_file(const std::string& path);
// The whole file, or nothing when there is no such file (yet): for files a command may write.
std::vector<uint8_t> read_file_if_present(const std::string& path);
void write_file(const std::string& path, const void* data, std::size_t size);

// A directory for generated test media that survives between test runs of one build tree
// (ORVANTO_TEST_CACHE, else a folder under the system's temporary directory).
std::string media_cache_dir();

} // namespace testsupport
