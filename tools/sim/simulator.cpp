#include "tools/sim/simulator.hpp"

#include "mux/socket.hpp"
#include "platform/plist.hpp"
#include "tools/sim/media.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0; // SO_NOSIGPIPE is set on every connection instead
#endif

namespace tarvi::sim {
namespace {

using Clock = std::chrono::steady_clock;
using tarvi::plist::Plist;

// usbmuxd's side of the protocol.
constexpr uint32_t MUX_HEADER_SIZE = 16;
constexpr uint32_t MUX_MAX_REQUEST = 65536; // the daemon drops connections with larger headers
constexpr uint32_t MUX_VERSION_BINARY = 0;
constexpr uint32_t MUX_VERSION_PLIST = 1;
constexpr uint32_t MUX_MESSAGE_RESULT = 1;
constexpr uint32_t MUX_MESSAGE_PLIST = 8;
constexpr uint32_t RESULT_OK = 0;
constexpr uint32_t RESULT_BAD_COMMAND = 1;
constexpr uint32_t RESULT_BAD_DEVICE = 2;
constexpr uint32_t RESULT_CONNECTION_REFUSED = 3;
constexpr uint32_t RESULT_BAD_VERSION = 6;
constexpr uint32_t STREAM_PORT = 52148;
// "PortNumber" carries the port's bytes in network order read as a little-endian number.
constexpr uint32_t STREAM_PORT_ON_WIRE = ((STREAM_PORT & 0xFF) << 8) | (STREAM_PORT >> 8);
constexpr uint64_t CONNECTION_SPEED = 480000000;
constexpr uint64_t PRODUCT_ID = 0x12A8;

// The phone's packet stream.
constexpr uint8_t STREAM_MAGIC[4] = {'T', 'R', '0', '1'};
constexpr std::size_t STREAM_HEADER_SIZE = 24;
constexpr uint32_t STREAM_MAX_PAYLOAD = 4194304;
enum PacketType : uint32_t {
    PACKET_CONFIG = 1,
    PACKET_VIDEO = 2,
    PACKET_AUDIO = 3,
    PACKET_IGNORED = 4
};

// The phone's clock reads about an hour of uptime when the simulator is made, so that its
// timestamps are plainly not the host's.
constexpr uint64_t PHONE_CLOCK_START = 3600ull * 1000000000ull;
constexpr double MAX_CLOCK_PPM = 10000;
constexpr uint64_t NEVER = UINT64_MAX;
constexpr auto STALL_POLL = std::chrono::milliseconds(200);

uint32_t get_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void put_le32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_be32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void put_be64(uint8_t* p, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

void set_cloexec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Sends every byte of `parts`; false when the peer has gone or the socket was shut down.
bool send_all(int fd, std::span<iovec> parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = &parts[first];
        message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(parts.size() - first);
        const ssize_t sent = ::sendmsg(fd, &message, SEND_FLAGS);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        while (first < parts.size() && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

bool read_all(int fd, void* buffer, std::size_t size) {
    auto* at = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = ::read(fd, at, size);
        if (got > 0) {
            at += got;
            size -= static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// True when the reader at the other end has closed the connection (anything it sent is dropped).
bool peer_gone(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    uint8_t scratch[4096];
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

uint64_t to_ns(double seconds) {
    return static_cast<uint64_t>(std::llround(seconds * 1e9));
}

// One second of test audio as the bytes of 16-bit little-endian samples.
const std::vector<uint8_t>& audio_bytes() {
    static const std::vector<uint8_t> bytes = [] {
        const std::vector<int16_t>& samples = audio_second();
        std::vector<uint8_t> out(samples.size() * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto value = static_cast<uint16_t>(samples[i]);
            out[2 * i] = static_cast<uint8_t>(value);
            out[2 * i + 1] = static_cast<uint8_t>(value >> 8);
        }
        return out;
    }();
    return bytes;
}

// `count` samples of the test audio from stream sample `first` on, as bytes; the second repeats.
void audio_block(uint64_t first, std::size_t count, std::vector<uint8_t>& out) {
    const std::vector<uint8_t>& second = audio_bytes();
    out.resize(count * 2);
    std::size_t at = (first % AUDIO_RATE) * 2;
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t part = std::min(out.size() - done, second.size() - at);
        std::memcpy(out.data() + done, second.data() + at, part);
        done += part;
        at = 0;
    }
}

struct Phone {
    PhoneOptions options;
    std::shared_ptr<const VideoLoop> video;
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
};

// One client connection: first a usbmuxd exchange, then possibly a phone's stream. Other threads
// end it by shutting its socket down, which wakes every blocking read, send and wait on it.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Only the connection's own thread uses the descriptor; it stays open until `close`.
    int fd() const { return fd_; }

    void end() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
        wake_.notify_all();
    }

    // Waits for `deadline`; false when the connection was ended first.
    bool wait_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return !wake_.wait_until(lock, deadline, [this] { return ended_; });
    }

    void close() {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    std::shared_ptr<Phone> phone; // set under the simulator's lock once a Connect succeeds
    std::atomic<bool> finished{false};

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    int fd_;
    bool ended_ = false;
};

// Writes packets to one stream and counts them.
class StreamWriter {
public:
    StreamWriter(int fd, Phone& phone) : fd_(fd), phone_(phone) {}

    bool packet(uint32_t type, uint64_t timestamp, std::span<const uint8_t> payload) {
        return raw(STREAM_MAGIC, type, static_cast<uint32_t>(payload.size()), timestamp, 0,
                   payload);
    }

    // A packet with any header fields, for the deliberately broken ones.
    bool raw(const uint8_t (&magic)[4], uint32_t type, uint32_t length, uint64_t timestamp,
             uint32_t reserved, std::span<const uint8_t> payload) {
        uint8_t header[STREAM_HEADER_SIZE];
        std::memcpy(header, magic, 4);
        put_be32(header + 4, type);
        put_be32(header + 8, length);
        put_be64(header + 12, timestamp);
        put_be32(header + 20, reserved);
        iovec parts[2] = {{header, sizeof header},
                          {const_cast<uint8_t*>(payload.data()), payload.size()}};
        if (!send_all(fd_, parts))
            return false;
        phone_.bytes += sizeof header + payload.size();
        if (type == PACKET_VIDEO)
            ++phone_.frames;
        else if (type == PACKET_AUDIO)
            ++phone_.audio_packets;
        return true;
    }

private:
    int fd_;
    Phone& phone_;
};

std::string temp_base() {
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    // Leave room for "/orvanto-sim-XXXXXX/usbmuxd" in a socket address.
    if (base.size() > 60)
        base = "/tmp";
    return base;
}

} // namespace

bool parse_bad_packet(const std::string& name, BadPacket& out) {
    static const std::pair<const char*, BadPacket> names[] = {
        {"magic", BadPacket::BadMagic},
        {"reserved", BadPacket::ReservedBits},
        {"odd-audio", BadPacket::OddAudioLength},
        {"oversize", BadPacket::OversizeLength},
        {"video-before-config", BadPacket::VideoBeforeConfig},
        {"bad-config", BadPacket::BadConfiguration},
    };
    for (const auto& [text, kind] : names) {
        if (name == text) {
            out = kind;
            return true;
        }
    }
    return false;
}

struct Simulator::Impl {
    const Clock::time_point epoch = Clock::now();

    mutable std::mutex mutex;                   // guards everything below except `acceptor`
    std::vector<std::shared_ptr<Phone>> phones; // attached, in attach order
    std::string error;
    std::string path;
    std::string made_dir; // the temporary directory that holds `path`, when we made it
    dev_t socket_dev = 0;
    ino_t socket_ino = 0;
    tarvi::Socket listener;
    tarvi::Socket wake_read, wake_write;
    bool running = false;
    bool stopping = false;
    double drip = 0; // seconds before each byte of an answer; 0: answers go out at once
    struct Worker {
        std::shared_ptr<Connection> connection;
        std::thread thread;
    };
    std::list<Worker> workers;
    std::thread acceptor; // started and joined by `start` and `stop` only

    std::mutex cache_mutex; // serialises pattern encoding
    std::map<std::tuple<int, int, int>, std::shared_ptr<const VideoLoop>> patterns;

    void fail(std::string why) {
        std::lock_guard lock(mutex);
        error = std::move(why);
    }

    void accept_loop();
    void serve(Connection& connection);
    bool send_answer(Connection& connection, std::span<iovec> parts);
    bool reply(Connection& connection, uint32_t tag, const Plist& body);
    bool reply_result(Connection& connection, uint32_t tag, uint32_t number);
    Plist device_list();
    void stream(Connection& connection, Phone& phone, bool first);
    std::vector<std::list<Worker>::iterator> finished_workers();
};

void Simulator::Impl::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener.fd, POLLIN, 0}, {wake_read.fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
#ifdef SOCK_CLOEXEC
        tarvi::Socket client(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
#else
        tarvi::Socket client(::accept(listener.fd, nullptr, nullptr));
        if (client.fd >= 0)
            set_cloexec(client.fd);
#endif
        if (client.fd < 0) {
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(50)); // out of descriptors
            continue;
        }
#ifdef SO_NOSIGPIPE
        const int one = 1;
        ::setsockopt(client.fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
        std::list<Worker> done;
        {
            std::lock_guard lock(mutex);
            for (auto it = workers.begin(); it != workers.end();) {
                auto next = std::next(it);
                if (it->connection->finished)
                    done.splice(done.end(), workers, it);
                it = next;
            }
            if (!stopping) {
                auto connection = std::make_shared<Connection>(client.release());
                try {
                    std::thread thread([this, connection] {
                        serve(*connection);
                        connection->close();
                        connection->finished = true;
                    });
                    workers.push_back({std::move(connection), std::move(thread)});
                } catch (const std::system_error&) {
                    // No thread for it: the connection's destructor drops the client.
                }
            }
        }
        for (Worker& worker : done)
            worker.thread.join();
    }
}

// Sends one answer: at once, or one byte every `drip` seconds, as a daemon that hangs or is
// overloaded would. False when the client has gone or the connection was ended.
bool Simulator::Impl::send_answer(Connection& connection, std::span<iovec> parts) {
    double seconds;
    {
        std::lock_guard lock(mutex);
        seconds = drip;
    }
    if (seconds <= 0)
        return send_all(connection.fd(), parts);
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (const iovec& part : parts) {
        for (std::size_t i = 0; i < part.iov_len; ++i) {
            if (!connection.wait_until(Clock::now() + interval))
                return false;
            iovec byte{static_cast<uint8_t*>(part.iov_base) + i, 1};
            if (!send_all(connection.fd(), {&byte, 1}))
                return false;
        }
    }
    return true;
}

bool Simulator::Impl::reply(Connection& connection, uint32_t tag, const Plist& body) {
    const std::optional<std::string> xml = body.to_xml();
    if (!xml)
        return false;
    uint8_t header[MUX_HEADER_SIZE];
    put_le32(header, static_cast<uint32_t>(MUX_HEADER_SIZE + xml->size()));
    put_le32(header + 4, MUX_VERSION_PLIST);
    put_le32(header + 8, MUX_MESSAGE_PLIST);
    put_le32(header + 12, tag);
    iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(xml->data()), xml->size()}};
    return send_answer(connection, parts);
}

bool Simulator::Impl::reply_result(Connection& connection, uint32_t tag, uint32_t number) {
    Plist body = Plist::new_dict();
    body.set_string("MessageType", "Result");
    body.set_uint("Number", number);
    return reply(connection, tag, body);
}

Plist Simulator::Impl::device_list() {
    std::vector<std::shared_ptr<Phone>> attached;
    {
        std::lock_guard lock(mutex);
        attached = phones;
    }
    Plist list(plist_new_array());
    for (const auto& phone : attached) {
        const PhoneOptions& o = phone->options;
        Plist properties = Plist::new_dict();
        properties.set_uint("ConnectionSpeed", CONNECTION_SPEED);
        properties.set_string("ConnectionType", o.connection_type);
        properties.set_uint("DeviceID", o.id);
        properties.set_uint("LocationID", 0);
        properties.set_uint("ProductID", PRODUCT_ID);
        properties.set_string("SerialNumber", o.serial);
        // The daemon puts DeviceID at both levels: libusbmuxd reads it from "Properties",
        // other clients from the entry itself.
        Plist entry = Plist::new_dict();
        entry.set_uint("DeviceID", o.id);
        entry.set_string("MessageType", "Attached");
        entry.set("Properties", std::move(properties));
        plist_array_append_item(list.get(), plist_copy(entry.get()));
    }
    Plist answer = Plist::new_dict();
    answer.set("DeviceList", std::move(list));
    return answer;
}

void Simulator::Impl::serve(Connection& connection) {
    const int fd = connection.fd();
    std::vector<uint8_t> body;
    for (;;) {
        uint8_t header[MUX_HEADER_SIZE];
        if (!read_all(fd, header, sizeof header))
            return;
        const uint32_t length = get_le32(header);
        const uint32_t version = get_le32(header + 4);
        const uint32_t message = get_le32(header + 8);
        const uint32_t tag = get_le32(header + 12);
        if (length < MUX_HEADER_SIZE || length > MUX_MAX_REQUEST)
            return; // as the daemon does: drop the connection
        body.resize(length - MUX_HEADER_SIZE);
        if (!read_all(fd, body.data(), body.size()))
            return;

        if (version != MUX_VERSION_PLIST) {
            // Binary protocol (or an unknown version): a 20-byte binary result.
            uint8_t answer[MUX_HEADER_SIZE + 4];
            put_le32(answer, sizeof answer);
            put_le32(answer + 4, MUX_VERSION_BINARY);
            put_le32(answer + 8, MUX_MESSAGE_RESULT);
            put_le32(answer + 12, tag);
            put_le32(answer + 16,
                     version == MUX_VERSION_BINARY ? RESULT_BAD_COMMAND : RESULT_BAD_VERSION);
            iovec part{answer, sizeof answer};
            if (!send_answer(connection, {&part, 1}))
                return;
            continue;
        }
        if (message != MUX_MESSAGE_PLIST) {
            if (!reply_result(connection, tag, RESULT_BAD_COMMAND))
                return;
            continue;
        }
        const Plist request = Plist::parse(body.data(), body.size());
        const std::optional<std::string> type = request["MessageType"].string();
        if (!request.view().is_dict() || !type)
            continue; // the daemon leaves such requests unanswered

        if (*type == "ListDevices") {
            if (!reply(connection, tag, device_list()))
                return;
        } else if (*type == "Connect") {
            const std::optional<uint32_t> id = request["DeviceID"].uint32();
            const std::optional<uint32_t> port = request["PortNumber"].uint32();
            std::shared_ptr<Phone> phone;
            {
                std::lock_guard lock(mutex);
                for (const auto& candidate : phones) {
                    if (id && candidate->options.id == *id)
                        phone = candidate;
                }
                connection.phone = phone;
            }
            if (!phone) {
                if (!reply_result(connection, tag, RESULT_BAD_DEVICE))
                    return;
                continue;
            }
            if (phone->options.refuse || port != STREAM_PORT_ON_WIRE) {
                {
                    std::lock_guard lock(mutex);
                    connection.phone.reset();
                }
                ++phone->refused;
                if (!reply_result(connection, tag, RESULT_CONNECTION_REFUSED))
                    return;
                continue;
            }
            ++phone->streams; // before `connections`, so that the two never show a gap
            const bool first = phone->connections++ == 0;
            if (reply_result(connection, tag, RESULT_OK))
                stream(connection, *phone, first);
            --phone->streams;
            return; // the tunnel is closed with the stream
        } else {
            if (!reply_result(connection, tag, RESULT_BAD_COMMAND))
                return;
        }
    }
}

void Simulator::Impl::stream(Connection& connection, Phone& phone, bool first) {
    const int fd = connection.fd();
    const PhoneOptions& o = phone.options;
    const VideoLoop& video = *phone.video;
    StreamWriter out(fd, phone);
    const Clock::time_point start = Clock::now();
    const uint64_t t0 = phone.clock.phone_at(start);
    phone.stream_start = t0;
    // The loop below works in host nanoseconds after `start`; the phone's clock sets only the
    // timestamps and, through the schedule, when each packet is due.
    auto at = [start](uint64_t offset) { return start + std::chrono::nanoseconds(offset); };
    const int64_t start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();

    const BadPacket bad = first ? o.bad_packet : BadPacket::None;
    // When the one-off events happen; NEVER when they do not.
    uint64_t bad_at =
        bad != BadPacket::None && bad != BadPacket::VideoBeforeConfig ? to_ns(o.bad_after) : NEVER;
    const uint64_t disconnect_at = o.disconnect_after > 0 ? to_ns(o.disconnect_after) : NEVER;
    const uint64_t stall_at = o.stall_after > 0 ? to_ns(o.stall_after) : NEVER;

    if (bad == BadPacket::VideoBeforeConfig && !out.packet(PACKET_VIDEO, t0, video.units[0]))
        return;
    if (!out.packet(PACKET_CONFIG, t0, video.config))
        return;

    StreamTiming timing;
    timing.fps = video.fps;
    timing.audio = o.audio;
    timing.mic_block = o.mic_block;
    timing.mic_delay_ms = o.mic_delay_ms;
    timing.video_jitter_ms = o.video_jitter_ms;
    timing.seed = o.jitter_seed ^ (phone.connections.load() * 0x9E3779B97F4A7C15ull);
    StreamSchedule schedule(phone.clock, t0, timing);
    std::vector<uint8_t> samples;
    for (;;) {
        const StreamSchedule::Packet& next = schedule.next();
        const uint64_t send_time =
            static_cast<uint64_t>(std::max<int64_t>(0, next.send_at - start_ns));

        if (disconnect_at <= send_time && disconnect_at <= stall_at) {
            connection.wait_until(at(disconnect_at));
            return;
        }
        if (stall_at <= send_time) {
            if (!connection.wait_until(at(stall_at)))
                return;
            // Silent but open until the reader leaves, the phone is detached, or its disconnect
            // time comes.
            for (;;) {
                Clock::time_point until = Clock::now() + STALL_POLL;
                if (disconnect_at != NEVER)
                    until = std::min(until, at(disconnect_at));
                if (!connection.wait_until(until))
                    return;
                if (disconnect_at != NEVER && Clock::now() >= at(disconnect_at))
                    return;
                if (peer_gone(fd))
                    return;
            }
        }
        if (bad_at <= send_time) {
            if (!connection.wait_until(at(bad_at)))
                return;
            const uint64_t timestamp = phone.clock.phone_at(at(bad_at));
            bool sent = false;
            switch (bad) {
            case BadPacket::BadMagic: {
                const uint8_t magic[4] = {'T', 'R', '0', '2'};
                sent = out.raw(magic, PACKET_IGNORED, 0, timestamp, 0, {});
                break;
            }
            case BadPacket::ReservedBits:
                sent = out.raw(STREAM_MAGIC, PACKET_IGNORED, 0, timestamp, 1, {});
                break;
            case BadPacket::OddAudioLength: {
                const std::vector<uint8_t> odd(static_cast<std::size_t>(o.mic_block) * 2 + 1);
                sent = out.packet(PACKET_AUDIO, timestamp, odd);
                break;
            }
            case BadPacket::OversizeLength: {
                // The announced payload follows in full, so the stream stays well-formed for a
                // reader that does not check the limit.
                const std::vector<uint8_t> huge(STREAM_MAX_PAYLOAD + 1);
                sent = out.packet(PACKET_IGNORED, timestamp, huge);
                break;
            }
            case BadPacket::BadConfiguration: {
                std::vector<uint8_t> config = video.config;
                put_be32(config.data(), video.width + 16);
                sent = out.packet(PACKET_CONFIG, timestamp, config);
                break;
            }
            default:
                sent = true;
                break;
            }
            if (!sent)
                return;
            bad_at = NEVER;
            continue;
        }
        if (!connection.wait_until(at(send_time)))
            return;
        if (next.kind == StreamSchedule::Kind::Video) {
            if (!out.packet(PACKET_VIDEO, next.timestamp,
                            video.units[next.index % video.units.size()]))
                return;
            // A reader that falls behind fills the socket, and the sending falls behind too.
            const int64_t behind =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - at(send_time))
                    .count();
            phone.send_lateness = behind;
            if (behind > phone.max_send_lateness)
                phone.max_send_lateness = behind;
        } else {
            audio_block(next.first_sample, static_cast<std::size_t>(o.mic_block), samples);
            if (!out.packet(PACKET_AUDIO, next.timestamp, samples))
                return;
        }
        schedule.advance();
    }
}

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start(const std::string& requested) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.running) {
        s.error = "the simulator is already running";
        return false;
    }
    std::string path = requested, made_dir;
    if (path.empty()) {
        std::string pattern = temp_base() + "/orvanto-sim-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            s.error = "cannot make a temporary directory: " + std::string(std::strerror(errno));
            return false;
        }
        made_dir = pattern;
        path = made_dir + "/usbmuxd";
    }
    auto give_up = [&](const std::string& why) {
        s.error = why;
        if (!made_dir.empty())
            ::rmdir(made_dir.c_str());
        return false;
    };

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return give_up("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return give_up(path + " exists and is not a socket");
        ::unlink(path.c_str());
    }
