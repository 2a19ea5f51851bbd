/*
 * Hooks a headless libobs's log and raw output callbacks so that one start of the source can be
 * measured. on_log keeps time-stamped "audio buffering" lines in a process-wide HostLog. on_video
 * and on_audio feed a process-wide Observer's flash timeline, sound timeline and box-change times,
 * each behind its own mutex. A Session has to be up before run_start. run_start resets and
 * activates the Observer, keeps an OnStage alive while waiting for the simulated phone to stream,
 * then deactivates it and pairs flashes with beeps into per-second offsets. report appends every
 * figure to a file-wide table that report_table hands back.
 */
#include "bench/sync/harness.hpp"

#include <obs.h>
#include <util/base.h>
#include <util/platform.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench/common/bench_common.hpp"
#include "stream/source_id.hpp"
#include "tools/host/obs_host.hpp"

namespace syncbench {
namespace {

namespace host = tarvi::host;
using namespace std::chrono_literals;

// ---- the host log: "audio buffering" lines with their times ----------------------------------

struct HostLog {
    // Guards buffering, which on_log appends to while buffering_lines_since copies from it.
    std::mutex mutex;
    std::vector<TimedLine> buffering;
    bool verbose = false;
};

// A function-local static, so it exists as soon as the log handler first calls in.
HostLog& host_log() {
    static HostLog log;
    return log;
}

// vsnprintf truncates lines longer than 2047 characters, and only the truncated text is matched
// and kept. Matching lines are stamped with os_gettime_ns at arrival, not with libobs's own time.
void on_log(int, const char* format_text, va_list args, void*) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format_text, args);
    HostLog& log = host_log();
    if (std::strstr(text, "audio buffering")) {
        std::lock_guard lock(log.mutex);
        log.buffering.push_back({os_gettime_ns(), text});
    }
    if (log.verbose)
        std::fprintf(stderr, "[obs] %s\n", text);
}

// Returns copies of the lines at or after since; nothing is ever removed. That is how run_start
// takes the lines belonging to one start.
std::vector<TimedLine> buffering_lines_since(uint64_t since) {
    HostLog& log = host_log();
    std::lock_guard lock(log.mutex);
    std::vector<TimedLine> out;
    for (const TimedLine& line : log.buffering)
        if (line.at >= since)
            out.push_back(line);
    return out;
}

// ---- OBS's output timelines ------------------------------------------------------------------

struct Observer {
    std::mutex mutex;
    // The callbacks record only while this is true, which run_start sets for one start.
    bool active = false;
    FlashTimeline pictures;
    SoundTimeline sound;
    // box_position never returns -2, so the first frame after a reset is never counted as a new
    // picture.
    int box = -2;                       // where the moving box was in the previous output frame
    std::vector<uint64_t> new_pictures; // output timestamps of the frames whose box moved: the
                                        // pictures handed over
};

Observer& observer() {
    static Observer o;
    return o;
}

// The flash square is the bottom-right eighth of the width and quarter of the height: an 8x8
// patch at its centre, green channel of the BGRA output.
bool flash_is_white(const video_data* frame) {
    // On the 640x360 canvas, x0 = 600 - 4 = 596 and y0 = 315 - 4 = 311, so the patch spans x
    // 596..603 and y 311..318. Pixels are 4 bytes, so byte 1 is green, and a mean above 128 counts
    // as white.
    const uint32_t x0 = CANVAS_WIDTH * 15 / 16 - 4, y0 = CANVAS_HEIGHT * 7 / 8 - 4;
    uint32_t sum = 0;
    for (uint32_t y = y0; y < y0 + 8; ++y) {
        const uint8_t* row = frame->data[0] + static_cast<std::size_t>(y) * frame->linesize[0];
        for (uint32_t x = x0; x < x0 + 8; ++x)
            sum += row[x * 4 + 1];
    }
    return sum / 64 > 128;
}

// The pattern's white box moves along the grey strip with every phone frame: the left-most white
// pixel of the strip's middle row, -1 when there is none.
int box_position(const video_data* frame) {
    // The row is y = 360 * 7 / 8 = 315. The scan stops below 640 * 7 / 8 - 8 = 552, which is 8
    // pixels short of where the flash square begins at x 560.
    const uint8_t* row =
        frame->data[0] + static_cast<std::size_t>(CANVAS_HEIGHT * 7 / 8) * frame->linesize[0];
    for (uint32_t x = 0; x < CANVAS_WIDTH * 7 / 8 - 8; ++x)
        if (row[x * 4 + 1] > 128)
            return static_cast<int>(x);
    return -1;
}

