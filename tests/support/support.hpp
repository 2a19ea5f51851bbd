// Small helpers shared by the test suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Runs `command` through /bin/sh; returns its exit status (or -1 when it did not exit).
int run(const std::string& command);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const void* data, std::size_t size);

// A directory for generated test media that survives between test runs of one build tree
// (ORVANTO_TEST_CACHE, else a folder under the system's temporary directory).
std::string media_cache_dir();

} // namespace testsupport
