// The packet reader on arbitrary bytes from a pipe, packet after packet until it returns false.
//
// Besides the sanitizers, every call is checked against the framing rules: a packet is accepted
// exactly when its header keeps every rule and its payload is all there, and an accepted packet
// holds exactly the bytes that followed its header.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "fuzz/check.hpp"
#include "platform/byte_io.hpp"
#include "platform/socket.hpp"
#include "stream/packet.hpp"

namespace {

// The payload length of the packet that starts at `data`, or nothing when the reader must refuse
// it (a header rule broken, or the stream ending inside the header or the payload).
std::optional<std::size_t> expected_length(const uint8_t* data, std::size_t size) {
    if (size < tarvi::PACKET_HEADER_SIZE || std::memcmp(data, "TR01", 4) != 0)
        return std::nullopt;
    const uint32_t type = tarvi::load_be32(data + 4);
    const uint32_t length = tarvi::load_be32(data + 8);
    const bool timestamp_too_large = (data[12] & 0x80) != 0;
    const uint32_t reserved = tarvi::load_be32(data + 20);
    if (timestamp_too_large || reserved != 0 ||
        type < static_cast<uint32_t>(tarvi::PacketType::Config) ||
        type > static_cast<uint32_t>(tarvi::PacketType::Ignored) || length > tarvi::MAX_PAYLOAD ||
        (type == static_cast<uint32_t>(tarvi::PacketType::Audio) && length % 2 != 0))
        return std::nullopt;
    if (size - tarvi::PACKET_HEADER_SIZE < length)
        return std::nullopt;
    return length;
}

// Writes all of `data` to `fd`, then closes it; stops early when the reader has gone.
void write_and_close(tarvi::UniqueFd fd, const uint8_t* data, std::size_t size) {
    static_cast<void>(tarvi::write_all(fd.get(), data, size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN); // a writer whose reader stopped early gets EPIPE instead
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    int fds[2];
    FUZZ_CHECK(pipe2(fds, O_CLOEXEC) == 0);
    tarvi::UniqueFd reader(fds[0]);
    tarvi::UniqueFd writing(fds[1]);
    // Small inputs fit the pipe and are written up front; larger ones come from a thread, in
    // whatever pieces the pipe takes.
    if (size > 0)
        fcntl(writing.get(), F_SETPIPE_SZ, static_cast<int>(size));
    const int capacity = fcntl(writing.get(), F_GETPIPE_SZ);
    std::thread writer;
    if (capacity >= 0 && size <= static_cast<std::size_t>(capacity))
        write_and_close(std::move(writing), data, size);
    else
        writer = std::thread(write_and_close, std::move(writing), data, size);

    tarvi::Packet packet; // reused, as the capture worker does
    std::size_t offset = 0;
    for (;;) {
        const std::optional<std::size_t> want = expected_length(data + offset, size - offset);
        const bool read = tarvi::read_packet(reader.get(), packet) == tarvi::PacketFault::None;
        FUZZ_CHECK(read == want.has_value());
        if (!read)
            break;
        const uint8_t* payload = data + offset + tarvi::PACKET_HEADER_SIZE;
        FUZZ_CHECK(static_cast<uint32_t>(packet.type) == tarvi::load_be32(data + offset + 4));
        FUZZ_CHECK(packet.timestamp == tarvi::load_be64(data + offset + 12) &&
                   packet.timestamp >> 63 == 0);
        FUZZ_CHECK(packet.payload.size() == *want);
        FUZZ_CHECK(*want == 0 || std::memcmp(packet.payload.data(), payload, *want) == 0);
        offset += tarvi::PACKET_HEADER_SIZE + *want;
    }
    reader.reset(); // a writer still blocked on a full pipe gets EPIPE
    if (writer.joinable())
        writer.join();
    return 0;
}
