#include "bench/stream/paced.hpp"

#include <sys/uio.h>

#include <cstdio>
#include <thread>

#include "bench/stream/session_clock.hpp"
#include "bench/stream/stream_bytes.hpp"
#include "stream/decoder.hpp"
#include "stream/packet.hpp"

namespace streambench {

PacedRun run_paced(const Loaded& stream, int fps, std::size_t count, bool decode,
                   std::chrono::nanoseconds spin) {
    PacedRun run;
    run.interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    run.frames.resize(count);
    const auto& units = stream.packets.access_units;
    const std::vector<uint8_t> config = testmedia::config_payload(
        static_cast<uint32_t>(stream.kind.width), static_cast<uint32_t>(stream.kind.height),
        stream.packets.sps, stream.packets.pps);
    const std::vector<uint8_t> audio = audio_block(fps);

    tarvi::SocketPair pair = socket_pair(); // first: the reader's end, second: the writer's
    run.start = Clock::now() + std::chrono::milliseconds(200);
    std::thread writer([&] {
        uint8_t header[tarvi::PACKET_HEADER_SIZE];
        put_header(header, tarvi::PACKET_CONFIG, static_cast<uint32_t>(config.size()), 0);
        iovec first[2] = {{header, sizeof header},
                          {const_cast<uint8_t*>(config.data()), config.size()}};
        bool ok = tarvi::write_all(pair.second.get(), first);
        for (std::size_t k = 0; ok && k < count; ++k) {
            std::this_thread::sleep_until(run.start + k * run.interval);
            const uint64_t timestamp = frame_timestamp(k, fps);
            uint8_t audio_header[tarvi::PACKET_HEADER_SIZE];
            put_header(audio_header, tarvi::PACKET_AUDIO, static_cast<uint32_t>(audio.size()),
                       timestamp);
            const std::vector<uint8_t>& unit = units[k % units.size()];
            put_header(header, tarvi::PACKET_VIDEO, static_cast<uint32_t>(unit.size()), timestamp);
            // All but the video packet's last byte, then that byte: its write is the start of
            // the picture's latency, and the reader cannot finish the packet before it.
            iovec parts[3] = {{audio_header, sizeof audio_header},
                              {const_cast<uint8_t*>(audio.data()), audio.size()},
                              {header, sizeof header}};
            iovec body{const_cast<uint8_t*>(unit.data()), unit.size() - 1};
            iovec last{const_cast<uint8_t*>(unit.data() + unit.size() - 1), 1};
            ok = tarvi::write_all(pair.second.get(), parts) &&
                 tarvi::write_all(pair.second.get(), {&body, 1});
            run.frames[k].written = Clock::now();
            ok = ok && tarvi::write_all(pair.second.get(), {&last, 1});
        }
        pair.second.reset();
    });

    std::size_t index = 0;
    uint64_t inside_start = 0;
    uint64_t expected_pts = 0;
    bool synchronous = false;
    tarvi::Decoder decoder(
        [&](const obs_source_frame& frame) {
            if (index < count && frame.timestamp == expected_pts) {
                PacedFrame& f = run.frames[index];
                f.inside_ns = bench::session_nanoseconds() - inside_start;
                f.seen = true;
                synchronous = true;
                ++run.delivered;
                f.delivered = Clock::now(); // last: the sink returns now
            }
        },
        [](const obs_source_audio&) {}, bench::timed_session);
    tarvi::Packet packet;
    if (count > 0)
        run.frames[0].ready = Clock::now();
    while (tarvi::read_packet(pair.first.get(), packet)) {
        const bool video = packet.type == tarvi::PACKET_VIDEO;
        if (video) {
            if (index < count)
                run.frames[index].read = Clock::now();
            expected_pts = packet.timestamp;
            synchronous = false;
            inside_start = bench::session_nanoseconds();
        }
        if (!decode) {
            if (video && index < count) {
                run.frames[index].seen = synchronous = true;
                run.frames[index].delivered = run.frames[index].read;
                ++run.delivered;
                const Clock::time_point until = Clock::now() + spin;
                while (Clock::now() < until) {
                }
            }
        } else if (!decoder.consume(packet)) {
            std::fprintf(stderr, "consume refused a packet\n");
            break;
        }
        if (video) {
            if (index < count)
                run.frames[index].synchronous = synchronous;
            if (!synchronous)
                ++run.held;
            ++index;
            if (index < count)
                run.frames[index].ready = Clock::now();
        }
    }
    writer.join();
    return run;
}

std::string milliseconds(double seconds) {
    return format("%.3f", seconds * 1e3);
}

} // namespace streambench
