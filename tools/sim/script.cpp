// The daemon's scripted side: a connection that follows a Script instead of usbmuxd's answers,
// and the wire pieces shared with the faithful daemon (tools/sim/mux_server.cpp).
#include "tools/sim/script.hpp"

#include "platform/byte_io.hpp"
#include "tools/sim/simulator_impl.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace tarvi::sim {
namespace {

using std::chrono::milliseconds;

// An empty handler, installed without SA_RESTART, so that a blocking call of the client thread
// returns EINTR when the signal arrives.
void ignore_signal(int) {}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, nullptr);
    });
}

long current_tid() {
#ifdef __linux__
    return static_cast<long>(syscall(SYS_gettid));
#else
    return -1;
#endif
}

// True when thread `tid` of this process waits for a socket: in poll, or in a blocking read or
// send (read from /proc, so only where there is one).
bool waiting_for_socket(long tid) {
#ifdef __linux__
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    if (!(file >> first) || first.empty() || first[0] < '0' || first[0] > '9')
        return false;
    const long call = std::strtol(first.c_str(), nullptr, 10);
#ifdef SYS_poll
    if (call == SYS_poll)
        return true;
#endif
    return call == SYS_ppoll || call == SYS_read || call == SYS_recvfrom || call == SYS_sendto;
#else
    (void)tid;
    return false;
#endif
}

// Waits until the client thread is blocked waiting for its socket, then signals it; a few times,
// so that the client has to resume its wait more than once. Returns the signals that hit.
int interrupt_client(const QueuedScript& queued) {
    if (queued.client_tid < 0)
        return 0;
    int hits = 0;
    for (int round = 0; round < 3; ++round) {
        const auto give_up = std::chrono::steady_clock::now() + milliseconds(1000);
        while (!waiting_for_socket(queued.client_tid) && std::chrono::steady_clock::now() < give_up)
            usleep(1000);
        if (!waiting_for_socket(queued.client_tid))
            break;
        pthread_kill(queued.client_thread, SIGUSR1);
        ++hits;
        usleep(5000);
    }
    return hits;
}

// True when the client has closed its end (what it may have sent before is left unread).
bool client_gone(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 0) <= 0)
        return false;
    uint8_t byte;
    const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Waits `ms`; false when the client has gone (then `seen.client_closed` is set) or the simulator
// is finishing.
[[nodiscard]] bool pause_ms(int fd, int ms, const std::atomic<bool>& finishing, Seen& seen) {
    const auto until = std::chrono::steady_clock::now() + milliseconds(ms);
    for (;;) {
        // Read first: a client that closed before `finish` was called is still seen.
        const bool stopping = finishing;
        if (client_gone(fd)) {
            seen.client_closed = true;
            return false;
        }
        if (stopping)
            return false;
        const int left = ms_left(until);
        if (left <= 0)
            return true;
        pollfd waiting{fd, POLLIN, 0};
        poll(&waiting, 1, std::min(left, 10));
    }
}

[[nodiscard]] bool write_or_note(int fd, const uint8_t* data, std::size_t size, Seen& seen) {
    if (write_all(fd, data, size)) {
        seen.bytes_sent += size;
        return true;
    }
    seen.client_closed = errno == EPIPE || errno == ECONNRESET;
    return false;
}

// Writes `data` (one byte every `drip_ms` when that is set); false when the client has gone or
// the simulator is finishing.
[[nodiscard]] bool send_piece(int fd, const Bytes& data, int drip_ms,
                              const std::atomic<bool>& finishing, Seen& seen) {
    if (drip_ms <= 0)
        return write_or_note(fd, data.data(), data.size(), seen);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (seen.bytes_sent > 0 && !pause_ms(fd, drip_ms, finishing, seen))
            return false;
        if (!write_or_note(fd, &data[i], 1, seen))
            return false;
    }
    return true;
}

} // namespace

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes header(uint32_t length, uint32_t version, uint32_t message, uint32_t tag) {
    Bytes out;
    for (const uint32_t field : {length, version, message, tag})
        append_le32(out, field);
    return out;
}

Bytes answer(const Bytes& body, uint32_t tag) {
    return join({header(static_cast<uint32_t>(MUX_HEADER_SIZE + body.size()), 1, 8, tag), body});
}

Bytes answer(std::string_view body, uint32_t tag) {
    return answer(to_bytes(body), tag);
}

std::string xml_document(std::string_view inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
           "\"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           std::string(inner) + "\n</plist>\n";
}

MuxMessage read_message(int fd, uint32_t max_length, std::optional<IoClock::time_point> deadline) {
    auto take = [&](uint8_t* out, std::size_t size) {
        return (deadline ? read_exact(fd, out, size, *deadline) : read_exact(fd, out, size)) ==
               ReadFault::None;
    };
    MuxMessage got;
    uint8_t head[MUX_HEADER_SIZE];
    if (!take(head, sizeof head))
        return got;
    got.length = load_le32(head);
    got.version = load_le32(head + 4);
    got.message = load_le32(head + 8);
    got.tag = load_le32(head + 12);
    if (got.length < MUX_HEADER_SIZE || got.length > max_length)
        return got;
    got.body.resize(got.length - MUX_HEADER_SIZE);
    if (!take(got.body.data(), got.body.size()))
        return got;
    got.complete = true;
    got.dict = plist::Plist::parse(got.body.data(), got.body.size());
    return got;
}

void Simulator::expect(Script script) {
    if (script.interrupt_reads || script.interrupt_send)
        install_handler();
    std::lock_guard lock(impl_->mutex);
    impl_->recording = true;
    impl_->scripts.push_back({std::move(script), pthread_self(), current_tid()});
}

void Simulator::set_default_script(std::optional<Script> script) {
    std::lock_guard lock(impl_->mutex);
    impl_->default_script = std::move(script);
}

void Simulator::Impl::serve_script(Connection& connection) {
    const QueuedScript& queued = *connection.script;
    const Script& script = queued.script;
    Seen& seen = connection.seen;
    const int fd = connection.fd();
    if (script.hang_up)
        return;
    // Bound the daemon's own writes too, should a client stop reading.
    timeval timeout{SCRIPT_WAIT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    if (script.interrupt_send)
        seen.interruptions += interrupt_client(queued);
    seen.request =
        read_message(fd, SCRIPT_MAX_REQUEST, IoClock::now() + milliseconds(SCRIPT_WAIT_MS));
    if (!seen.request.complete)
        return;

    for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        if (i > 0 && script.interrupt_reads)
            seen.interruptions += interrupt_client(queued);
        if (!send_piece(fd, script.pieces[i], script.drip_ms, finishing, seen))
            return;
    }
    if (script.flood) {
        const Bytes chunk(FLOOD_CHUNK, 'x');
        while (send_piece(fd, chunk, 0, finishing, seen) && pause_ms(fd, 1, finishing, seen)) {
        }
        return;
    }
    if (script.close_after)
        return;

    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, SCRIPT_WAIT_MS) <= 0)
            break;
        uint8_t buffer[4096];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) {
            seen.client_closed = true;
            break;
        }
        if (got < 0) {
            // A client that closes with our bytes unread resets the connection.
            seen.client_closed = errno == ECONNRESET;
            break;
        }
        seen.after.insert(seen.after.end(), buffer, buffer + got);
    }
}

} // namespace tarvi::sim
