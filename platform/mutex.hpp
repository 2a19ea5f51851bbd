// Mutex and MutexLock: std::mutex and a scoped lock on it that clang's thread-safety analysis
// understands (platform/thread_annotations.hpp), so that a member marked GUARDED_BY(mutex) cannot
// be read or written without the lock in a clang build.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.hpp"

namespace tarvi {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds `mutex` from construction to destruction, and lets a condition variable release it
// while it waits (the analysis takes the lock as held throughout the wait).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Waits on `wake` until it is notified or `deadline` passes (or spuriously).
    template <typename Clock, typename Duration>
    std::cv_status wait_until(std::condition_variable& wake,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        return wake.wait_until(lock_, deadline);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

} // namespace tarvi
