/*
 * Builds the bytes the phone sends. Each packet is a header, holding a four-byte tag, the type,
 * the length, the timestamp and a zero word, stored big-endian across bytes 0 to 23, followed by
 * its payload. A recording is one config packet, then for each picture an audio packet and a video
 * packet with the same timestamp. The file also opens the socket pair the runs feed these bytes
 * through, and samples picture planes for the checksums.
 */
#include "bench/stream/stream_bytes.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stream/packet.hpp"

namespace streambench {

namespace {

void append_packet(std::vector<uint8_t>& out, tarvi::PacketType type, uint64_t timestamp,
                   const std::vector<uint8_t>& payload) {
    uint8_t header[tarvi::PACKET_HEADER_SIZE];
    put_header(header, type, static_cast<uint32_t>(payload.size()), timestamp);
    out.insert(out.end(), header, header + sizeof header);
    out.insert(out.end(), payload.begin(), payload.end());
}

} // namespace

void put_header(uint8_t* out, tarvi::PacketType type, uint32_t length, uint64_t timestamp) {
    std::memcpy(out, "TR01", 4);
    tarvi::store_be32(out + 4, static_cast<uint32_t>(type));
    tarvi::store_be32(out + 8, length);
    tarvi::store_be64(out + 12, timestamp);
    tarvi::store_be32(out + 20, 0);
}

uint64_t frame_timestamp(std::size_t index, int fps) {
    // Starts at one second and adds index seconds over fps, in nanoseconds; multiplying before
    // dividing keeps each stamp exact: index 1 at 30 fps gives 1,033,333,333.
    return 1'000'000'000ull + index * 1'000'000'000ull / static_cast<uint64_t>(fps);
}

std::vector<uint8_t> audio_block(int fps) {
    // 48000 / fps times 2 bytes of one repeated value: at 30 fps, 3200 bytes.
    return std::vector<uint8_t>(static_cast<std::size_t>(48000 / fps) * 2, 0x11);
}

std::vector<uint8_t> recording(const testmedia::PacketStream& stream, int width, int height,
                               int fps) {
    std::vector<uint8_t> out;
    // The config packet carries timestamp 0.
    append_packet(out, tarvi::PacketType::Config, 0,
                  testmedia::config_payload(static_cast<uint32_t>(width),
                                            static_cast<uint32_t>(height), stream.sps, stream.pps));
    const std::vector<uint8_t> audio = audio_block(fps);
    for (std::size_t i = 0; i < stream.access_units.size(); ++i) {
        append_packet(out, tarvi::PacketType::Audio, frame_timestamp(i, fps), audio);
        append_packet(out, tarvi::PacketType::Video, frame_timestamp(i, fps),
                      stream.access_units[i]);
    }
    return out;
}

tarvi::SocketPair socket_pair() {
    tarvi::SocketPair pair = tarvi::make_socket_pair();
    // Exits the whole process, since no run can go on without the pair.
    if (!pair.first || !pair.second) {
        std::perror("socketpair");
        std::exit(1);
    }
    return pair;
}

// Reads three bytes per row, the first, middle and last of row_bytes, with row k starting k *
// stride bytes in; for a row_bytes of 1922 those are offsets 0, 961 and 1921.
uint64_t touch(const uint8_t* plane, uint32_t stride, uint32_t row_bytes, uint32_t rows) {
    uint64_t sum = 0;
    for (uint32_t row = 0; row < rows; ++row) {
        const uint8_t* p = plane + std::size_t{row} * stride;
        sum += p[0] + p[row_bytes / 2] + p[row_bytes - 1];
    }
    return sum;
}

} // namespace streambench
