#include "stream/stream_decoder.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <thread>
#include <utility>

#include "platform/byte_io.hpp"

namespace tarvi {

namespace {

constexpr std::size_t CONFIG_HEADER_SIZE = 16;
constexpr int NAL_LENGTH_SIZE = 4;

// A configuration payload split, or the rule its header or its size breaks. Makes no platform
// call.
struct ParsedConfig {
    StreamConfig config;
    ConsumeFault fault = ConsumeFault::None;
};

ParsedConfig parse_config(std::span<const uint8_t> payload) {
    if (payload.size() < CONFIG_HEADER_SIZE)
        return {StreamConfig{}, ConsumeFault::ConfigTooShort};
    StreamConfig config;
    config.width = load_be32(payload.data());
    config.height = load_be32(payload.data() + 4);
    const uint32_t sps_size = load_be32(payload.data() + 8);
    const uint32_t pps_size = load_be32(payload.data() + 12);
    if (config.width < 1 || config.width > MAX_DIMENSION || config.height < 1 ||
        config.height > MAX_DIMENSION)
        return {StreamConfig{}, ConsumeFault::ConfigBadDimensions};
    if (sps_size == 0 || pps_size == 0)
        return {StreamConfig{}, ConsumeFault::ConfigEmptyParameterSet};
    if (static_cast<uint64_t>(payload.size()) !=
        uint64_t{CONFIG_HEADER_SIZE} + uint64_t{sps_size} + uint64_t{pps_size})
        return {StreamConfig{}, ConsumeFault::ConfigWrongLength};
    config.sps = payload.subspan(CONFIG_HEADER_SIZE, sps_size);
    config.pps = payload.subspan(CONFIG_HEADER_SIZE + sps_size, pps_size);
    return {config, ConsumeFault::None};
}

// Walks a payload of 4-byte big-endian lengths, each non-zero and followed by that many bytes,
// handing `unit` the first byte of every NAL unit. False when the lengths do not end exactly at
// the end of the payload.
template <typename Unit> bool walk_nal_units(std::span<const uint8_t> payload, Unit unit) {
    const std::size_t size = payload.size();
    for (std::size_t offset = 0; offset < size;) {
        if (size - offset < NAL_LENGTH_SIZE)
            return false;
        const uint32_t length = load_be32(payload.data() + offset);
        if (length == 0 || length > size - offset - NAL_LENGTH_SIZE)
            return false;
        unit(payload[offset + NAL_LENGTH_SIZE]);
        offset += NAL_LENGTH_SIZE + length;
    }
    return true;
}

bool nal_units_well_formed(std::span<const uint8_t> payload) {
    return walk_nal_units(payload, [](uint8_t) {});
}

// Threads for one video decoder. Slice threading decodes the slices of one picture in parallel and
// still delivers that picture before `decode` returns, so it adds no delay; a picture of one slice
// decodes on the calling thread. Two threads where there are two cores (bench/stream measures it).
int decoder_threads() {
    return std::thread::hardware_concurrency() >= 2 ? 2 : 1;
}

} // namespace

StreamDecoder::StreamDecoder(DecoderFactory decoder_factory)
    : make_video_decoder(std::move(decoder_factory)) {}

StreamDecoder::~StreamDecoder() {
    reset();
}

namespace {

// Points the decoder's output at one call's receiver for as long as the call runs.
class Receiving {
public:
    Receiving(StreamDecoder::Pictures*& slot, StreamDecoder::Pictures& pictures) : slot_(slot) {
        slot_ = &pictures;
    }
    ~Receiving() { slot_ = nullptr; }
    Receiving(const Receiving&) = delete;
    Receiving& operator=(const Receiving&) = delete;

private:
    StreamDecoder::Pictures*& slot_;
};

} // namespace

StreamDecoder::Consumed StreamDecoder::consume(const Packet& packet, Pictures& pictures,
                                               std::optional<PhoneTime> at) {
    const PhoneTime stamp = at.value_or(phone_time(packet.timestamp));
    const Receiving receiving(receiver, pictures);
    switch (packet.type) {
    case PacketType::Ignored:
        return {};
    case PacketType::Audio:
        return {ConsumeFault::None, packet.payload, stamp};
    case PacketType::Config:
        return {configure(packet.payload), {}, PhoneTime()};
    default:
        return {decode(packet.payload, stamp), {}, PhoneTime()};
    }
}

void StreamDecoder::finish(Pictures& pictures) {
    const Receiving receiving(receiver, pictures);
    reset(); // its flush delivers the held pictures to `pictures`
}

ConsumeFault StreamDecoder::decode(std::span<const uint8_t> access_unit, PhoneTime at) {
    if (!video_decoder)
        return ConsumeFault::NoDecoder;
    if (access_unit.empty())
        return ConsumeFault::EmptyVideo;
    if (!nal_units_well_formed(access_unit))
        return ConsumeFault::BadNalLengths;
    if (video_decoder->decode(access_unit, at.time_since_epoch().count()) != 0)
        return ConsumeFault::DecodeFailed;
    return ConsumeFault::None;
}

ConsumeFault StreamDecoder::configure(std::span<const uint8_t> payload) {
    try {
        const ParsedConfig parsed = parse_config(payload);
        if (parsed.fault != ConsumeFault::None)
            return parsed.fault;
        const StreamConfig& config = parsed.config;
        std::optional<video::Format> candidate = video::Format::from_h264_parameter_sets(
            config.sps.data(), config.sps.size(), config.pps.data(), config.pps.size(),
            NAL_LENGTH_SIZE);
        if (!candidate)
            return ConsumeFault::ConfigUnreadable;
        const video::Dimensions size = candidate->dimensions();
        if (size.width < 0 || size.height < 0 ||
            static_cast<uint32_t>(size.width) != config.width ||
            static_cast<uint32_t>(size.height) != config.height)
            return ConsumeFault::ConfigSizeDisagrees;
        if (config.width * config.height > MAX_PIXELS)
            return ConsumeFault::ConfigTooManyPixels;
        if (format && format->equals(*candidate))
            return ConsumeFault::None;
        reset();
        format = std::move(candidate);
        video::DecoderOptions options;
        options.thread_count = decoder_threads();
        video_decoder = make_video_decoder(*format, *this, options);
        if (!video_decoder)
            return ConsumeFault::DecoderFailed;
        if (effort != video::Effort::Full)
            video_decoder->set_effort(effort);
        return ConsumeFault::None;
    } catch (const std::bad_alloc&) {
        return ConsumeFault::OutOfMemory;
    }
}

void StreamDecoder::reset() {
    if (video_decoder) {
        // Held pictures are delivered to the current call's receiver, if a call runs.
        video_decoder->flush();
        video_decoder.reset();
    }
    format.reset();
}

void StreamDecoder::set_effort(video::Effort level) {
    if (level == effort)
        return;
    effort = level;
    if (video_decoder)
        video_decoder->set_effort(level);
}

bool is_key_picture(std::span<const uint8_t> payload) {
    constexpr uint8_t NAL_IDR_SLICE = 5;
    bool key = false;
    const bool well_formed = walk_nal_units(
        payload, [&key](uint8_t header) { key = key || (header & 0x1f) == NAL_IDR_SLICE; });
    return well_formed && key;
}

void StreamDecoder::failed(int32_t, int64_t) {
    ++dropped;
}

void StreamDecoder::picture(const video::Picture& picture, int64_t pts) {
    if (picture.plane_count != 2 || picture.width <= 0 || picture.height <= 0) {
        ++dropped;
        return;
    }
    Picture out;
    out.width = static_cast<uint32_t>(picture.width);
    out.height = static_cast<uint32_t>(picture.height);
    for (int plane = 0; plane < 2; ++plane) {
        out.planes[plane] = picture.planes[plane];
        out.bytes_per_row[plane] = picture.bytes_per_row[plane];
    }
    if (receiver)
        receiver->picture(out, PhoneTime(Nanoseconds(pts)));
}

} // namespace tarvi
