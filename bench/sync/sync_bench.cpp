// orvanto-bench-sync: picture and sound together in what OBS records. The built orvanto.so runs in
// headless libobs against the phone simulator (in this process, so that the phone's clock is
// known exactly), with the source in a scene on output channel 0. OBS's own output timelines are
// read: every output frame (only the flash square's pixels) through obs_add_raw_video_callback,
// and the mixed sound through obs_add_raw_audio_callback. The flash and the beep of the test
// pattern start together at every phone second; per phone second:
//   offset            beep onset on the audio timeline - flash onset on the video timeline
//                     (positive: sound late);
//   latencies         each onset - the host instant at which the phone's clock read the start of
//                     that second (the simulator's clock mapping; os_gettime_ns and the steady
//                     clock are both CLOCK_MONOTONIC here).
// Per run: the offset's median, range and drift (least-squares slope against time), the seconds
// outside EBU R37, the silence libobs put into the mix (runs of exact zeros, which the tone never
// has), the host log's "audio buffering" lines and the median latencies. Each run has a libobs of
// its own, so that audio buffering raised in one run does not carry into the next. Lines starting
// with "RESULT" are the figures; a table of them ends the output.
#include <obs.h>
#include <util/base.h>
#include <util/platform.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.hpp"
#include "bench/sync/timeline.hpp"
#include "stream/source_id.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/media/test_media.hpp"
#include "tools/sim/simulator.hpp"

namespace host = tarvi::host;
namespace sim = tarvi::sim;
using bench::format;
using namespace std::chrono_literals;
using syncbench::Second;

namespace {

// The canvas and output: small, so that libobs's rendering (llvmpipe here) stays cheap; the source
// still decodes the phone's full picture and is scaled to fit.
constexpr uint32_t CANVAS_WIDTH = 640;
constexpr uint32_t CANVAS_HEIGHT = 360;
constexpr uint64_t NS = 1000000000;
constexpr double AFTER_START_S = 5; // log lines and silence from then on count against a run

// ---- the host log: "audio buffering" lines with their times ----------------------------------

struct TimedLine {
    uint64_t at = 0; // os_gettime_ns
    std::string text;
};

struct HostLog {
    std::mutex mutex;
    std::vector<TimedLine> buffering;
    bool verbose = false;
};

HostLog& host_log() {
    static HostLog log;
    return log;
}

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
    bool active = false;
    syncbench::FlashTimeline pictures;
    syncbench::SoundTimeline sound;
    int box = -2;              // where the moving box was in the previous output frame
    uint64_t new_pictures = 0; // output frames whose box moved: pictures handed over
};

Observer& observer() {
    static Observer o;
    return o;
}

// The flash square is the bottom-right eighth of the width and quarter of the height: an 8x8
// patch at its centre, green channel of the BGRA output.
bool flash_is_white(const video_data* frame) {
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
    const uint8_t* row =
        frame->data[0] + static_cast<std::size_t>(CANVAS_HEIGHT * 7 / 8) * frame->linesize[0];
    for (uint32_t x = 0; x < CANVAS_WIDTH * 7 / 8 - 8; ++x)
        if (row[x * 4 + 1] > 128)
            return static_cast<int>(x);
    return -1;
}

void on_video(void*, video_data* frame) {
    const bool white = flash_is_white(frame);
    const int box = box_position(frame);
    Observer& o = observer();
    std::lock_guard lock(o.mutex);
    if (o.active) {
        o.pictures.frame(frame->timestamp, white);
        if (box != o.box && o.box != -2)
            ++o.new_pictures;
        o.box = box;
    }
}

void on_audio(void*, size_t, audio_data* data) {
    Observer& o = observer();
    std::lock_guard lock(o.mutex);
    if (o.active && data->data[0])
        o.sound.block(data->timestamp, reinterpret_cast<const float*>(data->data[0]), data->frames);
}

// ---- libobs, one per run ---------------------------------------------------------------------

