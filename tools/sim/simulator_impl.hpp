// What the simulator's parts share: a phone as attached, one client connection, and the
// simulator's state. The daemon side (tools/sim/mux_server.cpp) answers usbmuxd's requests on a
// connection, or follows a script there (tools/sim/script.cpp); the stream writer
// (tools/sim/stream_writer.cpp) turns a connection into a phone's packet stream;
// tools/sim/simulator.cpp ties them together behind the Simulator class.
#pragma once

#include "tools/sim/simulator.hpp"

#include "platform/plist.hpp"
#include "platform/socket.hpp"
#include "tools/sim/media.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tarvi::sim {

using Clock = std::chrono::steady_clock;
using tarvi::plist::Plist;

struct Phone {
    PhoneOptions options;
    std::shared_ptr<const VideoLoop> video;
    // The pattern as a new encoder sends it from the first frame after a restart with a new
    // configuration; null otherwise (a file starts over with `video`).
    std::shared_ptr<const VideoLoop> restart_video;
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> audio_packets{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<int> streams{0};
    PhoneClock clock;                      // set before the phone is attached
    std::atomic<uint64_t> stream_start{0}; // phone time of the latest stream's start
    // How far behind its own schedule the latest video packet was sent, and the most so far.
    std::atomic<int64_t> send_lateness{0};
    std::atomic<int64_t> max_send_lateness{0};
    // When the latest stream's jump, pause, hold-up and outlier took effect (host ns); 0 until
    // then.
    std::atomic<int64_t> jump_at{0};
    std::atomic<int64_t> pause_at{0};
    std::atomic<int64_t> hold_at{0};
    std::atomic<int64_t> outlier_at{0};
    // The latest stream's capture restart (see PhoneStats).
    std::atomic<int64_t> restart_at{0};
    std::atomic<int64_t> resume_at{0};
    std::atomic<int64_t> audio_stop_at{0};
    std::atomic<int64_t> audio_resume_at{0};
    std::atomic<uint64_t> frames_at_resume{0};
    std::atomic<int64_t> audio_gap{0};
};

// A script as queued, with the thread that queued it: the client its interruptions signal.
struct QueuedScript {
    Script script;
    pthread_t client_thread;
    long client_tid = -1; // the kernel's id of that thread; -1 where there is none to read
};

// One client connection: first a usbmuxd exchange, then possibly a phone's stream. Other threads
// end it by shutting its socket down, which wakes every blocking read, send and wait on it.
class Connection {
public:
    explicit Connection(UniqueFd socket) : socket_(std::move(socket)) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Only the connection's own thread uses the descriptor; it stays open until `close`.
    int fd() const { return socket_.get(); }

    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        if (socket_)
            ::shutdown(socket_.get(), SHUT_RDWR);
        wake_.notify_all();
    }

    // Waits for `deadline`; false when the connection was ended first.
    bool wait_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_until(lock, deadline, [this] { return ended_; });
    }

    void close() {
        std::lock_guard lock(mutex_);
        socket_.reset();
    }

    std::shared_ptr<Phone> phone; // set under the simulator's lock once a Connect succeeds
    std::atomic<bool> finished{false};
    std::optional<QueuedScript> script; // set before its thread starts
    std::optional<std::size_t> record;  // its place in the simulator's records, when recorded
    Seen seen;                          // filled by the connection's own thread

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    UniqueFd socket_; // closed under `mutex_`, so that `end` never shuts down a reused number
    bool ended_ = false;
};

// Sets close-on-exec on `fd` (where the descriptor could not be made with it).
void set_cloexec(int fd);

struct Simulator::Impl {
    const Clock::time_point epoch = Clock::now();

    mutable std::mutex mutex;                   // guards everything below except `acceptor`
    std::vector<std::shared_ptr<Phone>> phones; // attached, in attach order
    std::string error;
    std::string path;
    std::string made_dir; // the temporary directory that holds `path`, when we made it
    dev_t socket_dev = 0;
    ino_t socket_ino = 0;
    tarvi::UniqueFd listener;
    tarvi::UniqueFd wake_read, wake_write;
    bool tcp = false; // listening on 127.0.0.1:`tcp_port` rather than at `path`
    uint16_t tcp_port = 0;
    bool running = false;
    bool stopping = false;
    // Set by `finish`: the acceptor takes the connections already waiting, and scripts end their
    // drips and floods.
    std::atomic<bool> finishing{false};
    bool recording = false;
    std::deque<QueuedScript> scripts;
    std::optional<Script> default_script;
    std::vector<Seen> records; // of the recorded connections, in the order accepted
    double drip = 0;           // seconds before each byte of an answer; 0: answers go out at once
    struct Worker {
        std::shared_ptr<Connection> connection;
        std::thread thread;
    };
    std::list<Worker> workers;
    std::thread acceptor; // started and joined by `start` and `stop` only

    std::mutex cache_mutex; // serialises pattern encoding
    // By width, height, frame rate and the loop's first frame within the pattern's loop.
    std::map<std::tuple<int, int, int, uint64_t>, std::shared_ptr<const VideoLoop>> patterns;

    void fail(std::string why) {
        std::lock_guard lock(mutex);
        error = std::move(why);
    }

    // Takes `listening` as the listener and starts the acceptor; false with `error` set when it
    // cannot.
    [[nodiscard]] bool launch(UniqueFd listening);
    // Ends every connection and stops; with `finish`, takes the connections still waiting first
    // and lets the scripted ones end on their own.
    void shut_down(bool finish);
    void accept_loop();
    void serve(Connection& connection);
    void serve_script(Connection& connection);
    [[nodiscard]] bool send_answer(Connection& connection, std::span<iovec> parts);
    [[nodiscard]] bool reply(Connection& connection, uint32_t tag, const Plist& body);
    [[nodiscard]] bool reply_result(Connection& connection, uint32_t tag, uint32_t number);
    Plist device_list();
    void stream(Connection& connection, Phone& phone, bool first);
    std::vector<std::list<Worker>::iterator> finished_workers();
};

} // namespace tarvi::sim
