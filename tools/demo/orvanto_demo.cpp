// orvanto-demo: shows Orvanto working without a phone. It starts the phone simulator (as usbmuxd
// and one phone running the companion app), loads the built orvanto.so into a headless libobs,
// puts an Orvanto source on the output for a few seconds, saves a PNG of what OBS shows, and
// reports the status line, the frames received, the frame rate and the sound level. Everything
// it starts ends with it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "stream/source_id.hpp"
#include "tools/host/obs_host.hpp"
#include "tools/sim/simulator.hpp"

namespace host = tarvi::host;
namespace sim = tarvi::sim;

namespace {

// Prints the options to `out`: stdout for --help, and stderr before exiting with 2 on a bad
// command line.
void usage(FILE* out) {
    std::fprintf(
        out, "usage: orvanto-demo [options]\n"
             "  --seconds N      how long to show the phone (default 5)\n"
             "  --png PATH       where to save OBS's output picture (default orvanto-demo.png)\n"
             "  --size WxH       the simulated camera's picture size (default 1280x720)\n"
             "  --file PATH      play an Annex-B H.264 file instead of the test pattern\n"
             "  --module PATH    the orvanto.so to load (default: the one built with this)\n");
}

// Converts a linear level to decibels relative to full scale: 1.0 gives 0 dBFS and 0.5 about -6.0.
// A level of 0 gives minus infinity, which printf shows as -inf.
double dbfs(float level) {
    return level > 0 ? 20.0 * std::log10(level) : -INFINITY;
}

// Command-line settings; `module` defaults to the path compiled in as ORVANTO_MODULE_FILE.
struct Options {
    std::string module = ORVANTO_MODULE_FILE;
    std::string png = "orvanto-demo.png";
    double seconds = 5;
    sim::PhoneOptions phone;
};

// Reads the command line into `options`; an exit code when the program is to end at once.
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    // Set before the loop so that --size can override them.
    options.phone.width = 1280;
    options.phone.height = 720;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option whose value is missing falls through to the last branch as if unknown, ending
        // with usage and exit code 2.
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--module" && has_value) {
            options.module = argv[++i];
        } else if (arg == "--png" && has_value) {
            options.png = argv[++i];
        } else if (arg == "--seconds" && has_value) {
            // atof gives 0 for text that is no number, and the range check below refuses 0.
            options.seconds = std::atof(argv[++i]);
        } else if (arg == "--file" && has_value) {
            options.phone.h264_file = argv[++i];
        } else if (arg == "--size" && has_value &&
                   std::sscanf(argv[++i], "%dx%d", &options.phone.width, &options.phone.height) ==
                       2) {
        } else {
            usage(stderr);
            return 2;
        }
    }
    // Written as a negation so that a NaN from atof is refused too.
    if (!(options.seconds > 0 && options.seconds < 3600)) {
        std::fprintf(stderr, "orvanto-demo: --seconds must be between 0 and 3600\n");
        return 2;
    }
    return std::nullopt;
}

// Starts the simulator with the one phone and points usbmuxd's address at it.
[[nodiscard]] bool start_simulator(sim::Simulator& simulator, const sim::PhoneOptions& phone) {
    if (!simulator.start() || !simulator.attach(phone)) {
        std::fprintf(stderr, "orvanto-demo: the phone simulator could not start\n");
        return false;
    }
    // Overwrites any existing value, so that this process's connections to usbmuxd reach the
    // simulator. It is set before start_host loads the module.
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + simulator.path()).c_str(), 1);
    std::printf("simulator:   usbmuxd at %s, phone %s (%s)\n", simulator.path().c_str(),
                phone.serial.c_str(),
                phone.h264_file.empty() ? (std::to_string(phone.width) + "x" +
                                           std::to_string(phone.height) + " test pattern")
                                              .c_str()
                                        : phone.h264_file.c_str());
    return true;
}

// Starts libobs and loads the module; false (with libobs shut down again) when either fails.
[[nodiscard]] bool start_host(const Options& options, host::VirtualDisplay& display) {
    const sim::PhoneOptions& phone = options.phone;
    // With an H.264 file the picture size comes from the file, so the canvas is held at 1280x720.
    const uint32_t width = phone.h264_file.empty() ? uint32_t(phone.width) : 1280;
    const uint32_t height = phone.h264_file.empty() ? uint32_t(phone.height) : 720;
    if (!display.ok() || !host::startup({width, height, 30})) {
        std::fprintf(stderr, "orvanto-demo: libobs could not start (no X display?)\n");
        return false;
    }
    obs_module_t* loaded = host::load_module(options.module);
    if (!loaded) {
        std::fprintf(stderr, "orvanto-demo: could not load %s\n", options.module.c_str());
        host::shutdown();
        return false;
    }
    // libobs needs this call after the modules load and before any of their sources is created.
    obs_post_load_modules();
    const char* id = tarvi::SOURCE_ID;
    std::printf("plug-in:     %s, source type %s (\"%s\")\n", obs_get_module_name(loaded), id,
                obs_source_get_display_name(id));
    return true;
}

