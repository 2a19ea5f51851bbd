// orvanto-sim: a stand-in for usbmuxd and for phones running the companion app.
//
// The simulator listens on a Unix socket and answers "ListDevices" and "Connect" the way Debian's
// usbmuxd does (XML property lists, "DeviceID" at both levels). A successful "Connect" to port
// 52148 turns the connection into the phone's packet stream: a configuration packet, H.264 access
// units (from an Annex-B file or a built-in moving test pattern) and 16-bit mono 48 kHz PCM, in
// real time. Usable in-process (tests, demo) and from the `orvanto-sim` command line. In-process,
// scripts (tools/sim/script.hpp) make it misbehave on chosen connections, for the client's tests.
#pragma once

#include "tools/sim/phone_clock.hpp"
#include "tools/sim/script.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvi::sim {

enum class BadPacket {
    None,
    BadMagic,          // a header whose magic is not "TR01"
    ReservedBits,      // a header with non-zero reserved bytes
    OddAudioLength,    // an audio packet of odd length
    OversizeLength,    // a header announcing more than 4 MiB
    VideoBeforeConfig, // the connection starts with a video packet
    BadConfiguration,  // a configuration whose declared size disagrees with its SPS
};

// Parses "magic", "reserved", "odd-audio", "oversize", "video-before-config", "bad-config".
[[nodiscard]] bool parse_bad_packet(const std::string& name, BadPacket& out);

// What a phone's clock reads when its simulator is made: about an hour of uptime, so that its
// timestamps are plainly not the host's. No stream's timestamp is earlier.
inline constexpr uint64_t PHONE_CLOCK_START = 3600ull * 1000000000ull;
// The bounds of the timestamp jump and the outlier, in milliseconds: 2^62 ns either way (about 146
// years), and no jump back past the phone clock's start, so that a timestamp stays within
// [0, 2^63). The pause stays below the reader's 2-second receive time-out.
inline constexpr double MAX_TIMESTAMP_OFFSET_MS = 0x1p62 / 1e6;
inline constexpr double MIN_JUMP_MS = -static_cast<double>(PHONE_CLOCK_START) / 1e6;
inline constexpr double PAUSE_LIMIT_MS = 2000;

enum class OutlierKind { Video, Audio };
enum class PauseKind { Both, Video, Audio };

struct PhoneOptions {
    std::string serial = "00008110-000A1B2C3D4E5F60";
    uint32_t id = 1;
    std::string connection_type = "USB";
    bool refuse = false;         // answer Connect with Number 3 (no app listening)
    double disconnect_after = 0; // seconds into each stream, then close the tunnel; 0 = never
    double stall_after = 0;      // seconds into each stream, then send nothing, tunnel open
    BadPacket bad_packet = BadPacket::None; // sent once, on the first stream only
    double bad_after = 1.0; // seconds into that stream (VideoBeforeConfig: at its start)
    std::string h264_file;  // Annex-B file to loop; empty = built-in pattern
    int width = 640;        // built-in pattern only
    int height = 480;
    int fps = 30;
    bool audio = true;
    bool video = true; // false: neither configuration nor video, the microphone alone

    // The phone's clock against the host's, in parts per million (positive: fast). It sets the
    // timestamps, the pace of the frames and the microphone's sample clock alike.
    double clock_ppm = 0;
    // Samples per audio packet. A packet carries the phone time of its first sample and is sent
    // once its last sample is recorded, `mic_delay_ms` later.
    int mic_block = 480;
    double mic_delay_ms = 0;
    // Each video packet is sent up to this much late (uniformly; frames stay in order), drawn
    // from a generator seeded with `jitter_seed` and the stream's number.
    double video_jitter_ms = 0;
    uint64_t jitter_seed = 1;

