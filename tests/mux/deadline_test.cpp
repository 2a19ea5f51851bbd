// A daemon that is stuck cannot hold a caller: every exchange ends by its two-second deadline
// whether the daemon drips its answer one byte at a time, keeps silent, floods, or never accepts
// the connection; and a shutdown of the published connection ends an exchange at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mux/connection_slot.hpp"
#include "mux/devices.hpp"
#include "platform/socket.hpp"
#include "tests/mux/mux_fixture.hpp"

namespace muxtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An answer that the client would take if it came in time: a phone for ListDevices, "Number" 0
// for Connect.
Bytes good_answer(bool listing) {
    if (listing)
        return answer(xml_document(
            "<dict><key>DeviceList</key><array><dict><key>DeviceID</key><integer>4</integer>"
            "<key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
            "<key>DeviceID</key><integer>4</integer><key>SerialNumber</key>"
            "<string>STUCK-PHONE</string></dict></dict></array></dict>"));
    return answer(xml_document("<dict><key>MessageType</key><string>Result</string>"
                               "<key>Number</key><integer>0</integer></dict>"));
}

// What the capture worker does with its slot, recorded: the descriptor published, each one still
// open when it is withdrawn, and a shutdown from another thread on request.
class RecordingSlot final : public tarvi::ConnectionSlot {
public:
    bool publish(int fd) noexcept override {
        std::lock_guard lock(mutex_);
        ++offered_;
        if (refuse_)
            return false;
        current_ = fd;
        last_ = fd;
        ++published_;
        changed_.notify_all();
        return true;
    }
    void withdraw(int fd) noexcept override {
        std::lock_guard lock(mutex_);
        if (fd != current_ || fcntl(fd, F_GETFD) == -1)
            faults_ = true;
        current_ = -1;
        ++withdrawn_;
    }

    void refuse() {
        std::lock_guard lock(mutex_);
        refuse_ = true;
    }
    // Once a descriptor is published, waits `delay` and shuts it down under the lock (as destroy
    // does); the time of the shutdown, or nothing if none was published within 5 s.
    std::optional<Clock::time_point> shut_down_after(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 5s, [&] { return current_ >= 0; }))
            return std::nullopt;
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
        if (current_ < 0)
            return std::nullopt;
        shutdown(current_, SHUT_RDWR);
        return Clock::now();
    }

    int offered() const { return locked(offered_); }
    int published() const { return locked(published_); }
    int withdrawn() const { return locked(withdrawn_); }
    int current() const { return locked(current_); }
    int last() const { return locked(last_); }
    bool faults() const { return locked(faults_); }

private:
    template <typename T> T locked(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int current_ = -1, last_ = -1;
    int offered_ = 0, published_ = 0, withdrawn_ = 0;
    bool refuse_ = false, faults_ = false;
};

// Runs devices() (listing) or connect_device(4); true when it found the phone or the tunnel.
bool call(bool listing, tarvi::ConnectionSlot* slot) {
    if (listing)
        return !tarvi::devices(slot).empty();
    tarvi::Socket owned = tarvi::connect_device(4, slot);
    const int fd = owned.get();
    if (fd < 0)
        return false;
    owned.reset();
    return true;
}

TEST_F(MuxTest, AStuckDaemonHoldsACallNoLongerThanItsDeadline) {
    for (const StuckCase& c : STUCK_DAEMONS) {
        for (const bool listing : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (listing ? ", ListDevices" : ", Connect"));
            StuckDaemon daemon(c.kind, socket_path(), good_answer(listing));
            ASSERT_TRUE(daemon.ready());

            const Clock::time_point start = Clock::now();
            EXPECT_FALSE(call(listing, nullptr));
            const auto waited = Clock::now() - start;
            // The whole exchange has two seconds; per call, each of these daemons would have
            // held it for far longer (minutes for the drip, the flood's 4 MiB at ~1 MiB/s).
            EXPECT_GE(waited, 1900ms);
            EXPECT_LT(waited, 3500ms);
            if (c.kind != Stuck::NeverAccepts) {
                const std::vector<Seen> seen = daemon.finish();
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_TRUE(seen[0].request.complete);
                EXPECT_TRUE(seen[0].client_closed);
                if (c.kind == Stuck::Floods) {
                    EXPECT_LT(seen[0].bytes_sent, 4194304u); // the answer never came whole
                }
            }
        }
    }
}

