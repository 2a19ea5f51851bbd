/*
 * Carries out the simulator's public operations on the state in `Impl`, which `Impl::mutex`
 * guards. `start` (a Unix socket, in a fresh temporary directory when no path is given) and
 * `start_tcp` (loopback, on a port the system picks) each make a listening socket and hand it to
 * `launch`, which starts the thread running `accept_loop`. `shut_down` wakes that thread through a
 * pipe, joins it and then every worker, and removes the socket file and the directory. `attach`
 * checks a phone's options, loads or encodes its video outside the mutex, and then adds it, so
 * phones can come and go while connections run.
 */
#include "tools/sim/simulator_impl.hpp"

#include "platform/byte_io.hpp"
#include "platform/plist.hpp"
#include "platform/socket.hpp"
#include "tools/sim/media.hpp"
#include "tools/sim/restart.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

// Largest |clock_ppm| that `attach` accepts: 10000 ppm, a phone clock at most 1% fast or slow.
constexpr double MAX_CLOCK_PPM = 10000;

// TMPDIR when it is set and not empty, otherwise /tmp. Longer than 60 characters also falls back
// to /tmp: 60 plus the 27 characters of the suffix gives 87, which fits the common sun_path sizes
// of 104 or 108 bytes.
std::string temp_base() {
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    // Leave room for "/orvanto-sim-XXXXXX/usbmuxd" in a socket address.
    if (base.size() > 60)
        base = "/tmp";
    return base;
}

} // namespace

// Adds FD_CLOEXEC and keeps the descriptor's other flags. If F_GETFD fails, the descriptor is left
// as it was.
void set_cloexec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Linear lookup by exact name. On an unknown name `out` is left untouched and the result is false.
bool parse_bad_packet(const std::string& name, BadPacket& out) {
    static const std::pair<const char*, BadPacket> names[] = {
        {"magic", BadPacket::BadMagic},
        {"reserved", BadPacket::ReservedBits},
        {"odd-audio", BadPacket::OddAudioLength},
        {"oversize", BadPacket::OversizeLength},
        {"video-before-config", BadPacket::VideoBeforeConfig},
        {"bad-config", BadPacket::BadConfiguration},
    };
    for (const auto& [text, kind] : names) {
        if (name == text) {
            out = kind;
            return true;
        }
    }
    return false;
}

Simulator::Simulator() : impl_(std::make_unique<Impl>()) {}

// `stop` returns at once when the simulator is not running, so destroying one that was never
// started does nothing more.
Simulator::~Simulator() {
    stop();
}

// The whole start runs under the mutex, so a second start cannot slip in between the running check
// and `launch`.
bool Simulator::start(const std::string& requested) {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.running) {
        s.error = "the simulator is already running";
        return false;
    }
    std::string path = requested, made_dir;
    if (path.empty()) {
        std::string pattern = temp_base() + "/orvanto-sim-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            s.error = "cannot make a temporary directory: " + std::string(std::strerror(errno));
            return false;
        }
        made_dir = pattern;
        path = made_dir + "/usbmuxd";
    }
    // Every failure after the temporary directory exists goes through here, which removes only a
    // directory this call made. A path the caller gave is never removed.
    auto give_up = [&](const std::string& why) {
        s.error = why;
        if (!made_dir.empty())
            ::rmdir(made_dir.c_str());
        return false;
    };

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `>=` leaves room for the terminating NUL, which the memcpy copies along with the path (size
    // + 1 bytes).
    if (path.size() >= sizeof address.sun_path)
        return give_up("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // lstat does not follow a symbolic link. Only an existing socket is replaced; any other file
    // makes the start fail.
    struct stat existing{};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode))
            return give_up(path + " exists and is not a socket");
        ::unlink(path.c_str());
    }
#ifdef SOCK_CLOEXEC
    // Where SOCK_CLOEXEC exists, the flag is set atomically at creation; otherwise it is added
    // right after.
    tarvi::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
    tarvi::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (listener.get() >= 0)
        set_cloexec(listener.get());
#endif
    if (listener.get() < 0)
        return give_up("socket: " + std::string(std::strerror(errno)));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return give_up("cannot bind " + path + ": " + std::strerror(errno));
    // The bound socket's device and inode are kept so that `shut_down` later unlinks this very
    // file and not one that replaced it. If either lstat or listen fails, the socket file just
    // made is removed.
    struct stat bound{};
    if (::lstat(path.c_str(), &bound) != 0 || ::listen(listener.get(), 64) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(path.c_str());
        return give_up("cannot listen on " + path + ": " + why);
    }
    s.tcp = false;
    s.path = path;
    s.made_dir = made_dir;
    s.socket_dev = bound.st_dev;
    s.socket_ino = bound.st_ino;
    // If `launch` fails, the socket file is removed and the path forgotten. The error is copied
    // first because `give_up` assigns its argument back to `s.error`.
    if (!s.launch(std::move(listener))) {
        ::unlink(path.c_str());
        s.path.clear();
        s.made_dir.clear();
        return give_up(std::string(s.error));
    }
    return true;
}

