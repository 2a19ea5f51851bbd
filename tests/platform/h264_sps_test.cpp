// The SPS parser against FFmpeg: streams made by the ffmpeg CLI with libx264 (cached between
// runs), some with a sequence parameter set rewritten by hand, are measured by ffprobe and by
// parse_sps. Hand-written and damaged parameter sets check the refusals.
#include "platform/h264_sps.hpp"

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarvi::h264::parse_sps;
using tarvi::h264::SpsInfo;
using Bytes = std::vector<uint8_t>;

// Largest picture side that any H.264 level allows, in luma samples (1055 macroblocks).
constexpr uint32_t LARGEST_SIDE = 1055 * 16;

// ---------------------------------------------------------------------------------------------
// Bit-level helpers: a writer for hand-made parameter sets and a reader for the few leading
// fields of an encoder's SPS that get rewritten.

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
Bytes escape(const Bytes& rbsp) {
    Bytes out;
    int zeros = 0;
    for (const uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

Bytes unescape(const uint8_t* data, std::size_t size) {
    Bytes out;
    int zeros = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

bool contains_emulation_prevention(const Bytes& nal) {
    for (std::size_t i = 2; i < nal.size(); ++i) {
        if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] == 3)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Sequence parameter sets written field by field.

bool has_high_profile_fields(uint32_t profile_idc) {
    for (const uint32_t high : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
        if (profile_idc == high)
            return true;
    }
    return false;
}

// One scaling_list(): the delta_scale values as written, or absent.
using ScalingList = std::optional<std::vector<int>>;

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

Bytes write_sps(const SpsHead& head, const SpsRest& rest = {}) {
    BitWriter out;
    write_head(out, head);
    write_rest(out, rest);
    return as_nal(head.nal_header, out.finish());
}

// Reads the head of an encoder's SPS. x264 writes no scaling matrix into its SPS and uses
// picture order count type 0 or 2, which is all this reader knows.
SpsHead read_head(const Bytes& nal, BitReader& in) {
    SpsHead sps;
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

// A change to an encoder's SPS; everything after the picture order count stays as it was.
struct SpsEdit {
    std::vector<ScalingList> scaling_lists = {};
    // Picture order count type 2 becomes type 1 with delta_pic_order_always_zero_flag set, so
    // that the slice headers keep their layout. Its offsets have codes of 63 bits, whose long
    // runs of zeros force emulation-prevention bytes into the RBSP ahead of the picture size.
    bool long_poc_cycle = false;
};

Bytes rewrite_sps(const Bytes& nal, const SpsEdit& edit) {
    const Bytes rbsp = unescape(nal.data() + 1, nal.size() - 1);
    BitReader in(rbsp);
    SpsHead head = read_head(nal, in);
    if (!edit.scaling_lists.empty()) {
        EXPECT_TRUE(has_high_profile_fields(head.profile_idc)) << "no room for scaling lists";
        head.scaling_lists = edit.scaling_lists;
    }
    if (edit.long_poc_cycle) {
        EXPECT_EQ(head.pic_order_cnt_type, 2u);
        head.pic_order_cnt_type = 1;
        head.delta_pic_order_always_zero = true;
        head.offset_for_non_ref_pic = -(int64_t{1} << 30);
        head.offset_for_top_to_bottom_field = 0;
        head.offset_for_ref_frame = {int64_t{1} << 30, -(int64_t{1} << 30), 7};
    }
    BitWriter out;
    write_head(out, head);
    // Copy the remaining fields up to, not including, the stop bit of rbsp_trailing_bits.
    std::size_t end = rbsp.size() * 8;
    while (end > 0 && ((rbsp[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1) == 0)
        --end;
    --end;
    for (std::size_t position = in.position(); position < end; ++position)
        out.bits((rbsp[position / 8] >> (7 - position % 8)) & 1, 1);
    return as_nal(head.nal_header, out.finish());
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

// ---------------------------------------------------------------------------------------------
// Streams and oracles.

uint64_t fnv1a(const void* data, std::size_t size, uint64_t hash = 14695981039346656037ull) {
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<const uint8_t*>(data)[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string hex(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// A raw Annex-B stream from the ffmpeg CLI, cached under the media cache by its command line.
std::string generated_stream(const std::string& ffmpeg_args) {
    const std::string path = testsupport::media_cache_dir() + "/sps-" +
                             hex(fnv1a(ffmpeg_args.data(), ffmpeg_args.size())) + ".h264";
    if (!exists(path)) {
        const std::string partial = path + ".part" + std::to_string(::getpid());
        const int status =
            testsupport::run("ffmpeg -nostdin -v error -y " + ffmpeg_args + " -f h264 '" + partial +
                             "' && mv '" + partial + "' '" + path + "'");
        EXPECT_EQ(status, 0) << "ffmpeg " << ffmpeg_args;
    }
    return path;
}

// Stores `stream` in the media cache under a name taken from its contents.
std::string stored_stream(const Bytes& stream) {
    const std::string path = testsupport::media_cache_dir() + "/sps-edited-" +
                             hex(fnv1a(stream.data(), stream.size())) + ".h264";
    if (!exists(path)) {
        const std::string partial = path + ".part" + std::to_string(::getpid());
        testsupport::write_file(partial, stream.data(), stream.size());
        EXPECT_EQ(std::rename(partial.c_str(), path.c_str()), 0);
    }
    return path;
}

struct Oracle {
    uint32_t width = 0;
    uint32_t height = 0;
    int profile_idc = -1;
    int chroma_format_idc = 1; // when the SPS has no such field
};

// FFmpeg's view of a stream: the picture size from ffprobe, and profile_idc and
// chroma_format_idc from the trace_headers bitstream filter, which prints every SPS field.
// The answer is cached beside the stream, keyed by the stream's contents.
Oracle ask_ffmpeg(const std::string& path) {
    const Bytes stream = testsupport::read_file(path);
    const std::string answer_path = testsupport::media_cache_dir() + "/sps-oracle-" +
                                    hex(fnv1a(stream.data(), stream.size())) + ".txt";
    std::string answer;
    if (exists(answer_path)) {
        const Bytes cached = testsupport::read_file(answer_path);
        answer.assign(cached.begin(), cached.end());
    } else {
        // The size is what the SPS describes after cropping. The decoder's own pictures may keep
        // a few columns of an unaligned left crop (it preserves pointer alignment), so ask for
        // exact cropping with -flags unaligned; ffprobe's stream size then is the SPS size.
        std::string size = capture("ffprobe -v error -flags unaligned -select_streams v:0 "
                                   "-show_entries stream=width,height -of csv=p=0 '" +
                                   path + "'");
        std::replace(size.begin(), size.end(), ',', ' ');
        const std::string trace =
            capture("ffmpeg -nostdin -hide_banner -loglevel info -i '" + path +
                    "' -c:v copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1");
        std::string profile = "-1";
        std::string chroma = "1";
        std::istringstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t equals = line.rfind("= ");
            if (equals == std::string::npos)
                continue;
            const std::string value = line.substr(equals + 2);
            if (line.find(" profile_idc ") != std::string::npos && profile == "-1")
                profile = value;
            else if (line.find(" chroma_format_idc ") != std::string::npos && chroma == "1")
                chroma = value;
        }
        answer = size.substr(0, size.find('\n')) + " " + profile + " " + chroma + "\n";
        testsupport::write_file(answer_path, answer.data(), answer.size());
    }
    Oracle oracle;
    std::istringstream in(answer);
    in >> oracle.width >> oracle.height >> oracle.profile_idc >> oracle.chroma_format_idc;
    EXPECT_TRUE(in) << "no answer from ffprobe for " << path << ": " << answer;
    return oracle;
}

// NAL units of an Annex-B stream, without start codes or trailing zero bytes.
std::vector<Bytes> split_nal_units(const Bytes& stream) {
    std::vector<Bytes> units;
    std::size_t i = 0;
    auto start_code_at = [&](std::size_t at) {
        return at + 3 <= stream.size() && stream[at] == 0 && stream[at + 1] == 0 &&
               stream[at + 2] == 1;
    };
    while (i < stream.size() && !start_code_at(i))
        ++i;
    while (i < stream.size()) {
        const std::size_t begin = i + 3;
        std::size_t end = begin;
        while (end < stream.size() && !start_code_at(end))
            ++end;
        std::size_t last = end;
        while (last > begin && stream[last - 1] == 0)
            --last;
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                           stream.begin() + static_cast<std::ptrdiff_t>(last));
        i = end;
    }
    return units;
}

bool is_sps(const Bytes& nal) {
    return !nal.empty() && (nal[0] & 0x1f) == 7;
}

Bytes join_nal_units(const std::vector<Bytes>& units) {
    Bytes stream;
    for (const Bytes& nal : units) {
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), nal.begin(), nal.end());
    }
    return stream;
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
            out.push_back({test.name, *sps, ask_ffmpeg(path)});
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
    for (const MeasuredStream& stream : measured_streams()) {
        if (stream.name.find("emulation prevention") == std::string::npos)
            continue;
        SCOPED_TRACE(stream.name);
        EXPECT_TRUE(contains_emulation_prevention(stream.sps));
        // The first 03 comes before the picture size: a parser that kept it would read shifted
        // fields.
        const Bytes unescaped = unescape(stream.sps.data(), stream.sps.size());
        EXPECT_LT(unescaped.size() + 2, stream.sps.size());
    }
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
