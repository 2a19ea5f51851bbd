// The streams: encoded with the ffmpeg command line, read back into packets, and recorded as the
// phone would send them.
#include <cstdio>

#include "bench/stream/pipeline_bench.hpp"
#include "bench/stream/stream_bytes.hpp"

namespace streambench {

std::optional<Loaded> load(const bench::StreamKind& kind, const std::string& media,
                           bool with_recording) {
    // The description is printed without a newline and flushed, so it shows while the encode runs;
    // the bitrate line or an error finishes it.
    std::printf("stream %s (%dx%d, %d fps, %s, %d slice%s, %d pictures): ", kind.label.c_str(),
                kind.width, kind.height, kind.fps, kind.profile.c_str(), kind.slices,
                kind.slices == 1 ? "" : "s", kind.frames);
    std::fflush(stdout);
    Loaded loaded;
    loaded.kind = kind;
    loaded.path = bench::encode(kind, media);
    if (loaded.path.empty()) {
        std::fprintf(stderr, "ffmpeg could not encode %s\n", kind.label.c_str());
        return std::nullopt;
    }
    loaded.packets = testmedia::to_packets(testmedia::read_file(loaded.path));
    const auto& p = loaded.packets;
    loaded.format = tarvi::video::Format::from_h264_parameter_sets(p.sps.data(), p.sps.size(),
                                                                   p.pps.data(), p.pps.size(), 4);
    // A missing format or zero access units ends the load here, which also keeps the bitrate below
    // from dividing by zero.
    if (!loaded.format || p.access_units.empty()) {
        std::fprintf(stderr, "%s has no usable parameter sets or pictures\n", loaded.path.c_str());
        return std::nullopt;
    }
    std::size_t bytes = 0;
    for (const auto& unit : p.access_units)
        bytes += unit.size();
    // The mean unit size times fps gives the bitrate: 300 units of 12,500 bytes at 30 fps make 8 *
    // 12,500 * 30 = 3.0 Mbit/s.
    std::printf("%.1f Mbit/s at %d fps\n",
                double(bytes) * 8 * kind.fps / double(p.access_units.size()) / 1e6, kind.fps);
    if (with_recording)
        loaded.wire = recording(p, kind.width, kind.height, kind.fps);
    return loaded;
}

} // namespace streambench
