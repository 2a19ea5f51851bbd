// orvanto-sim: the simulator's command line.
#include "tools/sim/simulator.hpp"
#include "tools/sim/stuck.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using tarvi::sim::PhoneOptions;
using tarvi::sim::PhoneStats;
using tarvi::sim::Simulator;
using tarvi::sim::Stuck;
using tarvi::sim::stuck_script;

// Printed on stdout by -h and --help. The ranges it quotes are checked in parse_phone and
// parse_arguments, whose error messages repeat the same numbers as literal text, so a changed
// range has to be changed in all three places.
constexpr const char* USAGE =
    R"(Usage: orvanto-sim [--socket PATH] [--phone PHONE]... [--drip S] [--stuck KIND]
                   [--duration S] [--quiet]

Simulates the usbmuxd daemon and iPhones running the Orvanto app, for testing the Orvanto OBS
source (or any libusbmuxd client) without a phone. It answers "ListDevices" and "Connect" like
usbmuxd; a Connect to port 52148 of a phone turns the connection into that phone's packet stream:
a configuration packet, H.264 video and 48 kHz mono PCM audio, sent in real time.

Options:
  --socket PATH    listen on the Unix socket PATH (an existing socket there is replaced).
                   Default: a fresh temporary path, printed at start. The system daemon's
                   /var/run/usbmuxd is used only when given here explicitly.
  --phone PHONE    attach a phone; repeat for several. Without --phone (and --drip or
                   --stuck) one default phone is attached.
  --drip S         play a daemon that hangs or is overloaded: answer every request one byte
                   every S seconds (for instance 1.5). Each byte comes before a client's
                   2-second receive time-out, so only a client with a deadline for the whole
                   exchange gives up. No phone is attached unless --phone asks for one (it is
                   listed in the dripping answer, but no tunnel opens in time). With the Orvanto
                   source, the phone list in its properties holds "Automatic" only, as with no
                   daemon, after 2 seconds.
  --stuck KIND     play a daemon that is stuck on every connection: "silent" takes each
                   request and never answers; "flood" announces a 4 MiB answer and sends
                   1 KiB a millisecond of it, never finishing. As with --drip, only a client
                   with a deadline for the whole exchange gives up, and no phone is attached
                   unless --phone asks for one (none is ever listed).
  --duration S     stop after S seconds (default: run until Ctrl-C or SIGTERM).
  --quiet          no status line.
  -h, --help       show this help and exit.

A PHONE is a comma-separated list of key=value items and flags, for instance
  --phone serial=PHONE-A,size=1280x720,fps=60 --phone serial=PHONE-B,refuse
Keys:
  serial=TEXT      serial number (default 00008110-000A1B2C3D4E5F60 for the first phone;
                   later phones get "-2", "-3", ... appended)
  id=N             usbmuxd device id, 1 or more (default: 1, 2, 3, ... in order)
  type=TEXT        connection type reported by ListDevices (default USB; e.g. Network)
  refuse           answer Connect with result 3, as when the app is not running
  disconnect=S     close the tunnel S seconds into every stream
  stall=S          send nothing more S seconds into every stream; the tunnel stays open until
                   the reader leaves, the simulator stops, or disconnect= comes
  bad=KIND         send one broken packet on the phone's first stream only; KIND is one of
                     magic                a header whose magic is "TR02"
                     reserved             a header with reserved bytes 00 00 00 01
                     odd-audio            an audio packet of odd length
                     oversize             a header announcing 4194305 payload bytes
                     video-before-config  a video packet before the configuration
                     bad-config           a configuration whose width disagrees with its SPS
  bad-after=S      when to send it, in seconds into the stream (default 1; video-before-config
                   is always sent first)
  file=PATH        loop this Annex-B H.264 file (e.g. made by ffmpeg ... -f h264 out.h264)
                   instead of the built-in test pattern
  size=WxH         test pattern size, even numbers from 16 to 3840 (default 640x480)
  fps=N            frame rate, 1 to 240 (default 30); also the pace at which file= is sent
  noaudio          send no audio
  novideo          send neither the configuration nor video: the microphone alone
  clock=RATE       the phone's clock against this computer's, e.g. +300ppm, -300ppm or 0
                   (default 0; at most +-10000ppm). It sets the timestamps, the pace of the
                   frames and the microphone's sample clock: a phone at +300ppm sends 48014.4
                   samples and fps*1.0003 frames per second of this computer's clock
  micblock=N       samples per audio packet, 1 to 48000 (default 480, 10 ms). A packet is sent
                   when its last sample has been recorded; its timestamp is the phone time of
                   its first sample
  micdelay=MS      send each audio packet MS milliseconds after its block is full (default 0)
  jitter=MS        send each video packet up to MS milliseconds late (uniformly, from a
                   seeded generator, frames kept in order; default 0)

