// orvanto-bench-overload: several phones at once in one headless libobs, more than this computer
// can decode in full. Each simulated phone sends 1920x1080 at 30 fps and 12 Mb/s (moving x264
// content) to its own Orvanto source; all sources sit in one scene of a 1920x1080 canvas. Two
// streams, each 10 s looped, with every phone starting at once (so their key pictures arrive
// together, as with phones whose streams began together):
//   - "scene cuts": x264 with its scene-cut test, which on this grain puts a key picture every
//     10 to 15 pictures, on top of one every 60;
//   - "key every 2 s": a key picture every 60 pictures and none between, as a phone's encoder
//     makes them: a picture dropped costs up to the rest of two seconds.
// Per run of N phones:
//   - pictures per second each source handed to libobs (this executable defines
//     obs_source_output_video, exported so that the module binds to it first, counts the
//     pictures per source and forwards them to libobs; what libobs's renderer then draws of them
//     depends on its GPU, here a software one);
//   - how far behind its own schedule each phone's sending is at the end and at most: a reader
//     that cannot keep up fills the socket and holds the phone back, so this is how late picture
//     and sound are;
//   - pictures the phones sent that no source showed (what dropping up to a key picture cost;
//     skipping the deblocking filter costs none, and skipping unreferenced pictures costs none
//     with these streams, where every picture is a reference);
//   - sound samples per second each source handed to libobs (counted the same way, through
//     obs_source_output_audio): an overloaded source drops pictures, never sound, so each
//     should hand over 48000 a second.
// The targets are those of the "scene cuts" stream; "key every 2 s" is reported beside it.
// Lines starting with "RESULT" are the figures for scripts/bench.sh.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <obs.h>
#include <util/base.h>

#include "bench/common/bench_common.hpp"
#include "stream/source_id.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/media/test_media.hpp"
#include "tools/sim/simulator.hpp"

namespace host = tarvi::host;
namespace sim = tarvi::sim;
using bench::format;
using namespace std::chrono_literals;

