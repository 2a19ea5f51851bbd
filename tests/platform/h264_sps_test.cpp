// The SPS parser against FFmpeg: streams made by the ffmpeg CLI with libx264 (cached between
// runs), some with a sequence parameter set rewritten by hand, are measured by ffprobe and by
// parse_sps. Hand-written and damaged parameter sets check the refusals.
#include "platform/h264_sps.hpp"

#include "tests/support/bit_writer.hpp"
#include "tests/support/ffmpeg_streams.hpp"
#include "tests/support/sps_writer.hpp"
#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarvi::h264::parse_sps;
using tarvi::h264::SpsInfo;
using testsupport::ask_ffmpeg;
using testsupport::Bytes;
using testsupport::contains_emulation_prevention;
using testsupport::generated_stream;
using testsupport::is_sps;
using testsupport::join_nal_units;
using testsupport::Oracle;
using testsupport::rewrite_sps;
using testsupport::ScalingList;
using testsupport::split_nal_units;
using testsupport::SpsEdit;
using testsupport::SpsHead;
using testsupport::SpsRest;
using testsupport::stored_stream;
using testsupport::unescape;
using testsupport::write_sps;

// Largest picture side that any H.264 level allows, in luma samples (1055 macroblocks).
constexpr uint32_t LARGEST_SIDE = 1055 * 16;

// The scale values a list's deltas produce; the list ends when the next scale is 0.
std::size_t deltas_used(const std::vector<int>& deltas, std::size_t size) {
    int last = 8;
    int next = 8;
    std::size_t used = 0;
    for (std::size_t j = 0; j < size && next != 0; ++j) {
        next = (last + deltas.at(j) + 256) % 256;
        last = next == 0 ? last : next;
        ++used;
    }
    return used;
}

// Scaling lists with every shape: full lists of 16 and 64 with the extreme deltas, lists that
// end early (the next scale reaching 0), one that selects the default list at once, and absent
// lists. 8 lists, or 12 for 4:4:4.
std::vector<ScalingList> scaling_lists(std::size_t count) {
    auto full = [](std::size_t size, int seed) {
        std::vector<int> deltas = {127, -128};
        while (deltas.size() < size)
            deltas.push_back(static_cast<int>((deltas.size() * 37 + seed) % 41) - 20);
        return deltas;
    };
    const std::vector<int> ends_after_three = {4, 4, -16}; // 12, 16, then 0
    const std::vector<int> uses_default = {-8};            // 0 at once
    std::vector<int> ends_after_forty = full(39, 5);
    int last = 8;
    for (const int delta : ends_after_forty)
        last = (last + delta + 256) % 256;
    ends_after_forty.push_back(last <= 128 ? -last : 256 - last);

    std::vector<ScalingList> lists = {full(16, 1),  std::nullopt,    ends_after_three,
                                      uses_default, std::nullopt,    full(16, 2),
                                      full(64, 3),  ends_after_forty};
    if (count == 12) {
        lists.insert(lists.end(), {full(64, 4), std::nullopt, ends_after_three, full(64, 6)});
    }
    const std::size_t sizes[] = {16, 16, 16, 16, 16, 16, 64, 64, 64, 64, 64, 64};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (lists[i]) {
            EXPECT_EQ(deltas_used(*lists[i], sizes[i]), lists[i]->size()) << "list " << i;
        }
    }
    return lists;
}

std::optional<SpsInfo> parse(const Bytes& nal) {
    // A buffer of exactly this size, so that the address sanitizer sees any over-read.
    const std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<std::size_t>(nal.size(), 1)]);
    std::copy(nal.begin(), nal.end(), copy.get());
    return parse_sps(copy.get(), nal.size());
}

// ---------------------------------------------------------------------------------------------

struct StreamCase {
    const char* name;
    const char* size;
    std::string options; // after -c:v libx264
    int frames = 1;
    std::optional<SpsEdit> edit = std::nullopt;
};

// testsrc rather than testsrc2, which rounds odd sizes down to even ones. Its pictures are RGB,
// for which libx264 would pick 4:4:4: 4:2:0 unless a row asks for another format.
std::string ffmpeg_args(const StreamCase& test) {
    const std::string format =
        test.options.find("-pix_fmt") == std::string::npos ? " -pix_fmt yuv420p" : "";
    return std::string("-f lavfi -i testsrc=size=") + test.size + ":rate=30 -frames:v " +
           std::to_string(test.frames) + " -c:v libx264 " + test.options + format;
}

