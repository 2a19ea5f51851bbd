#include "mux/exchange.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mux/address.hpp"
#include "mux/socket.hpp"

namespace tarvi::detail {

namespace {

// Linux has no SO_NOSIGPIPE; there every send asks for no SIGPIPE itself.
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;
#endif

// Answers are at most MUX_MAX_MESSAGE bytes long, header included.
static_assert(MUX_MAX_MESSAGE > MUX_HEADER_SIZE);

void put_le32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t* in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

// Receive and send time-outs (one blocking call waits at most MUX_TIMEOUT_SECONDS: the exchange
// itself waits in poll, but the tunnel that a "Connect" leaves behind is read with blocking calls)
// and, where the platform has it, no SIGPIPE. Failures are ignored: the connection still goes
// ahead.
void set_options(int fd) {
    timeval timeout{};
    timeout.tv_sec = MUX_TIMEOUT_SECONDS;
    timeout.tv_usec = 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
#ifdef SO_NOSIGPIPE
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends before it; 0 once it
// has passed.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                  : static_cast<int>(left);
}

// Waits until `fd` reports one of `events`, an error or a hang-up (the call that follows tells
// which); false when the deadline has passed. The clock is read before every wait, so a peer
// that always has a byte ready still cannot hold the caller past the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int left = ms_left(deadline);
        if (left == 0)
            return false;
        pollfd waiting{fd, events, 0};
        const int ready = poll(&waiting, 1, left);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// A Unix listener whose queue is full refuses a non-blocking connect with EAGAIN and cannot be
// polled for room: wait a little and try again. poll cannot do the waiting, since an unconnected
// Unix socket reports POLLHUP at once; between short sleeps it looks for POLLRDHUP instead,
// which only a shutdown of the socket raises, so that a shutdown still ends the wait at once.
constexpr int FULL_QUEUE_RETRY_MS = 10;

bool pause_before_retry(int fd, Clock::time_point deadline) {
    const int left = ms_left(deadline);
    if (left == 0)
        return false;
    poll(nullptr, 0, std::min(left, FULL_QUEUE_RETRY_MS));
#ifdef POLLRDHUP
    pollfd shut{fd, POLLRDHUP, 0};
    if (poll(&shut, 1, 0) > 0 && (shut.revents & POLLRDHUP) != 0)
        return false;
#else
    (void)fd;
#endif
    return true;
}

// connect bounded by the deadline: non-blocking, then poll on the time left. The descriptor is
// blocking again afterwards (the tunnel's reads rely on its receive time-out).
bool connect_bounded(int fd, const sockaddr* address, socklen_t length,
                     Clock::time_point deadline) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    for (;;) {
        if (connect(fd, address, length) == 0)
            break;
        if (errno == EAGAIN) {
            if (!pause_before_retry(fd, deadline))
                return false;
            continue;
        }
        // EINTR: the connection goes on being made, as after EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR)
            return false;
        if (!wait_for(fd, POLLOUT, deadline))
            return false;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return false;
        break;
    }
    return fcntl(fd, F_SETFL, flags) == 0;
}

// A socket of the given kind, published in `slot` (when there is one) and connected to `address`
// by the deadline; -1 otherwise, with the socket withdrawn and closed. `refused` is set when the
// slot would not take it.
int open_socket(int family, int type, int protocol, const sockaddr* address, socklen_t length,
                Clock::time_point deadline, ConnectionSlot* slot, bool& refused) {
    Socket sock(socket(family, type, protocol));
    if (sock.fd < 0)
        return -1;
    set_options(sock.fd);
    if (slot && !slot->publish(sock.fd)) {
        refused = true;
        return -1;
    }
    if (!connect_bounded(sock.fd, address, length, deadline)) {
        if (slot)
            slot->withdraw(sock.fd);
        return -1;
    }
    return sock.release();
}

int open_unix(const std::string& path, Clock::time_point deadline, ConnectionSlot* slot) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) ||   \
    defined(__DragonFly__)
    address.sun_len = 0; // the length byte stays 0; connect is given the structure's size
#endif
    // The path and its terminating NUL must fit; a longer path is refused, never cut short,
    // so that a shortened name can never reach some other socket.
    if (path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
        return -1;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The length passed is that of the whole structure, not of the path.
    bool refused = false;
    return open_socket(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address, deadline, slot, refused);
}

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