Timestamps that misbehave, on every stream. Each takes effect S seconds into the stream (the
-after= keys, default 1) and concerns the packets due from then on. An amount of time T is in
milliseconds, or in seconds with an "s" suffix: jump=+250, jump=-1.5s, outlier=-1080s.
  jump=T           from jump-after= on, every timestamp (configuration, video, audio) is T later
                   (earlier when negative) than the phone's clock, as when the app restarts its
                   capture session; the pace and the pictures and sound stay as they were, so
                   the flash and beep keep their place. -3600000 (-3600s, back to the phone
                   clock's start at one hour) to 2^62 ns (4611686018427 ms, about 146 years)
  jump-after=S
  pause=T          from pause-after= on, send nothing for T (0 to below 2000 ms, the reader's
                   receive time-out): the frames and audio blocks due then are never sent, and
                   the stream goes on with those due next on the unchanged clock. Frames after
                   the pause refer to pictures that were not sent: a decoder may show damage
                   until the next key picture (every 2 s in the test pattern)
  pause-after=S
  pause-kind=K     video, audio or both (default): which stream pauses; the other goes on
  hold=T           from hold-after= on, send nothing for T (0 to below 2000 ms), then everything
                   captured in the meantime at once, stamped as captured: a computer or cable
                   that stalls for a moment
  hold-after=S
  outlier=T        one packet, the first of outlier-kind= sent from outlier-after= on, carries
                   a timestamp T off (held within 0 to 2^63-1; at most 2^62 ns either way, so
                   -1080s is 18 minutes early and 3e12 nearly a century late)
  outlier-after=S
  outlier-kind=K   video (default) or audio
  config-ts=NS     the configuration packet's timestamp, in nanoseconds (0 to 2^63-1), instead
                   of the phone's clock

A capture restart, as when the user switches lens, a call takes the camera or the app
reconfigures its encoder:
  restart=GAP      from restart-after= on, the camera and the microphone capture nothing for GAP
                   (0 to below 2000 ms, on the phone's clock) and send nothing of that time; then
                   they resume, each on its usual grid of frames and audio blocks, with the
                   pictures and sound of the time captured (the flash and beep stay together)
  restart-after=S  when the camera stops, in seconds into the stream (default 1)
  restart-shift=T  every timestamp (configuration, video, audio) after the resumption is T off
                   the phone's clock (default 0; a new epoch: -15s), from -3600000 to
                   4611686018427 ms
  restart-audio-stop=T
                   the microphone stops T after the camera (default 0; -100: 0.1 s before it);
                   an audio block is sent when it was recorded whole before the stop
  restart-audio-resume=T
                   the microphone resumes T after the camera (default 0; +20: 20 ms later).
                   Each is less than 2000 ms either way, and the microphone's own gap (GAP
                   minus the stop plus the resumption) is 0 to below 2000 ms
  restart-config=1 as it resumes, the phone sends a new configuration packet and begins with a
                   key picture (a new encoder); file= streams start over at their first picture.
                   Without it (0, the default) the frames after the gap refer to pictures that
                   were not sent, as after pause=

The test pattern: colour bars, a box moving along a grey strip and a square at the bottom right
that flashes white for the first 100 ms of every second. The audio is a quiet 440 Hz tone with a
1 kHz beep during the flash, so that picture and sound sync can be checked by eye and ear.
Flash and beep start together at the phone time at which the stream begins and every phone
second after it, whatever the clock rate and whatever jump=, pause=, restart= or outlier= do to
the timestamps (file= streams carry the same beep).

Pointing clients at the simulator (libusbmuxd's tools and the Orvanto source both read
USBMUXD_SOCKET_ADDRESS; the "UNIX:" prefix is required):
  export USBMUXD_SOCKET_ADDRESS=UNIX:<path printed at start>
  inetcat 52148 < /dev/zero | xxd | head     # raw stream of the first phone
  inetcat -u SERIAL 52148 < /dev/zero | ...  # a given phone
  obs                                        # OBS started from this shell

While it runs, a status line on stderr shows for each phone the open streams, the frames,
audio packets and bytes sent, and the frame rate. SIGINT (Ctrl-C) and SIGTERM stop it cleanly
and remove the socket file.
)";

