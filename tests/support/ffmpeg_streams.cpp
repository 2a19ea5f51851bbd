/*
 * Makes H.264 test streams as files in the media cache and asks FFmpeg's tools about them.
 * Generated streams are named by a hash of their ffmpeg arguments, and edited streams and FFmpeg's
 * answers by a hash of the stream's bytes, so each is made once and then reused. New files are
 * written under a .part name with the process id and then moved, so the final name appears once
 * the file is complete.
 */
#include "tests/support/ffmpeg_streams.hpp"

#include "tests/support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace testsupport {

namespace {

// 64-bit FNV-1a over the bytes, with the offset basis as the default start and the FNV prime as
// multiplier.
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

// Standard output of a shell command; empty when popen fails, and the exit status is not checked.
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

} // namespace

std::string generated_stream(const std::string& ffmpeg_args) {
    const std::string path = testsupport::media_cache_dir() + "/sps-" +
                             hex(fnv1a(ffmpeg_args.data(), ffmpeg_args.size())) + ".h264";
    // Generated only when the cache lacks the file; the mv runs only if ffmpeg succeeded, so a
    // failed run leaves nothing under the final name.
    if (!exists(path)) {
        const std::string partial = path + ".part" + std::to_string(::getpid());
        const int status =
            testsupport::run("ffmpeg -nostdin -v error -y " + ffmpeg_args + " -f h264 '" + partial +
                             "' && mv '" + partial + "' '" + path + "'");
        EXPECT_EQ(status, 0) << "ffmpeg " << ffmpeg_args;
    }
    return path;
}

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
        // Each value is what follows the last '= ' on a line; profile_idc comes from its first
        // line, chroma_format_idc from the first line that gives other than 1, and defaults stay
        // when the trace has neither.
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
        // Keeps ffprobe's first line without its newline and appends the two trace values, as in
        // "640 480" followed by profile_idc and chroma_format_idc.
        answer = size.substr(0, size.find('\n')) + " " + profile + " " + chroma + "\n";
        testsupport::write_file(answer_path, answer.data(), answer.size());
    }
    Oracle oracle;
    std::istringstream in(answer);
    in >> oracle.width >> oracle.height >> oracle.profile_idc >> oracle.chroma_format_idc;
    EXPECT_TRUE(in) << "no answer from ffprobe for " << path << ": " << answer;
    return oracle;
}

// Looks for three-byte start codes; the extra zero of a four-byte start code stays at the end of
// the previous unit and is trimmed there.
std::vector<Bytes> split_nal_units(const Bytes& stream) {
    std::vector<Bytes> units;
    std::size_t i = 0;
    auto start_code_at = [&](std::size_t at) {
        return at + 3 <= stream.size() && stream[at] == 0 && stream[at + 1] == 0 &&
               stream[at + 2] == 1;
    };
    // Bytes before the first start code are skipped; a stream with none gives no units.
    while (i < stream.size() && !start_code_at(i))
        ++i;
    while (i < stream.size()) {
        const std::size_t begin = i + 3;
        std::size_t end = begin;
        while (end < stream.size() && !start_code_at(end))
            ++end;
        std::size_t last = end;
        // Example: 00 00 00 01 67 .. 00 00 00 01 68 .. gives units starting at 67 and 68, the zero
        // before the second start code dropped here.
        while (last > begin && stream[last - 1] == 0)
            --last;
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                           stream.begin() + static_cast<std::ptrdiff_t>(last));
        i = end;
    }
    return units;
}

bool is_sps(const Bytes& nal) {
    // The low five bits of the first byte are nal_unit_type; 7 is a sequence parameter set.
    return !nal.empty() && (nal[0] & 0x1f) == 7;
}

Bytes join_nal_units(const std::vector<Bytes>& units) {
    Bytes stream;
    for (const Bytes& nal : units) {
        // Four-byte start codes, so splitting the result gives the units back unless one of them
        // ends in zero bytes.
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), nal.begin(), nal.end());
    }
    return stream;
}

} // namespace testsupport
