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
// with "RESULT" are the figures; a table of them ends the output. The harness is in
// bench/sync/harness.cpp, the scenario runs in bench/sync/scenarios.cpp and bench/sync/restart.cpp.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.hpp"
#include "bench/sync/harness.hpp"
#include "bench/sync/restart.hpp"
#include "bench/sync/scenarios.hpp"
#include "bench/sync/timeline.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/media/test_media.hpp"
#include "tools/sim/simulator.hpp"

namespace host = tarvi::host;
namespace sim = tarvi::sim;
using bench::format;
using namespace std::chrono_literals;
using namespace syncbench;

namespace {

// ---- runs -------------------------------------------------------------------------------------

struct Options {
    // Filled by parse from the command line. parse rejects a non-positive minutes or mic_block and
    // a negative delay, jitter or busy count, so plan and do_run use these values as given.
    std::string module = ORVANTO_MODULE_FILE;
    std::string media;
    std::vector<std::string> runs; // empty: all
    // Length of the three clock runs. plan also caps the 1080p60 and 2160p runs at min(minutes,
    // 2), so --minutes 1 makes every long and short run 60 s.
    double minutes = 10;
    // Overrides minutes in plan: 15 s for the clock runs, 10 s for the others, and 3 starts of 8 s
    // instead of 10 starts of 20 s.
    bool quick = false;
    int mic_block = 1024;
    double mic_delay_ms = 0;
    double jitter_ms = 0;
    // Seeds both main's generator for the random start moments and the phone's video jitter
    // through jitter_seed. The same seed and the same runs therefore give the same waits.
    unsigned seed = 13;
    int busy = 2; // busy-loop processes beside the 2160p run
    bool verbose = false;
    bool per_second = false;
    bool scenarios = false; // all scenario runs, besides those in `runs`
    bool restarts = false;  // the restart scenarios, besides those in `runs`
};

// Builds every run (the built-in ones, then the timestamp and restart scenarios) and then filters
// them. A run is kept when --runs names it, when its group is asked for, or, with no selection at
// all, when it is not a scenario. An unknown name in --runs matches nothing; if nothing is kept,
// main reports "no such run".
std::vector<Run> plan(const Options& o) {
    // With --minutes 10, long_s is 600 s and short_s is 120 s; with --minutes 1, both are 60 s.
    const double long_s = o.quick ? 15 : o.minutes * 60;
    const double short_s = o.quick ? 10 : std::min(o.minutes, 2.0) * 60;
    std::vector<Run> runs;
    for (const double ppm : {0.0, 300.0, -300.0}) {
        Run r;
        // %+.0f prints the sign, so 300 becomes "+300ppm" and -300 becomes "-300ppm", the names
        // that --runs matches.
        r.key = ppm == 0 ? "0ppm" : format("%+.0fppm", ppm);
        r.label = format("1080p30, phone clock %s, %.0f s", ppm == 0 ? "0" : r.key.c_str(), long_s);
        r.ppm = ppm;
        r.seconds = long_s;
        // Only the clock runs are held to the drift target; the starts run below shares only the
        // quiet target.
        r.drift_target = r.quiet_target = true;
        runs.push_back(r);
    }
    {
        Run r;
        r.key = "starts";
        // More than one start makes do_run wait a random moment before each start and makes
        // report_run judge the band of the per-start medians instead of one median.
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
        // heavy makes do_run encode heavy_stream instead of using the simulator's pattern. busy
        // runs --busy busy-loop processes beside it. Without a median target, the median is still
        // printed but not judged.
        r.heavy = r.busy = true;
        r.median_target = false;
        r.label = format("2160p30 moving (testsrc2), busy machine, %.0f s", short_s);
        runs.push_back(r);
    }
    add_timestamp_scenarios(runs);
    add_restart_scenarios(runs);

    std::vector<Run> chosen;
    for (const Run& r : runs) {
        const bool named = std::find(o.runs.begin(), o.runs.end(), r.key) != o.runs.end();
        const bool group = (o.scenarios && r.scenario) || (o.restarts && r.restart);
        // With no selection, every run not marked as a scenario is kept. Giving --scenarios or
        // --restarts without --runs drops the built-in runs altogether.
        const bool by_default = o.runs.empty() && !o.scenarios && !o.restarts && !r.scenario;
        if (named || group || by_default)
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
    // The filled box covers the lower-right eighth of the width and quarter of the height; it is
    // drawn twice, black always and white when enabled.
    const std::string box = "drawbox=x=iw*7/8:y=ih*3/4:w=iw/8:h=ih/4:t=fill";
    // lt(mod(n,fps)*10, fps) holds when n mod fps < fps/10. At 30 fps, frames 0 to 2 of every 30
    // are white (3*10 = 30 is not < 30); at 60 fps, frames 0 to 5 are white. The backslashes
    // escape the commas for ffmpeg's filter syntax.
    recipe.input =
        format("testsrc2=size=%dx%d:rate=%d,%s:color=black,%s:color=white:"
               "enable=lt(mod(n\\,%d)*10\\,%d)",
               run.width, run.height, run.fps, box.c_str(), box.c_str(), run.fps, run.fps);
    // Two seconds of frames, which the simulator plays in a loop.
    recipe.frames = 2 * run.fps;
    recipe.codec = "-pix_fmt yuv420p -profile:v high -tune zerolatency -threads 1";
    // An empty path means encoding failed, which do_run reports before attaching any phone.
    return testmedia::encode(recipe, media);
}

// ---- figures ----------------------------------------------------------------------------------

std::string describe_lines(const std::vector<TimedLine>& lines, uint64_t since) {
    // Lists each log line on its own indented row, with its time in seconds since `since`. For
    // example, a line at since + 3.2e9 ns prints as "    3.2 s  text".
    std::string out;
    for (const TimedLine& line : lines)
        out += format("\n    %7.1f s  %s", double(line.at - since) / 1e9, line.text.c_str());
    return out;
}

// Phone seconds that should have shown both a flash and a beep but were not paired: all but the
// first (the sound begins with its beep, which has no onset) and the last, cut by the run's end.
std::size_t missing_seconds(const StartResult& s) {
    // The first and last seconds are taken off the floored length: a 20.4 s start expects 18
    // paired seconds, and with 16 paired, 2 are missing. A start under 2 s expects none. More
    // paired seconds than expected gives 0 instead of wrapping the unsigned difference.
    const auto expected = static_cast<std::size_t>(std::max(0.0, std::floor(s.length_s) - 2));
    return expected > s.seconds.size() ? expected - s.seconds.size() : 0;
}

// Reports the figures of a run from the seconds of all its starts.
void report_run(const Run& run, const std::vector<StartResult>& starts) {
    // Pools the seconds of all starts into one set of figures, while keeping each start's own
    // median for the band.
    std::vector<Second> all;
    // The _late counts hold only silence and log lines after the first AFTER_START_S seconds; only
    // these decide the quiet target.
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
    // Every target also needs at least one paired second. Otherwise a run that paired nothing,
    // with all its counts at zero, could meet the R37 and quiet targets.
    const bool some = f.seconds > 0;

    // With several starts, the figure is the spread of the per-start medians. For example, medians
    // +3, -5 and +8 give -5 to +8, a band of 13 ms, which meets the target since each median is
    // within +-15.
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
    // summarise counts an offset below -40 or above 60 ms as outside; the bounds themselves are
    // inside.
    report(name + ": seconds outside EBU R37 (sound > 40 ms early or > 60 ms late)",
           format("%zu of %zu; %zu more without a flash or a beep in the output", f.outside_r37,
                  f.seconds, missing),
           "0, and none without", bench::met_if(some && f.outside_r37 == 0 && missing == 0));
    // Drift is reported only for single-start runs.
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
    // The sound may trail the picture by up to 20 ms: medians of 95 / 80 ms meet the target, 105 /
    // 80 do not.
    report(name + ": latency from the phone instant, sound / picture (medians)",
           format("%.1f / %.1f ms", f.sound_ms, f.picture_ms), "sound <= picture + 20 ms",
           bench::met_if(some && f.sound_ms <= f.picture_ms + 20));
}

// Prints one start's raw counts and figures. expected_seconds is the run length, a rough figure,
// since missing_seconds expects two fewer.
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
    // Guarded because front() and back() of an empty vector may not be called.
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
        // Lists at most 12 silence runs, each with its time since the start was created; " ..."
        // marks that there are more.
        for (std::size_t i = 0; i < s.gaps.size() && i < 12; ++i)
            std::printf(" %.1f s (%u samples)", double(s.gaps[i].timestamp - s.created) / 1e9,
                        s.gaps[i].samples);
        std::printf("%s\n", s.gaps.size() > 12 ? " ..." : "");
    }
    if (!s.buffering.empty())
        std::printf("  host log:%s\n", describe_lines(s.buffering, s.created).c_str());
    std::fflush(stdout);
}

