/*
 * Runs a listener thread, on a Unix socket or a kernel-chosen loopback TCP port, that takes
 * connections one at a time, reads a 16-byte little-endian header and its body from each, and
 * answers from the Script at the head of a queue. Tests queue scripts with expect() before the
 * client connects, then call finish() to stop the thread and collect one Seen per accepted
 * connection, in accept order. When a script asks for it, the daemon sends SIGUSR1 to the
 * constructing thread while /proc shows that thread blocked in a socket call, so the client's
 * retry on EINTR is exercised. Free helpers build answer frames and XML documents; ScopedAddress,
 * FullListener and StuckDaemon build the stuck-daemon cases on top.
 */
#include "tests/mux/fake_daemon.hpp"

#include "platform/byte_io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace muxtest {

namespace {

constexpr int WAIT_MS = 5000;                         // bound of every wait of the daemon
constexpr std::size_t MAX_REQUEST = 64 * 1024 * 1024; // larger requests are not taken

// An empty handler, installed without SA_RESTART, so that a blocking call of the client thread
// returns EINTR when the signal arrives.
void ignore_signal(int) {}

void install_handler() {
    // Shared by every FakeDaemon in the process: the handler is installed once and never restored.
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

// Reads exactly `size` bytes; false on end of file or when they have not all come within WAIT_MS.
bool read_exact(int fd, uint8_t* out, std::size_t size) {
    // The deadline is fixed before the first byte, so WAIT_MS bounds the whole read, not each
    // chunk of it.
    return tarvi::read_exact(fd, out, size,
                             tarvi::IoClock::now() + std::chrono::milliseconds(WAIT_MS)) ==
           tarvi::ReadFault::None;
}

// True when the client has closed its end (what it may have sent before is left unread).
bool client_gone(int fd) {
    pollfd waiting{fd, POLLIN, 0};
    // A zero timeout makes this a check, not a wait: nothing readable means the close cannot be
    // known yet.
    if (poll(&waiting, 1, 0) <= 0)
        return false;
    uint8_t byte;
    // MSG_PEEK leaves any byte in the socket; if unread data comes before the close, this returns
    // 1 and the close is not reported yet.
    const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

bool write_all(int fd, const Bytes& data) {
    return tarvi::write_all(fd, data.data(), data.size());
}

// The number of the system call in which thread `tid` of this process is blocked, or -1.
long blocked_in(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    // A thread that is running shows "running" and one blocked outside a system call shows "-1",
    // so a non-digit first character covers both.
    if (!(file >> first) || first.empty() || first[0] < '0' || first[0] > '9')
        return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

// True when thread `tid` waits for its socket: in poll, or in a blocking read or send.
bool waiting_for_socket(pid_t tid) {
    const long call = blocked_in(tid);
#ifdef SYS_poll
    // SYS_poll is not defined on every architecture, hence the guard.
    if (call == SYS_poll)
        return true;
#endif
    return call == SYS_ppoll || call == SYS_read || call == SYS_recvfrom || call == SYS_sendto;
}

} // namespace

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Four 32-bit little-endian words, 16 bytes; `length` counts the header itself.
Bytes header(uint32_t length, uint32_t version, uint32_t message, uint32_t tag) {
    Bytes out;
    tarvi::append_le32(out, length);
    tarvi::append_le32(out, version);
    tarvi::append_le32(out, message);
    tarvi::append_le32(out, tag);
    return out;
}

Bytes answer(const Bytes& body, uint32_t tag) {
    // The length includes the 16 header bytes: a 10-byte body gives length 26.
    Bytes out = header(static_cast<uint32_t>(body.size() + 16), 1, 8, tag);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes answer(std::string_view body, uint32_t tag) {
    return answer(to_bytes(body), tag);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::string xml_document(std::string_view inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC "
           "\"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           std::string(inner) + "\n</plist>\n";
}

FakeDaemon::FakeDaemon(std::string path, Transport transport)
    : path_(std::move(path)), transport_(transport), client_thread_(pthread_self()),
      client_tid_(static_cast<pid_t>(syscall(SYS_gettid))) {
    install_handler();
    if (transport_ == Transport::Unix) {
        sockaddr_un address;
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        // A path that leaves no room for the terminating NUL leaves listen_fd_ empty: listening()
        // is false and no thread starts.
        if (path_.size() >= sizeof address.sun_path)
            return;
        std::memcpy(address.sun_path, path_.data(), path_.size());
        listen_fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listen_fd_ &&
            (bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
             listen(listen_fd_.get(), 8) != 0))
            listen_fd_.reset();
    } else {
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        // The port is left 0 by the memset, so the kernel picks a free one; getsockname reads it
        // back into `address`.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        listen_fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listen_fd_ &&
            (bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
             listen(listen_fd_.get(), 8) != 0 ||
             getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0))
            listen_fd_.reset();
        port_ = ntohs(address.sin_port);
    }
    if (listen_fd_)
        thread_ = std::thread([this] { run(); });
}

FakeDaemon::~FakeDaemon() {
    finish();
}

std::string FakeDaemon::address() const {
    if (transport_ == Transport::Tcp)
        return "127.0.0.1:" + std::to_string(port_);
    return "UNIX:" + path_;
}

void FakeDaemon::expect(Script script) {
    // run() pops from the same deque on its own thread.
    const std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(std::move(script));
}

std::vector<Seen> FakeDaemon::finish() {
    stop_ = true;
    // run() sees stop_ on its next pass, after any connection it is serving has ended or noticed
    // the stop in pause_ms.
    if (thread_.joinable())
        thread_.join();
    if (listen_fd_) {
        listen_fd_.reset();
        if (transport_ == Transport::Unix)
            unlink(path_.c_str());
    }
    // After the join no other thread touches seen_; moving it out makes a second call, such as the
    // destructor's, return empty.
    return std::move(seen_);
}

void FakeDaemon::run() {
    for (;;) {
        // Once asked to stop, connections already queued are still taken.
        const bool stopping = stop_;
        pollfd waiting{listen_fd_.get(), POLLIN, 0};
        // While running, stop_ is rechecked every 10 ms; once stopping, a zero timeout ends the
        // loop as soon as the backlog is empty.
        if (poll(&waiting, 1, stopping ? 0 : 10) <= 0) {
            if (stopping)
                break;
            continue;
        }
        // The connection is closed when this goes out of scope at the end of the pass.
        const tarvi::UniqueFd connection(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection)
            continue;
        const int fd = connection.get();
        // Bound the daemon's own writes too, should a client stop reading.
        timeval timeout{WAIT_MS / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        Script script;
        bool scripted = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!scripts_.empty()) {
                script = std::move(scripts_.front());
                scripts_.pop_front();
                scripted = true;
            }
        }
        // Unscripted connections still add an empty Seen, so entries stay aligned with accept
        // order.
        Seen seen = scripted ? serve(fd, script) : Seen{};
        seen_.push_back(std::move(seen));
    }
}

// Waits until the client thread is blocked waiting for its socket, then signals it; a few times,
// so that the client has to resume its wait more than once. Returns the signals that hit.
int FakeDaemon::interrupt_client() {
    int hits = 0;
    // Up to three rounds; each waits at most 1 s, checking every 1 ms, for the client to block
    // again, and stops early if it never does.
    for (int round = 0; round < 3; ++round) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (!waiting_for_socket(client_tid_) && std::chrono::steady_clock::now() < give_up)
            usleep(1000);
        if (!waiting_for_socket(client_tid_))
            break;
        pthread_kill(client_thread_, SIGUSR1);
        ++hits;
        // Gives the client time to return from the interrupted call and block again before the
        // next check.
        usleep(5000);
    }
    return hits;
}

Seen FakeDaemon::serve(int fd, const Script& script) {
    Seen seen;
    if (script.interrupt_send)
        seen.interruptions += interrupt_client();

    uint8_t head[16];
    if (read_exact(fd, head, sizeof head)) {
        seen.length = tarvi::load_le32(head);
        seen.version = tarvi::load_le32(head + 4);
        seen.message = tarvi::load_le32(head + 8);
        seen.tag = tarvi::load_le32(head + 12);
        // Checking `length >= 16` first keeps the subtraction from wrapping; a length of exactly
        // 16 means an empty body.
        if (seen.length >= 16 && seen.length - 16 <= MAX_REQUEST) {
            seen.body.resize(seen.length - 16);
            if (read_exact(fd, seen.body.data(), seen.body.size())) {
                seen.request_complete = true;
                seen.dict = tarvi::plist::Plist::parse(seen.body.data(), seen.body.size());
            }
        }
    }
    // A short or out-of-range request gets no answer; the connection is just closed.
    if (!seen.request_complete)
        return seen;

    for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        // The first piece goes out without a signal; each later one is preceded by
        // interrupt_client().
        if (i > 0 && script.interrupt_reads)
            seen.interruptions += interrupt_client();
        if (!send_piece(fd, script.pieces[i], script.drip_ms, seen))
            return seen;
    }
    if (script.flood) {
        const Bytes chunk(FLOOD_CHUNK, 'x');
        // Each pass writes 1024 bytes and pauses 1 ms; it ends only when a write fails, the client
        // leaves or finish() is called.
        while (send_piece(fd, chunk, 0, seen) && pause_ms(fd, 1, seen)) {
        }
        return seen;
    }
    if (script.close_after)
        return seen;