// Always returns at least one part: "" gives one empty string and "a,,b" gives "a", "", "b". When
// no separator is left, end is npos and substr takes the rest of the text.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Rejects a trailing unit ("1.5s" fails at the "s"), inf, nan and negative values; strtod still
// skips leading spaces. micdelay= and jitter= reuse it for a plain non-negative number of
// milliseconds.
std::optional<double> parse_seconds(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return value;
}

// "+300ppm", "-300ppm", "0", "12.5ppm": parts per million, the suffix optional.
std::optional<double> parse_ppm(std::string text) {
    // The suffix is stripped only when something comes before it, so "ppm" alone stays and fails
    // in strtod; "+300ppm" becomes "+300" and gives 300.
    if (text.size() > 3 && text.compare(text.size() - 3, 3, "ppm") == 0)
        text.resize(text.size() - 3);
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value) || std::fabs(value) > 10000)
        return std::nullopt;
    return value;
}

// "250", "+250ms", "-1.5s", "3e12": a signed amount of time in milliseconds ("s": seconds).
std::optional<double> parse_offset_ms(std::string text) {
    double scale = 1;
    // "ms" is tested before "s"; otherwise "250ms" would lose only its "s" and leave "250m", which
    // fails. "-1.5s" gives -1.5 * 1000 = -1500, and an overflow such as "1e308s" becomes inf and
    // is refused.
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
        text.resize(text.size() - 2);
    } else if (text.size() > 1 && text.back() == 's') {
        text.pop_back();
        scale = 1000;
    }
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end) * scale;
    if (*end != '\0' || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<long long> parse_integer(const std::string& text, long long low, long long high) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    // errno is cleared so that an ERANGE from strtoll is told apart from an in-range value; both
    // bounds are inclusive.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || value < low || value > high)
        return std::nullopt;
    return value;
}