// Attaches a phone built from the run and the options, opens a fresh libobs Session for it, runs
// each start in turn and then reports. After a successful attach, the phone is detached on every
// path, including a failed session. The Session and any BusyLoad are destroyed at the inner
// closing brace, before the detach.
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
    // Applied after every field the options set, so a scenario's tweak can override any of them.
    if (run.tweak)
        run.tweak(phone);
    // The heavy run plays the encoded file, already at the run's size. Otherwise the simulator's
    // pattern is sized from the run.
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
    // Attaching comes before the session, so the phone exists when libobs loads the plug-in.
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
        // Held for the whole session, so the load runs beside every start of the run.
        std::unique_ptr<BusyLoad> load;
        if (run.busy) {
            load = std::make_unique<BusyLoad>(o.busy);
            std::printf("  %zu busy-loop processes started\n", load->size());
        }
        // Before each of several starts, a random wait of 500 to 1499 ms, so the starts fall at
        // different moments. The generator is shared by all runs, so the moments depend on the
        // seed and on which runs come earlier.
        std::uniform_int_distribution<int> moment(0, 999);
        for (int i = 0; i < run.starts; ++i) {
            if (run.starts > 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500 + moment(random)));
                std::printf(" start %d\n", i + 1);
            }
            // The last argument is true only when the run has a single start.
            results.push_back(run_start(simulator, phone.serial, run.seconds, run.starts == 1));
            print_start(results.back(), run.seconds, o.per_second);
            // A failed start ends the run's starts; the figures come from the starts made so far,
            // including the failed one.
            if (!results.back().ok)
                break;
        }
    }
    simulator.detach(phone.serial);
    // A scenario with its own report sees only the last start's result. Every other run goes
    // through report_run with all its starts.
    if (run.report && !results.empty())
        run.report(run, phone, results.back());
    else
        report_run(run, results);
    // The run fails if any start failed; a missed report target does not change the return value.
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
Restart scenarios, also scenario runs: the phone's capture stops at 8 s for 0.8 s and resumes
with every timestamp shifted (selected with --restarts, --scenarios, or by name):
  restart-800              both streams stop and resume together, on the same clock
  restart-800-epoch        both streams stop and resume together, 15 s earlier (a new epoch)
  restart-800+300          0.3 s later
  restart-800-500          0.5 s earlier
  restart-config           as restart-800-epoch, with a new configuration and a key picture
  restart-apart            the microphone stops 0.1 s before the camera and resumes 0.02 s after
                           it, both 5 s earlier
  Each reports, from the later stream's resumption on: the offset's median from 1 s after it (and
  before the stop), the share of the pictures sent after it that OBS showed, the silence in the
  mix after the first 5 s beyond the phone's own gap in the sound, and libobs's "audio buffering"
  lines after the first 5 s.
