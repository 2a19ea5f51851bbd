// H.264 sequence parameter sets written field by field, and an encoder's SPS rewritten: the
// fields up to the picture order count are replaced, the rest is carried over bit for bit.
#pragma once

#include "tests/support/bit_writer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace testsupport {

// Whether `profile_idc` carries chroma format, bit depths and scaling lists.
bool has_high_profile_fields(uint32_t profile_idc);

// One scaling_list(): the delta_scale values as written, or absent.
using ScalingList = std::optional<std::vector<int>>;

// The fields up to and including the picture order count: everything the rewritten streams
// change. The rest of an encoder's SPS is carried over bit for bit.
struct SpsHead {
    uint8_t nal_header = 0x67;
    uint32_t profile_idc = 100;
    uint32_t constraint_flags = 0;
    uint32_t level_idc = 40;
    uint64_t seq_parameter_set_id = 0;
    uint64_t chroma_format_idc = 1;
    bool separate_colour_plane = false;
    uint64_t bit_depth_luma_minus8 = 0;
    uint64_t bit_depth_chroma_minus8 = 0;
    bool qpprime_y_zero_transform_bypass = false;
    std::vector<ScalingList> scaling_lists; // empty: no seq_scaling_matrix
    uint64_t log2_max_frame_num_minus4 = 0;
    uint64_t pic_order_cnt_type = 2;
    uint64_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    bool delta_pic_order_always_zero = true;
    int64_t offset_for_non_ref_pic = 0;
    int64_t offset_for_top_to_bottom_field = 0;
    std::vector<int64_t> offset_for_ref_frame;
};

struct SpsRest {
    uint64_t max_num_ref_frames = 1;
    bool overlong_max_num_ref_frames = false;
    uint64_t pic_width_in_mbs_minus1 = 79;        // 1280
    uint64_t pic_height_in_map_units_minus1 = 44; // 720
    bool frame_mbs_only = true;
    std::optional<std::array<uint64_t, 4>> crop; // left, right, top, bottom
};

void write_head(BitWriter& out, const SpsHead& sps);
void write_rest(BitWriter& out, const SpsRest& sps);

// A NAL unit: `header`, then `rbsp` escaped.
Bytes as_nal(uint8_t header, const Bytes& rbsp);

Bytes write_sps(const SpsHead& head, const SpsRest& rest = {});

// Reads the head of an encoder's SPS. x264 writes no scaling matrix into its SPS and uses
// picture order count type 0 or 2, which is all this reader knows.
SpsHead read_head(const Bytes& nal, BitReader& in);

// A change to an encoder's SPS; everything after the picture order count stays as it was.
struct SpsEdit {
    std::vector<ScalingList> scaling_lists = {};
    // Picture order count type 2 becomes type 1 with delta_pic_order_always_zero_flag set, so
    // that the slice headers keep their layout. Its offsets have codes of 63 bits, whose long
    // runs of zeros force emulation-prevention bytes into the RBSP ahead of the picture size.
    bool long_poc_cycle = false;
};

Bytes rewrite_sps(const Bytes& nal, const SpsEdit& edit);

} // namespace testsupport
