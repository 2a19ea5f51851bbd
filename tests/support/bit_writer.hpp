// Bit-level helpers for hand-made H.264 parameter sets: a writer of fixed-width fields and
// Exp-Golomb codes, a reader for the few leading fields of an encoder's SPS that get rewritten,
// and the emulation-prevention escaping between a NAL unit's payload and its RBSP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

class BitWriter {
public:
    void bits(uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;)
            bit((value >> i) & 1);
    }
    void flag(bool value) { bit(value ? 1 : 0); }
    void ue(uint64_t value) {
        const uint64_t code = value + 1;
        unsigned length = 0;
        while ((code >> length) > 1)
            ++length;
        bits(0, length);
        bits(code, length + 1);
    }
    void se(int64_t value) { ue(value > 0 ? 2 * uint64_t(value) - 1 : 2 * uint64_t(-value)); }

    // rbsp_trailing_bits: the stop bit, then zeros up to the byte boundary.
    Bytes finish() {
        bit(1);
        while (count_ % 8 != 0)
            bit(0);
        return out_;
    }

private:
    void bit(uint64_t value) {
        if (count_ % 8 == 0)
            out_.push_back(0);
        if (value != 0)
            out_.back() |= static_cast<uint8_t>(0x80u >> (count_ % 8));
        ++count_;
    }

    Bytes out_;
    std::size_t count_ = 0;
};

class BitReader {
public:
    explicit BitReader(const Bytes& data) : data_(data) {}
    uint64_t bits(unsigned count) {
        uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i)
            value = value << 1 | bit();
        return value;
    }
    uint64_t ue() {
        unsigned zeros = 0;
        while (bit() == 0)
            ++zeros;
        return (uint64_t{1} << zeros) - 1 + bits(zeros);
    }
    std::size_t position() const { return position_; }

private:
    unsigned bit() {
        if (position_ >= data_.size() * 8)
            throw std::out_of_range("read past the end of the parameter set");
        const unsigned value = (data_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return value;
    }

    const Bytes& data_;
    std::size_t position_ = 0;
};

// NAL payload <-> RBSP: an encoder inserts 03 after every two zero bytes that are followed by a
// byte of value 0 to 3.
Bytes escape(const Bytes& rbsp);
Bytes unescape(const uint8_t* data, std::size_t size);

bool contains_emulation_prevention(const Bytes& nal);

} // namespace testsupport
