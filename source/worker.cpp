// The capture worker: one per source, from creation until destroy joins it.
#include <chrono>

#include "source/source.hpp"

namespace orvanto {
namespace {

using Clock = std::chrono::steady_clock;

// Waits up to one second on `wake`; only `stopping` ends the wait early.
void pause(Source& self) {
    std::unique_lock lock(self.mutex);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!self.stopping.load() && Clock::now() < deadline)
        self.wake.wait_until(lock, deadline);
}

} // namespace

void run_worker(Source* self) {
    std::string previous_device;
    while (!self->stopping.load()) {
        std::string scan_device;
        {
            std::lock_guard lock(self->mutex);
            scan_device = self->device;
        }
        previous_device = std::move(scan_device);
        pause(*self);
    }
}

} // namespace orvanto
