// A stand-in for usbmuxd: a thread that listens on a Unix socket in a private directory (or on
// 127.0.0.1), takes one request per connection, records it, and answers from a script: at once,
// one byte at a time (a daemon that drips), without end (one that floods), or not at all.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/plist.hpp"
#include "platform/socket.hpp"

namespace muxtest {

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(std::string_view text);
Bytes header(uint32_t length, uint32_t version, uint32_t message, uint32_t tag);
// A well-formed answer: version 1, message 8, `tag`, then `body`.
Bytes answer(const Bytes& body, uint32_t tag = 1);
Bytes answer(std::string_view body, uint32_t tag = 1);
Bytes join(std::initializer_list<Bytes> parts);
// An XML property-list document around `inner`.
std::string xml_document(std::string_view inner);

// What the daemon does on one connection.
struct Script {
    std::vector<Bytes> pieces;    // written one after the other, after the request arrived
    bool interrupt_reads = false; // before every piece but the first, signal the client while it
                                  // waits for the answer
    bool interrupt_send = false;  // before taking the request, signal the client while it waits
                                  // to send
    bool close_after = true;      // close once the pieces are out; otherwise read whatever the
                                  // client sends until it closes
    int drip_ms = 0;              // write the pieces one byte at a time, this many ms apart
    bool flood = false; // after the pieces, write FLOOD_CHUNK bytes every millisecond without end,
                        // until the client leaves: a byte is always waiting for its next read
};

inline constexpr std::size_t FLOOD_CHUNK = 1024;

// What arrived on one connection.
struct Seen {
    bool request_complete = false;
    uint32_t length = 0, version = 0, message = 0, tag = 0;
    Bytes body;
    tarvi::plist::Plist dict; // the body, parsed
    Bytes after;              // bytes the client sent after its request
    bool client_closed = false;
    int interruptions = 0;      // signals that reached the client while it was blocked as intended
    std::size_t bytes_sent = 0; // of the pieces and the flood, what the client was sent
};

class FakeDaemon {
public:
    enum class Transport { Unix, Tcp };
    // A Unix socket at `path`, or with Transport::Tcp a listener on 127.0.0.1 (`path` unused).
    // The client is the thread that constructs the daemon; it is the one that gets signals.
    explicit FakeDaemon(std::string path, Transport transport = Transport::Unix);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    bool listening() const { return listen_fd_.valid(); }
    // The value of USBMUXD_SOCKET_ADDRESS that reaches this daemon.
    std::string address() const;

    // Scripts are used in order, one per accepted connection; without one a connection is
    // closed at once.
    void expect(Script script);
    // Stops accepting, joins the thread and returns what every connection carried.
    std::vector<Seen> finish();

private:
    void run();
    Seen serve(int fd, const Script& script);
    int interrupt_client();
    // Writes `data` (one byte every `drip_ms` when that is set); false when the client has gone
    // (then `seen.client_closed` is set) or the daemon is finishing.
    bool send_piece(int fd, const Bytes& data, int drip_ms, Seen& seen);
    // Waits `ms`; false when the client has gone (then `seen.client_closed` is set) or the
    // daemon is finishing.
    bool pause_ms(int fd, int ms, Seen& seen);

    std::string path_;
    Transport transport_;
    tarvi::UniqueFd listen_fd_;
    uint16_t port_ = 0;
    pthread_t client_thread_;
    pid_t client_tid_;
    std::mutex mutex_;
    std::deque<Script> scripts_;
    std::vector<Seen> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Sets USBMUXD_SOCKET_ADDRESS (or removes it, for nullptr) for one scope.
class ScopedAddress {
public:
    explicit ScopedAddress(const char* value);
    explicit ScopedAddress(const std::string& value) : ScopedAddress(value.c_str()) {}
    ~ScopedAddress();
    ScopedAddress(const ScopedAddress&) = delete;
    ScopedAddress& operator=(const ScopedAddress&) = delete;

private:
    bool had_value_ = false;
    std::string previous_;
};

// A Unix listener at `path` that never accepts, with its queue full: a connect to it can only
// wait.
class FullListener {
public:
    explicit FullListener(std::string path);
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    bool full() const { return full_; }
    std::string address() const { return "UNIX:" + path_; }

private:
    std::string path_;
    tarvi::UniqueFd listener_;
    std::vector<tarvi::UniqueFd> queued_;
    bool full_ = false;
};

// The ways in which a daemon can hold its client.
enum class Stuck {
    Drips,       // answers one byte every STUCK_DRIP_MS
    Silent,      // takes the request and never answers
    Floods,      // announces a 4 MiB answer and sends FLOOD_CHUNK bytes a millisecond, no end
    NeverAccepts // a FullListener
};
inline constexpr int STUCK_DRIP_MS = 300;

struct StuckCase {
    const char* name;
    Stuck kind;
};
inline constexpr StuckCase STUCK_DAEMONS[] = {
    {"drips one byte every 300 ms", Stuck::Drips},
    {"accepts and stays silent", Stuck::Silent},
    {"floods a 4 MiB answer, never finishing it", Stuck::Floods},
    {"never accepts: its queue is full", Stuck::NeverAccepts},
};

// A daemon stuck in one of those ways at `path`, reached through USBMUXD_SOCKET_ADDRESS while it
// exists. Its first connection is the stuck one; later ones are closed at once.
class StuckDaemon {
public:
    // `answer` is what the dripping daemon sends: an answer that would be taken if it came in
    // time.
    StuckDaemon(Stuck how, const std::string& path, const Bytes& answer);
    bool ready() const { return fake_ ? fake_->listening() : full_->full(); }
    // What the fake daemon's connections carried (none for NeverAccepts).
    std::vector<Seen> finish();

private:
    std::unique_ptr<FakeDaemon> fake_;
    std::unique_ptr<FullListener> full_;
    std::unique_ptr<ScopedAddress> address_;
};

// Reads from `fd` until end of file (or 5 s without data) and returns what came.
Bytes drain(int fd);

} // namespace muxtest
