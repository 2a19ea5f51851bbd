#include "tests/tools/sim/client.hpp"

#include "platform/h264_sps.hpp"
#include "tools/sim/media.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

namespace simtest {
namespace {

bool parse_header(const uint8_t* h, RawPacket& packet) {
    std::memcpy(packet.magic.data(), h, 4);
    packet.type = tarvi::load_be32(h + 4);
    packet.length = tarvi::load_be32(h + 8);
    packet.timestamp = tarvi::load_be64(h + 12);
    packet.reserved = tarvi::load_be32(h + 20);
    return packet.length <= 2 * MAX_PAYLOAD;
}

} // namespace

void set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Fd connect_unix(const std::string& path, std::chrono::milliseconds timeout) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path)
        return Fd();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    set_receive_timeout(fd.get(), timeout);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Fd();
    return fd;
}

bool at_end_of_stream(int fd) {
    uint8_t buffer[65536];
    for (std::size_t drained = 0; drained < (64u << 20);) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            return true;
        if (got < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
        drained += static_cast<std::size_t>(got);
    }
    return false;
}

bool send_request(int fd, const tarvi::plist::Plist& body, uint32_t tag) {
    const std::optional<std::string> xml = body.to_xml();
    if (!xml)
        return false;
    // A request is framed as any property-list message.
    const tarvi::sim::Bytes message = tarvi::sim::answer(*xml, tag);
    return write_all(fd, message.data(), message.size());
}

std::optional<MuxReply> read_reply(int fd) {
    MuxReply reply = tarvi::sim::read_message(fd, 1 << 20);
    if (!reply.complete)
        return std::nullopt;
    return reply;
}

std::optional<MuxReply> exchange(const std::string& path, const tarvi::plist::Plist& body,
                                 uint32_t tag) {
    Fd fd = connect_unix(path);
    if (!fd || !send_request(fd.get(), body, tag))
        return std::nullopt;
    return read_reply(fd.get());
}

tarvi::plist::Plist list_devices_request() {
    auto body = tarvi::plist::Plist::new_dict();
    body.set_string("MessageType", "ListDevices");
    body.set_string("ProgName", "sim_test");
    return body;
}

tarvi::plist::Plist connect_request(uint32_t id, uint32_t port) {
    auto body = tarvi::plist::Plist::new_dict();
    body.set_string("MessageType", "Connect");
    body.set_uint("DeviceID", id);
    body.set_uint("PortNumber", port);
    return body;
}

std::optional<int32_t> result_number(const std::optional<MuxReply>& reply) {
    if (!reply || !reply->dict || !reply->dict["MessageType"].string_equals("Result"))
        return std::nullopt;
    return reply->dict["Number"].int32();
}

Fd open_stream(const std::string& path, uint32_t id) {
    Fd fd = connect_unix(path);
    if (!fd || !send_request(fd.get(), connect_request(id), 2))
        return Fd();
    if (result_number(read_reply(fd.get())) != 0)
        return Fd();
    return fd;
}

bool RawPacket::magic_ok() const {
    return std::memcmp(magic.data(), "TR01", 4) == 0;
}

bool RawPacket::follows_rules() const {
    return magic_ok() && type >= 1 && type <= 4 && length <= MAX_PAYLOAD &&
           !(type == 3 && length % 2 != 0) && (timestamp >> 63) == 0 && reserved == 0;
}

bool read_packet(int fd, RawPacket& packet) {
    uint8_t header[24];
    if (!read_all(fd, header, sizeof header) || !parse_header(header, packet))
        return false;
    packet.payload.resize(packet.length);
    return read_all(fd, packet.payload.data(), packet.payload.size());
}

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::vector<uint8_t> pcm_bytes(uint64_t first, uint64_t count) {
    const std::vector<int16_t>& second = tarvi::sim::audio_second();
    std::vector<uint8_t> out(2 * count);
    for (uint64_t s = 0; s < count; ++s) {
        const auto sample = static_cast<uint16_t>(second[(first + s) % second.size()]);
        out[2 * s] = static_cast<uint8_t>(sample & 0xFF);
        out[2 * s + 1] = static_cast<uint8_t>(sample >> 8);
    }
    return out;
}

std::vector<RawPacket> read_stream_for(int fd, std::chrono::nanoseconds span) {
    std::vector<RawPacket> packets;
    RawPacket packet;
    while (read_packet(fd, packet)) {
        packets.push_back(packet);
        if (packet.timestamp - packets.front().timestamp >= static_cast<uint64_t>(span.count()))
            break;
    }
    return packets;
}

std::vector<Arrival> read_arrivals_for(int fd, std::chrono::nanoseconds span) {
    std::vector<Arrival> out;
    const int64_t start = now_ns();
    Arrival arrival;
    while (read_packet(fd, arrival.packet)) {
        arrival.host_ns = now_ns();
        out.push_back(arrival);
        if (arrival.host_ns - start >= span.count())
            break;
    }
    return out;
}

