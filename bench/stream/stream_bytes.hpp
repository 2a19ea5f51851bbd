// The phone's bytes: packet headers, timestamps and audio blocks as the phone sends them, a whole
// recording of a stream, and a socket to put them through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/byte_io.hpp"
#include "platform/socket.hpp"
#include "stream/packet.hpp"
#include "tools/media/test_media.hpp"

namespace streambench {

void put_header(uint8_t* out, tarvi::PacketType type, uint32_t length, uint64_t timestamp);

uint64_t frame_timestamp(std::size_t index, int fps);

// One audio block per picture, as much sound as a frame interval holds.
std::vector<uint8_t> audio_block(int fps);

// A recording of what the phone sends for `stream`: the configuration, then per picture an audio
// block and the access unit.
std::vector<uint8_t> recording(const testmedia::PacketStream& stream, int width, int height,
                               int fps);

// A connected socket pair; the benchmark cannot run without one.
tarvi::SocketPair socket_pair();

// Feeds `bytes` into a socket from a thread of its own and gives `reader` the other end.
template <typename Reader> auto through_socket(const std::vector<uint8_t>& bytes, Reader reader) {
    tarvi::SocketPair pair = socket_pair(); // first: the reader's end, second: the writer's
    std::thread writer([&bytes, &pair] {
        // A reader that stops early makes the write fail; what it read is its result.
        static_cast<void>(tarvi::write_all(pair.second.get(), bytes.data(), bytes.size()));
        pair.second.reset();
    });
    auto result = reader(pair.first.get());
    writer.join();
    return result;
}

// Reads a little from every row of a plane, as a consumer of the picture would.
uint64_t touch(const uint8_t* plane, uint32_t stride, uint32_t row_bytes, uint32_t rows);

} // namespace streambench