// The address is zero-filled, so the port is 0 and the system picks one; getsockname reads the
// chosen port back. There is no file or directory to clean up, and `listener` closes itself on
// failure.
bool Simulator::start_tcp() {
    Impl& s = *impl_;
    std::lock_guard lock(s.mutex);
    if (s.running) {
        s.error = "the simulator is already running";
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    tarvi::UniqueFd listener = tarvi::make_socket(AF_INET, SOCK_STREAM, 0);
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        s.error = "cannot listen on 127.0.0.1: " + std::string(std::strerror(errno));
        return false;
    }
    s.tcp = true;
    s.tcp_port = ntohs(address.sin_port);
    s.path.clear();
    s.made_dir.clear();
    return s.launch(std::move(listener));
}

// Called with `mutex` held by `start` or `start_tcp`. Every field the acceptor uses is set before
// its thread starts. If the thread cannot be made, all of them are reset, so the simulator stays
// stopped.
bool Simulator::Impl::launch(UniqueFd listening) {
    tarvi::PipeEnds wake = tarvi::make_pipe();
    if (!wake.read) {
        error = "pipe: " + std::string(std::strerror(errno));
        return false;
    }
    wake_read = std::move(wake.read);
    wake_write = std::move(wake.write);
    listener = std::move(listening);
    running = true;
    stopping = false;
    try {
        acceptor = std::thread([this] { accept_loop(); });
    } catch (const std::system_error&) {
        running = false;
        listener = tarvi::UniqueFd();
        wake_read = tarvi::UniqueFd();
        wake_write = tarvi::UniqueFd();
        error = "cannot start a thread";
        return false;
    }
    return true;
}

const std::string& Simulator::path() const {
    return impl_->path;
}

std::string Simulator::address() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->tcp)
        return "127.0.0.1:" + std::to_string(impl_->tcp_port);
    return "UNIX:" + impl_->path;
}

void Simulator::stop() {
    impl_->shut_down(false);
}

// Shuts down in finish mode, then hands over the records and leaves an empty list behind.
std::vector<Seen> Simulator::finish() {
    impl_->shut_down(true);
    std::lock_guard lock(impl_->mutex);
    return std::exchange(impl_->records, {});
}

void Simulator::record_connections() {
    std::lock_guard lock(impl_->mutex);
    impl_->recording = true;
}

// Works in two phases so that threads are joined outside the mutex. A call that finds the
// simulator not running, or already stopping or finishing, returns at once without waiting for the
// other call.
void Simulator::Impl::shut_down(bool finish) {
    {
        std::lock_guard lock(mutex);
        if (!running || stopping || finishing)
            return;
        if (finish) {
            // In stop mode every connection is ended now. In finish mode none are ended yet, and
            // the acceptor still takes the connections already waiting.
            finishing = true; // the acceptor still takes what waits, and then returns
        } else {
            stopping = true;
            for (Worker& worker : workers)
                worker.connection->end();
        }
    }
    // One byte on the wake pipe tells the acceptor to return. The write is retried when a signal
    // interrupts it.
    const uint8_t byte = 1;
    while (::write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    acceptor.join();
    // No worker is added once the acceptor has returned.
    std::list<Worker> ending;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        // In finish mode, connections without a script are ended here. Scripted ones are left to
        // run to their own end before the join.
        if (finish) {
            for (Worker& worker : workers) {
                if (!worker.connection->script)
                    worker.connection->end();
            }
        }
        // The list is swapped out under the lock and joined outside it. Since the acceptor has
        // been joined, the list is complete.
        ending.swap(workers);
    }
    for (Worker& worker : ending)
        worker.thread.join();

    std::lock_guard lock(mutex);
    listener = tarvi::UniqueFd();
    wake_read = tarvi::UniqueFd();
    wake_write = tarvi::UniqueFd();
    struct stat current{};
    // The file is unlinked only when its device and inode still match the socket bound in `start`.
    if (!tcp && ::lstat(path.c_str(), &current) == 0 && current.st_dev == socket_dev &&
        current.st_ino == socket_ino)
        ::unlink(path.c_str()); // only our own socket, not one that replaced it
    if (!made_dir.empty())
        ::rmdir(made_dir.c_str());
    made_dir.clear();
    scripts.clear();
    recording = false;
    running = false;
    stopping = false;
    finishing = false;
}