// Shows `source` for the time asked for, printing a line a second, then saves OBS's picture and
// reports what was shown and heard. 0 when the source received and showed the stream.
int show_and_measure(const Options& options, sim::Simulator& simulator, obs_source_t* source,
                     host::OutputTap& output) {
    host::Stage stage(source);
    host::AudioTap audio(source);
    host::FrameCounter counter(source);

    // Wait for the stream, then measure for the time asked for.
    if (!host::wait_until([&] { return counter.frames() > 0; }, std::chrono::seconds(10)))
        std::printf("no picture within 10 s; measuring anyway\n");
    const auto start = std::chrono::steady_clock::now();
    // Frames are counted from when the first picture shows, or from when the 10 s wait ends, so
    // the wait does not lower the measured frame rate.
    const uint64_t first = counter.frames();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(options.seconds));
    int tick = 0;
    while (std::chrono::steady_clock::now() < end) {
        // Wakes on each whole second and cuts the last sleep short at the end: with --seconds 2.5,
        // lines print at about 1, 2 and 2.5 s.
        std::this_thread::sleep_until(std::min(end, start + std::chrono::seconds(++tick)));
        std::printf("  %4.1f s     %-36s frames %llu\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    host::panel_status(source).c_str() + 24,
                    static_cast<unsigned long long>(counter.frames()));
        std::fflush(stdout);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t frames = counter.frames() - first;

    host::OutputTap::Frame picture;
    // Takes the first output frame that arrives within 2 s, whatever it shows.
    const bool rendered = output.wait_for([](const host::OutputTap::Frame&) { return true; },
                                          std::chrono::seconds(2), &picture);
    const bool saved = rendered && host::save_png(picture, options.png);
    const std::string status = host::panel_status(source);

    std::printf("status line: %s\n", status.c_str());
    std::printf("frames:      %llu shown by OBS (%llu sent by the phone), %.1f fps over %.1f s, "
                "%ux%u\n",
                static_cast<unsigned long long>(counter.frames()),
                static_cast<unsigned long long>(simulator.stats(options.phone.serial).frames_sent),
                double(frames) / elapsed, elapsed, counter.width(), counter.height());
    std::printf("sound:       %llu samples, peak %.1f dBFS, rms %.1f dBFS\n",
                static_cast<unsigned long long>(audio.frames()), dbfs(audio.peak()),
                dbfs(audio.rms()));
    std::printf("picture:     %s\n",
                saved ? (options.png + " (" + std::to_string(picture.width) + "x" +
                         std::to_string(picture.height) + ", OBS's output)")
                            .c_str()
                      : "not saved (no output frame or no `convert`)");
    // Success needs all four: the receiving status, at least one frame shown during the
    // measurement, some sound and a saved PNG.
    if (status != "Status at last refresh: Receiving camera feed" || frames == 0 ||
        audio.frames() == 0 || !saved)
        return 1;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (const std::optional<int> exit_code = parse_options(argc, argv, options))
        return *exit_code;

    sim::Simulator simulator;
    if (!start_simulator(simulator, options.phone))
        return 1;

    host::VirtualDisplay display;
    // Created before libobs starts so that the module's log lines are caught. It outlives
    // host::shutdown and is read after it.
    host::LogCapture log;
    log.watch_module(options.module);
    // The simulator is started first, so the socket address is already set when the module loads.
    if (!start_host(options, display))
        return 1;

    int result = 0;
    {
        // Inside the inner block, so the tap ends before host::shutdown below.
        host::OutputTap output;
        obs_source_t* source =
            obs_source_create(tarvi::SOURCE_ID, "iPhone camera", nullptr, nullptr);
        if (!source) {
            std::fprintf(stderr, "orvanto-demo: the source could not be created\n");
            host::shutdown();
            return 1;
        }
        std::printf("status:      %s\n", host::panel_status(source).c_str());
        result = show_and_measure(options, simulator, source, output);
        // The source is released before the tap and libobs go.
        host::release_and_wait(source);
    }
    host::shutdown();
    const auto ours = log.module_lines();
    std::printf("host log:    %zu lines from the plug-in\n", ours.size());
    // Any line the plug-in logged turns the exit code to 1; otherwise the code is the
    // measurement's.
    return ours.empty() ? result : 1;
}