std::vector<Arrival> read_arrivals_until(int fd, std::chrono::nanoseconds span,
                                         std::chrono::nanoseconds limit) {
    std::vector<Arrival> out;
    const int64_t start = now_ns();
    bool video_done = false, audio_done = false;
    Arrival arrival;
    while (read_packet(fd, arrival.packet)) {
        arrival.host_ns = now_ns();
        out.push_back(arrival);
        const RawPacket& packet = out.back().packet;
        if (packet.timestamp - out.front().packet.timestamp >=
            static_cast<uint64_t>(span.count())) {
            video_done = video_done || packet.type == 2;
            audio_done = audio_done || packet.type == 3;
        }
        if ((video_done && audio_done) || arrival.host_ns - start >= limit.count())
            break;
    }
    return out;
}

namespace {

// Opens a stream to each phone and reads them all at once, each on its own thread with `read`.
std::optional<std::vector<std::vector<Arrival>>>
read_together(const std::string& path, const std::vector<uint32_t>& ids,
              const std::function<std::vector<Arrival>(int fd)>& read) {
    std::vector<Fd> fds;
    for (const uint32_t id : ids) {
        fds.push_back(open_stream(path, id));
        if (!fds.back())
            return std::nullopt;
    }
    std::vector<std::vector<Arrival>> streams(ids.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < fds.size(); ++i)
        readers.emplace_back([&, i] { streams[i] = read(fds[i].get()); });
    for (std::thread& reader : readers)
        reader.join();
    return streams;
}

} // namespace

std::optional<std::vector<std::vector<Arrival>>>
read_arrivals_together_until(const std::string& path, const std::vector<uint32_t>& ids,
                             std::chrono::nanoseconds span, std::chrono::nanoseconds limit) {
    return read_together(path, ids, [&](int fd) { return read_arrivals_until(fd, span, limit); });
}

std::optional<std::vector<std::vector<Arrival>>>
read_arrivals_together(const std::string& path, const std::vector<uint32_t>& ids,
                       std::chrono::nanoseconds span) {
    return read_together(path, ids, [&](int fd) { return read_arrivals_for(fd, span); });
}

std::vector<RawPacket> parse_packets(std::span<const uint8_t> bytes) {
    std::vector<RawPacket> packets;
    std::size_t at = 0;
    while (bytes.size() - at >= 24) {
        RawPacket packet;
        if (!parse_header(bytes.data() + at, packet) || bytes.size() - at - 24 < packet.length)
            break;
        packet.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 24),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + 24 + packet.length));
        at += 24 + packet.length;
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::optional<StreamConfig> parse_config(std::span<const uint8_t> payload) {
    if (payload.size() < 16)
        return std::nullopt;
    StreamConfig config;
    config.width = tarvi::load_be32(payload.data());
    config.height = tarvi::load_be32(payload.data() + 4);
    const uint64_t sps = tarvi::load_be32(payload.data() + 8),
                   pps = tarvi::load_be32(payload.data() + 12);
    if (sps == 0 || pps == 0 || 16 + sps + pps != payload.size())
        return std::nullopt;
    config.sps.assign(payload.begin() + 16,
                      payload.begin() + 16 + static_cast<std::ptrdiff_t>(sps));
    config.pps.assign(payload.begin() + 16 + static_cast<std::ptrdiff_t>(sps), payload.end());
    return config;
}

std::vector<std::span<const uint8_t>> video_nal_units(std::span<const uint8_t> payload) {
    std::vector<std::span<const uint8_t>> units;
    std::size_t at = 0;
    while (at < payload.size()) {
        if (payload.size() - at < 4)
            return {};
        const uint32_t length = tarvi::load_be32(payload.data() + at);
        if (length == 0 || length > payload.size() - at - 4)
            return {};
        units.push_back(payload.subspan(at + 4, length));
        at += 4 + length;
    }
    return units;
}

std::vector<std::size_t> refused_packets(const std::vector<RawPacket>& packets) {
    std::vector<std::size_t> refused;
    bool configured = false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const RawPacket& packet = packets[i];
        bool ok = packet.follows_rules();
        if (ok && packet.type == 1) {
            const auto config = parse_config(packet.payload);
            const auto sps = config ? tarvi::h264::parse_sps(config->sps.data(), config->sps.size())
                                    : std::nullopt;
            ok = sps && sps->width == config->width && sps->height == config->height;
            configured = configured || ok;
        } else if (ok && packet.type == 2) {
            ok = configured && !video_nal_units(packet.payload).empty();
        }
        if (!ok)
            refused.push_back(i);
    }
    return refused;
}

int audio_peak(std::span<const uint8_t> payload) {
    int peak = 0;
    for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
        const auto sample = static_cast<int16_t>(payload[i] | payload[i + 1] << 8);
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

} // namespace simtest