TEST_F(MuxTest, AShutdownOfThePublishedConnectionEndsTheExchangeAtOnce) {
    for (const StuckCase& c : STUCK_DAEMONS) {
        for (const bool listing : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (listing ? ", ListDevices" : ", Connect"));
            StuckDaemon daemon(c.kind, socket_path(), good_answer(listing));
            ASSERT_TRUE(daemon.ready());
            RecordingSlot slot;
            std::optional<Clock::time_point> shut;
            std::thread other([&] { shut = slot.shut_down_after(200ms); });
            const bool found = call(listing, &slot);
            const Clock::time_point returned = Clock::now();
            other.join();

            EXPECT_FALSE(found);
            ASSERT_TRUE(shut.has_value());
            // The deadline was still 1.8 s away.
            EXPECT_LT(returned - *shut, 1000ms);
            EXPECT_EQ(slot.published(), 1);
            EXPECT_EQ(slot.withdrawn(), 1);
            EXPECT_EQ(slot.current(), -1);
            EXPECT_FALSE(slot.faults()) << "withdrawn after its close, or another descriptor";
            EXPECT_EQ(daemon.finish().size(), c.kind == Stuck::NeverAccepts ? 0u : 1u);
        }
    }
}

// A slot that refuses (the source is stopping) ends the call before the daemon hears of it.
TEST_F(MuxTest, ASlotThatRefusesEndsTheCallBeforeTheDaemonIsReached) {
    for (const auto transport : {Transport::Unix, Transport::Tcp}) {
        Simulator daemon;
        ASSERT_TRUE(start_recording(daemon, socket_path(), transport));
        const ScopedAddress address(daemon.address());
        daemon.expect(Script{{good_answer(true)}});
        daemon.expect(Script{{good_answer(false)}});
        RecordingSlot slot;
        slot.refuse();
        EXPECT_TRUE(tarvi::devices(&slot).empty());
        EXPECT_FALSE(tarvi::connect_device(4, &slot));
        EXPECT_EQ(slot.offered(), 2);
        EXPECT_EQ(slot.withdrawn(), 0);
        EXPECT_TRUE(daemon.finish().empty());
    }
}

// A listing and a tunnel through a slot: each connection is published while it is used and
// withdrawn, still open, before it is closed or handed to the caller.
TEST_F(MuxTest, ASlotSeesEachConnectionWhileItIsUsed) {
    Simulator daemon;
    ASSERT_TRUE(start_recording(daemon, socket_path()));
    const ScopedAddress address(daemon.address());
    const Bytes stream = to_bytes("stream");
    daemon.expect(Script{{good_answer(true)}});
    daemon.expect(Script{{join({good_answer(false), stream})}, false, false, false});
    RecordingSlot slot;

    const std::vector<tarvi::Device> found = tarvi::devices(&slot);
    EXPECT_EQ(found, (std::vector<tarvi::Device>{{4, "STUCK-PHONE"}}));
    EXPECT_EQ(slot.published(), 1);
    EXPECT_EQ(slot.withdrawn(), 1);

    tarvi::Socket owned = tarvi::connect_device(4, &slot);
    const int fd = owned.get();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, slot.last()); // the tunnel is the connection that was published
    EXPECT_EQ(slot.published(), 2);
    EXPECT_EQ(slot.withdrawn(), 2);
    EXPECT_EQ(slot.current(), -1);
    EXPECT_FALSE(slot.faults());
    EXPECT_EQ(read_exactly(fd, stream.size()), stream);
    owned.reset();
    daemon.finish();
}

} // namespace
} // namespace muxtest
