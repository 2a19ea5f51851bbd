/*
 * Runs the receive path and its pieces so they can be timed. run_pipeline feeds a recording
 * through a socket into a Pipeline whose decoder sessions come from timed_session, run_reading
 * only parses packets, and run_session drives one decoder session directly. RawDecoder calls
 * libavcodec with extradata and packets built once in its constructor; run and paced each open a
 * fresh decoder, while the prepared packets live until the destructor. The sinks read a few bytes
 * of every row of each picture and add them to a checksum, so the decoded planes are actually
 * read.
 */
#include "bench/stream/receive_path.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench/common/bench_common.hpp"
#include "bench/stream/session_clock.hpp"
#include "bench/stream/stream_bytes.hpp"
#include "stream/packet.hpp"
#include "stream/pipeline.hpp"

namespace streambench {

namespace {

using bench::Clock;

// Counts the pictures a bare session hands out and samples the luma plane and the interleaved
// chroma plane. The chroma plane has width rounded up to even bytes per row and half the rows
// rounded up: for 1921x1081 that is 1922 bytes by 541 rows.
struct Touching final : tarvi::video::Sink {
    std::size_t frames = 0;
    uint64_t checksum = 0;
    void picture(const tarvi::video::Picture& picture, int64_t) override {
        ++frames;
        const auto width = static_cast<uint32_t>(picture.width);
        const auto height = static_cast<uint32_t>(picture.height);
        checksum += touch(picture.planes[0], picture.bytes_per_row[0], width, height);
        checksum += touch(picture.planes[1], picture.bytes_per_row[1], (width + 1) / 2 * 2,
                          (height + 1) / 2);
    }
    // Failures are ignored here; run_session learns of a refused unit from decode's return value
    // instead.
    void failed(int32_t, int64_t) override {}
};

// Reads every row of the pictures, counts the sound, and keeps the timestamps of the pictures
// shown since `shown` was last cleared.
class Counting final : public tarvi::PipelineOutput {
public:
    // shown is cleared before every take, so this reserve covers takes that show up to four
    // pictures without growing the vector in the timed loop.
    explicit Counting(PipelineResult& result) : result_(result) { shown.reserve(4); }

    void show(const tarvi::Picture& picture, tarvi::HostTime timestamp, uint64_t) override {
        ++result_.frames;
        // run_pipeline looks up the picture_timestamp of the packet just taken in this list to
        // decide whether its picture was held.
        shown.push_back(timestamp);
        result_.checksum +=
            touch(picture.planes[0], picture.bytes_per_row[0], picture.width, picture.height);
        result_.checksum += touch(picture.planes[1], picture.bytes_per_row[1],
                                  (picture.width + 1) / 2 * 2, (picture.height + 1) / 2);
    }
    // Adding the frame count keeps the sound in the checksum without reading its samples.
    void play(const tarvi::SoundBlock& sound, tarvi::HostTime) override {
        result_.checksum += sound.frames;
    }

