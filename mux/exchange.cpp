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
#include <new>
#include <string>
#include <vector>

#include "mux/address.hpp"
#include "platform/byte_io.hpp"
#include "platform/socket.hpp"

namespace tarvi::detail {

namespace {

// Answers are at most MUX_MAX_MESSAGE bytes long, header included.
static_assert(MUX_MAX_MESSAGE > MUX_HEADER_SIZE);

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
    set_no_sigpipe(fd);
}

// A Unix listener whose queue is full refuses a non-blocking connect with EAGAIN and cannot be
// polled for room: wait a little and try again. poll cannot do the waiting, since an unconnected
// Unix socket reports POLLHUP at once; between short sleeps it looks for POLLRDHUP instead,
// which only a shutdown of the socket raises, so that a shutdown still ends the wait at once.
constexpr int FULL_QUEUE_RETRY_MS = 10;

[[nodiscard]] bool pause_before_retry(int fd, Clock::time_point deadline) {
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
[[nodiscard]] bool connect_bounded(int fd, const sockaddr* address, socklen_t length,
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
        if (!wait_ready(fd, POLLOUT, deadline))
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
// by the deadline; empty otherwise, with the socket withdrawn and closed. `refused` is set when
// the slot would not take it.
[[nodiscard]] UniqueFd open_socket(int family, int type, int protocol, const sockaddr* address,
                                   socklen_t length, Clock::time_point deadline,
                                   ConnectionSlot* slot, bool& refused) {
    UniqueFd sock = make_socket(family, type, protocol);
    if (!sock)
        return {};
    set_options(sock.get());
    if (slot && !slot->publish(sock.get())) {
        refused = true;
        return {};
    }
    if (!connect_bounded(sock.get(), address, length, deadline)) {
        if (slot)
            slot->withdraw(sock.get());
        return {};
    }
    return sock;
}

[[nodiscard]] UniqueFd open_unix(const std::string& path, Clock::time_point deadline,
                                 ConnectionSlot* slot, bool& refused) {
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
        return {};
    std::memcpy(address.sun_path, path.data(), path.size());
    // The length passed is that of the whole structure, not of the path.
    return open_socket(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address, deadline, slot, refused);
}

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

// `where.host` is a numeric address: getaddrinfo only converts it, and never waits for a lookup.
[[nodiscard]] UniqueFd open_tcp(const MuxAddress& where, Clock::time_point deadline,
                                ConnectionSlot* slot, bool& refused) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    if (getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &raw) != 0)
        return {};
    const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    for (const addrinfo* candidate = raw; candidate && !refused; candidate = candidate->ai_next) {
        UniqueFd sock =
            open_socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol,
                        candidate->ai_addr, candidate->ai_addrlen, deadline, slot, refused);
        if (sock)
            return sock;
    }
    return {};
}

} // namespace

OpenedAt open_first(const std::vector<MuxAddress>& order, Clock::time_point deadline,
                    ConnectionSlot* slot) {
    OpenedAt opened;
    bool refused = false;
    for (std::size_t i = 0; i < order.size() && !refused; ++i) {
        const MuxAddress& where = order[i];
        switch (where.kind) {
        case MuxAddress::Kind::Unix:
            opened.socket = open_unix(where.path, deadline, slot, refused);
            break;
        case MuxAddress::Kind::Tcp:
            opened.socket = open_tcp(where, deadline, slot, refused);
            break;
        case MuxAddress::Kind::Invalid:
            break;
        }
        if (opened.socket) {
            opened.index = i;
            break;
        }
    }
    return opened;
}

MuxConnection::MuxConnection(Clock::time_point deadline, ConnectionSlot* slot) : slot_(slot) {
    try {
        socket_ = open_first(mux_addresses(), deadline, slot).socket;
    } catch (const std::bad_alloc&) {
        // Out of memory while reading the address: no connection.
    }
}

MuxConnection::~MuxConnection() {
    if (socket_ && slot_)
        slot_->withdraw(socket_.get());
}

UniqueFd MuxConnection::release() noexcept {
    if (socket_ && slot_)
        slot_->withdraw(socket_.get());
    return std::move(socket_);
}

UniqueFd service_socket() {
    MuxConnection connection(Clock::now() + MUX_EXCHANGE_TIME, nullptr);
    return connection.release();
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
        store_le32(header, static_cast<uint32_t>(body->size()) + MUX_HEADER_SIZE);
        store_le32(header + 4, MUX_VERSION);
        store_le32(header + 8, MUX_MESSAGE_PLIST);
        store_le32(header + 12, MUX_REQUEST_TAG);
        if (!write_all(fd, header, sizeof header, deadline))
            return {};
        if (!body->empty() &&
            !write_all(fd, reinterpret_cast<const uint8_t*>(body->data()), body->size(), deadline))
            return {};

        uint8_t answer[MUX_HEADER_SIZE];
        if (read_exact(fd, answer, sizeof answer, deadline) != ReadFault::None)
            return {};
        const uint32_t length = load_le32(answer);
        // The answer's tag is not compared with the request's.
        if (length < MUX_HEADER_SIZE || length > MUX_MAX_MESSAGE ||
            load_le32(answer + 4) != MUX_VERSION || load_le32(answer + 8) != MUX_MESSAGE_PLIST)
            return {};

        std::vector<uint8_t> buffer(length - MUX_HEADER_SIZE);
        if (!buffer.empty() &&
            read_exact(fd, buffer.data(), buffer.size(), deadline) != ReadFault::None)
            return {};
        plist::Plist reply = plist::Plist::parse(buffer.data(), buffer.size());
        if (!reply.view().is_dict())
            return {};
        return reply;
    } catch (const std::bad_alloc&) {
        // The property lists and the answer's buffer are all that can throw here.
        return {};
    }
}

} // namespace tarvi::detail