    // Ends after WAIT_MS of silence, on end of file or on a read error.
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, WAIT_MS) <= 0)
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
    return seen;
}

bool FakeDaemon::send_piece(int fd, const Bytes& data, int drip_ms, Seen& seen) {
    if (drip_ms <= 0) {
        if (!write_all(fd, data)) {
            seen.client_closed = errno == EPIPE || errno == ECONNRESET;
            return false;
        }
        seen.bytes_sent += data.size();
        return true;
    }
    // A pause comes before every byte except the first of the whole connection, also across
    // pieces: a 20-byte answer at 300 ms makes 19 pauses, about 5.7 s.
    for (std::size_t i = 0; i < data.size(); ++i) {
        if ((i > 0 || seen.bytes_sent > 0) && !pause_ms(fd, drip_ms, seen))
            return false;
        // One write per byte, each a one-element Bytes.
        if (!write_all(fd, Bytes{data[i]})) {
            seen.client_closed = errno == EPIPE || errno == ECONNRESET;
            return false;
        }
        ++seen.bytes_sent;
    }
    return true;
}

bool FakeDaemon::pause_ms(int fd, int ms, Seen& seen) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Read first: a client that closed before finish() was called is still seen.
        const bool stopping = stop_;
        if (client_gone(fd)) {
            seen.client_closed = true;
            return false;
        }
        if (stopping)
            return false;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
                .count();
        if (left <= 0)
            return true;
        pollfd waiting{fd, POLLIN, 0};
        // Slices of at most 10 ms let both a close and a stop be noticed within about 10 ms.
        poll(&waiting, 1, static_cast<int>(std::min<long long>(left, 10)));
    }
}

