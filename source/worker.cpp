// The capture worker: one per source, from creation until destroy joins it.
//
// Each scan copies the chosen serial, lists the phones, and connects to the matching ones in the
// daemon's order. The worker owns each tunnel in a UniqueFd; only its number is published, in
// `stream_fd`, and only after `stopping` and `device` were checked under the lock, so update and
// destroy shut down only a live stream and never close it. Every accepted connection ends with
// the pipeline destroyed, the tunnel shut down, its number withdrawn and the UniqueFd closed under
// the lock, the picture cleared outside it, and the status line set. Between scans the worker
// pauses for a second; only `stopping` ends the pause early. The connection of each exchange
// with the daemon is published in `mux_fd` by the same rules as the tunnel, so that destroy and
// update end an exchange in progress at once.
#include <sys/socket.h>

#include <util/platform.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mux/devices.hpp"
#include "platform/socket.hpp"
#include "source/host_output.hpp"
#include "source/source.hpp"
#include "stream/packet.hpp"
#include "stream/pipeline.hpp"

namespace tarvi {
namespace {

using Clock = std::chrono::steady_clock;

void set_status(Source& self, const char* status) {
    MutexLock lock(self.mutex);
    self.status = status;
}

// Shows the worker's connection to the daemon in `mux_fd` while devices() or connect_device()
// uses it. A stopping source takes none, so a destroy that comes first is never waited for.
class MuxSlot final : public tarvi::ConnectionSlot {
public:
    explicit MuxSlot(Source& self) : self_(self) {}

    [[nodiscard]] bool publish(int fd) noexcept override EXCLUDES(self_.mutex) {
        MutexLock lock(self_.mutex);
        if (self_.stopping.load())
            return false;
        self_.mux_fd = fd;
        return true;
    }

    void withdraw(int) noexcept override EXCLUDES(self_.mutex) {
        MutexLock lock(self_.mutex);
        self_.mux_fd = -1;
    }

private:
    Source& self_;
};

// Publishes the number of a new tunnel unless the source is stopping or its device changed since
// the scan began; otherwise closes the tunnel. True when published.
[[nodiscard]] bool publish(Source& self, UniqueFd& tunnel, const std::string& scan_device) {
    MutexLock lock(self.mutex);
    if (self.stopping.load() || self.device != scan_device) {
        tunnel.reset();
        return false;
    }
    self.stream_fd = tunnel.get();
    return true;
}

Nanoseconds tick_interval() {
    obs_video_info info{};
    if (!obs_get_video_info(&info) || info.fps_num == 0 || info.fps_den == 0)
        return Nanoseconds(0);
    return Nanoseconds(int64_t{1'000'000'000} * info.fps_den / info.fps_num);
}

// Hands the pipeline the render tick that showed its newest picture, if one came since.
void pass_on_shown(Source& self, Pipeline& pipeline) {
    uint64_t number = 0;
    HostTime tick;
    {
        MutexLock lock(self.mutex);
        number = std::exchange(self.pending_shown_number, 0);
        tick = self.pending_shown_tick;
    }
    if (number != 0)
        pipeline.picture_shown(number, tick);
}

// Reads packets into the connection's pipeline until the stream ends. True when the first packet
// was usable. Every packet is stamped with the host's time as soon as it has been read.
[[nodiscard]] bool stream(Source& self, int fd) {
    {
        MutexLock lock(self.mutex);
        self.newest_handed_number = 0;
        self.pending_shown_number = 0;
        self.last_reported_number = 0;
    }
    bool usable = false;
    try {
        HostOutput output(self);
        PipelineOptions options;
        // Its own drop thresholds for each connection of each source.
        options.seed = os_gettime_ns() ^ reinterpret_cast<uintptr_t>(&self);
        options.tick_interval = tick_interval();
        Pipeline pipeline(output, std::move(options));
        Packet packet;
        auto next = [&] {
            if (self.stopping.load())
                return false;
            // Whether the packet is here already tells a reader that is behind from a phone
            // whose timestamps moved.
            const std::optional<std::size_t> waiting = bytes_waiting(fd);
            if (read_packet(fd, packet) != PacketFault::None)
                return false;
            const HostTime arrival = host_time(os_gettime_ns());
            pass_on_shown(self, pipeline);
            return pipeline.take(packet, arrival, waiting) == ConsumeFault::None;
        };
        if (!next())
            return false;
        usable = true;
        set_status(self, STATUS_RECEIVING);
        while (next()) {
        }
        // The packet and the pipeline are destroyed here: no picture of this connection
        // reaches the host after this point.
    } catch (...) {
        // Whatever the pipeline throws (out of memory is the one expected) must end here, so that
        // the teardown below still withdraws the tunnel before it is closed: end this connection
        // like any other failure.
    }
    return usable;
}

void teardown(Source& self, UniqueFd& tunnel) {
    // Shut down first, so that the tunnel ends now even if a descriptor of it lives on elsewhere.
    shutdown(tunnel.get(), SHUT_RDWR);
    {
        MutexLock lock(self.mutex);
        self.stream_fd = -1;
        tunnel.reset();
    }
    obs_source_output_video(self.source, nullptr);
    set_status(self, STATUS_ENDED);
}

// Waits up to one second on `wake`; only `stopping` ends the wait early.
void pause(Source& self) {
    MutexLock lock(self.mutex);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!self.stopping.load() && Clock::now() < deadline)
        lock.wait_until(self.wake, deadline);
}

struct WorkerState {
    std::string previous_device;
    std::string last_serial; // the phone that last delivered a usable first packet
};

void scan(Source& self, WorkerState& state) {
    std::string scan_device;
    {
        MutexLock lock(self.mutex);
        scan_device = self.device;
    }
    if (scan_device != state.previous_device)
        state.last_serial.clear();
    state.previous_device = scan_device;
    // Fixed for the whole scan, even when last_serial changes during it.
    const std::string target = scan_device.empty() ? state.last_serial : scan_device;

    MuxSlot slot(self);
    const std::vector<tarvi::Device> phones = tarvi::devices(&slot);
    for (const tarvi::Device& phone : phones) {
        if (self.stopping.load())
            continue;
        if (!target.empty() && phone.serial != target)
            continue;
        UniqueFd tunnel = tarvi::connect_device(phone.id, &slot).socket;
        if (!tunnel)
            continue;
        if (!publish(self, tunnel, scan_device))
            continue;
        if (stream(self, tunnel.get()))
            state.last_serial = phone.serial;
        teardown(self, tunnel);
        if (!scan_device.empty())
            break;
    }
}

} // namespace

void run_worker(Source* self) {
    WorkerState state;
    while (!self->stopping.load()) {
        try {
            scan(*self, state);
        } catch (...) {
            // The worker thread's outermost frame: an exception leaving it would end the host
            // (std::terminate), whatever its type. Expected: out of memory while copying a
            // setting or a serial; try again after the pause.
        }
        pause(*self);
    }
}

} // namespace tarvi
