// A stand-in for usbmuxd: a thread that listens on a Unix socket in a private directory (or on
// 127.0.0.1), takes one request per connection, records it, and answers from a script.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/plist.hpp"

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
                                  // waits in read
    bool interrupt_send = false;  // before taking the request, signal the client while it waits
                                  // in send
    bool close_after = true;      // close once the pieces are out; otherwise read whatever the
                                  // client sends until it closes
};

// What arrived on one connection.
struct Seen {
    bool request_complete = false;
    uint32_t length = 0, version = 0, message = 0, tag = 0;
    Bytes body;
    tarvi::plist::Plist dict; // the body, parsed
    Bytes after;              // bytes the client sent after its request
    bool client_closed = false;
    int interruptions = 0; // signals that reached the client while it was blocked as intended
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

    bool listening() const { return listen_fd_ >= 0; }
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
    int interrupt_client(long syscall_number);

    std::string path_;
    Transport transport_;
    int listen_fd_ = -1;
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

// Reads from `fd` until end of file (or 5 s without data) and returns what came.
Bytes drain(int fd);

} // namespace muxtest