namespace {

constexpr double WARM_UP_SECONDS = 5;

std::mutex g_counts_mutex;
std::map<const obs_source_t*, uint64_t> g_counts;
std::map<const obs_source_t*, uint64_t> g_samples;

uint64_t pictures_of(const obs_source_t* source) {
    std::lock_guard lock(g_counts_mutex);
    return g_counts[source];
}

uint64_t samples_of(const obs_source_t* source) {
    std::lock_guard lock(g_counts_mutex);
    return g_samples[source];
}

double ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

struct Stream {
    const char* name;
    const char* label;
    bool scene_cuts;
};

constexpr Stream STREAMS[] = {
    {"scene", "scene cuts", true},
    {"2s", "key every 2 s", false},
};

struct Options {
    std::string media;
    std::string module = ORVANTO_MODULE_FILE;
    std::vector<int> phones = {1, 6, 8, 10};
    std::vector<const Stream*> streams = {&STREAMS[0], &STREAMS[1]};
    int seconds = 40;
};

// 10 s of moving 1080p30 at 12 Mb/s: the test pattern with grain, which keeps every picture
// as costly to decode as camera pictures (about 6 to 7 ms on one core here).
std::string encode_stream(const std::string& directory, const Stream& stream) {
    testmedia::StreamRecipe recipe;
    recipe.name = stream.scene_cuts ? "1920x1080-30-12mbps-g60" : "1920x1080-30-12mbps-g60-sc0";
    recipe.input = "testsrc2=size=1920x1080:rate=30,noise=alls=10:allf=t";
    recipe.frames = 300;
    recipe.codec = "-pix_fmt yuv420p -profile:v high -tune zerolatency -preset veryfast "
                   "-b:v 12M -maxrate 12M -bufsize 6M -g 60";
    if (!stream.scene_cuts)
        recipe.codec += " -sc_threshold 0";
    return testmedia::encode(recipe, directory);
}

std::atomic<uint64_t> g_sound_jumps{0};

struct RunFigures {
    const Stream* stream = nullptr;
    int phones = 0;
    double fps_min = 0, fps_median = 0, fps_mean = 0;
    uint64_t sound_jumps = 0; // libobs's log lines for a sound timestamp off its smoothing
    double sound_min = 0, sound_max = 0; // samples per second handed over, lowest and highest
    double late_end_ms = 0;              // the most behind of all phones at the end
    double late_max_ms = 0;              // the most behind of all phones at any time
    uint64_t sent = 0, shown = 0;
};

bool run(const Options& options, const std::string& file, int count, RunFigures& figures) {
    {
        // A new source may get the address of one the previous run released.
        std::lock_guard lock(g_counts_mutex);
        g_counts.clear();
        g_samples.clear();
    }
    sim::Simulator simulator;
    if (!simulator.start()) {
        std::fprintf(stderr, "simulator: %s\n", simulator.last_error().c_str());
        return false;
    }
    std::vector<std::string> serials;
    for (int i = 1; i <= count; ++i) {
        sim::PhoneOptions phone;
        phone.serial = format("OVERLOAD-%02d", i);
        phone.id = static_cast<uint32_t>(i);
        phone.h264_file = file;
        phone.fps = 30;
        if (!simulator.attach(phone)) {
            std::fprintf(stderr, "simulator: %s\n", simulator.last_error().c_str());
            return false;
        }
        serials.push_back(phone.serial);
    }
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + simulator.path()).c_str(), 1);

    obs_scene_t* scene = obs_scene_create_private("overload");
    std::vector<obs_source_t*> sources;
    for (const std::string& serial : serials) {
        obs_data_t* settings = obs_data_create();
        obs_data_set_string(settings, "device", serial.c_str());
        obs_source_t* source =
            obs_source_create(tarvi::SOURCE_ID, serial.c_str(), settings, nullptr);
        obs_data_release(settings);
        if (!source)
            return false;
        // Each source fills the canvas, as a camera does; they are drawn over one another.
        obs_scene_add(scene, source);
        sources.push_back(source);
    }
    obs_set_output_source(0, obs_scene_get_source(scene));

    const auto started = bench::Clock::now();
    std::vector<uint64_t> frames_at_warm_up(sources.size(), 0);
    std::vector<uint64_t> samples_at_warm_up(sources.size(), 0);
    while (bench::seconds_between(started, bench::Clock::now()) < options.seconds) {
        std::this_thread::sleep_for(1s);
        const double t = bench::seconds_between(started, bench::Clock::now());
        if (frames_at_warm_up[0] == 0 && t >= WARM_UP_SECONDS) {
            for (std::size_t i = 0; i < sources.size(); ++i) {
                frames_at_warm_up[i] = pictures_of(sources[i]);
                samples_at_warm_up[i] = samples_of(sources[i]);
            }
        }
        double behind = 0;
        for (const std::string& serial : serials)
            behind = std::max(behind, ms(simulator.stats(serial).send_lateness_ns));
        std::printf("  %2d phones, %4.0f s: most behind %.0f ms\n", count, t, behind);
        std::fflush(stdout);
    }
    const double measured = options.seconds - WARM_UP_SECONDS;

    std::vector<double> fps;
    std::vector<double> sound;
    const Stream* stream = figures.stream;
    figures = RunFigures{};
    figures.stream = stream;
    figures.phones = count;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const sim::PhoneStats stats = simulator.stats(serials[i]);
        const uint64_t shown = pictures_of(sources[i]);
        fps.push_back(static_cast<double>(shown - frames_at_warm_up[i]) / measured);
        sound.push_back(static_cast<double>(samples_of(sources[i]) - samples_at_warm_up[i]) /
                        measured);
        figures.late_end_ms = std::max(figures.late_end_ms, ms(stats.send_lateness_ns));
        figures.late_max_ms = std::max(figures.late_max_ms, ms(stats.max_send_lateness_ns));
        figures.sent += stats.frames_sent;
        figures.shown += shown;
        std::printf("  %s: %.1f pictures/s, %.0f samples/s, %llu of %llu shown, behind %.0f ms at "
                    "the end, %.0f ms at most\n",
                    serials[i].c_str(), fps.back(), sound.back(),
                    static_cast<unsigned long long>(shown),
                    static_cast<unsigned long long>(stats.frames_sent), ms(stats.send_lateness_ns),
                    ms(stats.max_send_lateness_ns));
    }
    figures.fps_min = *std::min_element(fps.begin(), fps.end());
    figures.fps_median = bench::median(fps);
    double sum = 0;
    for (const double f : fps)
        sum += f;
    figures.fps_mean = sum / static_cast<double>(fps.size());
    figures.sound_jumps = g_sound_jumps.exchange(0);
    figures.sound_min = *std::min_element(sound.begin(), sound.end());
    figures.sound_max = *std::max_element(sound.begin(), sound.end());

    obs_set_output_source(0, nullptr);
    for (obs_source_t* source : sources) {
        obs_sceneitem_t* item = obs_scene_find_source(scene, obs_source_get_name(source));
        if (item)
            obs_sceneitem_remove(item);
        host::release_and_wait(source);
    }
    obs_scene_release(scene);
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    return true;
}