bool Simulator::attach(const PhoneOptions& phone) {
    Impl& s = *impl_;
    auto reject = [&](const std::string& why) {
        s.fail(why);
        return false;
    };
    // `valid_seconds` rejects NaN, infinities and negative values. `valid_ms` also caps the value
    // at 10000.
    auto valid_seconds = [](double value) { return std::isfinite(value) && value >= 0; };
    auto valid_ms = [](double value) { return std::isfinite(value) && value >= 0 && value <= 1e4; };
    if (phone.serial.empty())
        return reject("a phone needs a serial number");
    if (phone.id == 0)
        return reject("device id 0 is not used by usbmuxd");
    if (phone.fps < 1 || phone.fps > 240)
        return reject("fps must be 1 to 240");
    if (!valid_seconds(phone.disconnect_after) || !valid_seconds(phone.stall_after) ||
        !valid_seconds(phone.bad_after))
        return reject("times must be 0 or more seconds");
    // Width and height are checked only for the built-in pattern, since a file brings its own
    // size. For example, 641 × 480 is rejected as odd.
    if (phone.h264_file.empty() &&
        (phone.width < 16 || phone.height < 16 || phone.width > 3840 || phone.height > 3840 ||
         phone.width % 2 != 0 || phone.height % 2 != 0))
        return reject("the pattern's width and height must be even, 16 to 3840");
    if (!std::isfinite(phone.clock_ppm) || std::fabs(phone.clock_ppm) > MAX_CLOCK_PPM)
        return reject("the clock rate must be within +-10000 ppm");
    if (phone.mic_block < 1 || phone.mic_block > AUDIO_RATE)
        return reject("the microphone block must be 1 to 48000 samples");
    if (!valid_ms(phone.mic_delay_ms) || !valid_ms(phone.video_jitter_ms))
        return reject("the microphone delay and the video jitter must be 0 to 10000 ms");
    if (!phone.video && !phone.audio)
        return reject("a phone needs video or audio to send");
    if (!phone.video && (phone.bad_packet == BadPacket::VideoBeforeConfig ||
                         phone.bad_packet == BadPacket::BadConfiguration))
        return reject("a phone without video sends no configuration to break");
    if (!valid_seconds(phone.jump_after) || !valid_seconds(phone.pause_after) ||
        !valid_seconds(phone.hold_after) || !valid_seconds(phone.outlier_after))
        return reject("the jump, pause, hold-up and outlier times must be 0 or more seconds");
    // MIN_JUMP_MS is -3600000 ms: no jump reaches back past the phone clock's one-hour start.
    if (!std::isfinite(phone.jump_ms) || phone.jump_ms < MIN_JUMP_MS ||
        phone.jump_ms > MAX_TIMESTAMP_OFFSET_MS)
        return reject("the timestamp jump must be -3600000 ms (back to the phone clock's start) "
                      "to 2^62 ns");
    if (!std::isfinite(phone.pause_ms) || phone.pause_ms < 0 || phone.pause_ms >= PAUSE_LIMIT_MS)
        return reject("the pause must be 0 to below 2000 ms, the reader's receive time-out");
    if (!std::isfinite(phone.hold_ms) || phone.hold_ms < 0 || phone.hold_ms >= PAUSE_LIMIT_MS)
        return reject("the hold-up must be 0 to below 2000 ms, the reader's receive time-out");
    if (!std::isfinite(phone.outlier_ms) || std::fabs(phone.outlier_ms) > MAX_TIMESTAMP_OFFSET_MS)
        return reject("the outlier must be within 2^62 ns either way");
    // An outlier is only checked against the kind it targets, and only when `outlier_ms` is not 0.
    if (phone.outlier_ms != 0 &&
        !(phone.outlier_kind == OutlierKind::Video ? phone.video : phone.audio))
        return reject("the outlier's kind of packet is not sent");
    if (phone.config_timestamp && *phone.config_timestamp >= (uint64_t{1} << 63))
        return reject("the configuration's timestamp must be below 2^63");
    if (phone.pause_ms > 0 && ((phone.pause_kind == PauseKind::Video && !phone.video) ||
                               (phone.pause_kind == PauseKind::Audio && !phone.audio)))
        return reject("the paused kind of packet is not sent");
    // This first duplicate check avoids loading or encoding video for a phone that would be
    // rejected anyway.
    if (const std::string problem = restart_problem(phone); !problem.empty())
        return reject(problem);
    {
        std::lock_guard lock(s.mutex);
        for (const auto& other : s.phones) {
            if (other->options.serial == phone.serial || other->options.id == phone.id) {
                s.error = "a phone with serial " + other->options.serial + " or id " +
                          std::to_string(other->options.id) + " is already attached";
                return false;
            }
        }
    }

    auto attached = std::make_shared<Phone>();
    attached->options = phone;
    // The phone clock maps the simulator's epoch on the host to PHONE_CLOCK_START (one hour) of
    // phone time, at the rate `clock_ppm` sets.
    attached->clock.host_origin =
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.epoch.time_since_epoch()).count();
    attached->clock.phone_origin = PHONE_CLOCK_START;
    attached->clock.ppm = phone.clock_ppm;
    std::string error;
    if (!phone.h264_file.empty()) {
        attached->video = load_annexb_file(phone.h264_file, phone.fps, error);
    } else {
        // Encoded patterns are shared between phones. They are keyed by size, fps and start frame
        // modulo the loop length, so with a loop of L frames a start of L + 5 reuses the entry for
        // 5. `cache_mutex` is held while encoding, not `mutex`.
        std::lock_guard lock(s.cache_mutex);
        auto pattern = [&](uint64_t first) {
            const auto loop = static_cast<uint64_t>(PATTERN_LOOP_SECONDS * phone.fps);
            auto& cached = s.patterns[{phone.width, phone.height, phone.fps, first % loop}];
            if (!cached)
                cached = encode_pattern(phone.width, phone.height, phone.fps, error, first % loop);
            return cached;
        };
        attached->video = pattern(0);
        const std::optional<CaptureRestart> restart = CaptureRestart::of(phone);
        // With `restart_config`, a second loop is encoded that starts at the first frame after the
        // resumption. If it cannot be made, the whole attach fails with the encoder's error.
        if (attached->video && restart && phone.restart_config) {
            attached->restart_video = pattern(restart->first_frame_after(phone.fps));
            if (!attached->restart_video)
                attached->video.reset();
        }
    }
    if (!attached->video)
        return reject(error);

    // Checked again because `mutex` was released while the video loaded, so another `attach` may
    // have added the same serial or id meanwhile.
    std::lock_guard lock(s.mutex);
    for (const auto& other : s.phones) {
        if (other->options.serial == phone.serial || other->options.id == phone.id) {
            s.error = "a phone with that serial or id is already attached";
            return false;
        }
    }
    s.phones.push_back(std::move(attached));
    return true;
}