#ifdef SOCK_CLOEXEC
    tarvi::Socket listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
    tarvi::Socket listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (listener.fd >= 0)
        set_cloexec(listener.fd);
#endif
    if (listener.fd < 0)
        return give_up("socket: " + std::string(std::strerror(errno)));
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return give_up("cannot bind " + path + ": " + std::strerror(errno));
    struct stat bound {};
    if (::lstat(path.c_str(), &bound) != 0 || ::listen(listener.fd, 64) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(path.c_str());
        return give_up("cannot listen on " + path + ": " + why);
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(path.c_str());
        return give_up("pipe: " + why);
    }
    set_cloexec(pipe_fds[0]);
    set_cloexec(pipe_fds[1]);
    s.wake_read = tarvi::Socket(pipe_fds[0]);
    s.wake_write = tarvi::Socket(pipe_fds[1]);
    s.listener = std::move(listener);
    s.path = path;
    s.made_dir = made_dir;
    s.socket_dev = bound.st_dev;
    s.socket_ino = bound.st_ino;
    s.running = true;
    s.stopping = false;
    try {
        s.acceptor = std::thread([&s] { s.accept_loop(); });
    } catch (const std::system_error&) {
        s.running = false;
        s.listener = tarvi::Socket();
        s.wake_read = tarvi::Socket();
        s.wake_write = tarvi::Socket();
        ::unlink(path.c_str());
        return give_up("cannot start a thread");
    }
    return true;
}

