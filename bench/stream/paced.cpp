/*
 * Runs one paced stream through the receive path while timing each picture. A writer thread sends
 * the configuration, then for each picture k, from start + k × interval, an audio block and the
 * video packet, into one end of a socket pair. The calling thread reads packets from the other
 * end, stamps each with its read time and hands it to the Pipeline. A recording sink collects the
 * pictures shown during that take, matched by timestamp to the packet's own picture. The
 * catch-up's counters, read before and after each take, give the dropped packets and the highest
 * level reached, which catch_up_text renders.
 */
#include "bench/stream/paced.hpp"

#include <sys/uio.h>

#include <cstdio>
#include <thread>

#include "bench/stream/receive_path.hpp"
#include "bench/stream/session_clock.hpp"
#include "bench/stream/stream_bytes.hpp"
#include "stream/packet.hpp"
#include "stream/pipeline.hpp"

namespace streambench {

PacedRun run_paced(const Loaded& stream, int fps, std::size_t count, bool decode,
                   std::chrono::nanoseconds spin) {
    PacedRun run;
    // Integer nanoseconds, truncated: at 30 fps this is 33,333,333 ns.
    run.interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    run.frames.resize(count);
    const auto& units = stream.packets.access_units;
    const std::vector<uint8_t> config = testmedia::config_payload(
        static_cast<uint32_t>(stream.kind.width), static_cast<uint32_t>(stream.kind.height),
        stream.packets.sps, stream.packets.pps);
    const std::vector<uint8_t> audio = audio_block(fps);

    tarvi::SocketPair pair = socket_pair(); // first: the reader's end, second: the writer's
    // Picture 0 is due 200 ms from now, so the setup below runs before the first due time.
    run.start = Clock::now() + std::chrono::milliseconds(200);
    std::thread writer([&] {
        uint8_t header[tarvi::PACKET_HEADER_SIZE];
        put_header(header, tarvi::PacketType::Config, static_cast<uint32_t>(config.size()), 0);
        iovec first[2] = {{header, sizeof header},
                          {const_cast<uint8_t*>(config.data()), config.size()}};
        bool ok = tarvi::write_all(pair.second.get(), first);
        for (std::size_t k = 0; ok && k < count; ++k) {
            // A writer that has fallen behind does not sleep here and sends its overdue pictures
            // back to back.
            std::this_thread::sleep_until(run.start + k * run.interval);
            const uint64_t timestamp = frame_timestamp(k, fps);
            uint8_t audio_header[tarvi::PACKET_HEADER_SIZE];
            put_header(audio_header, tarvi::PacketType::Audio, static_cast<uint32_t>(audio.size()),
                       timestamp);
            // The stream loops: 300 access units with a count of 1800 sends each unit six times.
            const std::vector<uint8_t>& unit = units[k % units.size()];
            put_header(header, tarvi::PacketType::Video, static_cast<uint32_t>(unit.size()),
                       timestamp);
            // All but the video packet's last byte, then that byte: its write is the start of
            // the picture's latency, and the reader cannot finish the packet before it.
            iovec parts[3] = {{audio_header, sizeof audio_header},
                              {const_cast<uint8_t*>(audio.data()), audio.size()},
                              {header, sizeof header}};
            iovec body{const_cast<uint8_t*>(unit.data()), unit.size() - 1};
            iovec last{const_cast<uint8_t*>(unit.data() + unit.size() - 1), 1};
            ok = tarvi::write_all(pair.second.get(), parts) &&
                 tarvi::write_all(pair.second.get(), {&body, 1});
            // Stamped after everything but the last byte is in the socket, so `written` is when
            // the packet becomes complete.
            run.frames[k].written = Clock::now();
            ok = ok && tarvi::write_all(pair.second.get(), {&last, 1});
        }
        // Closing the writer's end makes read_packet fail once the data is drained, which ends the
        // reader loop.
        pair.second.reset();
    });

    // The pictures the pipeline hands on while it takes a packet: when each reached the sink,
    // and how long had been spent inside the session by then.
    struct Shown {
        tarvi::HostTime timestamp;
        Clock::time_point at;
        uint64_t inside_ns = 0;
    };
    struct Recording final : tarvi::PipelineOutput {
        std::vector<Shown> shown;
        void show(const tarvi::Picture&, tarvi::HostTime timestamp, uint64_t) override {
            // The sink's time is taken after the session time, so `at` covers the whole call.
            shown.push_back({timestamp, {}, session_nanoseconds()});
            shown.back().at = Clock::now(); // last: the sink returns now
        }
        void play(const tarvi::SoundBlock&, tarvi::HostTime) override {}
    } output;
    // Room for a few pictures per take, so show rarely allocates while a picture is being timed.
    output.shown.reserve(4);
    tarvi::Pipeline pipeline(output, pipeline_options());

    std::size_t index = 0;
    tarvi::Packet packet;
    if (count > 0)
        run.frames[0].ready = Clock::now();
    while (tarvi::read_packet(pair.first.get(), packet) == tarvi::PacketFault::None) {
        const Clock::time_point read = Clock::now();
        const bool video = packet.type == tarvi::PacketType::Video;
        // Frames past `count` are still read and taken, but not recorded.
        PacedFrame* frame = video && index < count ? &run.frames[index] : nullptr;
        bool synchronous = false;
        bool dropped = false; // by the catch-up: neither held nor delivered
        if (frame)
            frame->read = read;
        if (!decode) {
            if (frame) {
                frame->seen = synchronous = true;
                frame->delivered = read;
                ++run.delivered;
                // Busy-waits for `spin` to mimic a decode's burst of CPU use without decoding.
                const Clock::time_point until = Clock::now() + spin;
                while (Clock::now() < until) {
                }
            }
        } else {
            output.shown.clear();
            // A drop is seen only as a change in the catch-up's counter across this take.
            const uint64_t dropped_before = pipeline.catch_up().counts().dropped;
            const uint64_t inside_start = session_nanoseconds();
            // Each packet is stamped with the instant read_packet returned, as the capture worker
            // does.
            if (pipeline.take(packet, host_instant(read)) != tarvi::ConsumeFault::None) {
                std::fprintf(stderr, "the pipeline refused a packet\n");
                break;
            }
            dropped = pipeline.catch_up().counts().dropped != dropped_before;
            run.dropped += dropped;
            // The picture's timestamp is known once the packet is on the clock's mapping.
            if (video) {
                // Only the picture of this packet counts: pictures from earlier packets that come
                // out during this take do not make it synchronous.
                const tarvi::HostTime expected = picture_timestamp(pipeline, packet);
                for (const Shown& shown : output.shown) {
                    if (shown.timestamp != expected)
                        continue;
                    synchronous = true;
                    if (frame) {
                        frame->inside_ns = shown.inside_ns - inside_start;
                        frame->delivered = shown.at;
                        frame->seen = true;
                        ++run.delivered;
                    }
                    break;
                }
            }
        }
        if (video) {
            if (frame)
                frame->synchronous = synchronous;
            // Counted for every video packet, including those past `count`.
            if (!synchronous && !dropped)
                ++run.held;
            ++index;
            if (index < count)
                run.frames[index].ready = Clock::now();
        }
    }
    writer.join();
    // steps_up is indexed by catch-up level. The highest index with a nonzero count wins, and 0
    // stays when no step up happened.
    const auto& steps_up = pipeline.catch_up().counts().steps_up;
    for (int level = 1; level < 4; ++level)
        if (steps_up[level] > 0)
            run.highest_level = level;
    return run;
}

std::string milliseconds(double seconds) {
    return format("%.3f", seconds * 1e3);
}

std::string catch_up_text(const PacedRun& run) {
    // Indexed by highest_level, 0 to 3, in catch-up level order.
    static const char* const LEVELS[] = {"full decoding", "no deblocking",
                                         "no unreferenced pictures", "dropping to key pictures"};
    return format("catch-up: highest level %s, %zu video packets dropped",
                  LEVELS[run.highest_level], run.dropped);
}

} // namespace streambench
