// The Decoder on arbitrary packets, with sinks that read every byte they are given.
//
// Input: a sequence of records, each an operation byte, a 16-bit big-endian length and that many
// payload bytes (fewer when the input ends first):
//   op % 8 == 0     configure(payload)
//   op % 8 == 1..4  consume() of a packet of that type (config, video, audio, ignored)
//   op % 8 == 5     consume() of a packet of type op / 8 (mostly not a valid type)
//   op % 8 == 6     reset()
//   op % 8 == 7     a fresh Decoder in place of the current one
// Timestamps rise by about 1/30 s per record. The seeds hold configurations and access units of
// real x264 streams, so the fuzzer starts from inputs that reach libavcodec through our layer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "fuzz/check.hpp"
#include "stream/decoder.hpp"

namespace {

// Where the sums of the bytes go, so that the reads are not optimised away.
volatile uint8_t checksum = 0;

void touch(const uint8_t* bytes, std::size_t size) {
    uint8_t sum = 0;
    for (std::size_t i = 0; i < size; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    checksum = static_cast<uint8_t>(checksum ^ sum);
}

// Reads both NV12 planes row by row, as the host's copy does: `height` rows of `width` luma
// bytes, (height + 1) / 2 rows of 2 * ((width + 1) / 2) chroma bytes.
void frame_sink(const obs_source_frame& frame) {
    FUZZ_CHECK(frame.format == VIDEO_FORMAT_NV12);
    FUZZ_CHECK(frame.width >= 1 && frame.height >= 1);
    FUZZ_CHECK(frame.width <= tarvi::MAX_DIMENSION + 128 &&
               frame.height <= tarvi::MAX_DIMENSION + 64);
    const std::size_t chroma_row = 2 * ((std::size_t{frame.width} + 1) / 2);
    FUZZ_CHECK(frame.data[0] && frame.data[1] && frame.linesize[0] >= frame.width &&
               frame.linesize[1] >= chroma_row);
    for (uint32_t row = 0; row < frame.height; ++row)
        touch(frame.data[0] + std::size_t{row} * frame.linesize[0], frame.width);
    for (uint32_t row = 0; row < (frame.height + 1) / 2; ++row)
        touch(frame.data[1] + std::size_t{row} * frame.linesize[1], chroma_row);
}

void audio_sink(const obs_source_audio& audio) {
    FUZZ_CHECK(audio.speakers == SPEAKERS_MONO && audio.format == AUDIO_FORMAT_16BIT &&
               audio.samples_per_sec == 48000);
    if (audio.frames > 0)
        touch(audio.data[0], std::size_t{audio.frames} * 2);
}

std::unique_ptr<tarvi::Decoder> make_decoder() {
    return std::make_unique<tarvi::Decoder>(frame_sink, audio_sink);
}

// Whether a session runs, asked through consume: an empty video packet is refused before any
// decoding, as NoSession without a session and as EmptyVideo with one.
bool runs_session(tarvi::Decoder& decoder) {
    tarvi::Packet probe;
    probe.type = tarvi::PACKET_VIDEO;
    tarvi::ConsumeFault fault = tarvi::ConsumeFault::None;
    decoder.consume(probe, fault);
    return fault != tarvi::ConsumeFault::NoSession;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::unique_ptr<tarvi::Decoder> decoder = make_decoder();
    tarvi::Packet packet;
    uint64_t timestamp = 1000000000;
    std::size_t at = 0;
    bool configured = false; // a configuration was accepted since the last reset
    while (at < size) {
        const uint8_t op = data[at++];
        std::size_t length = 0;
        if (size - at >= 2) {
            length = std::size_t{data[at]} << 8 | data[at + 1];
            at += 2;
        }
        length = std::min(length, size - at);
        const std::span<const uint8_t> payload(data + at, length);
        at += length;
        timestamp += 33333333;

        switch (op % 8) {
        case 0:
            configured = decoder->configure(payload) || configured;
            break;
        case 6:
            decoder->reset();
            configured = false;
            FUZZ_CHECK(!runs_session(*decoder));
            break;
        case 7:
            decoder = make_decoder();
            configured = false;
            break;
        default:
            packet.type = op % 8 == 5 ? op / 8u : op % 8u;
            packet.timestamp = timestamp;
            packet.payload.assign(payload.begin(), payload.end());
            if (decoder->consume(packet) && packet.type == tarvi::PACKET_CONFIG)
                configured = true;
            break;
        }
        // A session never exists without an accepted configuration (its format).
        FUZZ_CHECK(configured || !runs_session(*decoder));
    }
    return 0;
}
