// A daemon that is stuck cannot hold a caller: every exchange ends by its two-second deadline
// whether the daemon drips its answer one byte at a time, keeps silent, floods, or never accepts
// the connection; and a shutdown of the published connection ends an exchange at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mux/connection_slot.hpp"
#include "mux/devices.hpp"
#include "platform/mutex.hpp"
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
        tarvi::MutexLock lock(mutex_);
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
        tarvi::MutexLock lock(mutex_);
        if (fd != current_ || fcntl(fd, F_GETFD) == -1)
            faults_ = true;
        current_ = -1;
        ++withdrawn_;
    }

    void refuse() {
        tarvi::MutexLock lock(mutex_);
        refuse_ = true;
    }
    // Once a descriptor is published, waits `delay` and shuts it down under the lock (as destroy
    // does); the time of the shutdown, or nothing if none was published within 5 s.
    std::optional<Clock::time_point> shut_down_after(std::chrono::milliseconds delay) {
        {
            tarvi::MutexLock lock(mutex_);
            const Clock::time_point limit = Clock::now() + 5s;
            while (current_ < 0) {
                if (lock.wait_until(changed_, limit) == std::cv_status::timeout && current_ < 0)
                    return std::nullopt;
            }
        }
        std::this_thread::sleep_for(delay);
        tarvi::MutexLock lock(mutex_);
        if (current_ < 0)
            return std::nullopt;
        shutdown(current_, SHUT_RDWR);
        return Clock::now();
    }

    int offered() const {
        tarvi::MutexLock lock(mutex_);
        return offered_;
    }
    int published() const {
        tarvi::MutexLock lock(mutex_);
        return published_;
    }
    int withdrawn() const {
        tarvi::MutexLock lock(mutex_);
        return withdrawn_;
    }
    int current() const {
        tarvi::MutexLock lock(mutex_);
        return current_;
    }
    int last() const {
        tarvi::MutexLock lock(mutex_);
        return last_;
    }
    bool faults() const {
        tarvi::MutexLock lock(mutex_);
        return faults_;
    }

private:
    mutable tarvi::Mutex mutex_;
    std::condition_variable changed_;
    int current_ GUARDED_BY(mutex_) = -1;
    int last_ GUARDED_BY(mutex_) = -1;
    int offered_ GUARDED_BY(mutex_) = 0;
    int published_ GUARDED_BY(mutex_) = 0;
    int withdrawn_ GUARDED_BY(mutex_) = 0;
    bool refuse_ GUARDED_BY(mutex_) = false;
    bool faults_ GUARDED_BY(mutex_) = false;
};

// A daemon that holds each half of one exchange for a while, neither long enough to pass the
// deadline alone: the connect waits `connect_stall` in a full queue, then the answer comes
// `answer_stall` after the request was taken. Together they pass it; a client that gave the
// answer a deadline of its own would take the answer.
class TwoStallDaemon {
public:
    TwoStallDaemon(const std::string& path, Bytes answer, std::chrono::milliseconds connect_stall,
                   std::chrono::milliseconds answer_stall)
        : answer_(std::move(answer)), connect_stall_(connect_stall), answer_stall_(answer_stall) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, path.data(), path.size());
        listener_ = tarvi::make_socket(AF_UNIX, SOCK_STREAM, 0);
        if (!listener_ ||
            bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_.get(), 0) != 0)
            return;
        path_ = path;
        // Connections that are accepted only once the connect stall is over.
        for (int i = 0; i < 16; ++i) {
            tarvi::UniqueFd filler = tarvi::make_socket(AF_UNIX, SOCK_STREAM, 0);
            if (!filler || fcntl(filler.get(), F_SETFL, O_NONBLOCK) != 0)
                return;
            if (connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                if (errno == EAGAIN)
                    break;
                return;
            }
            fillers_.push_back(std::move(filler));
        }
        ready_ = !fillers_.empty();
    }
    ~TwoStallDaemon() {
        if (thread_.joinable())
            thread_.join();
        if (!path_.empty())
            unlink(path_.c_str());
    }
    TwoStallDaemon(const TwoStallDaemon&) = delete;
    TwoStallDaemon& operator=(const TwoStallDaemon&) = delete;

    bool ready() const { return ready_; }
    // Begins both stalls' clock now, just before the client's call.
    void start() {
        const Clock::time_point start = Clock::now();
        thread_ = std::thread([this, start] { serve(start); });
    }
    struct Seen {
        std::optional<Clock::duration> connected_after; // from start() to the client's accept
        bool request_complete = false;
        bool hung_up_before_answer = false;
    };
    Seen finish() {
        thread_.join();
        return seen_;
    }

