// One connection's Pipeline (Timeline, clock recovery, catch-up, StreamDecoder, sound retimer) on
// arbitrary packets read at arbitrary times, with an output that reads every byte it is given.
//
// Input: a sequence of records, each an operation byte, for a timed record a timing field, a
// 16-bit big-endian length and that many payload bytes (fewer when the input ends first):
//   op % 8 == 0 or 1   take() of a configuration packet
//   op % 8 == 2..4     take() of a packet of that type (video, audio, ignored)
//   op % 8 == 5        take() of a packet of type op / 8 (mostly not a valid type); never timed
//   op % 8 == 6        a render tick reports a picture shown: the newest handed, less the first
//                      payload byte
//   op % 8 == 7        a fresh Pipeline in place of the current one (a new connection)
// A record is timed when op & 8 (but for op % 8 == 5): 12 bytes follow the operation byte, the
// packet's phone timestamp (8 bytes big-endian, the top bit dropped as the reader refuses it)
// and how long after the previous record it arrives (4 bytes big-endian, in nanoseconds).
// Untimed records come 1/30 s after the previous one on both clocks. The seeds hold
// configurations and access units of real x264 streams, so the fuzzer starts from inputs that
// reach libavcodec through our layer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "fuzz/check.hpp"
#include "stream/pipeline.hpp"

namespace {

// Where the sums of the bytes go, so that the reads are not optimised away.
volatile uint8_t checksum = 0;

void touch(const uint8_t* bytes, std::size_t size) {
    uint8_t sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    checksum = static_cast<uint8_t>(checksum ^ sum);
}

uint64_t load_be(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// Video decoders alive, and the check that one session never outlives the next's
// creation: a new configuration drains and ends the old session first.
int sessions_alive = 0;

class CountedDecoder final : public tarvi::video::Decoder {
public:
    explicit CountedDecoder(std::unique_ptr<tarvi::video::Decoder> session)
        : inner(std::move(session)) {
        ++sessions_alive;
    }
    ~CountedDecoder() override { --sessions_alive; }

    int32_t decode(std::span<const uint8_t> access_unit, int64_t pts) override {
        return inner->decode(access_unit, pts);
    }
    void set_effort(tarvi::video::Effort effort) override { inner->set_effort(effort); }
    void flush() override { inner->flush(); }

private:
    std::unique_ptr<tarvi::video::Decoder> inner;
};

std::unique_ptr<tarvi::video::Decoder>
counted_session(const tarvi::video::Format& format, tarvi::video::Sink& sink,
                const tarvi::video::DecoderOptions& options) {
    FUZZ_CHECK(sessions_alive == 0);
    std::unique_ptr<tarvi::video::Decoder> session =
        tarvi::video::Decoder::create(format, sink, options);
    if (!session)
        return nullptr;
    return std::make_unique<CountedDecoder>(std::move(session));
}

// Reads both NV12 planes row by row, as the host's copy does: `height` rows of `width` luma
// bytes, (height + 1) / 2 rows of 2 * ((width + 1) / 2) chroma bytes; and every block of sound.
class ReadingOutput final : public tarvi::PipelineOutput {
public:
    // Whether the current pipeline accepted a configuration: no picture comes before.
    bool configured = false;
    uint64_t newest = 0; // the number of the newest picture
    const tarvi::Pipeline* pipeline = nullptr;

    void show(const tarvi::Picture& picture, tarvi::HostTime, uint64_t number) override {
        FUZZ_CHECK(configured);
        FUZZ_CHECK(number == newest + 1 && number == pipeline->handed_count());
        newest = number;
        FUZZ_CHECK(picture.width >= 1 && picture.height >= 1);
        FUZZ_CHECK(picture.width <= tarvi::MAX_DIMENSION + 128 &&
                   picture.height <= tarvi::MAX_DIMENSION + 64);
        const std::size_t chroma_row = 2 * ((std::size_t{picture.width} + 1) / 2);
        FUZZ_CHECK(picture.planes[0] && picture.planes[1] &&
                   picture.bytes_per_row[0] >= picture.width &&
                   picture.bytes_per_row[1] >= chroma_row);
        for (uint32_t row = 0; row < picture.height; ++row)
            touch(picture.planes[0] + std::size_t{row} * picture.bytes_per_row[0], picture.width);
        for (uint32_t row = 0; row < (picture.height + 1) / 2; ++row)
            touch(picture.planes[1] + std::size_t{row} * picture.bytes_per_row[1], chroma_row);
    }

    void play(const tarvi::SoundBlock& sound, tarvi::HostTime) override {
        FUZZ_CHECK(sound.frames == 0 || sound.samples);
        if (sound.frames > 0)
            touch(reinterpret_cast<const uint8_t*>(sound.samples), std::size_t{sound.frames} * 2);
    }
};

struct Connection {
    ReadingOutput output;
    tarvi::Pipeline pipeline;

    Connection() : pipeline(output, options()) { output.pipeline = &pipeline; }

    static tarvi::PipelineOptions options() {
        tarvi::PipelineOptions options;
        options.tick_interval = tarvi::Nanoseconds(33'333'333);
        options.decoders = counted_session;
        return options;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto connection = std::make_unique<Connection>();
    tarvi::Packet packet;
    uint64_t timestamp = 1'000'000'000;
    tarvi::HostTime arrival = tarvi::host_time(1'000'000'000'000);
    std::size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++];
        const bool timed = op % 8 != 5 && (op & 8) != 0;
        if (timed && size - at >= 12) {
            timestamp = load_be(data + at, 8) & ~(uint64_t{1} << 63);
            arrival += tarvi::Nanoseconds(load_be(data + at + 8, 4));
            at += 12;
        } else {
            timestamp = (timestamp + 33'333'333) & ~(uint64_t{1} << 63);
            arrival += tarvi::Nanoseconds(33'333'333);
        }
        std::size_t length = 0;
        if (size - at >= 2) {
            length = std::size_t{data[at]} << 8 | data[at + 1];
            at += 2;
        }
        length = std::min(length, size - at);
        const std::span<const uint8_t> payload(data + at, length);
        at += length;

        ReadingOutput& output = connection->output;
        switch (op % 8) {
        case 6:
            connection->pipeline.picture_shown(output.newest - (payload.empty() ? 0 : payload[0]),
                                               arrival);
            break;
        case 7:
            connection.reset();
            // The StreamDecoder ends its session with the pipeline.
            FUZZ_CHECK(sessions_alive == 0);
            connection = std::make_unique<Connection>();
            break;
        default:
            packet.type =
                static_cast<tarvi::PacketType>(op % 8 == 5 ? op / 8u : std::max(op % 8u, 1u));
            packet.timestamp = timestamp;
            packet.payload.assign(payload.begin(), payload.end());
            if (connection->pipeline.take(packet, arrival) == tarvi::ConsumeFault::None &&
                packet.type == tarvi::PacketType::Config)
                output.configured = true;
            break;
        }
        // A session never exists without an accepted configuration (its format).
        FUZZ_CHECK(connection->output.configured || sessions_alive == 0);
    }
    connection.reset();
    FUZZ_CHECK(sessions_alive == 0);
    return 0;
}