    // Timestamps that misbehave, on every stream alike. Each event takes effect `..._after`
    // seconds into the stream (on the host's clock, as disconnect and stall) and concerns the
    // packets due to be sent from then on; an amount of 0 turns it off.
    //
    // A jump, as when the app restarts its capture session: from then on every timestamp
    // (configuration, video, audio, broken packets) is `jump_ms` later, or earlier when negative,
    // than the phone's clock says. Pace and content stay as they were, so the flash and beep remain
    // on the phone seconds counted from `stream_start`. Each new stream starts on the clock again.
    // MIN_JUMP_MS to MAX_TIMESTAMP_OFFSET_MS.
    double jump_ms = 0;
    double jump_after = 1.0;
    // A pause in capture: the frames and audio blocks due within `pause_ms` from then on are
    // never sent, and the stream goes on with those due next, stamped by the unchanged clock.
    // Below PAUSE_LIMIT_MS. The first frames after it refer to pictures that were not sent, so a
    // decoder may show damage until the next key picture (every 2 s in the test pattern). A
    // broken packet due in the pause comes when it ends. `pause_kind` pauses one stream alone;
    // the other, and the broken packet, then go on as usual.
    double pause_ms = 0;
    double pause_after = 1.0;
    PauseKind pause_kind = PauseKind::Both;
    // A hold-up (a busy computer, a cable that stalls): nothing is sent for `hold_ms` from then
    // on, and then everything captured in the meantime at once, stamped as captured. Below
    // PAUSE_LIMIT_MS.
    double hold_ms = 0;
    double hold_after = 1.0;
    // One stray timestamp: the first packet of `outlier_kind` sent from then on carries a timestamp
    // `outlier_ms` off what it would carry otherwise (held within [0, 2^63)); its content and
    // every other packet are as usual. At most MAX_TIMESTAMP_OFFSET_MS either way.
    double outlier_ms = 0;
    double outlier_after = 1.0;
    OutlierKind outlier_kind = OutlierKind::Video;
    // When set, every configuration packet carries this timestamp (below 2^63), whatever the
    // clock, the jump and the restart.
    std::optional<uint64_t> config_timestamp;

    // A capture restart, as when the user switches lens, a call takes the camera or the app
    // reconfigures its encoder. `restart_after` seconds into the stream (on the host's clock) the
    // camera stops capturing, and it resumes `restart_ms` later on the phone's clock (0 to below
    // PAUSE_LIMIT_MS): the frames whose capture time falls in between are never captured nor
    // sent. The microphone stops `restart_audio_stop_ms` after the camera (before it when
    // negative) and resumes `restart_audio_resume_ms` after the camera resumes; an audio block is
    // sent when it was recorded whole before the stop, or begins at or after the resumption. Each
    // stream resumes on its usual grid of frames and blocks, with the content of the time captured
    // (the flash and beep stay together), and every packet of it from then on is stamped
    // `restart_shift_ms` off the phone's clock (MIN_JUMP_MS to MAX_TIMESTAMP_OFFSET_MS; on top of a
    // jump). With `restart_config` the phone sends a configuration packet just before its first
    // frame after the resumption, and that frame is a key picture: the pattern's pictures come
    // from a loop encoded anew from that frame on, a file= stream starts over at its first
    // picture. Without it the frames go on as before, referring to pictures that were not sent, as
    // after a pause. Unset: no restart.
    std::optional<double> restart_ms;
    double restart_after = 1.0;
    double restart_shift_ms = 0;
    double restart_audio_stop_ms = 0;
    double restart_audio_resume_ms = 0;
    bool restart_config = false;
};