const std::string CROP_ALL_SIDES =
    " -bsf:v h264_metadata=crop_left=16:crop_right=2:crop_top=6:crop_bottom=4";

std::vector<StreamCase> stream_cases() {
    return {
        {"baseline 640x480", "640x480", "-preset ultrafast -profile:v baseline", 2},
        {"main 1280x720", "1280x720", "-preset veryfast -profile:v main", 2},
        {"high 1920x1080", "1920x1080", "-preset veryfast -profile:v high", 2},
        {"high 1080x1920", "1080x1920", "-preset veryfast -profile:v high"},
        {"3840x2160", "3840x2160", "-preset ultrafast"},
        {"odd size 642x362", "642x362", "-preset ultrafast -profile:v baseline", 2},
        {"high 4:2:2 642x362", "642x362", "-preset ultrafast -pix_fmt yuv422p"},
        {"high 4:4:4 641x361", "641x361", "-preset ultrafast -pix_fmt yuv444p"},
        {"monochrome 641x361", "641x361", "-preset ultrafast -pix_fmt gray"},
        {"high 10 642x362", "642x362", "-preset ultrafast -pix_fmt yuv420p10le"},
        {"interlaced 1920x1080", "1920x1080", "-preset ultrafast -x264-params interlaced=1"},
        {"interlaced 4:2:2 1280x720", "1280x720",
         "-preset ultrafast -pix_fmt yuv422p -x264-params interlaced=1"},
        {"interlaced 4:4:4 642x362", "642x362",
         "-preset ultrafast -pix_fmt yuv444p -x264-params interlaced=1"},
        {"interlaced monochrome 642x362", "642x362",
         "-preset ultrafast -pix_fmt gray -x264-params interlaced=1"},
        {"crop all sides 4:2:0", "640x480", "-preset ultrafast" + CROP_ALL_SIDES},
        {"crop all sides 4:2:2", "640x480", "-preset ultrafast -pix_fmt yuv422p" + CROP_ALL_SIDES},
        {"crop all sides 4:4:4", "640x480", "-preset ultrafast -pix_fmt yuv444p" + CROP_ALL_SIDES},
        {"odd crops 4:2:2", "640x480",
         "-preset ultrafast -pix_fmt yuv422p "
         "-bsf:v h264_metadata=crop_left=4:crop_right=2:crop_top=3:crop_bottom=1"},
        {"odd crops 4:4:4", "640x480",
         "-preset ultrafast -pix_fmt yuv444p "
         "-bsf:v h264_metadata=crop_left=3:crop_right=1:crop_top=5:crop_bottom=1"},
        {"odd crops monochrome", "640x480",
         "-preset ultrafast -pix_fmt gray "
         "-bsf:v h264_metadata=crop_left=3:crop_right=5:crop_top=1:crop_bottom=3"},
        {"crop interlaced 4:2:0", "1280x720",
         "-preset ultrafast -x264-params interlaced=1 "
         "-bsf:v h264_metadata=crop_left=6:crop_right=10:crop_top=8:crop_bottom=4"},
        {"scaling lists 4:2:0", "1280x720", "-preset ultrafast -x264-params 8x8dct=1", 1,
         SpsEdit{.scaling_lists = scaling_lists(8)}},
        {"scaling lists 4:4:4", "642x362", "-preset ultrafast -pix_fmt yuv444p", 1,
         SpsEdit{.scaling_lists = scaling_lists(12)}},
        {"emulation prevention before the size", "1920x1080", "-preset ultrafast", 1,
         SpsEdit{.long_poc_cycle = true}},
        {"scaling lists and emulation prevention", "1920x1080",
         "-preset ultrafast -pix_fmt yuv422p", 1,
         SpsEdit{.scaling_lists = scaling_lists(8), .long_poc_cycle = true}},
    };
}

struct MeasuredStream {
    std::string name;
    Bytes sps;
    Oracle oracle;
    bool long_poc_cycle = false; // rewritten to carry emulation prevention before the size
};

