#include "platform/h264_sps.hpp"

#include <vector>

namespace tarvi::h264 {

namespace {

constexpr uint8_t NAL_TYPE_SPS = 7;

// Largest picture side in macroblocks that any level allows: sqrt(8 * MaxFS) for level 6.2
// (MaxFS 139264). Anything larger is refused before it can enter the size arithmetic.
constexpr uint32_t MAX_SIDE_MBS = 1055;
constexpr uint32_t MAX_FRAME_MBS = 139264;

// Reads bits MSB first from an RBSP (emulation-prevention bytes already removed). Every read
// checks the remaining bits; after the first failed read `ok()` stays false and every further
// read yields 0.
class BitReader {
public:
    BitReader(const uint8_t* data, std::size_t size) : data_(data), bits_(size * 8) {}

    bool ok() const { return ok_; }

    uint32_t u(unsigned count) {
        uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i)
            value = (value << 1) | bit();
        return value;
    }

    bool flag() { return bit() != 0; }

    // ue(v). More than 31 leading zeros is refused, so the value is at most 2^32 - 2.
    uint32_t ue() {
        unsigned zeros = 0;
        while (bit() == 0) {
            if (!ok_ || ++zeros > 31)
                return fail();
        }
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
    }

    // se(v): 0, 1, -1, 2, -2, ... from ue(v).
    int64_t se() {
        const uint32_t code = ue();
        const int64_t magnitude = (int64_t{code} + 1) / 2;
        return (code & 1) != 0 ? magnitude : -magnitude;
    }

private:
    uint32_t bit() {
        if (!ok_ || pos_ >= bits_)
            return fail();
        const uint32_t value = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
        ++pos_;
        return value;
    }

    uint32_t fail() {
        ok_ = false;
        return 0;
    }

    const uint8_t* data_;
    std::size_t bits_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

bool has_high_profile_fields(uint32_t profile_idc) {
    switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
        return true;
    default:
        return false;
    }
}

// scaling_list(): the list's values are not needed, only its length in the bitstream. The
// deltas stop once the next scale becomes 0 (the rest of the list repeats the last value).
[[nodiscard]] bool skip_scaling_list(BitReader& bits, unsigned size) {
    int64_t last_scale = 8;
    int64_t next_scale = 8;
    for (unsigned j = 0; j < size && next_scale != 0; ++j) {
        const int64_t delta = bits.se();
        if (!bits.ok() || delta < -128 || delta > 127)
            return false;
        next_scale = (last_scale + delta + 256) % 256;
        if (next_scale != 0)
            last_scale = next_scale;
    }
    return true;
}

// Copies the NAL payload after its header byte, dropping every emulation-prevention byte
// (the 03 of each 00 00 03).
std::vector<uint8_t> unescape(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    unsigned zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const uint8_t byte = data[i];
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.push_back(byte);
    }
    return rbsp;
}

} // namespace