void report(const RunFigures& f) {
    const std::string label = format("Overload: %d phone%s 1080p30 12 Mb/s, %s", f.phones,
                                     f.phones == 1 ? "" : "s", f.stream->label);
    // Pictures still on their way when the counts were read: a couple per source.
    const uint64_t not_shown = f.sent > f.shown ? f.sent - f.shown : 0;
    const bool all_shown = not_shown <= static_cast<uint64_t>(3 * f.phones);
    const std::string measured = format(
        "%.1f pictures/s per source (lowest %.1f, %.0f %% of the mean); behind %.0f ms at "
        "the end, %.0f ms at most; %llu of %llu pictures not shown; sound %.0f to %.0f samples/s "
        "per source; %llu sound timestamp jumps logged by libobs",
        f.fps_median, f.fps_min, f.fps_mean > 0 ? 100 * f.fps_min / f.fps_mean : 0.0, f.late_end_ms,
        f.late_max_ms, static_cast<unsigned long long>(not_shown),
        static_cast<unsigned long long>(f.sent), f.sound_min, f.sound_max,
        static_cast<unsigned long long>(f.sound_jumps));
    // No sound dropped: 48000 samples a second, give or take the retiming (at most 2 %).
    const bool sound_kept = f.sound_min >= 48000 * 0.97 && f.sound_max <= 48000 * 1.03;
    if (f.stream != &STREAMS[0]) {
        bench::result(label, measured, "(reported)", "");
    } else if (f.phones <= 6) {
        bench::result(label, measured, "every picture shown, behind < 50 ms, sound 48000/s +- 3 %",
                      bench::met_if(all_shown && f.late_max_ms < 50 && sound_kept));
    } else if (f.phones >= 10) {
        bench::result(
            label, measured,
            "behind < 300 ms at the end and at most, >= 10 pictures/s, sound 48000/s +- 3 %",
            bench::met_if(f.late_end_ms < 300 && f.late_max_ms < 300 && f.fps_min >= 10 &&
                          sound_kept));
    } else {
        bench::result(label, measured, "(none)", "");
    }
}

// "a,b,c" into its items; an empty item stays (and is refused by the caller).
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        items.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return items;
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--media" && has_value) {
            o.media = argv[++i];
        } else if (arg == "--module" && has_value) {
            o.module = argv[++i];
        } else if (arg == "--seconds" && has_value) {
            o.seconds = std::atoi(argv[++i]);
            if (o.seconds <= WARM_UP_SECONDS)
                return false;
        } else if (arg == "--streams" && has_value) {
            o.streams.clear();
            for (const std::string& name : split(argv[++i])) {
                const auto* found = std::find_if(std::begin(STREAMS), std::end(STREAMS),
                                                 [&](const Stream& s) { return name == s.name; });
                if (found == std::end(STREAMS))
                    return false;
                o.streams.push_back(found);
            }
        } else if (arg == "--phones" && has_value) {
            o.phones.clear();
            for (const std::string& number : split(argv[++i])) {
                char* end = nullptr;
                const long n = std::strtol(number.c_str(), &end, 10);
                if (number.empty() || *end != '\0' || n < 1 || n > 32)
                    return false;
                o.phones.push_back(static_cast<int>(n));
            }
        } else {
            return false;
        }
    }
    return !o.phones.empty() && !o.streams.empty();
}

} // namespace

// The module binds to this definition before libobs's (see the file's head).
extern "C" void obs_source_output_video(obs_source_t* source,
                                        const struct obs_source_frame* frame) {
    using Output = void (*)(obs_source_t*, const obs_source_frame*);
    static const auto real = reinterpret_cast<Output>(dlsym(RTLD_NEXT, "obs_source_output_video"));
    real(source, frame);
    if (frame) {
        std::lock_guard lock(g_counts_mutex);
        ++g_counts[source];
    }
}

extern "C" void obs_source_output_audio(obs_source_t* source,
                                        const struct obs_source_audio* audio) {
    using Output = void (*)(obs_source_t*, const obs_source_audio*);
    static const auto real = reinterpret_cast<Output>(dlsym(RTLD_NEXT, "obs_source_output_audio"));
    real(source, audio);
    if (audio) {
        std::lock_guard lock(g_counts_mutex);
        g_samples[source] += audio->frames;
    }
}

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: orvanto-bench-overload [--media DIR] [--phones 1,6,8,10] "
                             "[--streams scene,2s] [--seconds S (> 5, default 40)] "
                             "[--module PATH]\n");
        return 2;
    }
    if (options.media.empty())
        options.media = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::printf("orvanto-bench-overload: %s\n", bench::machine_load().c_str());
    std::vector<std::string> files;
    for (const Stream* stream : options.streams) {
        files.push_back(encode_stream(options.media, *stream));
        if (files.back().empty()) {
            std::fprintf(stderr, "ffmpeg could not encode the stream\n");
            return 1;
        }
    }

    // libobs's own word on the sound: a block whose timestamp strays from where the source's
    // sound ended by more than its smoothing threshold is logged, and is heard as a jump.
    base_set_log_handler(
        [](int, const char* format, va_list, void*) {
            if (std::strstr(format, "TS_SMOOTHING_THRESHOLD") ||
                std::strstr(format, "Timestamp for source"))
                g_sound_jumps.fetch_add(1);
        },
        nullptr);
    host::VirtualDisplay display;
    if (!display.ok() || !host::startup({1920, 1080, 30})) {
        std::fprintf(stderr, "libobs could not be started\n");
        return 1;
    }
    if (!host::load_module(options.module)) {
        std::fprintf(stderr, "the module could not be loaded\n");
        return 1;
    }
    obs_post_load_modules();

    bool ok = true;
    for (std::size_t s = 0; s < options.streams.size(); ++s) {
        for (int phones : options.phones) {
            RunFigures figures;
            figures.stream = options.streams[s];
            if (!run(options, files[s], phones, figures)) {
                ok = false;
                continue;
            }
            report(figures);
        }
    }
    host::shutdown();
    return ok ? 0 : 1;
}