void on_video(void*, video_data* frame) {
    // The pixels are read before the lock is taken, which keeps the lock short. A change to or
    // from -1 (no white pixel) also counts as a new picture.
    const bool white = flash_is_white(frame);
    const int box = box_position(frame);
    Observer& o = observer();
    std::lock_guard lock(o.mutex);
    if (o.active) {
        o.pictures.frame(frame->timestamp, white);
        if (box != o.box && o.box != -2)
            o.new_pictures.push_back(frame->timestamp);
        o.box = box;
    }
}

void on_audio(void*, size_t, audio_data* data) {
    Observer& o = observer();
    std::lock_guard lock(o.mutex);
    // Blocks with no first plane are skipped. Only data[0] is read, as float samples.
    if (o.active && data->data[0])
        o.sound.block(data->timestamp, reinterpret_cast<const float*>(data->data[0]), data->frames);
}

// Pairs what the observer holds so far.
std::vector<Second> pair_now(const sim::PhoneClock& clock, uint64_t t0) {
    std::vector<uint64_t> flashes, beeps;
    uint64_t first_sound = 0;
    {
        Observer& o = observer();
        std::lock_guard lock(o.mutex);
        flashes = o.pictures.onsets();
        beeps = o.sound.onsets();
        first_sound = o.sound.first_sound();
    }
    return pair_seconds(flashes, beeps, first_sound,
                        [&](int64_t m) { return clock.host_at(t0 + m * NS); });
}

// Rows are appended in report order and never cleared.
std::vector<std::string> table;

} // namespace

// verbose is set before the handler is installed, so the first line already sees it.
void capture_host_log(bool verbose) {
    host_log().verbose = verbose;
    base_set_log_handler(on_log, nullptr);
}

void release_host_log() {
    base_set_log_handler(nullptr, nullptr);
}

// ---- libobs, one per run ---------------------------------------------------------------------

Session::Session(const std::string& module, int fps) {
    // On any failure libobs is shut down and ok_ stays false, so the destructor does nothing;
    // callers have to check ok().
    if (!host::startup({CANVAS_WIDTH, CANVAS_HEIGHT, static_cast<uint32_t>(fps)})) {
        std::fprintf(stderr, "libobs could not be started\n");
        host::shutdown();
        return;
    }
    if (!host::load_module(module)) {
        std::fprintf(stderr, "the module %s could not be loaded\n", module.c_str());
        host::shutdown();
        return;
    }
    obs_post_load_modules();
    // The callbacks are added only once the modules are loaded, and the destructor removes both
    // before shutting down.
    obs_add_raw_video_callback(nullptr, on_video, nullptr);
    obs_add_raw_audio_callback(0, nullptr, on_audio, nullptr);
    ok_ = true;
}

Session::~Session() {
    if (!ok_)
        return;
    obs_remove_raw_video_callback(on_video, nullptr);
    obs_remove_raw_audio_callback(0, on_audio, nullptr);
    host::shutdown();
}

OnStage::OnStage(const std::string& serial) {
    // source_ stays null if creation fails, and ok() reports that. The settings are released as
    // soon as the source has been created.
    obs_data_t* settings = obs_data_create();
    obs_data_set_string(settings, "device", serial.c_str());
    source_ = obs_source_create(tarvi::SOURCE_ID, "orvanto sync", settings, nullptr);
    obs_data_release(settings);
    scene_ = obs_scene_create_private("orvanto-sync");
    obs_sceneitem_t* item = obs_scene_add(scene_, source_);
    const vec2 bounds{{{float(CANVAS_WIDTH), float(CANVAS_HEIGHT)}}};
    // Scale-inner bounds of the full canvas fit the phone's picture inside 640x360, keeping its
    // aspect ratio.
    obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
    obs_sceneitem_set_bounds(item, &bounds);
    obs_set_output_source(0, obs_scene_get_source(scene_));
}

OnStage::~OnStage() {
    // Channel 0 is cleared first so that the output no longer refers to the scene when it is
    // released.
    obs_set_output_source(0, nullptr);
    obs_scene_release(scene_);
    if (source_)
        host::release_and_wait(source_);
}

// ---- a busy machine ---------------------------------------------------------------------------

BusyLoad::BusyLoad(int processes) {
    std::fflush(nullptr);
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = fork();
        // A child spins forever on a volatile counter, which keeps the loop from being optimised
        // away, and it never returns into the caller's code. A failed fork (pid < 0) is skipped,
        // so size() can be less than processes.
        if (pid == 0) {
            volatile uint64_t spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (pid > 0)
            pids_.push_back(pid);
    }
}