// Fills `phone` from PHONE; false with a message in `error`.
[[nodiscard]] bool parse_phone(const std::string& description, PhoneOptions& phone, bool& has_id,
                               bool& has_serial, std::string& error) {
    // Empty items are skipped, so a trailing comma is harmless and an empty description leaves
    // every default. A key given twice takes its last value: "fps=30,fps=60" gives 60.
    for (const std::string& item : split(description, ',')) {
        if (item.empty())
            continue;
        const std::size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        // Without '=', the whole item is the key and the value is empty; "serial=" is not a flag
        // but a key with an empty value.
        const bool flag = equals == std::string::npos;
        const std::string value = flag ? "" : item.substr(equals + 1);
        auto bad = [&](const char* what) {
            error = "phone " + key + ": " + what + " (got \"" + value + "\")";
            return false;
        };
        // Only refuse, noaudio and novideo may stand without a value; any other bare word, known
        // key or not, gets this message.
        if (flag && key != "refuse" && key != "noaudio" && key != "novideo") {
            error = "phone option \"" + key + "\" needs a value (" + key + "=...)";
            return false;
        }
        if (key == "serial") {
            if (value.empty())
                return bad("must not be empty");
            phone.serial = value;
            has_serial = true;
        } else if (key == "id") {
            // The range fits uint32_t, so the cast below loses nothing.
            const auto id = parse_integer(value, 1, 4294967295LL);
            if (!id)
                return bad("must be a whole number from 1 to 4294967295");
            phone.id = static_cast<uint32_t>(*id);
            has_id = true;
        } else if (key == "type") {
            phone.connection_type = value;
        } else if (key == "refuse") {
            phone.refuse = true;
        } else if (key == "noaudio") {
            phone.audio = false;
        } else if (key == "novideo") {
            phone.video = false;
        } else if (key == "disconnect" || key == "stall" || key == "bad-after" ||
                   key == "jump-after" || key == "pause-after" || key == "hold-after" ||
                   key == "outlier-after" || key == "restart-after") {
            // These eight keys share one parse; the conditional chain yields a reference to the
            // chosen field, with outlier-after as the last case, so these fields have to keep one
            // type for the assignment to work.
            const auto seconds = parse_seconds(value);
            if (!seconds)
                return bad("must be a number of seconds, 0 or more");
            (key == "disconnect"      ? phone.disconnect_after
             : key == "stall"         ? phone.stall_after
             : key == "bad-after"     ? phone.bad_after
             : key == "jump-after"    ? phone.jump_after
             : key == "pause-after"   ? phone.pause_after
             : key == "hold-after"    ? phone.hold_after
             : key == "restart-after" ? phone.restart_after
                                      : phone.outlier_after) = *seconds;
        } else if (key == "jump") {
            const auto ms = parse_offset_ms(value);
            // The bounds come from tarvi::sim constants, while the message spells out the numbers.
            if (!ms || *ms < tarvi::sim::MIN_JUMP_MS || *ms > tarvi::sim::MAX_TIMESTAMP_OFFSET_MS)
                return bad("must be milliseconds (seconds with \"s\") from -3600000 to "
                           "4611686018427");
            phone.jump_ms = *ms;
        } else if (key == "pause") {
            const auto ms = parse_offset_ms(value);
            // The upper bound is exclusive: 1999.9 passes, 2000 and "2s" fail.
            if (!ms || *ms < 0 || *ms >= tarvi::sim::PAUSE_LIMIT_MS)
                return bad("must be milliseconds (seconds with \"s\") from 0 to below 2000");
            phone.pause_ms = *ms;
        } else if (key == "hold") {
            const auto ms = parse_offset_ms(value);
            if (!ms || *ms < 0 || *ms >= tarvi::sim::PAUSE_LIMIT_MS)
                return bad("must be milliseconds (seconds with \"s\") from 0 to below 2000");
            phone.hold_ms = *ms;
        } else if (key == "outlier") {
            const auto ms = parse_offset_ms(value);
            // fabs makes the limit the same in both directions: -1080s passes, as does 3e12.
            if (!ms || std::fabs(*ms) > tarvi::sim::MAX_TIMESTAMP_OFFSET_MS)
                return bad("must be milliseconds (seconds with \"s\"), at most 4611686018427 "
                           "either way");
            phone.outlier_ms = *ms;
        } else if (key == "pause-kind") {
            if (value != "video" && value != "audio" && value != "both")
                return bad("must be video, audio or both");
            phone.pause_kind = value == "video"   ? tarvi::sim::PauseKind::Video
                               : value == "audio" ? tarvi::sim::PauseKind::Audio
                                                  : tarvi::sim::PauseKind::Both;
        } else if (key == "restart") {
            const auto ms = parse_offset_ms(value);
            if (!ms || *ms < 0 || *ms >= tarvi::sim::PAUSE_LIMIT_MS)
                return bad("must be milliseconds (seconds with \"s\") from 0 to below 2000");
            phone.restart_ms = *ms;
        } else if (key == "restart-shift") {
            const auto ms = parse_offset_ms(value);
            if (!ms || *ms < tarvi::sim::MIN_JUMP_MS || *ms > tarvi::sim::MAX_TIMESTAMP_OFFSET_MS)
                return bad("must be milliseconds (seconds with \"s\") from -3600000 to "
                           "4611686018427");
            phone.restart_shift_ms = *ms;
        } else if (key == "restart-audio-stop" || key == "restart-audio-resume") {
            const auto ms = parse_offset_ms(value);
            // Each offset is checked alone here, less than PAUSE_LIMIT_MS either way.
            if (!ms || std::fabs(*ms) >= tarvi::sim::PAUSE_LIMIT_MS)
                return bad("must be milliseconds (seconds with \"s\"), less than 2000 either way");
            (key == "restart-audio-stop" ? phone.restart_audio_stop_ms
                                         : phone.restart_audio_resume_ms) = *ms;
        } else if (key == "restart-config") {
            // Only exactly "0" or "1"; "true" or "01" fail.
            if (value != "0" && value != "1")
                return bad("must be 0 or 1");
            phone.restart_config = value == "1";
        } else if (key == "outlier-kind") {
            if (value != "video" && value != "audio")
                return bad("must be video or audio");
            phone.outlier_kind =
                value == "video" ? tarvi::sim::OutlierKind::Video : tarvi::sim::OutlierKind::Audio;
        } else if (key == "config-ts") {
            // The upper bound is the largest long long, so the cast to uint64_t keeps the value.
            const auto ns = parse_integer(value, 0, std::numeric_limits<long long>::max());
            if (!ns)
                return bad("must be a whole number of nanoseconds from 0 to 2^63-1");
            phone.config_timestamp = static_cast<uint64_t>(*ns);
        } else if (key == "bad") {
            // The name check and the stored kind come from tarvi::sim::parse_bad_packet.
            if (!tarvi::sim::parse_bad_packet(value, phone.bad_packet))
                return bad("must be magic, reserved, odd-audio, oversize, video-before-config "
                           "or bad-config");
        } else if (key == "file") {
            if (value.empty())
                return bad("must name a file");
            phone.h264_file = value;
        } else if (key == "size") {
            // Splits on a lower-case x only: "640x480" passes; "640X480", "640x480x1" and
            // "641x480" fail.
            const std::vector<std::string> sides = split(value, 'x');
            const auto width = sides.size() == 2 ? parse_integer(sides[0], 16, 3840) : std::nullopt;
            const auto height =
                sides.size() == 2 ? parse_integer(sides[1], 16, 3840) : std::nullopt;
            if (!width || !height || *width % 2 != 0 || *height % 2 != 0)
                return bad("must be WIDTHxHEIGHT, even numbers from 16 to 3840");
            phone.width = static_cast<int>(*width);
            phone.height = static_cast<int>(*height);
        } else if (key == "clock") {
            const auto ppm = parse_ppm(value);
            if (!ppm)
                return bad("must be a rate such as +300ppm, -300ppm or 0, within +-10000ppm");
            phone.clock_ppm = *ppm;
        } else if (key == "micblock") {
            const auto samples = parse_integer(value, 1, 48000);
            if (!samples)
                return bad("must be a whole number of samples from 1 to 48000");
            phone.mic_block = static_cast<int>(*samples);
        } else if (key == "micdelay" || key == "jitter") {
            const auto ms = parse_seconds(value); // a plain non-negative number
            // The cap is 10000 ms for both keys.
            if (!ms || *ms > 10000)
                return bad("must be a number of milliseconds from 0 to 10000");
            (key == "micdelay" ? phone.mic_delay_ms : phone.video_jitter_ms) = *ms;
        } else if (key == "fps") {
            const auto fps = parse_integer(value, 1, 240);
            if (!fps)
                return bad("must be a whole number from 1 to 240");
            phone.fps = static_cast<int>(*fps);
        } else {
            error = "unknown phone option \"" + key + "\" (see --help)";
            return false;
        }
    }
    return true;
}