// Collects the phone's connections under the lock and removes the phone. The connections are ended
// after the lock is released, and they keep their own shared pointer to the phone.
bool Simulator::detach(const std::string& serial) {
    Impl& s = *impl_;
    std::vector<std::shared_ptr<Connection>> streams;
    {
        std::lock_guard lock(s.mutex);
        auto it = std::find_if(s.phones.begin(), s.phones.end(),
                               [&](const auto& phone) { return phone->options.serial == serial; });
        if (it == s.phones.end())
            return false;
        for (Impl::Worker& worker : s.workers) {
            if (worker.connection->phone == *it)
                streams.push_back(worker.connection);
        }
        s.phones.erase(it);
    }
    for (const auto& connection : streams)
        connection->end();
    return true;
}

void Simulator::set_drip(double seconds) {
    std::lock_guard lock(impl_->mutex);
    // NaN, infinite, zero or negative values all mean answering at once. For example, set_drip(-1)
    // gives 0.
    impl_->drip = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

std::string Simulator::last_error() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->error;
}

// The phone's shared pointer is copied under the lock and its counters are read afterwards. An
// unknown serial gives a default-constructed PhoneStats, all zeros.
PhoneStats Simulator::stats(const std::string& serial) const {
    std::shared_ptr<Phone> phone;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& candidate : impl_->phones) {
            if (candidate->options.serial == serial)
                phone = candidate;
        }
    }
    PhoneStats out;
    if (phone) {
        out.connections = phone->connections;
        out.refused = phone->refused;
        out.frames_sent = phone->frames;
        out.audio_packets = phone->audio_packets;
        out.bytes_sent = phone->bytes;
        out.streaming = phone->streams > 0;
        out.clock = phone->clock;
        out.stream_start = phone->stream_start;
        out.send_lateness_ns = phone->send_lateness;
        out.max_send_lateness_ns = phone->max_send_lateness;
        out.jump_at_ns = phone->jump_at;
        out.pause_at_ns = phone->pause_at;
        out.hold_at_ns = phone->hold_at;
        out.outlier_at_ns = phone->outlier_at;
        out.restart_at_ns = phone->restart_at;
        out.resume_at_ns = phone->resume_at;
        out.audio_stop_at_ns = phone->audio_stop_at;
        out.audio_resume_at_ns = phone->audio_resume_at;
        out.frames_at_resume = phone->frames_at_resume;
        out.audio_gap_ns = phone->audio_gap;
    }
    return out;
}

// Order of `phones`, to which `attach` appends and from which `detach` erases.
std::vector<std::string> Simulator::serials() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const auto& phone : impl_->phones)
        out.push_back(phone->options.serial);
    return out;
}

} // namespace tarvi::sim