Options:
  --runs LIST      comma-separated run names from the lists above
  --scenarios      all the scenario runs (with --runs: besides those named)
  --restarts       the restart scenarios (with --runs: besides those named)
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

// An option that needs a value matches only when another argument follows. Otherwise, as with any
// unknown argument, parse fails and main prints the usage and exits with 2.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "--scenarios") {
            o.scenarios = true;
        } else if (arg == "--restarts") {
            o.restarts = true;
        } else if (arg == "--verbose") {
            o.verbose = true;
        } else if (arg == "--per-second") {
            o.per_second = true;
        } else if (arg == "--runs" && has_value) {
            // "--runs a,,b" gives "a" and "b", since empty names are dropped. Repeated --runs
            // options add to the same list.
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
    // atof and atoi give 0 for text that is not a number, which this check rejects for --minutes
    // and --micblock. --busy 0 is allowed.
    return o.minutes > 0 && o.mic_block > 0 && o.mic_delay_ms >= 0 && o.jitter_ms >= 0 &&
           o.busy >= 0;
}

} // namespace

// Runs every planned run in order, with one virtual display and one simulator for all of them,
// then prints the table of figures. Exit codes are 2 for a usage error, 1 for a setup failure or
// any failed run, and 0 otherwise.
int main(int argc, char** argv) {
    Options options;
    // Help is recognised only as the first argument.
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
        // mkdtemp fills in the XXXXXX in place, so options.media becomes the created folder's
        // path. That folder is removed at the end only because it was made here.
        options.media = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                        "/orvanto-bench-sync-XXXXXX";
        if (!mkdtemp(options.media.data()))
            return 1;
        temporary = true;
    }
    const auto started = std::chrono::steady_clock::now();
    std::printf("orvanto-bench-sync: %s\n", bench::machine_load().c_str());

    // The host log is captured before any session starts and released only after the last run, so
    // every run's buffering lines are collected.
    syncbench::capture_host_log(options.verbose);
    host::VirtualDisplay display;
    sim::Simulator simulator;
    if (!display.ok() || !simulator.start()) {
        std::fprintf(stderr, "no display, or the simulator could not start: %s\n",
                     simulator.last_error().c_str());
        return 1;
    }
    // Points the plug-in's usbmuxd connection at the simulator's socket ("UNIX:" plus its path);
    // this is set before the first session loads the module.
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + simulator.path()).c_str(), 1);

    std::mt19937 random(options.seed);
    bool ok = true;
    // Each run's phone gets its own id, counting from 1.
    uint32_t id = 1;
    for (const Run& run : runs)
        ok = do_run(run, options, simulator, id++, options.media, random) && ok;
    simulator.stop();
    syncbench::release_host_log();

    // A markdown table: the header here, then one row per figure reported during the runs.
    std::printf("\nOrvanto sync benchmark, %.0f min, %s\n\n| figure | measured | target | |\n"
                "|---|---|---|---|\n",
                bench::seconds_between(started, std::chrono::steady_clock::now()) / 60,
                bench::machine_load().c_str());
    for (const std::string& row : syncbench::report_table())
        std::printf("%s\n", row.c_str());
    // Only a folder made by mkdtemp above is deleted; a --media folder is kept.
    if (temporary)
        std::system(("rm -rf '" + options.media + "'").c_str());
    return ok ? 0 : 1;
}