    std::vector<tarvi::HostTime> shown;

private:
    PipelineResult& result_;
};

} // namespace

// A fixed seed makes runs repeatable, and timed_session as the decoder factory sends every
// session's decode time to session_nanoseconds.
tarvi::PipelineOptions pipeline_options() {
    tarvi::PipelineOptions options;
    options.seed = 1;
    options.decoders = timed_session;
    return options;
}

// Subtracts the timeline's offset from the packet's phone time, maps the result onto host time
// through the pipeline's clock and adds the sound delay. This must equal the timestamp
// Counting::show receives, or every video packet would count as held.
tarvi::HostTime picture_timestamp(const tarvi::Pipeline& pipeline, const tarvi::Packet& packet) {
    const tarvi::PhoneTime on_timeline =
        tarvi::phone_time(packet.timestamp) - pipeline.timeline().offset();
    return pipeline.clock().to_host(on_timeline) + pipeline.sound_delay();
}

// The count since the clock's epoch is reinterpreted as is, with no offset added, which holds only
// while the two clocks share an epoch.
tarvi::HostTime host_instant(Clock::time_point time) {
    return tarvi::HostTime(std::chrono::duration_cast<tarvi::Nanoseconds>(time.time_since_epoch()));
}

PipelineResult run_pipeline(const std::vector<uint8_t>& bytes) {
    return through_socket(bytes, [](int fd) {
        PipelineResult result;
        Counting output(result);
        tarvi::Pipeline pipeline(output, pipeline_options());
        tarvi::Packet packet;
        // The loop ends when read_packet returns anything but None, which is how the end of the
        // recording shows up once the writer has closed its end.
        while (tarvi::read_packet(fd, packet) == tarvi::PacketFault::None) {
            ++result.packets;
            // Cleared before each take so shown holds only the pictures this take delivered.
            output.shown.clear();
            // A refused packet ends the run; it is already counted in packets, but frames and held
            // stop there.
            if (pipeline.take(packet, tarvi::host_time(packet.timestamp)) !=
                tarvi::ConsumeFault::None) {
                std::fprintf(stderr, "the pipeline refused packet %zu\n", result.packets);
                break;
            }
            // Only video packets can count as held: one counts when its expected picture timestamp
            // is not among those shown during its own take.
            if (packet.type == tarvi::PacketType::Video &&
                std::find(output.shown.begin(), output.shown.end(),
                          picture_timestamp(pipeline, packet)) == output.shown.end())
                ++result.held;
        }
        return result;
    });
}

// Parses packets off the socket and decodes nothing, so it measures the socket and reader alone.
std::size_t run_reading(const std::vector<uint8_t>& bytes) {
    return through_socket(bytes, [](int fd) {
        std::size_t packets = 0;
        tarvi::Packet packet;
        while (tarvi::read_packet(fd, packet) == tarvi::PacketFault::None)
            ++packets;
        return packets;
    });
}

// Returns the number of pictures the sink received, or 0 when the session cannot open or refuses
// any unit, so 0 also means failure. Each unit's pts is its index in the stream.
std::size_t run_session(const tarvi::video::Format& format, const testmedia::PacketStream& stream,
                        int threads) {
    Touching touching;
    tarvi::video::DecoderOptions options;
    options.thread_count = threads;
    auto session = timed_session(format, touching, options);
    if (!session)
        return 0;
    for (std::size_t i = 0; i < stream.access_units.size(); ++i)
        if (session->decode(stream.access_units[i], static_cast<int64_t>(i)) != 0)
            return 0; // a unit refused: the run counts as failed
    session->flush();
    return touching.frames;
}

// The extradata is 11 bytes plus both parameter sets: 6 head bytes, 2 SPS length bytes, 1 PPS
// count byte and 2 PPS length bytes. With a 10-byte SPS and a 4-byte PPS that makes 25 bytes.
// Bytes 1 to 3 of the SPS follow its NAL header byte.
RawDecoder::RawDecoder(const testmedia::PacketStream& stream) {
    // avcC: version, profile, compatibility, level, 4-byte lengths, one SPS, one PPS.
    const std::vector<uint8_t>& sps = stream.sps;
    const std::vector<uint8_t>& pps = stream.pps;
    extradata.resize(11 + sps.size() + pps.size());
    uint8_t* out = extradata.data();
    const uint8_t head[6] = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    out = std::copy(head, head + 6, out);
    *out++ = static_cast<uint8_t>(sps.size() >> 8);
    *out++ = static_cast<uint8_t>(sps.size());
    out = std::copy(sps.begin(), sps.end(), out);
    *out++ = 1;
    *out++ = static_cast<uint8_t>(pps.size() >> 8);
    *out++ = static_cast<uint8_t>(pps.size());
    std::copy(pps.begin(), pps.end(), out);
    // Each access unit is copied once into its own AVPacket, so the timed loops neither allocate
    // nor copy per unit; av_new_packet also zeroes the padding that libavcodec may read past the
    // end.
    for (const std::vector<uint8_t>& unit : stream.access_units) {
        AVPacket* packet = av_packet_alloc();
        av_new_packet(packet, static_cast<int>(unit.size()));
        std::memcpy(packet->data, unit.data(), unit.size());
        packets.push_back(packet);
    }
}

RawDecoder::~RawDecoder() {
    for (AVPacket* packet : packets)
        av_packet_free(&packet);
}

// Times each packet's send and receives, then drains with a null packet, untimed, so that pictures
// still held for reordering are counted too. When open fails, nothing is decoded and 0 is
// returned.
std::size_t RawDecoder::run(std::vector<double>* per_unit) const {
    AVCodecContext* context = open();
    AVFrame* frame = av_frame_alloc();
    std::size_t frames = 0;
    if (context) {
        for (AVPacket* packet : packets) {
            const Clock::time_point start = Clock::now();
            frames += decode(context, frame, packet);
            if (per_unit)
                per_unit->push_back(bench::seconds_between(start, Clock::now()));
        }
        frames += decode(context, frame, nullptr);
    }
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return frames;
}

// Unit k is due 200 ms after the call plus k intervals, where an interval is the whole nanoseconds
// of one frame: 33,333,333 ns at 30 fps. sleep_until returns at once when a unit is already due,
// so one slow unit makes the following ones late instead of shifting the schedule. Unit k uses
// packet k modulo the stream's length.
std::vector<double> RawDecoder::paced(int fps, std::size_t count) const {
    std::vector<double> lateness;
    AVCodecContext* context = open();
    AVFrame* frame = av_frame_alloc();
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
    for (std::size_t k = 0; context && k < count; ++k) {
        const Clock::time_point due = start + k * interval;
        std::this_thread::sleep_until(due);
        decode(context, frame, packets[k % packets.size()]);
        lateness.push_back(bench::seconds_between(due, Clock::now()));
    }
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return lateness;
}

// Sets one thread and low delay, accepts unaligned buffers, and raises every log message by
// AV_LOG_DEBUG so it falls below the default log level. The extradata copy carries zeroed padding,
// as libavcodec expects. On a failed open, avcodec_free_context sets context to null, which is
// what callers test.
AVCodecContext* RawDecoder::open() const {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context)
        return nullptr;
    context->extradata =
        static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, extradata.data(), extradata.size());
    context->extradata_size = static_cast<int>(extradata.size());
    context->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_UNALIGNED;
    context->thread_count = 1;
    context->log_level_offset = AV_LOG_DEBUG;
    if (avcodec_open2(context, codec, nullptr) < 0)
        avcodec_free_context(&context);
    return context;
}

// Receives until libavcodec has no picture ready; each frame is unreferenced at once, so no
// picture outlives the call.
std::size_t RawDecoder::decode(AVCodecContext* context, AVFrame* frame, const AVPacket* packet) {
    std::size_t frames = 0;
    avcodec_send_packet(context, packet);
    while (avcodec_receive_frame(context, frame) == 0) {
        ++frames;
        av_frame_unref(frame);
    }
    return frames;
}

// Decodes the file into the null muxer with one thread and reports whether the command succeeded;
// the path goes into the command line between single quotes.
bool run_ffmpeg(const std::string& path) {
    return testmedia::run("ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + path +
                          "' -f null -");
}

} // namespace streambench