std::optional<SpsInfo> parse_sps(const uint8_t* nal, std::size_t size) {
    if (nal == nullptr || size < 2)
        return std::nullopt;
    // forbidden_zero_bit must be clear and nal_unit_type must be 7.
    if ((nal[0] & 0x80) != 0 || (nal[0] & 0x1f) != NAL_TYPE_SPS)
        return std::nullopt;

    const std::vector<uint8_t> rbsp = unescape(nal + 1, size - 1);
    BitReader bits(rbsp.data(), rbsp.size());

    SpsInfo info;
    const uint32_t profile_idc = bits.u(8);
    bits.u(8);          // constraint_set flags and reserved bits
    bits.u(8);          // level_idc
    if (bits.ue() > 31) // seq_parameter_set_id
        return std::nullopt;

    uint32_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    if (has_high_profile_fields(profile_idc)) {
        chroma_format_idc = bits.ue();
        if (chroma_format_idc > 3)
            return std::nullopt;
        if (chroma_format_idc == 3)
            separate_colour_plane = bits.flag();
        if (bits.ue() > 6 || bits.ue() > 6) // bit_depth_luma_minus8, bit_depth_chroma_minus8
            return std::nullopt;
        bits.flag();       // qpprime_y_zero_transform_bypass_flag
        if (bits.flag()) { // seq_scaling_matrix_present_flag
            const unsigned lists = chroma_format_idc != 3 ? 8 : 12;
            for (unsigned i = 0; i < lists; ++i) {
                if (bits.flag() && !skip_scaling_list(bits, i < 6 ? 16 : 64))
                    return std::nullopt;
            }
        }
    }

    if (bits.ue() > 12) // log2_max_frame_num_minus4
        return std::nullopt;
    const uint32_t pic_order_cnt_type = bits.ue();
    if (pic_order_cnt_type == 0) {
        if (bits.ue() > 12) // log2_max_pic_order_cnt_lsb_minus4
            return std::nullopt;
    } else if (pic_order_cnt_type == 1) {
        bits.flag(); // delta_pic_order_always_zero_flag
        bits.se();   // offset_for_non_ref_pic
        bits.se();   // offset_for_top_to_bottom_field
        const uint32_t cycle = bits.ue();
        if (cycle > 255)
            return std::nullopt;
        for (uint32_t i = 0; i < cycle && bits.ok(); ++i)
            bits.se(); // offset_for_ref_frame[i]
    } else if (pic_order_cnt_type != 2) {
        return std::nullopt;
    }
    bits.ue();                                 // max_num_ref_frames
    bits.flag();                               // gaps_in_frame_num_value_allowed_flag
    const uint32_t width_mbs = bits.ue() + 1u; // ue() is at most 2^32 - 2
    const uint32_t height_map_units = bits.ue() + 1u;
    const bool frame_mbs_only = bits.flag();
    if (!frame_mbs_only)
        bits.flag(); // mb_adaptive_frame_field_flag
    bits.flag();     // direct_8x8_inference_flag
    uint32_t crop_left = 0;
    uint32_t crop_right = 0;
    uint32_t crop_top = 0;
    uint32_t crop_bottom = 0;
    if (bits.flag()) { // frame_cropping_flag
        crop_left = bits.ue();
        crop_right = bits.ue();
        crop_top = bits.ue();
        crop_bottom = bits.ue();
    }
    bits.flag(); // vui_parameters_present_flag; the VUI itself is not needed
    if (!bits.ok())
        return std::nullopt;

    const uint32_t field_factor = frame_mbs_only ? 1 : 2;
    const uint64_t height_mbs = uint64_t{height_map_units} * field_factor;
    if (width_mbs > MAX_SIDE_MBS || height_mbs > MAX_SIDE_MBS ||
        width_mbs * height_mbs > MAX_FRAME_MBS)
        return std::nullopt;

    // Crop units: one chroma sample in each direction, doubled vertically for field coding;
    // luma samples when there is no chroma array (monochrome or separate colour planes).
    const uint32_t chroma_array_type = separate_colour_plane ? 0 : chroma_format_idc;
    const uint64_t crop_unit_x = chroma_array_type == 1 || chroma_array_type == 2 ? 2 : 1;
    const uint64_t crop_unit_y = (chroma_array_type == 1 ? 2 : 1) * uint64_t{field_factor};

    const uint64_t coded_width = uint64_t{width_mbs} * 16;
    const uint64_t coded_height = height_mbs * 16;
    const uint64_t crop_x = crop_unit_x * (uint64_t{crop_left} + crop_right);
    const uint64_t crop_y = crop_unit_y * (uint64_t{crop_top} + crop_bottom);
    if (crop_x >= coded_width || crop_y >= coded_height)
        return std::nullopt;

    info.width = static_cast<uint32_t>(coded_width - crop_x);
    info.height = static_cast<uint32_t>(coded_height - crop_y);
    info.profile_idc = static_cast<uint8_t>(profile_idc);
    info.chroma_format_idc = static_cast<uint8_t>(chroma_format_idc);
    return info;
}

} // namespace tarvi::h264