BusyLoad::~BusyLoad() {
    // SIGKILL followed by waitpid reaps each child, so none is left behind as a zombie.
    for (const pid_t pid : pids_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// ---- one start of the source ------------------------------------------------------------------

StartResult run_start(sim::Simulator& simulator, const std::string& serial, double seconds,
                      bool progress) {
    StartResult r;
    const sim::PhoneStats before = simulator.stats(serial);
    {
        Observer& o = observer();
        std::lock_guard lock(o.mutex);
        o.pictures = {};
        o.sound = {};
        o.box = -2;
        o.new_pictures.clear();
        o.active = true;
    }
    r.created = os_gettime_ns();
    {
        OnStage stage(serial);
        // Streaming counts only once the phone shows a new connection and a changed stream_start
        // compared with before, waited for up to 20 s. If the source failed to be created, there
        // is no wait at all.
        const bool streaming = stage.ok() && host::wait_until(
                                                 [&] {
                                                     const sim::PhoneStats s =
                                                         simulator.stats(serial);
                                                     return s.connections > before.connections &&
                                                            s.stream_start != before.stream_start;
                                                 },
                                                 20s);
        // This snapshot's clock and stream_start map phone seconds to host time for every pairing
        // of this start.
        const sim::PhoneStats at_start = simulator.stats(serial);
        const auto began = std::chrono::steady_clock::now();
        if (streaming) {
            const auto end =
                began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
            // The sleep wakes at the earlier of the end and the next report, so a run ends on
            // time. For example, 150 s wakes at 60, 120 and 150 s.
            auto next_report = began + 60s;
            while (std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_until(std::min(end, next_report));
                if (progress && std::chrono::steady_clock::now() >= next_report) {
                    const auto all = pair_now(at_start.clock, at_start.stream_start);
                    std::vector<Second> last; // the last minute's seconds
                    // Keeps the seconds whose index is within 60 of the latest; for example, a
                    // latest index of 130 keeps 71..130.
                    for (const Second& s : all)
                        if (s.index + 60 > all.back().index)
                            last.push_back(s);
                    const auto f = summarise(last);
                    std::printf("  minute %2.0f: offset median %+.1f ms (%+.1f to %+.1f), picture "
                                "%.1f ms, sound %.1f ms after the phone\n",
                                bench::seconds_between(began, std::chrono::steady_clock::now()) /
                                    60,
                                f.median, f.min, f.max, f.picture_ms, f.sound_ms);
                    std::fflush(stdout);
                    next_report += 60s;
                }
            }
        } else {
            std::fprintf(stderr, "the source did not connect to %s\n", serial.c_str());
        }
        r.length_s = bench::seconds_between(began, std::chrono::steady_clock::now());
        r.ended = os_gettime_ns();
        {
            Observer& o = observer();
            std::lock_guard lock(o.mutex);
            // The Observer is deactivated under the same lock that the counts are read under, so
            // the callbacks cannot change them mid-read.
            o.active = false;
            r.frames = o.pictures.frames();
            r.samples = o.sound.samples();
            r.flashes = o.pictures.onsets().size();
            r.beeps = o.sound.onsets().size();
            r.gaps = o.sound.gaps();
            r.new_pictures = o.new_pictures.size();
            r.new_picture_times = o.new_pictures;
        }
        r.end = simulator.stats(serial);
        r.frames_sent = r.end.frames_sent - before.frames_sent;
        r.seconds = pair_now(at_start.clock, at_start.stream_start);
        // Counted from at_start, so the connection waited for above is not counted as a
        // reconnection.
        r.reconnects = simulator.stats(serial).connections - at_start.connections;
        r.ok = streaming;
    }
    // This runs after the stage is gone, so log lines from the source's teardown are included too.
    const uint64_t late = r.created + static_cast<uint64_t>(AFTER_START_S * 1e9);
    r.buffering = buffering_lines_since(r.created);
    for (const auto& gap : r.gaps)
        r.gaps_late += gap.timestamp >= late;
    for (const TimedLine& line : r.buffering)
        r.buffering_late += line.at >= late;
    return r;
}

void report(const std::string& figure, const std::string& measured, const std::string& target,
            const char* met) {
    bench::result(figure, measured, target, met);
    // A null or empty met shows as "info" in the table.
    table.push_back(bench::format("| %s | %s | %s | %s |", figure.c_str(), measured.c_str(),
                                  target.c_str(), met && *met ? met : "info"));
}

const std::vector<std::string>& report_table() {
    return table;
}

double late_silence_ms(const StartResult& start) {
    uint64_t samples = 0;
    const uint64_t late = start.created + static_cast<uint64_t>(AFTER_START_S * 1e9);
    for (const auto& gap : start.gaps)
        if (gap.timestamp >= late)
            samples += gap.samples;
    // The late gaps' samples are converted at RATE samples a second, so RATE samples make 1000 ms.
    return double(samples) * 1000 / SoundTimeline::RATE;
}

} // namespace syncbench