ScopedAddress::ScopedAddress(const char* value) {
    if (const char* old = std::getenv("USBMUXD_SOCKET_ADDRESS")) {
        had_value_ = true;
        // Copied at once, since a later setenv may invalidate the pointer getenv returned.
        previous_ = old;
    }
    if (value)
        setenv("USBMUXD_SOCKET_ADDRESS", value, 1);
    else
        unsetenv("USBMUXD_SOCKET_ADDRESS");
}

ScopedAddress::~ScopedAddress() {
    if (had_value_)
        setenv("USBMUXD_SOCKET_ADDRESS", previous_.c_str(), 1);
    else
        unsetenv("USBMUXD_SOCKET_ADDRESS");
}

// With backlog 0 and non-blocking client sockets, a connect fails with EAGAIN instead of waiting
// once the queue is full; full_ is set only on that error, after at most 16 tries.
FullListener::FullListener(std::string path) : path_(std::move(path)) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_)
        return;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        listener_.reset(); // nothing of ours at `path` to remove
        return;
    }
    // A failed listen keeps listener_, so the destructor still unlinks the bound path.
    if (listen(listener_.get(), 0) != 0)
        return;
    // Connections that nobody accepts, until the queue refuses the next one.
    for (int i = 0; i < 16 && !full_; ++i) {
        tarvi::UniqueFd client(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!client)
            break;
        if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            queued_.push_back(std::move(client));
        else
            full_ = errno == EAGAIN;
    }
}

FullListener::~FullListener() {
    // The queued client ends are closed before the listener and its path.
    queued_.clear();
    if (listener_) {
        listener_.reset();
        unlink(path_.c_str());
    }
}

StuckDaemon::StuckDaemon(Stuck how, const std::string& path, const Bytes& answer) {
    // The ScopedAddress is declared after fake_ and full_, so it is destroyed first and the
    // variable is restored before the listener goes away.
    if (how == Stuck::NeverAccepts) {
        full_ = std::make_unique<FullListener>(path);
        address_ = std::make_unique<ScopedAddress>(full_->address());
        return;
    }
    fake_ = std::make_unique<FakeDaemon>(path);
    address_ = std::make_unique<ScopedAddress>(fake_->address());
    Script script;
    // With no pieces, the Silent case reads the request and then only waits for what the client
    // sends.
    script.close_after = false;
    if (how == Stuck::Drips) {
        script.pieces = {answer};
        script.drip_ms = STUCK_DRIP_MS;
    } else if (how == Stuck::Floods) {
        // Only a header announcing 4194304 bytes; the flood that follows never reaches that
        // length.
        script.pieces = {header(4194304, 1, 8, 1)};
        script.flood = true;
    }
    fake_->expect(script);
}

std::vector<Seen> StuckDaemon::finish() {
    // A NeverAccepts daemon has no FakeDaemon and reports nothing.
    return fake_ ? fake_->finish() : std::vector<Seen>{};
}

Bytes drain(int fd) {
    Bytes out;
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        // Stops after WAIT_MS with nothing to read, on end of file or on an error; reads up to 64
        // KiB at a time.
        if (poll(&waiting, 1, WAIT_MS) <= 0)
            break;
        uint8_t buffer[65536];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

} // namespace muxtest
