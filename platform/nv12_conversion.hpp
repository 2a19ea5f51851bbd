// Conversion of decoded pictures that are not 8-bit 4:2:0 (4:2:2, 4:4:4, 4:0:0, more than 8 bits
// per sample, RGB-coded 4:4:4) into the picture the host is given for every stream: two-plane
// NV12, video range, BT.709. With libswscale, into buffers reused from picture to picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/video_decoder.hpp"

struct AVFrame;
struct SwsContext;

namespace tarvi::video {

class Nv12Converter {
public:
    // libswscale's flags for the conversion: bicubic chroma filtering, accurately rounded.
    static const int SCALER_FLAGS;

    Nv12Converter();
    ~Nv12Converter();
    Nv12Converter(Nv12Converter&&) noexcept;
    Nv12Converter& operator=(Nv12Converter&&) noexcept;
    Nv12Converter(const Nv12Converter&) = delete;
    Nv12Converter& operator=(const Nv12Converter&) = delete;

    // Converts `frame` and describes the result in `picture`, whose planes stay valid until the
    // next call, `release` or destruction. False when libswscale has no conversion for the
    // frame's format, or memory runs out. The scaler is made on first use and kept while the
    // frame's format, size and range stay the same.
    [[nodiscard]] bool convert(const AVFrame& frame, Picture& picture) noexcept;

    // Frees the scaler and the buffers.
    void release() noexcept;

private:
    struct SwsContextDeleter {
        void operator()(SwsContext* context) const noexcept;
    };
    struct BufferDeleter {
        void operator()(uint8_t* buffer) const noexcept;
    };
    using Buffer = std::unique_ptr<uint8_t[], BufferDeleter>;

    [[nodiscard]] static bool ensure_buffer(Buffer& buffer, std::size_t& capacity,
                                            std::size_t size) noexcept;

    std::unique_ptr<SwsContext, SwsContextDeleter> context_;
    // What `context_` was made for.
    int format_ = -1;
    int width_ = 0;
    int height_ = 0;
    bool full_range_ = false;

    Buffer luma_;
    Buffer chroma_;
    std::size_t luma_capacity_ = 0;
    std::size_t chroma_capacity_ = 0;
};

} // namespace tarvi::video
