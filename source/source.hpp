// One capture source instance, shared by the host callbacks, the capture worker and the
// properties panel. Only the source library (and its tests) sees it; the module sees the
// callbacks alone (source/callbacks.hpp).
//
// Sharing rules: every member marked GUARDED_BY(mutex) is read and written only with `mutex`
// held, which clang checks, and only to copy, compare, assign, shut down, close or notify: never
// across I/O, decoding or a host call. `source` never changes. `stopping` goes from false to true
// once, set by `destroy` before it takes `mutex`; the worker reads it without the lock between
// steps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>

#include <obs.h>

#include "platform/mutex.hpp"
#include "stream/time.hpp"

namespace tarvi {

inline constexpr const char* STATUS_WAITING = "Waiting for USB camera";
inline constexpr const char* STATUS_RECEIVING = "Receiving camera feed";
// The phone asks whether to trust the computer it is plugged into: name it as the user sees it.
#ifdef __APPLE__
inline constexpr const char* STATUS_ENDED =
    "Waiting for USB camera. Unlock iPhone, trust this Mac, and open Orvanto.";
#else
inline constexpr const char* STATUS_ENDED =
    "Waiting for USB camera. Unlock iPhone, trust this computer, and open Orvanto.";
#endif

struct Source;

// The capture worker: scans for phones, streams from one, pauses, until `stopping` is set.
void run_worker(Source* self);

struct Source {
    // Starts the worker as the last step; throws std::system_error when the thread cannot start
    // (every member built so far is then destroyed again).
    Source(obs_source_t* source_, std::string device_, std::string test_file_)
        : source(source_), device(std::move(device_)), test_file(std::move(test_file_)),
          worker(run_worker, this) {}

    obs_source_t* const source;
    Mutex mutex;
    std::string device GUARDED_BY(mutex);
    std::string test_file GUARDED_BY(mutex);
    std::string status GUARDED_BY(mutex) = STATUS_WAITING;
    std::atomic<bool> stopping{false};
    std::condition_variable wake;
    // The number of the live tunnel, which the worker's UniqueFd owns.
    int stream_fd GUARDED_BY(mutex) = -1;
    // The worker's connection to the daemon while an exchange is in progress.
    int mux_fd GUARDED_BY(mutex) = -1;
    // Which picture each render tick showed. The worker stores the number of the newest picture
    // it handed to the host (0: none on this connection yet); the first render tick after a new
    // one stores that number and its own time, which the worker passes on to its pipeline.
    uint64_t newest_handed_number GUARDED_BY(mutex) = 0;
    uint64_t pending_shown_number GUARDED_BY(mutex) = 0; // 0 when there is no report to pass on
    HostTime pending_shown_tick GUARDED_BY(mutex);
    // The newest `newest_handed_number` a tick has reported.
    uint64_t last_reported_number GUARDED_BY(mutex) = 0;
    std::thread worker; // must stay the last member: it starts once all others exist
};

} // namespace tarvi