int open_tcp(const MuxAddress& where, Clock::time_point deadline, ConnectionSlot* slot) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    if (getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &raw) != 0)
        return -1;
    const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    bool refused = false;
    for (const addrinfo* candidate = raw; candidate && !refused; candidate = candidate->ai_next) {
        const int fd =
            open_socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol,
                        candidate->ai_addr, candidate->ai_addrlen, deadline, slot, refused);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

// Sends all of `data` by the deadline; a call interrupted by a signal is repeated, any other
// failure ends it.
bool send_all(int fd, const uint8_t* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!wait_for(fd, POLLOUT, deadline))
            return false;
        const ssize_t sent = send(fd, data, size, SEND_FLAGS | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
        } else if (sent == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
    }
    return true;
}

// Reads exactly `size` bytes by the deadline; the peer closing first, or a failure other than an
// interruption, ends it.
bool read_all(int fd, uint8_t* data, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!wait_for(fd, POLLIN, deadline))
            return false;
        const ssize_t got = recv(fd, data, size, MSG_DONTWAIT);
        if (got > 0) {
            data += got;
            size -= static_cast<std::size_t>(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
    }
    return true;
}

} // namespace

MuxConnection::MuxConnection(Clock::time_point deadline, ConnectionSlot* slot) : slot_(slot) {
    try {
        const MuxAddress where = mux_address();
        switch (where.kind) {
        case MuxAddress::Kind::Unix:
            socket_ = Socket(open_unix(where.path, deadline, slot));
            break;
        case MuxAddress::Kind::Tcp:
            socket_ = Socket(open_tcp(where, deadline, slot));
            break;
        case MuxAddress::Kind::Invalid:
            break;
        }
    } catch (...) {
        // Out of memory while reading the address: no connection.
    }
}

MuxConnection::~MuxConnection() {
    if (socket_.fd >= 0 && slot_)
        slot_->withdraw(socket_.fd);
}

int MuxConnection::release() noexcept {
    if (socket_.fd >= 0 && slot_)
        slot_->withdraw(socket_.fd);
    return socket_.release();
}

int service_socket() {
    MuxConnection connection(Clock::now() + MUX_EXCHANGE_TIME, nullptr);
    return connection.release();
}

plist::Plist request(int fd, const plist::Plist& message) {
    return request(fd, message, Clock::now() + MUX_EXCHANGE_TIME);
}

plist::Plist request(int fd, const plist::Plist& message, Clock::time_point deadline) {
    try {
        if (fd < 0 || !message.view().is_dict())
            return {};
        plist::Plist copy = message.copy();
        copy.set_string("ClientVersionString", "Orvanto/1");
        copy.set_string("ProgName", "Orvanto");
        copy.set_uint("kLibUSBMuxVersion", 3);
        if (!copy["ClientVersionString"] || !copy["ProgName"] || !copy["kLibUSBMuxVersion"])
            return {};
        const std::optional<std::string> body = copy.to_xml();
        if (!body || body->size() > std::numeric_limits<uint32_t>::max() - MUX_HEADER_SIZE)
            return {};

        uint8_t header[MUX_HEADER_SIZE];
        put_le32(header, static_cast<uint32_t>(body->size()) + MUX_HEADER_SIZE);
        put_le32(header + 4, MUX_VERSION);
        put_le32(header + 8, MUX_MESSAGE_PLIST);
        put_le32(header + 12, MUX_REQUEST_TAG);
        if (!send_all(fd, header, sizeof header, deadline))
            return {};
        if (!body->empty() &&
            !send_all(fd, reinterpret_cast<const uint8_t*>(body->data()), body->size(), deadline))
            return {};

        uint8_t answer[MUX_HEADER_SIZE];
        if (!read_all(fd, answer, sizeof answer, deadline))
            return {};
        const uint32_t length = get_le32(answer);
        // The answer's tag is not compared with the request's.
        if (length < MUX_HEADER_SIZE || length > MUX_MAX_MESSAGE ||
            get_le32(answer + 4) != MUX_VERSION || get_le32(answer + 8) != MUX_MESSAGE_PLIST)
            return {};

        std::vector<uint8_t> buffer(length - MUX_HEADER_SIZE);
        if (!buffer.empty() && !read_all(fd, buffer.data(), buffer.size(), deadline))
            return {};
        plist::Plist reply = plist::Plist::parse(buffer.data(), buffer.size());
        if (!reply.view().is_dict())
            return {};
        return reply;
    } catch (...) {
        return {};
    }
}

} // namespace tarvi::detail
