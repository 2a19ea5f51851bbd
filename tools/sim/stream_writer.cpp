// The phone's side of the simulator: the framed packet stream written on a connection after a
// successful "Connect" (configuration, video, audio, and the deliberately broken packets), on the
// phone's own clock.
#include "tools/sim/simulator_impl.hpp"

#include "platform/byte_io.hpp"
#include "platform/plist.hpp"
#include "platform/socket.hpp"
#include "tools/sim/media.hpp"
#include "tools/sim/restart.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace tarvi::sim {
namespace {

// The phone's packet stream.
constexpr uint8_t STREAM_MAGIC[4] = {'T', 'R', '0', '1'};
// Four magic bytes, then the big-endian type (4), length (4), timestamp (8) and reserved field
// (4): 4+4+4+8+4 = 24.
constexpr std::size_t STREAM_HEADER_SIZE = 24;
// The largest payload a packet may announce (4 MiB); the oversize broken packet carries one byte
// more.
constexpr uint32_t STREAM_MAX_PAYLOAD = 4194304;
enum class PacketType : uint32_t {
    Config = 1,
    Video = 2,
    Audio = 3,
    Ignored = 4,
};

// Marks an event that never happens; every real send time compares below it, so `NEVER <=
// send_time` stays false.
constexpr uint64_t NEVER = UINT64_MAX;
constexpr uint64_t NS_PER_SECOND = 1000000000;
constexpr uint64_t LATEST_TIMESTAMP = (uint64_t{1} << 63) - 1; // a receiver wants the top bit clear
// How often a stalled stream checks whether its reader has gone.
constexpr auto STALL_POLL = std::chrono::milliseconds(200);

// True when the reader at the other end has closed the connection (anything it sent is dropped).
bool peer_gone(int fd) {
    // A zero timeout keeps the check from blocking.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    uint8_t scratch[4096];
    // A non-blocking read drains up to 4096 bytes of whatever the reader sent; 0 is end of file,
    // and any error other than "no data yet" or an interruption also counts as gone.
    const ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Seconds into a stream as nanoseconds; NEVER from 2^62 ns (146 years) on.
uint64_t to_ns(double seconds) {
    // The 2^62 bound keeps the value within range for `llround`; for example, 1.5 s gives
    // 1500000000.
    const double ns = seconds * 1e9;
    return ns < 0x1p62 ? static_cast<uint64_t>(std::llround(ns)) : NEVER;
}

int64_t ms_to_ns(double ms) {
    // For example, 2.5 ms gives 2500000 ns.
    return static_cast<int64_t>(std::llround(ms * 1e6));
}

// `timestamp` moved by `offset` nanoseconds, held within [0, 2^63).
uint64_t shifted(uint64_t timestamp, int64_t offset) {
    if (offset < 0) {
        // Negating in unsigned arithmetic also handles the most negative offset; for example,
        // timestamp 5 with offset -10 gives 0.
        const uint64_t back = 0 - static_cast<uint64_t>(offset);
        return timestamp > back ? timestamp - back : 0;
    }
    // Both operands are at most 2^63-1, so the sum cannot wrap before the final clamp.
    return std::min(std::min(timestamp, LATEST_TIMESTAMP) + static_cast<uint64_t>(offset),
                    LATEST_TIMESTAMP);
}

// One second of test audio as the bytes of 16-bit little-endian samples.
const std::vector<uint8_t>& audio_bytes() {
    // Built once, on the first call.
    static const std::vector<uint8_t> bytes = [] {
        const std::vector<int16_t>& samples = audio_second();
        std::vector<uint8_t> out(samples.size() * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The cast keeps the sample's two's-complement bits for the little-endian store.
            const auto value = static_cast<uint16_t>(samples[i]);
            store_le16(out.data() + 2 * i, value);
        }
        return out;
    }();
    return bytes;
}

// `count` samples of the test audio from stream sample `first` on, as bytes; the second repeats.
void audio_block(uint64_t first, std::size_t count, std::vector<uint8_t>& out) {
    const std::vector<uint8_t>& second = audio_bytes();
    out.resize(count * 2);
    // The byte offset into the repeating second; for example, `first` = AUDIO_RATE + 10 starts at
    // byte 20, and a block that runs past the second's end carries on from byte 0.
    std::size_t at = (first % AUDIO_RATE) * 2;
    for (std::size_t done = 0; done < out.size();) {
        const std::size_t part = std::min(out.size() - done, second.size() - at);
        std::memcpy(out.data() + done, second.data() + at, part);
        done += part;
        at = 0;
    }
}

// Writes packets to one stream and counts them.
class StreamWriter {
public:
    // Keeps `phone` by reference, so the phone must outlive the writer.
    StreamWriter(int fd, Phone& phone) : fd_(fd), phone_(phone) {}

    [[nodiscard]] bool packet(PacketType type, uint64_t timestamp,
                              std::span<const uint8_t> payload) {
        return raw(STREAM_MAGIC, type, static_cast<uint32_t>(payload.size()), timestamp, 0,
                   payload);
    }

    // A packet with any header fields, for the deliberately broken ones.
    [[nodiscard]] bool raw(const uint8_t (&magic)[4], PacketType type, uint32_t length,
                           uint64_t timestamp, uint32_t reserved,
                           std::span<const uint8_t> payload) {
        uint8_t header[STREAM_HEADER_SIZE];
        std::memcpy(header, magic, 4);
        store_be32(header + 4, static_cast<uint32_t>(type));
        store_be32(header + 8, length);
        store_be64(header + 12, timestamp);
        store_be32(header + 20, reserved);
        iovec parts[2] = {{header, sizeof header},
                          {const_cast<uint8_t*>(payload.data()), payload.size()}};
        // The counters change only after the whole header and payload have been written, so a
        // failed write counts nothing.
        if (!write_all(fd_, parts))
            return false;
        phone_.bytes += sizeof header + payload.size();
        if (type == PacketType::Video)
            ++phone_.frames;
        else if (type == PacketType::Audio)
            ++phone_.audio_packets;
        return true;
    }

private:
    int fd_;
    Phone& phone_;
};

} // namespace

// Resets the phone's per-stream figures, sends the optional early video packet and the
// configuration, then sends each scheduled packet at its due time, with the configured events
// fitted in. It returns when a write fails, the connection is ended, or a disconnect or stall ends
// the stream.
void Simulator::Impl::stream(Connection& connection, Phone& phone, bool first) {
    const int fd = connection.fd();
    const PhoneOptions& o = phone.options;
    const VideoLoop& video = *phone.video;
    StreamWriter out(fd, phone);
    const Clock::time_point start = Clock::now();
    const uint64_t t0 = phone.clock.phone_at(start);
    phone.stream_start = t0;
    // These go back to 0 so that they describe only this stream; 0 means the event has not
    // happened yet.
    phone.jump_at = 0;
    phone.pause_at = 0;
    phone.hold_at = 0;
    phone.outlier_at = 0;
    phone.restart_at = 0;
    phone.resume_at = 0;
    phone.audio_stop_at = 0;
    phone.audio_resume_at = 0;
    phone.frames_at_resume = 0;
    phone.audio_gap = 0;
    // The loop below works in host nanoseconds after `start`; the phone's clock sets only the
    // timestamps and, through the schedule, when each packet is due.
    auto at = [start](uint64_t offset) { return start + std::chrono::nanoseconds(offset); };
    const int64_t start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();

    // Only the stream called with `first` carries the broken packet.
    const BadPacket bad = first ? o.bad_packet : BadPacket::None;
    // When the one-off events happen; NEVER when they do not.
    uint64_t bad_at =
        bad != BadPacket::None && bad != BadPacket::VideoBeforeConfig ? to_ns(o.bad_after) : NEVER;
    // An option of 0 or less means that the event never happens.
    const uint64_t disconnect_at = o.disconnect_after > 0 ? to_ns(o.disconnect_after) : NEVER;
    const uint64_t stall_at = o.stall_after > 0 ? to_ns(o.stall_after) : NEVER;
    const uint64_t jump_at = o.jump_ms != 0 ? to_ns(o.jump_after) : NEVER;
    const uint64_t pause_at = o.pause_ms > 0 ? to_ns(o.pause_after) : NEVER;
    // For example, a pause after 2 s lasting 500 ms ends at 2500000000 ns.
    const uint64_t pause_end =
        pause_at == NEVER ? NEVER : pause_at + static_cast<uint64_t>(ms_to_ns(o.pause_ms));
    const uint64_t hold_at = o.hold_ms > 0 ? to_ns(o.hold_after) : NEVER;
    const uint64_t hold_end =
        hold_at == NEVER ? NEVER : hold_at + static_cast<uint64_t>(ms_to_ns(o.hold_ms));
    uint64_t outlier_at = o.outlier_ms != 0 ? to_ns(o.outlier_after) : NEVER;
    const auto outlier_kind = o.outlier_kind == OutlierKind::Video ? StreamSchedule::Kind::Video
                                                                   : StreamSchedule::Kind::Audio;
    const bool pause_video = o.pause_kind != PauseKind::Audio;
    const bool pause_audio = o.pause_kind != PauseKind::Video;
    // A broken packet due inside a full pause is moved to the pause's end.
    if (pause_video && pause_audio && pause_at <= bad_at && bad_at < pause_end)
        bad_at = pause_end; // nothing at all is sent in the pause
    bool jumped = false, paused = false;
    const std::optional<CaptureRestart> restart = CaptureRestart::of(o);
    // With a new configuration, the frames from the restart's first on come from a new encoder.
    const uint64_t resume_frame =
        restart && o.restart_config ? restart->first_frame_after(video.fps) : NEVER;
    const VideoLoop& resumed_video = phone.restart_video ? *phone.restart_video : video;
    bool camera_stopped = false, camera_resumed = false, mic_stopped = false, mic_resumed = false;
    uint64_t sound_end = 0; // phone ns after t0 where the last audio block sent ends
    auto host_after_t0 = [&](uint64_t phone_ns) { return phone.clock.host_at(t0 + phone_ns); };

    // The timestamp that a packet due `send_time` after the start carries for `phone_time`.
    auto stamp = [&](uint64_t phone_time, uint64_t send_time) {
        // Packets due before the jump keep their timestamps; from the jump on, every timestamp is
        // shifted by `jump_ms`, and the jump's host time is recorded once.
        if (send_time < jump_at)
            return phone_time;
        if (!jumped) {
            phone.jump_at = start_ns + static_cast<int64_t>(jump_at);
            jumped = true;
        }
        return shifted(phone_time, ms_to_ns(o.jump_ms));
    };
    auto config_stamp = [&](uint64_t phone_time, uint64_t send_time) {
        // A fixed configuration timestamp, when given, overrides the stamp.
        return o.config_timestamp ? *o.config_timestamp : stamp(phone_time, send_time);
    };

    // The first video unit goes out ahead of any configuration.
    if (bad == BadPacket::VideoBeforeConfig &&
        !out.packet(PacketType::Video, stamp(t0, 0), video.units[0]))
        return;
    // A stream without video sends no configuration.
    if (o.video && !out.packet(PacketType::Config, config_stamp(t0, 0), video.config))
        return;

    StreamTiming timing;
    timing.fps = video.fps;
    timing.video = o.video;
    timing.audio = o.audio;
    timing.mic_block = o.mic_block;
    timing.mic_delay_ms = o.mic_delay_ms;
    timing.video_jitter_ms = o.video_jitter_ms;
    // The connection count mixes into the seed, so that each connection's jitter sequence differs.
    timing.seed = o.jitter_seed ^ (phone.connections.load() * 0x9E3779B97F4A7C15ull);
    StreamSchedule schedule(phone.clock, t0, timing);
    std::vector<uint8_t> samples;
    for (;;) {
        // `next` stays the same until `advance`, so a `continue` without `advance` looks at the
        // same packet again.
        const StreamSchedule::Packet& next = schedule.next();
        const uint64_t send_time =
            static_cast<uint64_t>(std::max<int64_t>(0, next.send_at - start_ns));

        // A disconnect that is due no later than the stall wins. The stream ends when its time
        // comes, or earlier if the connection is ended.
        if (disconnect_at <= send_time && disconnect_at <= stall_at) {
            connection.wait_until(at(disconnect_at));
            return;
        }
        if (stall_at <= send_time) {
            if (!connection.wait_until(at(stall_at)))
                return;
            // Silent but open until the reader leaves, the phone is detached, or its disconnect
            // time comes.
            for (;;) {
                Clock::time_point until = Clock::now() + STALL_POLL;
                if (disconnect_at != NEVER)
                    until = std::min(until, at(disconnect_at));
                if (!connection.wait_until(until))
                    return;
                if (disconnect_at != NEVER && Clock::now() >= at(disconnect_at))
                    return;
                if (peer_gone(fd))
                    return;
            }
        }
        // After the broken packet, `bad_at` becomes NEVER and the loop goes back without
        // `advance`, so the packet that was due is handled next.
        if (bad_at <= send_time) {
            if (!connection.wait_until(at(bad_at)))
                return;
            const uint64_t phone_time = phone.clock.phone_at(at(bad_at));
            const uint64_t timestamp = stamp(phone_time, bad_at);
            bool sent = false;
            switch (bad) {
            case BadPacket::BadMagic: {
                const uint8_t magic[4] = {'T', 'R', '0', '2'};
                sent = out.raw(magic, PacketType::Ignored, 0, timestamp, 0, {});
                break;
            }
            case BadPacket::ReservedBits:
                sent = out.raw(STREAM_MAGIC, PacketType::Ignored, 0, timestamp, 1, {});
                break;
            case BadPacket::OddAudioLength: {
                // One byte more than `mic_block` whole 16-bit samples; for example, a block of
                // 1024 gives 2049 bytes.
                const std::vector<uint8_t> odd(static_cast<std::size_t>(o.mic_block) * 2 + 1);
                sent = out.packet(PacketType::Audio, timestamp, odd);
                break;
            }
            case BadPacket::OversizeLength: {
                // The announced payload follows in full, so the stream stays well-formed for a
                // reader that does not check the limit.
                const std::vector<uint8_t> huge(STREAM_MAX_PAYLOAD + 1);
                sent = out.packet(PacketType::Ignored, timestamp, huge);
                break;
            }
            case BadPacket::BadConfiguration: {
                std::vector<uint8_t> config = video.config;
                // Only a copy is changed; `video.config` stays intact for later streams. The
                // configuration must hold at least four bytes.
                store_be32(config.data(), video.width + 16);
                sent = out.packet(PacketType::Config, config_stamp(phone_time, bad_at), config);
                break;
            }
            default:
                // Other kinds send nothing here but still count as sent, so the stream goes on.
                sent = true;
                break;
            }
            if (!sent)
                return;
            bad_at = NEVER;
            continue;
        }
        if (pause_at <= send_time) {
            // Waits once, until the pause starts, and records when it did.
            if (!paused) {
                if (!connection.wait_until(at(pause_at)))
                    return;
                phone.pause_at = start_ns + static_cast<int64_t>(pause_at);
                paused = true;
            }
            const bool pausing =
                next.kind == StreamSchedule::Kind::Video ? pause_video : pause_audio;
            // Packets of a paused kind that are due before the pause ends are dropped; those of
            // the other kind go on.
            if (send_time < pause_end && pausing) {
                schedule.advance(); // not captured, never sent
                continue;
            }
        }
        // Around a capture restart: not captured, or captured on the new footing.
        bool resumed = false;
        if (restart) {
            const bool is_video = next.kind == StreamSchedule::Kind::Video;
            // Phone ns after `t0`; for audio, `end` is where the block's last sample ends.
            const uint64_t begin = next.timestamp - t0;
            const uint64_t end = (next.first_sample + static_cast<uint64_t>(o.mic_block)) *
                                 NS_PER_SECOND / AUDIO_RATE; // of an audio block
            const auto capture = is_video ? restart->frame(begin) : restart->block(begin, end);
            bool& stopped = is_video ? camera_stopped : mic_stopped;
            // The first packet past the stop marks its device as stopped, once. The capture
            // restart time comes from video, or from audio when the stream has no video.
            if (capture != CaptureRestart::Capture::Before && !stopped) {
                stopped = true;
                if (is_video || !o.video)
                    phone.restart_at = host_after_t0(restart->camera_stop());
                if (!is_video)
                    phone.audio_stop_at = host_after_t0(restart->mic_stop());
            }
            if (capture == CaptureRestart::Capture::Lost) {
                schedule.advance();
                continue;
            }
            resumed = capture == CaptureRestart::Capture::After;
        }
        // Held up: what is due in the hold-up goes out at its end, stamped as captured.
        const bool held = hold_at <= send_time && send_time < hold_end;
        // Packets due inside the hold-up wait until it ends and go out together, but `stamp` still
        // gets their scheduled send time.
        if (held && phone.hold_at == 0)
            phone.hold_at = start_ns + static_cast<int64_t>(hold_at);
        if (!connection.wait_until(at(held ? hold_end : send_time)))
            return;
        uint64_t timestamp = stamp(next.timestamp, send_time);
        if (resumed) {
            timestamp = shifted(timestamp, restart->shift_ns());
            const bool is_video = next.kind == StreamSchedule::Kind::Video;
            if (is_video && !camera_resumed) {
                camera_resumed = true;
                phone.resume_at = host_after_t0(restart->camera_resume());
                // Taken before the first resumed frame is sent, so it counts only the frames from
                // before the restart.
                phone.frames_at_resume = phone.frames.load();
                // The new encoder's configuration goes ahead of its first frame.
                if (o.restart_config &&
                    !out.packet(PacketType::Config,
                                o.config_timestamp ? *o.config_timestamp : timestamp,
                                resumed_video.config))
                    return;
            }
            if (!is_video && !mic_resumed) {
                mic_resumed = true;
                if (!o.video)
                    phone.resume_at = host_after_t0(restart->camera_resume());
                phone.audio_resume_at = host_after_t0(restart->mic_resume());
                // Phone ns between the end of the last block sent and this block's start; for
                // example, 1.0 s and 1.3 s give 300000000.
                phone.audio_gap = static_cast<int64_t>(next.timestamp - t0 - sound_end);
            }
        }
        // Only the first packet of the chosen kind at or after `outlier_at` is shifted; after that
        // `outlier_at` is NEVER.
        if (next.kind == outlier_kind && outlier_at <= send_time) {
            timestamp = shifted(timestamp, ms_to_ns(o.outlier_ms));
            phone.outlier_at = start_ns + static_cast<int64_t>(outlier_at);
            outlier_at = NEVER;
        }
        if (next.kind == StreamSchedule::Kind::Video) {
            const std::vector<uint8_t>& unit =
                resumed && next.index >= resume_frame
                    ? resumed_video.units[(next.index - resume_frame) % resumed_video.units.size()]
                    : video.units[next.index % video.units.size()];
            if (!out.packet(PacketType::Video, timestamp, unit))
                return;
            // A reader that falls behind fills the socket, and the sending falls behind too.
            const int64_t behind =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - at(send_time))
                    .count();
            phone.send_lateness = behind;
            if (behind > phone.max_send_lateness)
                phone.max_send_lateness = behind;
        } else {
            audio_block(next.first_sample, static_cast<std::size_t>(o.mic_block), samples);
            if (!out.packet(PacketType::Audio, timestamp, samples))
                return;
            // Recorded for `audio_gap` when the microphone resumes.
            sound_end = (next.first_sample + static_cast<uint64_t>(o.mic_block)) * NS_PER_SECOND /
                        AUDIO_RATE;
        }
        // Moves on only after the packet has been sent.
        schedule.advance();
    }
}

} // namespace tarvi::sim
