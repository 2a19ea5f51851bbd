#include "mux/exchange.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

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

// Receive and send time-outs (one blocking call waits at most MUX_TIMEOUT_SECONDS) and, where
// the platform has it, no SIGPIPE. Failures are ignored: the connection still goes ahead.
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

int open_unix(const std::string& path) {
    Socket sock(socket(AF_UNIX, SOCK_STREAM, 0));
    if (sock.fd < 0)
        return -1;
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
    set_options(sock.fd);
    // The length passed is that of the whole structure, not of the path.
    if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return sock.release();
}

// connect with the same 2-second bound as every other wait: non-blocking, then poll.
bool connect_bounded(int fd, const sockaddr* address, socklen_t length) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    if (connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            return false;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(MUX_TIMEOUT_SECONDS);
        pollfd waiting{fd, POLLOUT, 0};
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready > 0)
                break;
            if (ready == 0 || errno != EINTR)
                return false;
        }
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
            return false;
    }
    return fcntl(fd, F_SETFL, flags) == 0;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

int open_tcp(const MuxAddress& where) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    if (getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &raw) != 0)
        return -1;
    const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    for (const addrinfo* candidate = raw; candidate; candidate = candidate->ai_next) {
        Socket sock(socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol));
        if (sock.fd < 0)
            continue;
        set_options(sock.fd);
        if (connect_bounded(sock.fd, candidate->ai_addr, candidate->ai_addrlen))
            return sock.release();
    }
    return -1;
}

// Sends all of `data`; a call interrupted by a signal is repeated, any other failure (the send
// time-out included) ends it.
bool send_all(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, SEND_FLAGS);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
        } else if (sent == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Reads exactly `size` bytes; the peer closing first, or a failure other than an interruption
// (the receive time-out included), ends it.
bool read_all(int fd, uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = read(fd, data, size);
        if (got > 0) {
            data += got;
            size -= static_cast<std::size_t>(got);
        } else if (got == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

} // namespace

int service_socket() {
    try {
        const MuxAddress where = mux_address();
        switch (where.kind) {
        case MuxAddress::Kind::Unix:
            return open_unix(where.path);
        case MuxAddress::Kind::Tcp:
            return open_tcp(where);
        case MuxAddress::Kind::Invalid:
            break;
        }
    } catch (...) {
    }
    return -1;
}

plist::Plist request(int fd, const plist::Plist& message) {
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
        if (!send_all(fd, header, sizeof header))
            return {};
        if (!body->empty() &&
            !send_all(fd, reinterpret_cast<const uint8_t*>(body->data()), body->size()))
            return {};

        uint8_t answer[MUX_HEADER_SIZE];
        if (!read_all(fd, answer, sizeof answer))
            return {};
        const uint32_t length = get_le32(answer);
        // The answer's tag is not compared with the request's.
        if (length < MUX_HEADER_SIZE || length > MUX_MAX_MESSAGE ||
            get_le32(answer + 4) != MUX_VERSION || get_le32(answer + 8) != MUX_MESSAGE_PLIST)
            return {};

        std::vector<uint8_t> buffer(length - MUX_HEADER_SIZE);
        if (!buffer.empty() && !read_all(fd, buffer.data(), buffer.size()))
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
