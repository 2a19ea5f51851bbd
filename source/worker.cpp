// The capture worker: one per source, from creation until destroy joins it.
//
// Each scan copies the chosen serial, lists the phones, and connects to the matching ones in the
// daemon's order. The worker owns each tunnel in a Socket; only its number is published, in
// `stream_fd`, and only after `stopping` and `device` were checked under the lock, so update and
// destroy shut down only a live stream and never close it. Every accepted connection ends with
// the decoder destroyed, the number withdrawn and the Socket closed under the lock, the picture
// cleared outside it, and the status line set. Between scans the worker
// pauses for a second; only `stopping` ends the pause early. The connection of each exchange
// with the daemon is published in `mux_fd` by the same rules as the tunnel, so that destroy and
// update end an exchange in progress at once.
#include <util/platform.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mux/devices.hpp"
#include "source/presenter.hpp"
#include "source/source.hpp"
#include "stream/catch_up.hpp"
#include "stream/decoder.hpp"
#include "stream/packet.hpp"

namespace tarvi {
namespace {

using Clock = std::chrono::steady_clock;

void set_status(Source& self, const char* status) {
    std::lock_guard lock(self.mutex);
    self.status = status;
}

// Shows the worker's connection to the daemon in `mux_fd` while devices() or connect_device()
// uses it. A stopping source takes none, so a destroy that comes first is never waited for.
class MuxSlot final : public tarvi::ConnectionSlot {
public:
    explicit MuxSlot(Source& self) : self_(self) {}

    bool publish(int fd) noexcept override {
        std::lock_guard lock(self_.mutex);
        if (self_.stopping.load())
            return false;
        self_.mux_fd = fd;
        return true;
    }

    void withdraw(int) noexcept override {
        std::lock_guard lock(self_.mutex);
        self_.mux_fd = -1;
    }

private:
    Source& self_;
};

// Publishes the number of a new tunnel unless the source is stopping or its device changed since
// the scan began; otherwise closes the tunnel. True when published.
bool publish(Source& self, Socket& tunnel, const std::string& scan_device) {
    std::lock_guard lock(self.mutex);
    if (self.stopping.load() || self.device != scan_device) {
        tunnel.reset();
        return false;
    }
    self.stream_fd = tunnel.get();
    return true;
}

tarvi::video::Effort effort(tarvi::CatchUp::Level level) {
    switch (level) {
    case tarvi::CatchUp::FULL:
        return tarvi::video::Effort::Full;
    case tarvi::CatchUp::SKIP_DEBLOCKING:
        return tarvi::video::Effort::SkipDeblocking;
    default:
        return tarvi::video::Effort::SkipUnreferenced;
    }
}

// Reads and decodes until the stream ends. True when the first packet was usable. Every packet
// is stamped with the host's time as soon as it has been read: the Presenter maps the phone's
// clock with it, and CatchUp decides from its lateness how much decoding work to do, so that a
// computer that cannot decode every picture in time stays live (sound is never dropped).
bool stream(Source& self, int fd) {
    bool usable = false;
    try {
        Presenter presenter(self);
        tarvi::Decoder decoder(presenter.frame_sink(), presenter.audio_sink());
        // Its own drop thresholds for each connection of each source.
        tarvi::CatchUp catch_up(os_gettime_ns() ^ reinterpret_cast<uintptr_t>(&self));
        tarvi::Packet packet;
        auto next = [&] {
            if (self.stopping.load() || !tarvi::read_packet(fd, packet))
                return false;
            const uint64_t now = os_gettime_ns();
            const int64_t lateness = presenter.packet_read(packet, now);
            decoder.set_effort(effort(catch_up.packet_read(lateness, now)));
            return true;
        };
        auto admitted = [&] {
            // The payload is looked into only while pictures are being dropped.
            return packet.type != tarvi::PACKET_VIDEO || !catch_up.dropping() ||
                   catch_up.admit_video(tarvi::is_key_picture(packet.payload));
        };
        if (!next() || !decoder.consume(packet))
            return false;
        usable = true;
        set_status(self, STATUS_RECEIVING);
        while (next()) {
            if (admitted() && !decoder.consume(packet))
                break;
        }
        // The packet, the decoder, then the presenter are destroyed here: no picture of this
        // connection reaches the host after this point.
    } catch (...) {
        // Out of memory: end this connection like any other failure.
    }
    return usable;
}

void teardown(Source& self, Socket& tunnel) {
    {
        std::lock_guard lock(self.mutex);
        self.stream_fd = -1;
        tunnel.reset();
    }
    obs_source_output_video(self.source, nullptr);
    set_status(self, STATUS_ENDED);
}

// Waits up to one second on `wake`; only `stopping` ends the wait early.
void pause(Source& self) {
    std::unique_lock lock(self.mutex);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (!self.stopping.load() && Clock::now() < deadline)
        self.wake.wait_until(lock, deadline);
}

struct WorkerState {
    std::string previous_device;
    std::string last_serial; // the phone that last delivered a usable first packet
};

void scan(Source& self, WorkerState& state) {
    std::string scan_device;
    {
        std::lock_guard lock(self.mutex);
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
        Socket tunnel = tarvi::connect_device(phone.id, &slot);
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
            // Out of memory while copying a setting or a serial: try again after the pause.
        }
        pause(*self);
    }
}

} // namespace tarvi
