/*
 * Builds cached H.264 test media with the ffmpeg command line and turns Annex-B streams into the
 * phone's length-prefixed packets. encode and ffmpeg_nv12 each build a command, name their output
 * after a hash of that command, and hand both to make_file, which runs ffmpeg only when the file
 * is missing and publishes the result by rename. split_annex_b cuts a stream at its start codes,
 * and to_packets sorts the resulting NAL units into parameter sets and access units, relying on
 * the delimiters that encode asks the encoder for.
 */
#include "tools/media/test_media.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/byte_io.hpp"

namespace testmedia {

namespace {

// FNV-1a: a stable key for a command line, so a changed command never reuses an old file.
std::string hash_of(std::string_view text) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        // Each byte is XORed in before the multiply, the FNV-1a order; the multiply wraps modulo
        // 2^64 because hash is uint64_t.
        hash ^= static_cast<uint8_t>(c);
        hash *= 1099511628211ull;
    }
    char buffer[17];
    // 16 hex digits plus the terminator fill the 17-byte buffer exactly, so every key has the same
    // length.
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
    return buffer;
}

bool exists(const std::string& path) {
    // A file that exists but cannot be read counts as missing and is made again.
    return access(path.c_str(), R_OK) == 0;
}

// Runs an ffmpeg command line writing `path` through a temporary name, so that an interrupted
// run never leaves a truncated file in the cache.
[[nodiscard]] bool make_file(const std::string& path, const std::string& command_before_output) {
    if (exists(path))
        return true;
    // The process id in the temporary name keeps two processes making the same file from writing
    // into one partial file.
    const std::string partial = path + ".part" + std::to_string(getpid());
    const std::string command = command_before_output + " '" + partial + "' < /dev/null";
    // Only a command that exits with status 0 gets its output renamed into place; on any failure
    // the partial file is removed and the cache is left without an entry.
    if (!run(command) || std::rename(partial.c_str(), path.c_str()) != 0) {
        std::remove(partial.c_str());
        return false;
    }
    return true;
}

int nal_type(std::span<const uint8_t> unit) {
    // The low five bits of a NAL header byte hold its type in H.264; an empty unit gives -1, which
    // falls to the default case in to_packets.
    return unit.empty() ? -1 : unit[0] & 0x1F;
}

} // namespace

bool run(const std::string& command) {
    const int status = std::system(command.c_str());
    // std::system returns -1 when no shell could be started; a shell killed by a signal fails
    // WIFEXITED, so both count as failure, like any non-zero exit.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<uint8_t> read_file(const std::string& path) {
    // Opened at the end so that tellg gives the file size; a file that cannot be opened or read,
    // and an empty file, all give an empty vector.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in)
        return {};
    return bytes;
}

std::string encode(const StreamRecipe& recipe, const std::string& directory) {
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i '" +
                          recipe.input + "' -frames:v " + std::to_string(recipe.frames) +
                          " -c:v libx264 " + recipe.codec + " -x264-params aud=1";
    if (!recipe.filter.empty())
        command += " -bsf:v '" + recipe.filter + "'";
    command += " -f h264";
    // The hash covers the whole command, so a change to any recipe field gives a new file name;
    // recipe.name only makes the name readable.
    const std::string path = directory + "/" + recipe.name + "-" + hash_of(command) + ".h264";
    return make_file(path, command) ? path : std::string();
}

std::vector<uint8_t> ffmpeg_nv12(const std::string& h264_path, const std::string& input_options,
                                 const std::string& filters) {
    std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + input_options +
                          " -i '" + h264_path + "' -fps_mode passthrough";
    if (!filters.empty())
        command += " -vf '" + filters + "'";
    command += " -pix_fmt nv12 -f rawvideo";
    // The cache file sits beside the stream and its name also depends on the stream's path, so two
    // streams never share a decoding.
    const std::string path = h264_path + "-" + hash_of(command) + ".nv12";
    if (!make_file(path, command))
        return {};
    return read_file(path);
}

std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> stream) {
    std::vector<std::span<const uint8_t>> units;
    const std::size_t size = stream.size();
    std::size_t start = std::string::npos; // first byte of the unit being collected
    std::size_t i = 0;
    // Example: 00 00 00 01 67 AA 00 00 01 68 BB gives 67 AA and 68 BB. Bytes before the first
    // start code are dropped, and a stream shorter than 3 bytes gives no unit.
    while (i + 3 <= size) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) {
                std::size_t end = i;
                // A 4-byte start code is found at its last three bytes, so its leading zero sits
                // at the end of the previous unit and is trimmed here.
                while (end > start && stream[end - 1] == 0) // zero byte of a 4-byte start code
                    --end;
                units.push_back(stream.subspan(start, end - start));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // A start code at the very end of the stream leaves start == size and adds no empty unit.
    if (start != std::string::npos && start < size)
        units.push_back(stream.subspan(start));
    return units;
}

PacketStream to_packets(std::span<const uint8_t> annex_b) {
    PacketStream result;
    std::vector<uint8_t>* current = nullptr;
    for (const std::span<const uint8_t> unit : split_annex_b(annex_b)) {
        // Example: AUD, SPS, PPS, a 5-byte SEI and a 1000-byte slice give one access unit of
        // 4+5+4+1000 = 1013 bytes, with the SPS and PPS stored apart.
        switch (nal_type(unit)) {
        case 9: // access unit delimiter: a new access unit begins
            // current is taken from back() again after each emplace_back, so a reallocation of
            // access_units never leaves it dangling.
            result.access_units.emplace_back();
            current = &result.access_units.back();
            break;
        case 7:
            // Only the first SPS and PPS are kept; repeats later in the stream are dropped, not
            // added to any access unit.
            if (result.sps.empty())
                result.sps.assign(unit.begin(), unit.end());
            break;
        case 8:
            if (result.pps.empty())
                result.pps.assign(unit.begin(), unit.end());
            break;
        default:
            // NAL units before the first delimiter still get an access unit of their own.
            if (!current) {
                result.access_units.emplace_back();
                current = &result.access_units.back();
            }
            put_be32(*current, static_cast<uint32_t>(unit.size()));
            current->insert(current->end(), unit.begin(), unit.end());
            break;
        }
    }
    // A delimiter followed only by parameter sets, or by nothing, leaves an empty access unit,
    // removed here.
    std::erase_if(result.access_units, [](const std::vector<uint8_t>& au) { return au.empty(); });
    return result;
}

std::vector<uint8_t> config_payload(uint32_t width, uint32_t height, std::span<const uint8_t> sps,
                                    std::span<const uint8_t> pps) {
    // Example: 640x480 with a 10-byte SPS and a 4-byte PPS gives a 16-byte header plus 14 bytes,
    // 30 in all.
    std::vector<uint8_t> out;
    put_be32(out, width);
    put_be32(out, height);
    put_be32(out, static_cast<uint32_t>(sps.size()));
    put_be32(out, static_cast<uint32_t>(pps.size()));
    out.insert(out.end(), sps.begin(), sps.end());
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

void put_be32(std::vector<uint8_t>& out, uint32_t value) {
    tarvi::append_be32(out, value);
}

uint64_t timestamp_of(std::size_t index) {
    // Steps of 33,366,667 ns, about 29.97 per second, plus 0, 7 or 14 ns by index % 3: index 0 is
    // 5,000,000,000, index 1 is 5,033,366,674, index 3 is 5,100,100,001.
    return 5'000'000'000ull + index * 33'366'667ull + (index % 3) * 7;
}

} // namespace testmedia