// socket stays empty unless --socket gives a path, which may not be empty; drip 0 means no
// dripping; duration unset means running until a signal.
struct Options {
    std::string socket;
    std::vector<PhoneOptions> phones;
    std::optional<double> duration;
    double drip = 0;
    std::optional<Stuck> stuck;
    bool quiet = false;
};

// 0: go on; otherwise the exit status.
int parse_arguments(int argc, char** argv, Options& options) {
    // Returns -1 after --help, which main turns into exit status 0, and 2 on any usage error.
    // Phone descriptions are collected first and parsed only after every argument, so each phone's
    // position is known for its default id and serial.
    std::vector<std::string> descriptions;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the value and moves i past it; an option given last fails
        // with this message. A repeated option keeps its last value, except --phone, which adds a
        // phone each time.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvanto-sim: %s needs a value (see --help)\n", arg.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return -1;
        } else if (arg == "--socket") {
            if (!value(options.socket))
                return 2;
            if (options.socket.empty()) {
                std::fprintf(stderr, "orvanto-sim: --socket needs a path\n");
                return 2;
            }
        } else if (arg == "--phone") {
            if (!value(text))
                return 2;
            descriptions.push_back(text);
        } else if (arg == "--duration") {
            if (!value(text))
                return 2;
            options.duration = parse_seconds(text);
            if (!options.duration) {
                std::fprintf(stderr, "orvanto-sim: --duration must be a number of seconds\n");
                return 2;
            }
        } else if (arg == "--drip") {
            if (!value(text))
                return 2;
            const std::optional<double> seconds = parse_seconds(text);
            // --drip accepts more than 0 and at most 3600 seconds; 0 is refused because it means
            // off.
            if (!seconds || *seconds <= 0 || *seconds > 3600) {
                std::fprintf(stderr, "orvanto-sim: --drip must be a number of seconds above 0, "
                                     "at most 3600\n");
                return 2;
            }
            options.drip = *seconds;
        } else if (arg == "--stuck") {
            if (!value(text))
                return 2;
            if (text != "silent" && text != "flood") {
                std::fprintf(stderr, "orvanto-sim: --stuck must be silent or flood\n");
                return 2;
            }
            // "flood" maps to Stuck::Floods.
            options.stuck = text == "silent" ? Stuck::Silent : Stuck::Floods;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else {
            std::fprintf(stderr, "orvanto-sim: unknown argument \"%s\" (see --help)\n",
                         arg.c_str());
            return 2;
        }
    }
    // An empty description parses to a phone with every default, attached only when nothing else
    // would run.
    if (descriptions.empty() && options.drip == 0 && !options.stuck)
        descriptions.emplace_back();
    for (std::size_t n = 0; n < descriptions.size(); ++n) {
        PhoneOptions phone;
        bool has_id = false, has_serial = false;
        std::string error;
        if (!parse_phone(descriptions[n], phone, has_id, has_serial, error)) {
            std::fprintf(stderr, "orvanto-sim: %s\n", error.c_str());
            return 2;
        }
        // The default id is the phone's 1-based position among the --phone options, whatever ids
        // other phones set explicitly.
        if (!has_id)
            phone.id = static_cast<uint32_t>(n + 1);
        // The first phone keeps the serial PhoneOptions starts with; three phones without serial=
        // get it bare, with "-2" and with "-3".
        if (!has_serial && n > 0)
            phone.serial += "-" + std::to_string(n + 1);
        options.phones.push_back(phone);
    }
    return 0;
}