const std::string& Simulator::path() const {
    return impl_->path;
}

void Simulator::stop() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (!s.running || s.stopping)
            return;
        s.stopping = true;
        for (Impl::Worker& worker : s.workers)
            worker.connection->end();
    }
    const uint8_t byte = 1;
    while (::write(s.wake_write.fd, &byte, 1) < 0 && errno == EINTR) {
    }
    s.acceptor.join();
    // No worker is added once `stopping` is set and the acceptor has returned.
    std::list<Impl::Worker> workers;
    {
        std::lock_guard lock(s.mutex);
        workers.swap(s.workers);
    }
    for (Impl::Worker& worker : workers)
        worker.thread.join();

    std::lock_guard lock(s.mutex);
    s.listener = tarvi::Socket();
    s.wake_read = tarvi::Socket();
    s.wake_write = tarvi::Socket();
    struct stat current {};
    if (::lstat(s.path.c_str(), &current) == 0 && current.st_dev == s.socket_dev &&
        current.st_ino == s.socket_ino)
        ::unlink(s.path.c_str()); // only our own socket, not one that replaced it
    if (!s.made_dir.empty())
        ::rmdir(s.made_dir.c_str());
    s.made_dir.clear();
    s.running = false;
    s.stopping = false;
}

bool Simulator::attach(const PhoneOptions& phone) {
    Impl& s = *impl_;
    auto reject = [&](const std::string& why) {
        s.fail(why);
        return false;
    };
    auto valid_seconds = [](double value) { return std::isfinite(value) && value >= 0; };
    auto valid_ms = [](double value) { return std::isfinite(value) && value >= 0 && value <= 1e4; };
    if (phone.serial.empty())
        return reject("a phone needs a serial number");
    if (phone.id == 0)
        return reject("device id 0 is not used by usbmuxd");
    if (phone.fps < 1 || phone.fps > 240)
        return reject("fps must be 1 to 240");
    if (!valid_seconds(phone.disconnect_after) || !valid_seconds(phone.stall_after) ||
        !valid_seconds(phone.bad_after))
        return reject("times must be 0 or more seconds");
    if (phone.h264_file.empty() &&
        (phone.width < 16 || phone.height < 16 || phone.width > 3840 || phone.height > 3840 ||
         phone.width % 2 != 0 || phone.height % 2 != 0))
        return reject("the pattern's width and height must be even, 16 to 3840");
    if (!std::isfinite(phone.clock_ppm) || std::fabs(phone.clock_ppm) > MAX_CLOCK_PPM)
        return reject("the clock rate must be within +-10000 ppm");
    if (phone.mic_block < 1 || phone.mic_block > AUDIO_RATE)
        return reject("the microphone block must be 1 to 48000 samples");
    if (!valid_ms(phone.mic_delay_ms) || !valid_ms(phone.video_jitter_ms))
        return reject("the microphone delay and the video jitter must be 0 to 10000 ms");
    {
        std::lock_guard lock(s.mutex);
        for (const auto& other : s.phones) {
            if (other->options.serial == phone.serial || other->options.id == phone.id) {
                s.error = "a phone with serial " + other->options.serial + " or id " +
                          std::to_string(other->options.id) + " is already attached";
                return false;
            }
        }
    }

    auto attached = std::make_shared<Phone>();
    attached->options = phone;
    attached->clock.host_origin =
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.epoch.time_since_epoch()).count();
    attached->clock.phone_origin = PHONE_CLOCK_START;
    attached->clock.ppm = phone.clock_ppm;
    std::string error;
    if (!phone.h264_file.empty()) {
        attached->video = load_annexb_file(phone.h264_file, phone.fps, error);
    } else {
        std::lock_guard lock(s.cache_mutex);
        auto& cached = s.patterns[{phone.width, phone.height, phone.fps}];
        if (!cached)
            cached = encode_pattern(phone.width, phone.height, phone.fps, error);
        attached->video = cached;
    }
    if (!attached->video)
        return reject(error);

    std::lock_guard lock(s.mutex);
    for (const auto& other : s.phones) {
        if (other->options.serial == phone.serial || other->options.id == phone.id) {
            s.error = "a phone with that serial or id is already attached";
            return false;
        }
    }
    s.phones.push_back(std::move(attached));
    return true;
}