// Generates (or finds) every stream, rewrites the SPS where asked and asks FFmpeg about it.
const std::vector<MeasuredStream>& measured_streams() {
    static const std::vector<MeasuredStream> streams = [] {
        std::vector<MeasuredStream> out;
        for (const StreamCase& test : stream_cases()) {
            SCOPED_TRACE(test.name);
            std::string path = generated_stream(ffmpeg_args(test));
            std::vector<Bytes> units = split_nal_units(testsupport::read_file(path));
            const auto sps = std::find_if(units.begin(), units.end(), is_sps);
            if (sps == units.end()) {
                ADD_FAILURE() << "no SPS in " << path;
                continue;
            }
            if (test.edit) {
                *sps = rewrite_sps(*sps, *test.edit);
                std::replace_if(units.begin(), units.end(), is_sps, *sps);
                path = stored_stream(join_nal_units(units));
            }
            out.push_back(
                {test.name, *sps, ask_ffmpeg(path), test.edit && test.edit->long_poc_cycle});
        }
        return out;
    }();
    return streams;
}

TEST(ParseSps, MatchesFfprobeOnEncodedStreams) {
    const std::vector<MeasuredStream>& streams = measured_streams();
    EXPECT_EQ(streams.size(), stream_cases().size());
    for (const MeasuredStream& stream : streams) {
        SCOPED_TRACE(stream.name);
        const std::optional<SpsInfo> info = parse(stream.sps);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->width, stream.oracle.width);
        EXPECT_EQ(info->height, stream.oracle.height);
        EXPECT_EQ(info->profile_idc, stream.oracle.profile_idc);
        EXPECT_EQ(info->chroma_format_idc, stream.oracle.chroma_format_idc);
    }
}

// The rewritten streams really exercise what they are named after.
TEST(ParseSps, RewrittenParameterSetsCarryEmulationPrevention) {
    std::size_t checked = 0;
    for (const MeasuredStream& stream : measured_streams()) {
        if (!stream.long_poc_cycle)
            continue;
        ++checked;
        SCOPED_TRACE(stream.name);
        EXPECT_TRUE(contains_emulation_prevention(stream.sps));
        // The first 03 comes before the picture size: a parser that kept it would read shifted
        // fields.
        const Bytes unescaped = unescape(stream.sps.data(), stream.sps.size());
        EXPECT_LT(unescaped.size() + 2, stream.sps.size());
    }
    // The table's two rewritten rows ("emulation prevention before the size", "scaling lists and
    // emulation prevention"), each measured.
    EXPECT_EQ(checked, 2u);
}

// Every prefix of a real SPS: nothing is read past the end, and a cut-off SPS is refused unless
// everything the size needs is still there (the VUI is not read).
TEST(ParseSps, TruncatedParameterSets) {
    for (const MeasuredStream& stream : measured_streams()) {
        SCOPED_TRACE(stream.name);
        const std::optional<SpsInfo> whole = parse(stream.sps);
        ASSERT_TRUE(whole.has_value());
        for (std::size_t size = 0; size < stream.sps.size(); ++size) {
            const std::optional<SpsInfo> cut = parse(
                Bytes(stream.sps.begin(), stream.sps.begin() + static_cast<std::ptrdiff_t>(size)));
            if (size < 5) {
                EXPECT_FALSE(cut.has_value()) << size;
            } else if (cut) {
                EXPECT_EQ(cut->width, whole->width) << size;
                EXPECT_EQ(cut->height, whole->height) << size;
            }
        }
    }
}

bool plausible(const SpsInfo& info) {
    return info.width >= 1 && info.height >= 1 && info.width <= LARGEST_SIDE &&
           info.height <= LARGEST_SIDE && info.chroma_format_idc <= 3;
}