struct PhoneStats {
    uint64_t connections = 0;   // Connect requests answered with Number 0
    uint64_t refused = 0;       // Connect requests refused
    uint64_t frames_sent = 0;   // video packets written
    uint64_t audio_packets = 0; // audio packets written
    uint64_t bytes_sent = 0;
    bool streaming = false; // a stream to this phone is open now
    // The phone's clock, and what it read when its latest stream began (the timestamp of that
    // stream's configuration packet unless a jump at 0 s or `config_timestamp` changes it; 0
    // before the first stream). The flash and beep of the test pattern start at that phone time
    // and every phone second after it, whatever the timestamps say.
    PhoneClock clock;
    uint64_t stream_start = 0;
    // How far behind its own schedule the phone's latest video packet was sent (a reader that
    // cannot keep up fills the socket and holds the phone back), and the most so far, in ns.
    int64_t send_lateness_ns = 0;
    int64_t max_send_lateness_ns = 0;
    // The host instants (nanoseconds of std::chrono::steady_clock) at which the latest stream's
    // timing events took effect: its start plus `jump_after`, `pause_after` (the pause ends
    // `pause_ms` later), `hold_after` or `outlier_after` (the outlier is the first packet of its
    // kind sent from then on). 0 until the event has happened in that stream.
    int64_t jump_at_ns = 0;
    int64_t pause_at_ns = 0;
    int64_t hold_at_ns = 0;
    int64_t outlier_at_ns = 0;
    // The latest stream's capture restart, on the host's clock (ns of std::chrono::steady_clock):
    // when the camera and the microphone stopped and resumed capturing, each set as the stream
    // passes it (a stop once a packet due after it comes up, a resumption once the first packet
    // captured after it is sent; a phone without video sets the camera's along with the
    // microphone's). `frames_at_resume` is `frames_sent` just before the first frame after the
    // resumption; `audio_gap_ns` the phone's own hole in the sound, in phone ns: from the end of
    // the last block sent before the stop to the first sample sent after the resumption.
    int64_t restart_at_ns = 0;
    int64_t resume_at_ns = 0;
    int64_t audio_stop_at_ns = 0;
    int64_t audio_resume_at_ns = 0;
    uint64_t frames_at_resume = 0;
    int64_t audio_gap_ns = 0;
};

class Simulator {
public:
    Simulator();
    ~Simulator(); // stops everything, closes every connection, removes the socket file
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Starts serving on `path` (an existing socket file is replaced). Empty `path`: a fresh
    // temporary path. False when the socket cannot be bound.
    [[nodiscard]] bool start(const std::string& path = "");
    // Listens on 127.0.0.1, on a port the system picks, instead of a Unix socket.
    [[nodiscard]] bool start_tcp();
    const std::string& path() const; // empty when listening on TCP
    // The value of USBMUXD_SOCKET_ADDRESS that reaches the simulator: "UNIX:<path>" or
    // "127.0.0.1:<port>".
    std::string address() const;
    void stop();

    // Records every connection accepted from now on, for `finish` (`expect` implies it).
    void record_connections();
    // Queues a script: each is used, in order, on one connection accepted from now on, in place of
    // usbmuxd's answers. The thread that queues a script is the one its interruptions signal.
    void expect(Script script);
    // Follows `script` on every connection that no queued script claims; nullopt: usbmuxd's
    // answers again.
    void set_default_script(std::optional<Script> script);
    // Takes the connections already waiting to be accepted, lets every scripted one end (a drip or
    // flood at once, once it has seen whether the client closed), ends the others, stops, and
    // returns what each recorded connection carried, in the order accepted.
    std::vector<Seen> finish();

    // Phones can come and go while the simulator runs. `detach` also ends the phone's streams.
    // False when the options cannot be used (for instance an unreadable or invalid file).
    [[nodiscard]] bool attach(const PhoneOptions& phone);
    bool detach(const std::string& serial);

    // Answers every request one byte every `seconds` (0, the default: at once), as a daemon that
    // hangs or is overloaded does: each byte comes well inside a client's 2-second receive
    // time-out, so only a deadline for the whole exchange ends the wait. Phones attached are
    // still listed, in the answer that drips.
    void set_drip(double seconds);

    // Why the last failed `start` or `attach` failed, for people to read.
    std::string last_error() const;

    // Counters of an attached phone (all zero for a serial that is not attached).
    PhoneStats stats(const std::string& serial) const;
    // Serials of the attached phones, in the order in which ListDevices reports them.
    std::vector<std::string> serials() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The built-in test pattern, so that tests know what the picture must show. Eight vertical
// colour bars fill the top three quarters (left to right: white, yellow, cyan, green, magenta,
// red, blue, black; full-intensity RGB); the bottom quarter is dark grey (RGB 32,32,32) with a
// white box moving left to right, and its right-most eighth is a "flash" square that is white for
// the first 100 ms of every second of stream time and black otherwise. The audio is a quiet
// 440 Hz tone (about -30 dBFS) with a 1 kHz beep (about -6 dBFS) during the same 100 ms.
struct Rgb {
    uint8_t r, g, b;
};
inline constexpr Rgb PATTERN_BARS[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                        {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

} // namespace tarvi::sim
