/*
 * Encodes H.264 SPS fields with a BitWriter in the standard's order and wraps the RBSP as an
 * escaped NAL unit. SpsHead covers the fields up to the picture order count and SpsRest the rest.
 * rewrite_sps reads an encoder's head with read_head and applies an SpsEdit. It writes the new
 * head, then copies the encoder's remaining bits unchanged, so everything after the picture order
 * count keeps its exact encoding.
 */
#include "tests/support/sps_writer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace testsupport {

bool has_high_profile_fields(uint32_t profile_idc) {
    // These profile_idc values are the ones for which write_head and read_head handle chroma
    // format, bit depths and the scaling matrix flag.
    for (const uint32_t high : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
        if (profile_idc == high)
            return true;
    }
    return false;
}

void write_head(BitWriter& out, const SpsHead& sps) {
    out.bits(sps.profile_idc, 8);
    out.bits(sps.constraint_flags, 8);
    out.bits(sps.level_idc, 8);
    out.ue(sps.seq_parameter_set_id);
    if (has_high_profile_fields(sps.profile_idc)) {
        out.ue(sps.chroma_format_idc);
        if (sps.chroma_format_idc == 3)
            out.flag(sps.separate_colour_plane);
        out.ue(sps.bit_depth_luma_minus8);
        out.ue(sps.bit_depth_chroma_minus8);
        out.flag(sps.qpprime_y_zero_transform_bypass);
        // The vector's emptiness is the seq_scaling_matrix_present_flag, and each entry adds its
        // own present flag and deltas. Nothing here checks the number of lists against the chroma
        // format.
        out.flag(!sps.scaling_lists.empty());
        for (std::size_t i = 0; i < sps.scaling_lists.size(); ++i) {
            const ScalingList& list = sps.scaling_lists[i];
            out.flag(list.has_value());
            for (const int delta : list.value_or(std::vector<int>{}))
                out.se(delta);
        }
    }
    out.ue(sps.log2_max_frame_num_minus4);
    out.ue(sps.pic_order_cnt_type);
    if (sps.pic_order_cnt_type == 0) {
        out.ue(sps.log2_max_pic_order_cnt_lsb_minus4);
    } else if (sps.pic_order_cnt_type == 1) {
        out.flag(sps.delta_pic_order_always_zero);
        out.se(sps.offset_for_non_ref_pic);
        out.se(sps.offset_for_top_to_bottom_field);
        // The count goes out before the offsets, so the vector's size is the
        // num_ref_frames_in_pic_order_cnt_cycle that is written.
        out.ue(sps.offset_for_ref_frame.size());
        for (const int64_t offset : sps.offset_for_ref_frame)
            out.se(offset);
    }
}

void write_rest(BitWriter& out, const SpsRest& sps) {
    if (sps.overlong_max_num_ref_frames) {
        // 32 leading zeros: a code for a value beyond 32 bits.
        out.bits(0, 32);
        out.bits(1, 1);
        out.bits(0, 32);
    } else {
        out.ue(sps.max_num_ref_frames);
    }
    out.flag(false); // gaps_in_frame_num_value_allowed_flag
    out.ue(sps.pic_width_in_mbs_minus1);
    out.ue(sps.pic_height_in_map_units_minus1);
    out.flag(sps.frame_mbs_only);
    if (!sps.frame_mbs_only)
        out.flag(false); // mb_adaptive_frame_field_flag
    out.flag(true);      // direct_8x8_inference_flag
    out.flag(sps.crop.has_value());
    if (sps.crop) {
        for (const uint64_t offset : *sps.crop)
            out.ue(offset);
    }
    out.flag(false); // vui_parameters_present_flag
}

Bytes as_nal(uint8_t header, const Bytes& rbsp) {
    Bytes nal = {header};
    const Bytes payload = escape(rbsp);
    nal.insert(nal.end(), payload.begin(), payload.end());
    return nal;
}

Bytes write_sps(const SpsHead& head, const SpsRest& rest) {
    BitWriter out;
    write_head(out, head);
    write_rest(out, rest);
    return as_nal(head.nal_header, out.finish());
}

SpsHead read_head(const Bytes& nal, BitReader& in) {
    SpsHead sps;
    // The NAL header byte is kept so the rewrite can reuse it. `nal` must hold at least that byte,
    // and `in` must start just after it.
    sps.nal_header = nal[0];
    sps.profile_idc = static_cast<uint32_t>(in.bits(8));
    sps.constraint_flags = static_cast<uint32_t>(in.bits(8));
    sps.level_idc = static_cast<uint32_t>(in.bits(8));
    sps.seq_parameter_set_id = in.ue();
    if (has_high_profile_fields(sps.profile_idc)) {
        sps.chroma_format_idc = in.ue();
        if (sps.chroma_format_idc == 3)
            sps.separate_colour_plane = in.bits(1) != 0;
        sps.bit_depth_luma_minus8 = in.ue();
        sps.bit_depth_chroma_minus8 = in.ue();
        sps.qpprime_y_zero_transform_bypass = in.bits(1) != 0;
        // Only a cleared scaling matrix flag is accepted, because this reader never parses scaling
        // lists.
        if (in.bits(1) != 0)
            throw std::runtime_error("the encoder wrote a scaling matrix into its SPS");
    }
    sps.log2_max_frame_num_minus4 = in.ue();
    sps.pic_order_cnt_type = in.ue();
    if (sps.pic_order_cnt_type == 0)
        sps.log2_max_pic_order_cnt_lsb_minus4 = in.ue();
    else if (sps.pic_order_cnt_type != 2)
        throw std::runtime_error("unexpected picture order count type");
    return sps;
}

Bytes rewrite_sps(const Bytes& nal, const SpsEdit& edit) {
    const Bytes rbsp = unescape(nal.data() + 1, nal.size() - 1);
    BitReader in(rbsp);
    SpsHead head = read_head(nal, in);
    // EXPECT_TRUE does not stop the test. For a profile outside the list, write_head never emits
    // the lists, so the edit is dropped.
    if (!edit.scaling_lists.empty()) {
        EXPECT_TRUE(has_high_profile_fields(head.profile_idc)) << "no room for scaling lists";
        head.scaling_lists = edit.scaling_lists;
    }
    if (edit.long_poc_cycle) {
        EXPECT_EQ(head.pic_order_cnt_type, 2u);
        head.pic_order_cnt_type = 1;
        head.delta_pic_order_always_zero = true;
        // se(±2^30) has codeNum 2^31−1 or 2^31, each 63 bits long: 31 zeros, a one, and 31 more
        // bits.
        head.offset_for_non_ref_pic = -(int64_t{1} << 30);
        head.offset_for_top_to_bottom_field = 0;
        head.offset_for_ref_frame = {int64_t{1} << 30, -(int64_t{1} << 30), 7};
    }
    BitWriter out;
    write_head(out, head);
    // Copy the remaining fields up to, not including, the stop bit of rbsp_trailing_bits.
    std::size_t end = rbsp.size() * 8;
    // Walks back over trailing zero bits to the last set bit. For a final byte 0x80 that is seven
    // steps, and the decrement below then leaves out the stop bit itself.
    while (end > 0 && ((rbsp[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1) == 0)
        --end;
    --end;
    // Copying starts where read_head stopped, so the head just written replaces exactly the bits
    // it consumed.
    for (std::size_t position = in.position(); position < end; ++position)
        out.bits((rbsp[position / 8] >> (7 - position % 8)) & 1, 1);
    return as_nal(head.nal_header, out.finish());
}

} // namespace testsupport
