// StreamDecoder: decodes one connection's packets. A configuration opens a video::Decoder for its
// format; each video packet is decoded into NV12 pictures that reach the picture sink before
// `consume` returns; audio goes to the sound sink unchanged; ignored packets are dropped. Never
// copied or moved: the video decoder holds it as its sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/video_decoder.hpp"
#include "stream/media.hpp"
#include "stream/packet.hpp"
#include "stream/time.hpp"

namespace tarvi {

inline constexpr uint32_t MAX_DIMENSION = 3840;
inline constexpr uint32_t MAX_PIXELS = 8294400; // 3840 x 2160

// The payload of a PacketType::Config packet, as laid out on the wire (all big-endian):
// width, height, SPS length, PPS length (4 bytes each), then the SPS and the PPS NAL units.
struct StreamConfig {
    uint32_t width = 0;
    uint32_t height = 0;
    std::span<const uint8_t> sps;
    std::span<const uint8_t> pps;
};

// Why consume refused a packet, after which the stream cannot go on; None when it took it.
enum class ConsumeFault {
    None,
    ConfigTooShort,          // a configuration payload shorter than its 16-byte header
    ConfigBadDimensions,     // a declared width or height of 0 or above MAX_DIMENSION
    ConfigEmptyParameterSet, // an SPS or PPS length of 0
    ConfigWrongLength,       // a payload size other than 16 + SPS length + PPS length
    ConfigUnreadable,        // parameter sets that make no H.264 format
    ConfigSizeDisagrees,     // a declared size other than the one the SPS describes
    ConfigTooManyPixels,     // more than MAX_PIXELS
    DecoderFailed,           // no video decoder for the format
    NoDecoder,               // a video packet while no video decoder runs (none configured yet)
    EmptyVideo,              // a video packet without payload
    BadNalLengths,           // NAL unit lengths that do not add up to the payload
    DecodeFailed,            // the video decoder refused the access unit
    OutOfMemory,
};

class StreamDecoder final : private video::Sink {
public:
    using PictureSink = std::function<void(const Picture&, PhoneTime)>;
    // Little-endian 16-bit mono samples at SOUND_RATE, exactly the packet's payload.
    using SoundSink = std::function<void(std::span<const uint8_t>, PhoneTime)>;
    // Opens the video decoder for a new format; null when it cannot.
    using DecoderFactory = std::function<std::unique_ptr<video::Decoder>(
        const video::Format&, video::Sink&, const video::DecoderOptions&)>;

    // Outputs to the given sinks (both must be callable); video decoders come from
    // `decoder_factory`.
    StreamDecoder(PictureSink picture_sink, SoundSink sound_sink,
                  DecoderFactory decoder_factory = &video::Decoder::create);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;
    StreamDecoder(StreamDecoder&&) = delete;
    StreamDecoder& operator=(StreamDecoder&&) = delete;

    // Handles one packet; its picture or sound is stamped `at`, or with the packet's own
    // timestamp when `at` is not given. A refused configuration leaves the StreamDecoder as it was,
    // unless only the video decoder could not be created (the new format is then kept alone).
    ConsumeFault consume(const Packet& packet, std::optional<PhoneTime> at = std::nullopt);
    // Drains and ends the video decoder and gives up the format.
    void reset();
    // How much decoding work to do, from the next video packet on (kept across configurations).
    void set_effort(video::Effort effort);

    // Pictures the decompression handed over with an error or in a shape that cannot be shown;
    // they never reached `on_picture`.
    uint64_t pictures_dropped() const { return dropped; }

private:
    ConsumeFault configure(std::span<const uint8_t> payload);
    ConsumeFault decode(std::span<const uint8_t> access_unit, PhoneTime at);
    // The video decoder's output: a two-plane picture goes to `on_picture`, anything else is
    // dropped.
    void picture(const video::Picture& picture, int64_t pts) override;
    void failed(int32_t status, int64_t pts) override;

    PictureSink on_picture;
    SoundSink on_sound;
    DecoderFactory make_video_decoder;
    std::optional<video::Format> format;
    std::unique_ptr<video::Decoder> video_decoder;
    video::Effort effort = video::Effort::Full;
    uint64_t dropped = 0;
};

// True when a video payload (4-byte length-prefixed NAL units) holds a key picture: an IDR slice,
// from which decoding starts afresh. False for a payload whose lengths do not add up.
bool is_key_picture(std::span<const uint8_t> payload);

} // namespace tarvi
