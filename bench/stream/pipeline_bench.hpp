// What the files of orvanto-bench-stream share: the options, the streams they measure, the count
// of pictures held back, and the three measurements, each printing its figures and RESULT lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/common/bench_common.hpp"
#include "platform/video_decompression.hpp"
#include "tools/media/test_media.hpp"

namespace streambench {

using bench::Clock;
using bench::format;

struct Options {
    std::string media;
    int rounds = 5;
    bool throughput = false;
    bool latency = false;
    bool realtime = false;
    bool detail = false;
    double latency_seconds = 20;
    double realtime_seconds = 60;
    int session_threads = 0; // --detail: Session::decode with this many threads as well
    int cpu = 0;             // the core of the real-time runs
    // --size: one high-profile stream of this size replaces the throughput list.
    int width = 0;
    int height = 0;
    int frames = 300;
    int slices = 1;
};

// ---- streams ------------------------------------------------------------------------------------

struct Loaded {
    bench::StreamKind kind;
    std::string path;
    testmedia::PacketStream packets;
    std::optional<tarvi::video::Format> format;
    std::vector<uint8_t> wire; // the recording, for the throughput runs
};

// Encodes `kind` into `media` (or reuses it there) and reads it back, printing a line about it;
// with `with_recording`, also what the phone would send for it. Nullopt on failure.
std::optional<Loaded> load(const bench::StreamKind& kind, const std::string& media,
                           bool with_recording);

// Video packets taken, and those whose picture had not reached the sink when the pipeline's take
// returned (a packet the catch-up dropped is not held).
struct Held {
    std::size_t taken = 0;
    std::size_t held = 0;
};

// ---- the measurements -------------------------------------------------------------------------

// The receive path against ffmpeg -threads 1, in wall and CPU time (throughput.cpp); false when a
// run failed.
bool throughput(const Options& options, std::vector<Loaded>& streams, Held& held);
// Added latency with a writer paced at 30 fps (latency.cpp).
void latency(const Options& options, const std::vector<Loaded>& streams, Held& held);
// Lateness of paced streams with the whole process on one core (realtime.cpp).
void realtime(const Options& options, const std::vector<Loaded>& streams, Held& held);

} // namespace streambench
