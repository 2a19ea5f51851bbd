// Time spent inside the decompression layer, measured around it: sessions opened through
// `timed_session` add to one clock the wall time of their decode and flush calls, less the time
// their sink takes (the pictures are handed over from inside those calls). So the clock counts
// the session's own work (checks, the copy into libavcodec's packet, decoding, NV12) and reads
// right at any point, also from inside the sink.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/video_decoder.hpp"

namespace streambench {

// Nanoseconds spent inside timed sessions in this process so far.
uint64_t session_nanoseconds();

// Decoder::create, wrapped so that the session's time goes to session_nanoseconds(); fits
// tarvi::PipelineOptions::decoders.
std::unique_ptr<tarvi::video::Decoder> timed_session(const tarvi::video::Format& format,
                                                     tarvi::video::Sink& sink,
                                                     const tarvi::video::DecoderOptions& options);

} // namespace streambench
