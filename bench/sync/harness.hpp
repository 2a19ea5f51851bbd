// What every run of orvanto-bench-sync is made of: the built orvanto.so in a headless libobs of
// its own, the source on stage against the in-process phone simulator, OBS's output timelines and
// the host log's "audio buffering" lines read while one start of the source runs, and the table of
// figures that ends the output.
#pragma once

#include "bench/sync/timeline.hpp"
#include "tools/sim/simulator.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct obs_source;
struct obs_scene;

namespace syncbench {

namespace sim = tarvi::sim;

// The canvas and output: small, so that libobs's rendering (llvmpipe here) stays cheap; the source
// still decodes the phone's full picture and is scaled to fit.
inline constexpr uint32_t CANVAS_WIDTH = 640;
inline constexpr uint32_t CANVAS_HEIGHT = 360;
inline constexpr uint64_t NS = 1000000000;
inline constexpr double AFTER_START_S = 5; // log lines and silence from then on count against a run

// ---- the host log -------------------------------------------------------------------------------

struct TimedLine {
    uint64_t at = 0; // os_gettime_ns
    std::string text;
};

// Takes libobs's log from now on: its "audio buffering" lines are kept with their times, and every
// line is echoed to stderr when `verbose`. `release_host_log` gives the log back.
void capture_host_log(bool verbose);
void release_host_log();

// ---- libobs and the source ----------------------------------------------------------------------

// libobs started with the module loaded and OBS's output timelines observed, for one run.
class Session {
public:
    Session(const std::string& module, int fps);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// A source for `serial` in a scene of its own on output channel 0, scaled to fit the canvas.
class OnStage {
public:
    explicit OnStage(const std::string& serial);
    ~OnStage();
    OnStage(const OnStage&) = delete;
    OnStage& operator=(const OnStage&) = delete;
    bool ok() const { return source_ != nullptr; }

private:
    obs_source* source_ = nullptr;
    obs_scene* scene_ = nullptr;
};

// Processes that spin on a core each until this object goes.
class BusyLoad {
public:
    explicit BusyLoad(int processes);
    ~BusyLoad();
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// ---- one start of the source --------------------------------------------------------------------

struct StartResult {
    bool ok = false;
    std::vector<Second> seconds;
    std::vector<SoundTimeline::Gap> gaps; // all of them
    std::size_t gaps_late = 0;            // after the first AFTER_START_S
    std::vector<TimedLine> buffering;     // log lines during the start
    std::size_t buffering_late = 0;
    uint64_t created = 0; // os_gettime_ns when the source was created
    uint64_t ended = 0;   // and when the observation ended
    uint64_t frames = 0, samples = 0, flashes = 0, beeps = 0;
    uint64_t reconnects = 0;
    double length_s = 0;
    uint64_t new_pictures = 0; // output frames showing a picture the previous one did not
    std::vector<uint64_t> new_picture_times; // their output timestamps
    uint64_t frames_sent = 0;                // video packets the phone sent meanwhile
    sim::PhoneStats end;                     // the phone's counters and event instants at the end
};

// Puts a source for the attached phone `serial` on stage for `seconds` once the phone streams, and
// reads what OBS's output held meanwhile; with `progress`, a line a minute of the last minute's
// offset.
StartResult run_start(sim::Simulator& simulator, const std::string& serial, double seconds,
                      bool progress);

// ---- runs ---------------------------------------------------------------------------------------

struct Run;
// Reports a scenario run from the phone it used and its one start.
using ScenarioReport =
    std::function<void(const Run& run, const sim::PhoneOptions& phone, const StartResult& start)>;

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
    // A scenario of a phone that misbehaves: the phone's options are changed by `tweak`, and its
    // one start is reported by `report` (split at the event). `restart`: a capture restart.
    bool scenario = false;
    bool restart = false;
    std::function<void(sim::PhoneOptions&)> tweak;
    ScenarioReport report;
};

// ---- figures ------------------------------------------------------------------------------------

// One figure: a RESULT line now, and a row of the table that ends the output.
void report(const std::string& figure, const std::string& measured, const std::string& target,
            const char* met);
const std::vector<std::string>& report_table();

// Silence put into the mix from the first AFTER_START_S of the start on, in milliseconds.
double late_silence_ms(const StartResult& start);

} // namespace syncbench
