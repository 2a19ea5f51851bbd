// StreamDecoder: decodes one connection's packets. A configuration opens a video::Decoder for its
// format; a video packet is decoded into NV12 pictures, handed to the `Pictures` given with the
// call before it returns (their planes live only that long); an audio packet's sound is returned
// unchanged; ignored packets are dropped. It calls nothing but the receiver given with each call.
// Never copied or moved: the video decoder holds it as its sink.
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
enum class [[nodiscard]] ConsumeFault {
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
    // Receives the pictures of one call, before the call returns; `at` is the phone instant the
    // picture's packet was given. Nothing may be thrown out of it.
    class Pictures {
    public:
        virtual void picture(const Picture& picture, PhoneTime at) = 0;

    protected:
        Pictures() = default;
        Pictures(const Pictures&) = default;
        Pictures& operator=(const Pictures&) = default;
        ~Pictures() = default;
    };

    // What `consume` made of one packet.
    struct [[nodiscard]] Consumed {
        ConsumeFault fault = ConsumeFault::None;
        // An audio packet's sound: little-endian 16-bit mono samples at SOUND_RATE, exactly its
        // payload; empty for other packets.
        std::span<const uint8_t> sound;
        PhoneTime sound_at; // the phone instant of its first sample
    };

    // Opens the video decoder for a new format; null when it cannot.
    using DecoderFactory = std::function<std::unique_ptr<video::Decoder>(
        const video::Format&, video::Sink&, const video::DecoderOptions&)>;

    // Video decoders come from `decoder_factory`.
    explicit StreamDecoder(DecoderFactory decoder_factory = &video::Decoder::create);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;
    StreamDecoder(StreamDecoder&&) = delete;
    StreamDecoder& operator=(StreamDecoder&&) = delete;

    // Handles one packet; its picture or sound is stamped `at`, or with the packet's own
    // timestamp when `at` is not given. Pictures go to `pictures`, among them those a new
    // configuration drains from the old video decoder. A refused configuration leaves the
    // StreamDecoder as it was, unless only the video decoder could not be created (the new format
    // is then kept alone).
    [[nodiscard]] Consumed consume(const Packet& packet, Pictures& pictures,
                                   std::optional<PhoneTime> at = std::nullopt);
    // Drains the video decoder's held pictures into `pictures`, then ends it and gives up the
    // format.
    void finish(Pictures& pictures);
    // Ends the video decoder, dropping any picture it still holds, and gives up the format.
    void reset();
    // How much decoding work to do, from the next video packet on (kept across configurations).
    void set_effort(video::Effort effort);

    // Pictures the decompression handed over with an error or in a shape that cannot be shown;
    // they never reached a receiver.
    uint64_t pictures_dropped() const { return dropped; }

private:
    ConsumeFault configure(std::span<const uint8_t> payload);
    ConsumeFault decode(std::span<const uint8_t> access_unit, PhoneTime at);
    // The video decoder's output: a two-plane picture goes to the call's receiver, anything else
    // is dropped.
    void picture(const video::Picture& picture, int64_t pts) override;
    void failed(int32_t status, int64_t pts) override;

    DecoderFactory make_video_decoder;
    std::optional<video::Format> format;
    std::unique_ptr<video::Decoder> video_decoder;
    video::Effort effort = video::Effort::Full;
    Pictures* receiver = nullptr; // the current call's, while a call runs
    uint64_t dropped = 0;
};

// True when a video payload (4-byte length-prefixed NAL units) holds a key picture: an IDR slice,
// from which decoding starts afresh. False for a payload whose lengths do not add up.
bool is_key_picture(std::span<const uint8_t> payload);

} // namespace tarvi