private:
    void serve(Clock::time_point start) {
        std::this_thread::sleep_until(start + connect_stall_);
        std::vector<tarvi::UniqueFd> taken;
        for (std::size_t i = 0; i < fillers_.size(); ++i)
            taken.emplace_back(accept(listener_.get(), nullptr, nullptr));
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (poll(&waiting, 1, 5000) != 1)
            return;
        const tarvi::UniqueFd client(accept(listener_.get(), nullptr, nullptr));
        if (!client)
            return;
        const Clock::time_point accepted = Clock::now();
        seen_.connected_after = accepted - start;
        uint8_t header[16];
        const auto limit = accepted + 5s;
        if (tarvi::read_exact(client.get(), header, sizeof header, limit) != tarvi::ReadFault::None)
            return;
        Bytes body(tarvi::load_le32(header) - sizeof header);
        seen_.request_complete = tarvi::read_exact(client.get(), body.data(), body.size(), limit) ==
                                 tarvi::ReadFault::None;
        std::this_thread::sleep_until(accepted + answer_stall_);
        uint8_t byte;
        seen_.hung_up_before_answer = recv(client.get(), &byte, 1, MSG_DONTWAIT) == 0;
        // A client that hung up cannot take it; one still waiting takes it now.
        static_cast<void>(tarvi::write_all(client.get(), answer_.data(), answer_.size()));
        pollfd closing{client.get(), POLLIN, 0};
        poll(&closing, 1, 5000);
    }

    Bytes answer_;
    std::chrono::milliseconds connect_stall_, answer_stall_;
    std::string path_;
    tarvi::UniqueFd listener_;
    std::vector<tarvi::UniqueFd> fillers_;
    bool ready_ = false;
    std::thread thread_;
    Seen seen_;
};

// Runs devices() (listing) or connect_device(4); true when it found the phone or the tunnel.
bool call(bool listing, tarvi::ConnectionSlot* slot) {
    if (listing)
        return !tarvi::devices(slot).empty();
    tarvi::UniqueFd owned = tarvi::connect_device(4, slot).socket;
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

// The connect and the answer share the exchange's two seconds: a daemon that takes 1.2 s to let
// the client connect and 1.2 s more to answer is too late, although neither half alone is.
TEST_F(MuxTest, TheConnectAndTheAnswerShareOneDeadline) {
    for (const bool listing : {true, false}) {
        SCOPED_TRACE(listing ? "ListDevices" : "Connect");
        const std::string path = socket_path();
        TwoStallDaemon daemon(path, good_answer(listing), 1200ms, 1200ms);
        ASSERT_TRUE(daemon.ready());
        const ScopedAddress address("UNIX:" + path);

        daemon.start();
        const Clock::time_point start = Clock::now();
        const bool found = call(listing, nullptr);
        const auto waited = Clock::now() - start;
        const TwoStallDaemon::Seen seen = daemon.finish();

        ASSERT_TRUE(seen.connected_after.has_value()) << "the client never connected";
        EXPECT_GE(*seen.connected_after, 1100ms) << "the connect was not held";
        EXPECT_TRUE(seen.request_complete);
        EXPECT_FALSE(found) << "the answer came 2.4 s after the call began, and was taken";
        EXPECT_TRUE(seen.hung_up_before_answer);
        EXPECT_GE(waited, 1900ms);
        EXPECT_LT(waited, 3500ms);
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
        EXPECT_FALSE(tarvi::connect_device(4, &slot).socket);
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

    tarvi::UniqueFd owned = tarvi::connect_device(4, &slot).socket;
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
