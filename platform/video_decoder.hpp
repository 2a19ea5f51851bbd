// H.264 decoding: a Format made from one SPS and one PPS, and a Decoder that decodes access units
// of length-prefixed NAL units and hands every picture, as two-plane NV12 in video range, to its
// sink before `decode` returns. Decoder is the seam: Decoder::create opens the libavcodec
// backend; another platform's decoder would sit behind the same interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tarvi::video {

struct Dimensions {
    int32_t width = 0;
    int32_t height = 0;
};

// An H.264 stream description: copies of its SPS and PPS, the NAL length size and the picture
// size the SPS describes after cropping. Move-only value.
class Format {
public:
    // Empty optional when either set is empty, the length size is not 1, 2 or 4, or the SPS does
    // not parse.
    [[nodiscard]] static std::optional<Format>
    from_h264_parameter_sets(const uint8_t* sps, std::size_t sps_size, const uint8_t* pps,
                             std::size_t pps_size, int nal_length_size);
    Dimensions dimensions() const { return dimensions_; }
    // True when both describe the same stream (same parameter sets and length size).
    bool equals(const Format& other) const;

    const std::vector<uint8_t>& sps() const { return sps_; }
    const std::vector<uint8_t>& pps() const { return pps_; }
    int nal_length_size() const { return nal_length_size_; }

    Format(Format&&) noexcept = default;
    Format& operator=(Format&&) noexcept = default;
    Format(const Format&) = delete;
    Format& operator=(const Format&) = delete;

private:
    Format() = default;
    std::vector<uint8_t> sps_;
    std::vector<uint8_t> pps_;
    int nal_length_size_ = 4;
    Dimensions dimensions_;
};

// One decoded picture, valid only during the sink's call. Always two-plane NV12 in video
// range: plane 0 luma, plane 1 interleaved CbCr at half width and half height (rounded up).
// Plane 0 is the decoder's own luma; plane 1 is built in a buffer the decoder reuses. A full
// range stream (yuvj420p) is scaled to video range on the way, luma into a reused buffer too,
// so that the picture means what a video range NV12 frame means. Pictures that are not 8-bit
// 4:2:0 (4:2:2, 4:4:4, more bits per sample) are converted by libswscale into reused buffers.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    int plane_count = 0;
    const uint8_t* planes[2] = {nullptr, nullptr};
    uint32_t bytes_per_row[2] = {0, 0};
};

// The status given to Sink::failed for a picture that cannot be delivered as two-plane NV12 (a
// format libswscale cannot convert, or no memory for the conversion). Equals AVERROR(ENOTSUP).
inline constexpr int32_t UNSUPPORTED_PICTURE = -95;

// Receives what a decoder outputs, on the thread that called `decode` or `flush`, before that
// call returns. Exceptions must not leave these calls: they run inside the decoder.
class Sink {
public:
    // A picture; `pts` is the presentation time in nanoseconds that was given to `decode` for
    // the access unit the picture came from.
    virtual void picture(const Picture& picture, int64_t pts) = 0;
    // No picture: a negative error from the decoder (pts 0), UNSUPPORTED_PICTURE, or
    // AVERROR(ENOMEM) when the picture had no room (pts as for `picture`).
    virtual void failed(int32_t status, int64_t pts) = 0;

protected:
    Sink() = default;
    Sink(const Sink&) = default;
    Sink& operator=(const Sink&) = default;
    ~Sink() = default;
};

// How the decoder uses threads. Frame threading is never used: it holds each picture back by
// (threads - 1) access units.
struct DecoderOptions {
    // 1 decodes on the calling thread; above 1 decodes the slices of one picture on that many
    // threads (helps only streams with several balanced slices per picture).
    int thread_count = 1;
};

// How much of the decoding work to do, for a computer that cannot keep up with the stream.
enum class Effort {
    Full,             // every picture, fully decoded
    SkipDeblocking,   // no deblocking filter on pictures other than key pictures: faster, a
                      // little blockier until the next key picture
    SkipUnreferenced, // as above, and pictures that no other picture refers to are not decoded
                      // (they give no picture)
};

// One H.264 decoder for one format, delivering to one sink. Destroying it discards any picture
// still held (call `flush` first to have them); after destruction the sink is never called.
class Decoder {
public:
    // The libavcodec decoder for `format`, or null when it cannot be opened. `sink` must outlive
    // the decoder.
    [[nodiscard]] static std::unique_ptr<Decoder>
    create(const Format& format, Sink& sink, const DecoderOptions& options = DecoderOptions{});

    virtual ~Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes one access unit (copied once into a padded packet). Returns 0 when the unit was
    // accepted, a negative error otherwise. Every picture the decoder can output is passed to
    // the sink before this returns; with B-frames that is not yet this unit's picture.
    // Refused without decoding: units whose lengths do not add up, and units carrying an SPS
    // that does not parse or describes more pixels than the format.
    [[nodiscard]] virtual int32_t decode(std::span<const uint8_t> access_unit, int64_t pts) = 0;
    // Applies from the next access unit on.
    virtual void set_effort(Effort effort) = 0;
    // Delivers every picture still held by the decoder (streams with reordering), then returns;
    // decoding goes on normally afterwards.
    virtual void flush() = 0;

protected:
    Decoder() = default;
};

} // namespace tarvi::video