class Session {
public:
    Session(const std::string& module, int fps) {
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
        obs_add_raw_video_callback(nullptr, on_video, nullptr);
        obs_add_raw_audio_callback(0, nullptr, on_audio, nullptr);
        ok_ = true;
    }
    ~Session() {
        if (!ok_)
            return;
        obs_remove_raw_video_callback(on_video, nullptr);
        obs_remove_raw_audio_callback(0, on_audio, nullptr);
        host::shutdown();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// A source for `serial` in a scene of its own on output channel 0, scaled to fit the canvas.
class OnStage {
public:
    explicit OnStage(const std::string& serial) {
        obs_data_t* settings = obs_data_create();
        obs_data_set_string(settings, "device", serial.c_str());
        source_ = obs_source_create(tarvi::SOURCE_ID, "orvanto sync", settings, nullptr);
        obs_data_release(settings);
        scene_ = obs_scene_create_private("orvanto-sync");
        obs_sceneitem_t* item = obs_scene_add(scene_, source_);
        const vec2 bounds{{{float(CANVAS_WIDTH), float(CANVAS_HEIGHT)}}};
        obs_sceneitem_set_bounds_type(item, OBS_BOUNDS_SCALE_INNER);
        obs_sceneitem_set_bounds(item, &bounds);
        obs_set_output_source(0, obs_scene_get_source(scene_));
    }
    ~OnStage() {
        obs_set_output_source(0, nullptr);
        obs_scene_release(scene_);
        if (source_)
            host::release_and_wait(source_);
    }
    OnStage(const OnStage&) = delete;
    OnStage& operator=(const OnStage&) = delete;
    bool ok() const { return source_ != nullptr; }

private:
    obs_source_t* source_ = nullptr;
    obs_scene_t* scene_ = nullptr;
};

// ---- a busy machine ---------------------------------------------------------------------------

// Processes that spin on a core each until this object goes.
class BusyLoad {
public:
    explicit BusyLoad(int processes) {
        std::fflush(nullptr);
        for (int i = 0; i < processes; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile uint64_t spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyLoad() {
        for (const pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// ---- one start of the source ------------------------------------------------------------------

struct StartResult {
    bool ok = false;
    std::vector<Second> seconds;
    std::vector<syncbench::SoundTimeline::Gap> gaps; // all of them
    std::size_t gaps_late = 0;                       // after the first AFTER_START_S
    std::vector<TimedLine> buffering;                // log lines during the start
    std::size_t buffering_late = 0;
    uint64_t created = 0; // os_gettime_ns when the source was created
    uint64_t frames = 0, samples = 0, flashes = 0, beeps = 0;
    uint64_t reconnects = 0;
    double length_s = 0;
    uint64_t new_pictures = 0; // output frames showing a picture the previous one did not
    uint64_t frames_sent = 0;  // video packets the phone sent meanwhile
    sim::PhoneStats end;       // the phone's counters and event instants at the end
};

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
    return syncbench::pair_seconds(flashes, beeps, first_sound,
                                   [&](int64_t m) { return clock.host_at(t0 + m * NS); });
}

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
        o.new_pictures = 0;
        o.active = true;
    }
    r.created = os_gettime_ns();
    {
        OnStage stage(serial);
        const bool streaming = stage.ok() && host::wait_until(
                                                 [&] {
                                                     const sim::PhoneStats s =
                                                         simulator.stats(serial);
                                                     return s.connections > before.connections &&
                                                            s.stream_start != before.stream_start;
                                                 },
                                                 20s);
        const sim::PhoneStats at_start = simulator.stats(serial);
        const auto began = std::chrono::steady_clock::now();
        if (streaming) {
            const auto end =
                began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
            auto next_report = began + 60s;
            while (std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_until(std::min(end, next_report));
                if (progress && std::chrono::steady_clock::now() >= next_report) {
                    const auto all = pair_now(at_start.clock, at_start.stream_start);
                    std::vector<Second> last; // the last minute's seconds
                    for (const Second& s : all)
                        if (s.index + 60 > all.back().index)
                            last.push_back(s);
                    const auto f = syncbench::summarise(last);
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
        {
            Observer& o = observer();
            std::lock_guard lock(o.mutex);
            o.active = false;
            r.frames = o.pictures.frames();
            r.samples = o.sound.samples();
            r.flashes = o.pictures.onsets().size();
            r.beeps = o.sound.onsets().size();
            r.gaps = o.sound.gaps();
            r.new_pictures = o.new_pictures;
        }
        r.end = simulator.stats(serial);
        r.frames_sent = r.end.frames_sent - before.frames_sent;
        r.seconds = pair_now(at_start.clock, at_start.stream_start);
        r.reconnects = simulator.stats(serial).connections - at_start.connections;
        r.ok = streaming;
    }
    const uint64_t late = r.created + static_cast<uint64_t>(AFTER_START_S * 1e9);
    r.buffering = buffering_lines_since(r.created);
    for (const auto& gap : r.gaps)
        r.gaps_late += gap.timestamp >= late;
    for (const TimedLine& line : r.buffering)
        r.buffering_late += line.at >= late;
    return r;
}

// ---- runs -------------------------------------------------------------------------------------

struct Run {
    std::string key;   // for --runs
    std::string label; // for people
    int width = 1920, height = 1080, fps = 30;
    double ppm = 0;
    double seconds = 600; // per start
    int starts = 1;
    bool heavy = false; // the moving testsrc2 stream with the flash drawn in, not the pattern
    bool busy = false;  // two busy-loop processes beside it
    // Which targets apply.
    bool median_target = true; // 1080p: median within +-15 ms
    bool drift_target = false; // the long runs
    bool quiet_target = false; // 1080p30: no silence, no "audio buffering" after 5 s
    // A scenario of misbehaving timestamps: the phone's options are changed by `tweak`, and the
    // figures are split at the event.
    bool scenario = false;
    std::function<void(sim::PhoneOptions&)> tweak;
};

// Scenario runs: the event this long into the stream.
constexpr double EVENT_S = 8;
constexpr double SCENARIO_S = 25;
constexpr double SETTLE_S = 2; // the offset counts from this long after the event (or pause end)

struct Options {
    std::string module = ORVANTO_MODULE_FILE;
    std::string media;
    std::vector<std::string> runs; // empty: all
    double minutes = 10;
    bool quick = false;
    int mic_block = 1024;
    double mic_delay_ms = 0;
    double jitter_ms = 0;
    unsigned seed = 13;
    int busy = 2; // busy-loop processes beside the 2160p run
    bool verbose = false;
    bool per_second = false;
    bool scenarios = false; // all scenario runs, besides those in `runs`
};

std::vector<Run> plan(const Options& o) {
    const double long_s = o.quick ? 15 : o.minutes * 60;
    const double short_s = o.quick ? 10 : std::min(o.minutes, 2.0) * 60;
    std::vector<Run> runs;
    for (const double ppm : {0.0, 300.0, -300.0}) {
        Run r;
        r.key = ppm == 0 ? "0ppm" : format("%+.0fppm", ppm);
        r.label = format("1080p30, phone clock %s, %.0f s", ppm == 0 ? "0" : r.key.c_str(), long_s);
        r.ppm = ppm;
        r.seconds = long_s;
        r.drift_target = r.quiet_target = true;
        runs.push_back(r);
    }
    {
        Run r;
        r.key = "starts";
        r.starts = o.quick ? 3 : 10;
        r.seconds = o.quick ? 8 : 20;
        r.label = format("1080p30, %d fresh starts of %.0f s", r.starts, r.seconds);
        r.quiet_target = true;
        runs.push_back(r);
    }
    {
        Run r;
        r.key = "1080p60";
        r.fps = 60;
        r.seconds = short_s;
        r.label = format("1080p60, %.0f s", short_s);
        runs.push_back(r);
    }
    {
        Run r;
        r.key = "2160p-busy";
        r.width = 3840;
        r.height = 2160;
        r.seconds = short_s;
        r.heavy = r.busy = true;
        r.median_target = false;
        r.label = format("2160p30 moving (testsrc2), busy machine, %.0f s", short_s);
        runs.push_back(r);
    }
    const auto scenario = [&](const std::string& key, const std::string& what,
                              std::function<void(sim::PhoneOptions&)> tweak) {
        Run r;
        r.key = key;
        r.width = 1280;
        r.height = 720;
        r.seconds = SCENARIO_S;
        r.scenario = true;
        r.tweak = std::move(tweak);
        r.label = format("720p30 %s, %.0f s", what.c_str(), SCENARIO_S);
        runs.push_back(r);
    };
    for (const double ms : {3500.0, -3500.0, 300.0, -300.0, -150.0, -40.0})
        scenario(ms == -40 ? "step-40" : format("jump%+.0f", ms),
                 format("timestamps jump %+.0f ms at %.0f s", ms, EVENT_S),
                 [ms](sim::PhoneOptions& p) {
                     p.jump_ms = ms;
                     p.jump_after = EVENT_S;
                 });
    scenario("outlier-18min", format("one video timestamp 18 min late at %.0f s", EVENT_S),
             [](sim::PhoneOptions& p) {
                 p.outlier_ms = 18 * 60 * 1000;
                 p.outlier_after = EVENT_S;
                 p.outlier_kind = sim::OutlierKind::Video;
             });
    scenario("outlier-audio", format("one audio timestamp a day early at %.0f s", EVENT_S),
             [](sim::PhoneOptions& p) {
                 p.outlier_ms = -86400000.0;
                 p.outlier_after = EVENT_S;
                 p.outlier_kind = sim::OutlierKind::Audio;
             });
    scenario("config0", "configuration timestamp 0",
             [](sim::PhoneOptions& p) { p.config_timestamp = 0; });
    scenario("pause-1500", format("capture paused 1500 ms at %.0f s", EVENT_S),
             [](sim::PhoneOptions& p) {
                 p.pause_ms = 1500;
                 p.pause_after = EVENT_S;
             });
    scenario("hold-300", format("sending held up 300 ms at %.0f s, then caught up", EVENT_S),
             [](sim::PhoneOptions& p) {
                 p.hold_ms = 300;
                 p.hold_after = EVENT_S;
             });
    scenario("skew+500", "phone clock +500 ppm", [](sim::PhoneOptions& p) { p.clock_ppm = 500; });
    scenario("skew-500", "phone clock -500 ppm", [](sim::PhoneOptions& p) { p.clock_ppm = -500; });
    scenario("audio-only", "sound only", [](sim::PhoneOptions& p) { p.video = false; });
    scenario("video-only", "picture only", [](sim::PhoneOptions& p) { p.audio = false; });

    std::vector<Run> chosen;
    for (const Run& r : runs) {
        const bool named = std::find(o.runs.begin(), o.runs.end(), r.key) != o.runs.end();
        if (o.scenarios ? r.scenario || named : o.runs.empty() ? !r.scenario : named)
            chosen.push_back(r);
    }
    return chosen;
}

// A stream with moving, detailed content (slow to decode, like a phone's camera) that keeps the
// pattern's flash: the flash square drawn black, and white on the first tenth of each second's
// frames. Two seconds, looped by the simulator.
std::string heavy_stream(const Run& run, const std::string& media) {
    testmedia::StreamRecipe recipe;
    recipe.name = format("sync-%dx%d-%d-flash", run.width, run.height, run.fps);
    const std::string box = "drawbox=x=iw*7/8:y=ih*3/4:w=iw/8:h=ih/4:t=fill";
    recipe.input =
        format("testsrc2=size=%dx%d:rate=%d,%s:color=black,%s:color=white:"
               "enable=lt(mod(n\\,%d)*10\\,%d)",
               run.width, run.height, run.fps, box.c_str(), box.c_str(), run.fps, run.fps);
    recipe.frames = 2 * run.fps;
    recipe.codec = "-pix_fmt yuv420p -profile:v high -tune zerolatency -threads 1";
    return testmedia::encode(recipe, media);
}

// ---- figures ----------------------------------------------------------------------------------

std::vector<std::string> table;

void report(const std::string& figure, const std::string& measured, const std::string& target,
            const char* met) {
    bench::result(figure, measured, target, met);
    table.push_back(format("| %s | %s | %s | %s |", figure.c_str(), measured.c_str(),
                           target.c_str(), met && *met ? met : "info"));
}

std::string describe_lines(const std::vector<TimedLine>& lines, uint64_t since) {
    std::string out;
    for (const TimedLine& line : lines)
        out += format("\n    %7.1f s  %s", double(line.at - since) / 1e9, line.text.c_str());
    return out;
}

// Phone seconds that should have shown both a flash and a beep but were not paired: all but the
// first (the sound begins with its beep, which has no onset) and the last, cut by the run's end.
std::size_t missing_seconds(const StartResult& s) {
    const auto expected = static_cast<std::size_t>(std::max(0.0, std::floor(s.length_s) - 2));
    return expected > s.seconds.size() ? expected - s.seconds.size() : 0;
}

// Reports the figures of a run from the seconds of all its starts.
void report_run(const Run& run, const std::vector<StartResult>& starts) {
    std::vector<Second> all;
    std::size_t gaps = 0, gaps_late = 0, lines = 0, lines_late = 0, missing = 0;
    std::vector<double> medians;
    for (const StartResult& s : starts) {
        all.insert(all.end(), s.seconds.begin(), s.seconds.end());
        missing += missing_seconds(s);
        gaps += s.gaps.size();
        gaps_late += s.gaps_late;
        lines += s.buffering.size();
        lines_late += s.buffering_late;
        medians.push_back(syncbench::summarise(s.seconds).median);
    }
    const syncbench::OffsetFigures f = syncbench::summarise(all);
    const std::string name = "Sync " + run.label;
    const bool some = f.seconds > 0;

    if (run.starts > 1) {
        const auto [low, high] = std::minmax_element(medians.begin(), medians.end());
        std::string each;
        for (const double m : medians)
            each += format("%s%+.1f", each.empty() ? "" : " ", m);
        report(name + ": median offset of each start",
               format("%+.1f to %+.1f ms, a band of %.1f ms (%s)", *low, *high, *high - *low,
                      each.c_str()),
               "within a 15 ms band, each within +-15 ms",
               bench::met_if(some && *high - *low <= 15 && *low >= -15 && *high <= 15));
    } else {
        report(name + ": offset sound - picture (median, min, max)",
               format("%+.1f ms (%+.1f to %+.1f), %zu seconds", f.median, f.min, f.max, f.seconds),
               run.median_target ? "median within +-15 ms" : "(none)",
               run.median_target ? bench::met_if(some && std::fabs(f.median) <= 15) : "");
    }
    report(name + ": seconds outside EBU R37 (sound > 40 ms early or > 60 ms late)",
           format("%zu of %zu; %zu more without a flash or a beep in the output", f.outside_r37,
                  f.seconds, missing),
           "0, and none without", bench::met_if(some && f.outside_r37 == 0 && missing == 0));
    if (run.starts == 1) {
        report(name + ": drift of the offset",
               format("%+.2f ms per minute (of the sound's latency %+.2f, of the picture's %+.2f)",
                      f.drift_ms_per_minute, f.sound_drift, f.picture_drift),
               run.drift_target ? "<= 0.5 ms per minute" : "(none)",
               run.drift_target ? bench::met_if(some && std::fabs(f.drift_ms_per_minute) <= 0.5)
                                : "");
    }
    report(name + ": silence inserted by libobs / \"audio buffering\" log lines",
           format("%zu / %zu after the first %.0f s (%zu / %zu in all)", gaps_late, lines_late,
                  AFTER_START_S, gaps, lines),
           run.quiet_target ? "none after the first 5 s" : "(none)",
           run.quiet_target ? bench::met_if(some && gaps_late == 0 && lines_late == 0) : "");
    report(name + ": latency from the phone instant, sound / picture (medians)",
           format("%.1f / %.1f ms", f.sound_ms, f.picture_ms), "sound <= picture + 20 ms",
           bench::met_if(some && f.sound_ms <= f.picture_ms + 20));
}

// The host instant (steady clock ns) of the scenario's event and of the moment its offsets count
// from; 0 when the run has no event.
struct EventTimes {
    int64_t event = 0, settled = 0;
};

EventTimes event_times(const sim::PhoneOptions& phone, const StartResult& s) {
    EventTimes t;
    const auto at = [&](int64_t reported, double after) {
        return reported
                   ? reported
                   : s.end.clock.host_at(s.end.stream_start) + static_cast<int64_t>(after * 1e9);
    };
    if (phone.jump_ms != 0)
        t.event = at(s.end.jump_at_ns, phone.jump_after);
    else if (phone.outlier_ms != 0)
        t.event = at(s.end.outlier_at_ns, phone.outlier_after);
    else if (phone.pause_ms != 0)
        t.event = at(s.end.pause_at_ns, phone.pause_after);
    else if (phone.hold_ms != 0)
        t.event = at(s.end.hold_at_ns, phone.hold_after);
    t.settled =
        t.event + static_cast<int64_t>((SETTLE_S + (phone.pause_ms + phone.hold_ms) / 1000) * 1e9);
    if (!t.event) // no event: from the settling time after the stream's start
        t.settled = s.end.clock.host_at(s.end.stream_start) + static_cast<int64_t>(SETTLE_S * 1e9);
    return t;
}

// One table row per scenario: the offset once settled after the event and before it, the silence
// inserted after the start-up (the pause's or hold-up's own length taken off), and the pictures
// handed over.
void report_scenario(const Run& run, const sim::PhoneOptions& phone, const StartResult& s) {
    const EventTimes t = event_times(phone, s);
    std::vector<Second> before, after;
    for (const Second& second : s.seconds) {
        const auto instant =
            static_cast<int64_t>(second.flash) - static_cast<int64_t>(second.picture_ms * 1e6);
        if (t.event && instant < t.event)
            before.push_back(second);
        if (instant >= t.settled)
            after.push_back(second);
    }
    const syncbench::OffsetFigures a = syncbench::summarise(after);
    const syncbench::OffsetFigures b = syncbench::summarise(before);
    uint64_t gap_samples = 0;
    const uint64_t late = s.created + static_cast<uint64_t>(AFTER_START_S * 1e9);
    for (const auto& gap : s.gaps)
        if (gap.timestamp >= late)
            gap_samples += gap.samples;
    // What did not come in time is silent whatever the receiver does: the pause, the hold-up.
    const double silence_ms =
        std::max(0.0, double(gap_samples) * 1000 / syncbench::SoundTimeline::RATE - phone.pause_ms -
                          phone.hold_ms);
    const double share = s.frames_sent ? 100.0 * double(s.new_pictures) / double(s.frames_sent) : 0;

    const bool offset_applies = phone.video && phone.audio;
    const bool offset_ok = a.seconds > 0 && std::fabs(a.median) <= 15;
    const bool silence_ok = !phone.audio || silence_ms <= 100;
    const bool pictures_ok = !phone.video || share >= 95;
    std::string measured;
    if (offset_applies) {
        measured =
            format("after %+.1f ms (%+.1f to %+.1f, %zu s)", a.median, a.min, a.max, a.seconds);
        measured += t.event ? format("; before %+.1f ms (%zu s)", b.median, b.seconds)
                            : std::string("; no event");
    } else {
        measured = "offset n/a";
    }
    measured += phone.audio ? format("; silence %.0f ms", silence_ms) : std::string("; no sound");
    measured += phone.video ? format("; pictures %.1f %% (%llu of %llu)", share,
                                     static_cast<unsigned long long>(s.new_pictures),
                                     static_cast<unsigned long long>(s.frames_sent))
                            : std::string("; no picture");
    if (s.reconnects)
        measured += format("; %llu reconnections", static_cast<unsigned long long>(s.reconnects));
    report("Scenario " + run.key + " (" + run.label + ")", measured,
           "median within +-15 ms from 2 s after; <= 100 ms silence; >= 95 % pictures",
           bench::met_if(s.ok && (!offset_applies || offset_ok) && silence_ok && pictures_ok));
}

void print_start(const StartResult& s, double expected_seconds, bool per_second) {
    const syncbench::OffsetFigures f = syncbench::summarise(s.seconds);
    std::printf(
        "  %.0f s: %llu output frames, %llu samples; %llu flashes, %llu beeps, %zu seconds "
        "paired (of about %.0f)%s\n",
        s.length_s, static_cast<unsigned long long>(s.frames),
        static_cast<unsigned long long>(s.samples), static_cast<unsigned long long>(s.flashes),
        static_cast<unsigned long long>(s.beeps), f.seconds, expected_seconds,
        s.reconnects
            ? format(", %llu reconnections", static_cast<unsigned long long>(s.reconnects)).c_str()
            : "");
    std::printf("  offset median %+.1f ms, min %+.1f, max %+.1f, drift %+.2f ms/min, %zu seconds "
                "outside R37; latency sound %.1f ms (drift %+.2f ms/min), picture %.1f ms (drift "
                "%+.2f ms/min)\n",
                f.median, f.min, f.max, f.drift_ms_per_minute, f.outside_r37, f.sound_ms,
                f.sound_drift, f.picture_ms, f.picture_drift);
    if (!s.seconds.empty()) {
        const Second& first = s.seconds.front();
        const Second& last = s.seconds.back();
        std::printf("  first paired second %lld: offset %+.1f ms; last %lld: %+.1f ms\n",
                    static_cast<long long>(first.index), first.offset_ms(),
                    static_cast<long long>(last.index), last.offset_ms());
    }
    if (per_second) {
        for (const Second& second : s.seconds)
            std::printf("    second %4lld: picture %6.1f ms, sound %6.1f ms, offset %+6.1f ms\n",
                        static_cast<long long>(second.index), second.picture_ms, second.sound_ms,
                        second.offset_ms());
    }
    if (!s.gaps.empty()) {
        std::printf("  silence in the mix (%zu runs of exact zeros):", s.gaps.size());
        for (std::size_t i = 0; i < s.gaps.size() && i < 12; ++i)
            std::printf(" %.1f s (%u samples)", double(s.gaps[i].timestamp - s.created) / 1e9,
                        s.gaps[i].samples);
        std::printf("%s\n", s.gaps.size() > 12 ? " ..." : "");
    }
    if (!s.buffering.empty())
        std::printf("  host log:%s\n", describe_lines(s.buffering, s.created).c_str());
    std::fflush(stdout);
}

bool do_run(const Run& run, const Options& o, sim::Simulator& simulator, uint32_t id,
            const std::string& media, std::mt19937& random) {
    sim::PhoneOptions phone;
    phone.serial = "SYNC-" + run.key;
    phone.id = id;
    phone.fps = run.fps;
    phone.clock_ppm = run.ppm;
    phone.mic_block = o.mic_block;
    phone.mic_delay_ms = o.mic_delay_ms;
    phone.video_jitter_ms = o.jitter_ms;
    phone.jitter_seed = o.seed;
    if (run.tweak)
        run.tweak(phone);
    if (run.heavy) {
        phone.h264_file = heavy_stream(run, media);
        if (phone.h264_file.empty()) {
            std::fprintf(stderr, "ffmpeg could not encode the %dx%d stream\n", run.width,
                         run.height);
            return false;
        }
    } else {
        phone.width = run.width;
        phone.height = run.height;
    }
    std::printf("\n== %s: phone %s clock %+g ppm, %d-sample audio blocks sent %.0f ms after "
                "they are full, video jitter up to %.0f ms; canvas %ux%u at %d fps; %s\n",
                run.label.c_str(), phone.h264_file.empty() ? "test pattern," : "testsrc2 file,",
                run.ppm, o.mic_block, o.mic_delay_ms, o.jitter_ms, CANVAS_WIDTH, CANVAS_HEIGHT,
                run.fps, bench::machine_load().c_str());
    std::fflush(stdout);
    if (!simulator.attach(phone)) {
        std::fprintf(stderr, "simulator: %s\n", simulator.last_error().c_str());
        return false;
    }
    std::vector<StartResult> results;
    {
        Session session(o.module, run.fps);
        if (!session.ok()) {
            simulator.detach(phone.serial);
            return false;
        }
        std::unique_ptr<BusyLoad> load;
        if (run.busy) {
            load = std::make_unique<BusyLoad>(o.busy);
            std::printf("  %zu busy-loop processes started\n", load->size());
        }
        std::uniform_int_distribution<int> moment(0, 999);
        for (int i = 0; i < run.starts; ++i) {
            if (run.starts > 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500 + moment(random)));
                std::printf(" start %d\n", i + 1);
            }
            results.push_back(run_start(simulator, phone.serial, run.seconds, run.starts == 1));
            print_start(results.back(), run.seconds, o.per_second);
            if (!results.back().ok)
                break;
        }
    }
    simulator.detach(phone.serial);
    if (run.scenario && !results.empty())
        report_scenario(run, phone, results.back());
    else
        report_run(run, results);
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.ok; });
}

// ---- command line -----------------------------------------------------------------------------

constexpr const char* USAGE = R"(usage: orvanto-bench-sync [options]

Picture and sound together in OBS's output: the built plug-in in headless libobs against the
phone simulator. The runs, selected with --runs (default: all of them, about 40 minutes):
  0ppm, +300ppm, -300ppm   1080p30 with the phone's clock at 0, +300 and -300 ppm, --minutes long
  starts                   1080p30, ten fresh starts of the source at random moments, 20 s each
  1080p60                  1080p60, min(--minutes, 2) minutes
  2160p-busy               2160p30 moving testsrc2 content with the flash drawn in, beside
                           --busy busy-loop processes, min(--minutes, 2) minutes
Scenario runs of misbehaving timestamps, 1280x720 at 30 fps for 25 s each, the event at 8 s
(selected with --scenarios, or by name with --runs):
  jump+3500, jump-3500, jump+300, jump-300, jump-150, step-40
                           every timestamp shifted by that many ms from the event on
  outlier-18min            one video timestamp 18 minutes late
  outlier-audio            one audio timestamp a day early
  config0                  configuration packets stamped 0
  pause-1500               nothing sent for 1500 ms, the timestamps going on with the clock
  hold-300                 nothing sent for 300 ms, then all that was captured meanwhile at once
                           (a computer or cable that stalls; longer than OBS's audio buffering)
  skew+500, skew-500       the phone's clock at +500 and -500 ppm
  audio-only, video-only   the phone sends sound only, or picture only
  Each reports the offset's median from 2 s after the event (after the pause's end) and before
  it, the silence in the mix after the first 5 s (the pause's or hold-up's length taken off), and the
  output frames showing a new picture against the frames the phone sent.
Options:
  --runs LIST      comma-separated run names from the lists above
  --scenarios      all the scenario runs (with --runs: besides those named)
  --minutes M      length of the three long runs in minutes (default 10)
  --quick          a smoke run: 15 s long runs, three starts of 8 s, 10 s for the others
  --micblock N     samples per audio packet of the phone (default 1024)
  --micdelay MS    audio packet sent MS ms after its block is full (default 0)
  --jitter MS      video packets sent up to MS ms late (default 0)
  --busy N         busy-loop processes beside the 2160p run (default 2)
  --seed N         for the start moments and the jitter (default 13)
  --media DIR      where the encoded 2160p stream is kept between runs (default: a temporary
                   folder)
  --module PATH    the plug-in to load (default: the one built with this program)
  --per-second     print every phone second's latencies and offset
  --verbose        echo libobs's log to stderr
)";

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "--scenarios") {
            o.scenarios = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--per-second") {
            o.per_second = true;
        } else if (arg == "--runs" && has_value) {
            std::stringstream list(argv[++i]);
            std::string name;
            while (std::getline(list, name, ','))
                if (!name.empty())
                    o.runs.push_back(name);
        } else if (arg == "--minutes" && has_value) {
            o.minutes = std::atof(argv[++i]);
        } else if (arg == "--micblock" && has_value) {
            o.mic_block = std::atoi(argv[++i]);
        } else if (arg == "--micdelay" && has_value) {
            o.mic_delay_ms = std::atof(argv[++i]);
        } else if (arg == "--jitter" && has_value) {
            o.jitter_ms = std::atof(argv[++i]);
        } else if (arg == "--busy" && has_value) {
            o.busy = std::atoi(argv[++i]);
        } else if (arg == "--seed" && has_value) {
            o.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--media" && has_value) {
            o.media = argv[++i];
        } else if (arg == "--module" && has_value) {
            o.module = argv[++i];
        } else {
            return false;
        }
    }
    return o.minutes > 0 && o.mic_block > 0 && o.mic_delay_ms >= 0 && o.jitter_ms >= 0 &&
           o.busy >= 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (!parse(argc, argv, options)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const std::vector<Run> runs = plan(options);
    if (runs.empty()) {
        std::fprintf(stderr, "no such run (see --help)\n");
        return 2;
    }
    bool temporary = false;
    if (options.media.empty()) {
        options.media = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                        "/orvanto-bench-sync-XXXXXX";
        if (!mkdtemp(options.media.data()))
            return 1;
        temporary = true;
    }
    const auto started = std::chrono::steady_clock::now();
    std::printf("orvanto-bench-sync: %s\n", bench::machine_load().c_str());

    host_log().verbose = options.verbose;
    base_set_log_handler(on_log, nullptr);
    host::VirtualDisplay display;
    sim::Simulator simulator;
    if (!display.ok() || !simulator.start()) {
        std::fprintf(stderr, "no display, or the simulator could not start: %s\n",
                     simulator.last_error().c_str());
        return 1;
    }
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + simulator.path()).c_str(), 1);

    std::mt19937 random(options.seed);
    bool ok = true;
    uint32_t id = 1;
    for (const Run& run : runs)
        ok = do_run(run, options, simulator, id++, options.media, random) && ok;
    simulator.stop();
    base_set_log_handler(nullptr, nullptr);

    std::printf("\nOrvanto sync benchmark, %.0f min, %s\n\n| figure | measured | target | |\n"
                "|---|---|---|---|\n",
                bench::seconds_between(started, std::chrono::steady_clock::now()) / 60,
                bench::machine_load().c_str());
    for (const std::string& row : table)
        std::printf("%s\n", row.c_str());
    if (temporary)
        std::system(("rm -rf '" + options.media + "'").c_str());
    return ok ? 0 : 1;
}
