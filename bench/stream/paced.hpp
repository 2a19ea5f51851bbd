// Paced runs: a writer putting the phone's packets into the socket at the stream's rate, and the
// receive path taking them out on the calling thread, with the times of each picture on the way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/stream/pipeline_bench.hpp"

namespace streambench {

struct PacedFrame {
    Clock::time_point written{};   // the last byte of the video packet goes into the socket
    Clock::time_point ready{};     // the reader is done with the previous picture's packets
    Clock::time_point read{};      // read_packet returned the video packet
    Clock::time_point delivered{}; // the sink returns
    uint64_t inside_ns = 0;        // inside the video decoder for this picture
    bool synchronous = false;      // delivered before the packet's take returned
    bool seen = false;
};

struct PacedRun {
    Clock::time_point start{}; // when picture 0 is due
    std::chrono::nanoseconds interval{};
    std::vector<PacedFrame> frames;
    std::size_t delivered = 0;
    std::size_t held = 0;    // video packets taken without their picture coming out
    std::size_t dropped = 0; // video packets the catch-up dropped (neither held nor delivered)
    int highest_level = 0;   // the catch-up's highest level (CatchUp::Level), 0 for Full
};

// Writes `count` pictures of `stream` (looping) at `fps`, each after one audio block, and takes
// them through the receive path (reader and the connection's Pipeline, stamping each packet with
// the clock when read, as the capture worker does) on this thread. Without `decode`, only reads
// them: how long the reader takes to wake up and read, with nothing of ours around it.
PacedRun run_paced(const Loaded& stream, int fps, std::size_t count, bool decode = true,
                   std::chrono::nanoseconds spin = {});

// `seconds` in milliseconds, three decimals.
std::string milliseconds(double seconds);

// How far the pipeline's catch-up went in `run`.
std::string catch_up_text(const PacedRun& run);

} // namespace streambench