bool Simulator::detach(const std::string& serial) {
    Impl& s = *impl_;
    std::vector<std::shared_ptr<Connection>> streams;
    {
        std::lock_guard lock(s.mutex);
        auto it = std::find_if(s.phones.begin(), s.phones.end(),
                               [&](const auto& phone) { return phone->options.serial == serial; });
        if (it == s.phones.end())
            return false;
        for (Impl::Worker& worker : s.workers) {
            if (worker.connection->phone == *it)
                streams.push_back(worker.connection);
        }
        s.phones.erase(it);
    }
    for (const auto& connection : streams)
        connection->end();
    return true;
}

void Simulator::set_drip(double seconds) {
    std::lock_guard lock(impl_->mutex);
    impl_->drip = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

std::string Simulator::last_error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

PhoneStats Simulator::stats(const std::string& serial) const {
    std::shared_ptr<Phone> phone;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& candidate : impl_->phones) {
            if (candidate->options.serial == serial)
                phone = candidate;
        }
    }
    PhoneStats out;
    if (phone) {
        out.connections = phone->connections;
        out.refused = phone->refused;
        out.frames_sent = phone->frames;
        out.audio_packets = phone->audio_packets;
        out.bytes_sent = phone->bytes;
        out.streaming = phone->streams > 0;
        out.clock = phone->clock;
        out.stream_start = phone->stream_start;
        out.send_lateness_ns = phone->send_lateness;
        out.max_send_lateness_ns = phone->max_send_lateness;
    }
    return out;
}

std::vector<std::string> Simulator::serials() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const auto& phone : impl_->phones)
        out.push_back(phone->options.serial);
    return out;
}

} // namespace tarvi::sim