std::string human_bytes(uint64_t bytes) {
    char text[32];
    // Below 1 MiB everything is shown in KiB, so 512 bytes shows as "0.5 KiB"; 3,221,225,472 bytes
    // shows as "3.00 GiB".
    if (bytes >= 1024ull * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / (1 << 30));
    else if (bytes >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    else
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    return text;
}

// The status line: per phone, streams, frames, fps, audio packets and bytes.
class Status {
public:
    // On a terminal the line is redrawn in place; otherwise each update is a line of its own, as
    // fits a log file.
    explicit Status(bool tty) : tty_(tty) {}

    // The frame rate is the rise in frames_sent since the previous call for that serial, divided
    // by the time elapsed; a serial met for the first time is compared with a default-constructed
    // PhoneStats created by the map lookup.
    void show(const Simulator& simulator, double seconds_since_last) {
        std::ostringstream line;
        bool first = true;
        for (const std::string& serial : simulator.serials()) {
            const PhoneStats now = simulator.stats(serial);
            const PhoneStats before = last_[serial];
            const double fps =
                seconds_since_last > 0
                    ? static_cast<double>(now.frames_sent - before.frames_sent) / seconds_since_last
                    : 0.0;
            // snprintf cuts the text at 255 characters, so a long serial cannot overrun the
            // buffer.
            char text[256];
            std::snprintf(text, sizeof text, "%s: %s, %llu frames (%.1f fps), %llu audio, %s",
                          serial.c_str(), now.streaming ? "streaming" : "idle",
                          static_cast<unsigned long long>(now.frames_sent), fps,
                          static_cast<unsigned long long>(now.audio_packets),
                          human_bytes(now.bytes_sent).c_str());
            line << (first ? "" : " | ") << text;
            first = false;
            last_[serial] = now;
        }
        // Runs with only --drip or --stuck have no phone and show this instead.
        if (first)
            line << "no phone attached";
        if (tty_)
            std::fprintf(stderr, "\r%s\033[K", line.str().c_str());
        else
            std::fprintf(stderr, "%s\n", line.str().c_str());
        std::fflush(stderr);
        shown_ = true;
    }

    void finish() {
        // Ends the redrawn line so later output starts on a fresh one; nothing is written if no
        // status was ever shown or stderr is not a terminal.
        if (tty_ && shown_)
            std::fputc('\n', stderr);
    }

private:
    bool tty_;
    bool shown_ = false;
    std::map<std::string, PhoneStats> last_;
};

// The write end of the stop pipe, -1 until main sets it; declared volatile sig_atomic_t because
// the signal handler reads it.
volatile sig_atomic_t signal_pipe = -1;

void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    // The write end is non-blocking: with the pipe full the write fails at once, and a byte is
    // already waiting for the main loop anyway.
    [[maybe_unused]] const ssize_t written = ::write(signal_pipe, &byte, 1);
    // errno is restored so the code the signal interrupted does not see a value set by this write.
    errno = saved;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    // A negative status means --help was shown, which is a success.
    if (const int status = parse_arguments(argc, argv, options); status != 0)
        return status < 0 ? 0 : status;

    // SIGINT and SIGTERM only write a byte into a pipe that the main loop watches.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        std::perror("orvanto-sim: pipe");
        return 1;
    }
    // FD_CLOEXEC keeps programs this process may execute from inheriting the pipe.
    for (const int fd : pipe_fds)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    signal_pipe = static_cast<sig_atomic_t>(pipe_fds[1]);
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    // SA_RESTART restarts system calls the signal interrupts, where the system allows it, instead
    // of making them fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Simulator simulator;
    // The drip rate and the stuck script are set before any phone is attached and before the
    // socket is opened.
    simulator.set_drip(options.drip);
    if (options.stuck)
        simulator.set_default_script(stuck_script(*options.stuck, {}));
    for (const PhoneOptions& phone : options.phones) {
        // Any phone that cannot be attached ends the program with status 1 and the simulator's own
        // error text.
        if (!simulator.attach(phone)) {
            std::fprintf(stderr, "orvanto-sim: cannot attach phone %s: %s\n", phone.serial.c_str(),
                         simulator.last_error().c_str());
            return 1;
        }
    }
    // An empty socket path is passed on as is; the path printed below comes from simulator.path(),
    // the one actually in use.
    if (!simulator.start(options.socket)) {
        std::fprintf(stderr, "orvanto-sim: %s\n", simulator.last_error().c_str());
        return 1;
    }
    if (options.drip > 0)
        std::printf("orvanto-sim: answering one byte every %g s\n", options.drip);
    if (options.stuck)
        std::printf("orvanto-sim: stuck: %s\n", *options.stuck == Stuck::Silent
                                                    ? "taking requests, never answering"
                                                    : "flooding an answer that never ends");
    std::printf("orvanto-sim: usbmuxd socket %s\n", simulator.path().c_str());
    // The temporary string's c_str() stays valid until the end of the printf statement, which is
    // as long as printf needs it.
    for (const PhoneOptions& phone : options.phones)
        std::printf("orvanto-sim: phone %s, device id %u, %s, clock %+g ppm, %d-sample audio "
                    "blocks\n",
                    phone.serial.c_str(), phone.id,
                    phone.h264_file.empty()
                        ? (std::to_string(phone.width) + "x" + std::to_string(phone.height) +
                           " test pattern at " + std::to_string(phone.fps) + " fps")
                              .c_str()
                        : phone.h264_file.c_str(),
                    phone.clock_ppm, phone.mic_block);
    // Printed in a form that can be pasted into a shell or evaluated by a script.
    std::printf("export USBMUXD_SOCKET_ADDRESS=UNIX:%s\n", simulator.path().c_str());
    // stdout is fully buffered when it is not a terminal; flushing lets a script reading it see
    // the socket path at once.
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> deadline;
    // --duration 0 puts the deadline at the start, so the loop ends on its first pass.
    if (options.duration)
        deadline = started + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(*options.duration));
    Status status(isatty(STDERR_FILENO) != 0);
    Clock::time_point last_shown = started;
    // Status updates run on a one-second grid counted from the start.
    Clock::time_point next_show = started + std::chrono::seconds(1);
    for (;;) {
        // The wait ends at the next status update or the deadline, whichever comes first.
        Clock::time_point wake = next_show;
        if (deadline)
            wake = std::min(wake, *deadline);
        // Clamped to zero when the wake time has already passed, so poll gets no negative timeout.
        const auto wait = std::max(Clock::duration::zero(), wake - Clock::now());
        pollfd stop_pipe{pipe_fds[0], POLLIN, 0};
        // Rounding up keeps a wait of less than a millisecond from becoming a 0 ms poll that would
        // spin until the wake time; the wait is at most about a second, so it fits in an int.
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        // The byte is left in the pipe because the loop ends; a poll error such as EINTR returns
        // -1 and falls through to the time checks.
        if (::poll(&stop_pipe, 1, static_cast<int>(milliseconds)) > 0)
            break; // SIGINT or SIGTERM
        const Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline)
            break;
        if (now >= next_show) {
            // --quiet only hides the line; last_shown still moves, so the grid keeps running.
            if (!options.quiet)
                status.show(simulator, std::chrono::duration<double>(now - last_shown).count());
            last_shown = now;
            next_show += std::chrono::seconds(1);
            // After a stall of more than a second, for instance with the process suspended, the
            // grid restarts from now rather than catching up with a burst of updates: next_show at
            // 10 s and a wake at 12.5 s give 13.5 s.
            if (next_show < now)
                next_show = now + std::chrono::seconds(1);
        }
    }
    // The newline ends the status line before the simulator stops.
    status.finish();
    simulator.stop();
    return 0;
}