// Flipped bits and random bytes: no read past the end (the address sanitizer build checks
// that) and never an impossible size.
TEST(ParseSps, DamagedAndRandomInput) {
    for (const MeasuredStream& stream : measured_streams()) {
        SCOPED_TRACE(stream.name);
        for (std::size_t bit = 0; bit < stream.sps.size() * 8; ++bit) {
            Bytes damaged = stream.sps;
            damaged[bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
            if (const std::optional<SpsInfo> info = parse(damaged)) {
                EXPECT_TRUE(plausible(*info)) << "bit " << bit;
            }
        }
    }
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        Bytes junk(random() % 48);
        for (uint8_t& byte : junk)
            byte = static_cast<uint8_t>(random());
        if (!junk.empty())
            junk[0] = 0x67;
        if (const std::optional<SpsInfo> info = parse(junk)) {
            EXPECT_TRUE(plausible(*info)) << "round " << round;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-written parameter sets: each case changes a valid 1280x720 High profile SPS in one way.

struct HandCase {
    const char* name;
    void (*change)(SpsHead& head, SpsRest& rest);
};

Bytes hand_written(const HandCase& test) {
    SpsHead head;
    SpsRest rest;
    test.change(head, rest);
    return write_sps(head, rest);
}

constexpr uint64_t UE_MAX = 0xfffffffeull; // the largest value a 32-bit Exp-Golomb code holds
constexpr int64_t SE_MIN = -(int64_t{1} << 31) + 1;
constexpr int64_t SE_MAX = (int64_t{1} << 31) - 1;

void one_scaling_list(SpsHead& head, std::size_t index, int delta, std::size_t at) {
    head.scaling_lists.assign(8, std::nullopt);
    std::vector<int> deltas(index < 6 ? 16 : 64, 1);
    deltas[at] = delta;
    head.scaling_lists[index] = deltas;
}

// clang-format off
const HandCase REFUSED[] = {
    {"NAL type 8", [](auto& h, auto&) { h.nal_header = 0x68; }},
    {"NAL type 5", [](auto& h, auto&) { h.nal_header = 0x65; }},
    {"forbidden bit", [](auto& h, auto&) { h.nal_header = 0xe7; }},
    {"seq_parameter_set_id 32", [](auto& h, auto&) { h.seq_parameter_set_id = 32; }},
    {"chroma_format_idc 4", [](auto& h, auto&) { h.chroma_format_idc = 4; }},
    {"chroma_format_idc at the largest code", [](auto& h, auto&) { h.chroma_format_idc = UE_MAX; }},
    {"bit depth 15", [](auto& h, auto&) { h.bit_depth_luma_minus8 = 7; }},
    {"chroma bit depth 15", [](auto& h, auto&) { h.bit_depth_chroma_minus8 = 7; }},
    {"scaling delta 128", [](auto& h, auto&) { one_scaling_list(h, 2, 128, 5); }},
    {"scaling delta -129", [](auto& h, auto&) { one_scaling_list(h, 6, -129, 0); }},
    {"log2_max_frame_num 17", [](auto& h, auto&) { h.log2_max_frame_num_minus4 = 13; }},
    {"pic_order_cnt_type 3", [](auto& h, auto&) { h.pic_order_cnt_type = 3; }},
    {"log2_max_pic_order_cnt_lsb 17", [](auto& h, auto&) {
        h.pic_order_cnt_type = 0;
        h.log2_max_pic_order_cnt_lsb_minus4 = 13; }},
    {"256 reference frame offsets", [](auto& h, auto&) {
        h.pic_order_cnt_type = 1;
        h.offset_for_ref_frame.assign(256, 1); }},
    {"Exp-Golomb code longer than 32 bits", [](auto&, auto& r) { r.overlong_max_num_ref_frames = true; }},
    {"width 1056 macroblocks", [](auto&, auto& r) { r.pic_width_in_mbs_minus1 = 1055; }},
    {"width at the largest code", [](auto&, auto& r) { r.pic_width_in_mbs_minus1 = UE_MAX; }},
    {"height at the largest code", [](auto&, auto& r) { r.pic_height_in_map_units_minus1 = UE_MAX; }},
    {"field pair 1056 macroblocks high", [](auto&, auto& r) {
        r.frame_mbs_only = false;
        r.pic_height_in_map_units_minus1 = 527; }},
    {"frame beyond every level", [](auto&, auto& r) {
        r.pic_width_in_mbs_minus1 = 1000;
        r.pic_height_in_map_units_minus1 = 1000; }},
    {"horizontal crop equal to the width", [](auto&, auto& r) { r.crop = {{320, 320, 0, 0}}; }},
    {"vertical crop equal to the height", [](auto&, auto& r) { r.crop = {{0, 0, 0, 360}}; }},
    {"crops that overflow 32 bits", [](auto&, auto& r) { r.crop = {{0x80000000u, 0x80000000u, 0, 0}}; }},
    {"crop wrapping to zero in 32 bits", [](auto&, auto& r) { r.crop = {{0, 0, 0x80000000u, 0}}; }},
    {"crop at the largest code", [](auto&, auto& r) { r.crop = {{UE_MAX, 0, 0, 0}}; }},
};
// clang-format on

TEST(ParseSps, RefusesImpossibleParameterSets) {
    ASSERT_TRUE(parse(write_sps({})).has_value()) << "the unchanged SPS must be accepted";
    for (const HandCase& test : REFUSED) {
        SCOPED_TRACE(test.name);
        EXPECT_FALSE(parse(hand_written(test)).has_value());
    }
    const Bytes junk[] = {{0x67, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x67}, {}};
    for (const Bytes& nal : junk)
        EXPECT_FALSE(parse(nal).has_value()) << nal.size() << " bytes";
    EXPECT_FALSE(parse_sps(nullptr, 0).has_value());
    EXPECT_FALSE(parse_sps(nullptr, 16).has_value());
}

// Fields that do not change the picture size, written at their limits, leave it as the plain
// SPS has it.
// clang-format off
const HandCase SIZE_NEUTRAL[] = {
    {"255 reference frame offsets at the largest codes", [](auto& h, auto&) {
        h.pic_order_cnt_type = 1;
        h.delta_pic_order_always_zero = false;
        h.offset_for_non_ref_pic = SE_MIN;
        h.offset_for_top_to_bottom_field = SE_MAX;
        h.offset_for_ref_frame.assign(255, SE_MIN); }},
    {"seq_parameter_set_id 31", [](auto& h, auto&) { h.seq_parameter_set_id = 31; }},
    {"14-bit samples", [](auto& h, auto&) {
        h.bit_depth_luma_minus8 = 6;
        h.bit_depth_chroma_minus8 = 6; }},
    {"log2_max_frame_num 16", [](auto& h, auto&) {
        h.log2_max_frame_num_minus4 = 12;
        h.pic_order_cnt_type = 0;
        h.log2_max_pic_order_cnt_lsb_minus4 = 12; }},
    {"every scaling list at full length", [](auto& h, auto&) {
        // 8, 136, 7, 8, 136, 7, ...: the next scale never reaches 0.
        const int cycle[] = {-128, 127, 1};
        h.scaling_lists.assign(8, std::nullopt);
        for (std::size_t i = 0; i < 8; ++i) {
            std::vector<int> deltas;
            for (std::size_t j = 0; j < (i < 6 ? 16u : 64u); ++j)
                deltas.push_back(cycle[j % 3]);
            h.scaling_lists[i] = deltas;
        } }},
    {"empty crop", [](auto&, auto& r) { r.crop = {{0, 0, 0, 0}}; }},
    {"16 reference frames", [](auto&, auto& r) { r.max_num_ref_frames = 16; }},
};
// clang-format on

TEST(ParseSps, SizeUnaffectedByOtherFieldsAtTheirLimits) {
    const std::optional<SpsInfo> plain = parse(write_sps({}));
    ASSERT_TRUE(plain.has_value());
    for (const HandCase& test : SIZE_NEUTRAL) {
        SCOPED_TRACE(test.name);
        const std::optional<SpsInfo> info = parse(hand_written(test));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->width, plain->width);
        EXPECT_EQ(info->height, plain->height);
    }
}

// Every profile that carries chroma format, bit depths and scaling lists is read like High
// profile; the fields are set away from their defaults so that skipping them shows.
TEST(ParseSps, EveryHighProfileCarriesTheExtraFields) {
    SpsHead head;
    head.chroma_format_idc = 2;
    head.bit_depth_luma_minus8 = 2;
    head.bit_depth_chroma_minus8 = 2;
    head.scaling_lists = scaling_lists(8);
    SpsRest rest;
    rest.crop = {{3, 1, 5, 1}};
    const std::optional<SpsInfo> high = parse(write_sps(head, rest));
    ASSERT_TRUE(high.has_value());
    for (const uint32_t profile : {110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
        SCOPED_TRACE(profile);
        head.profile_idc = profile;
        const std::optional<SpsInfo> info = parse(write_sps(head, rest));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->width, high->width);
        EXPECT_EQ(info->height, high->height);
        EXPECT_EQ(info->profile_idc, profile);
        EXPECT_EQ(info->chroma_format_idc, 2);
    }
}

} // namespace
