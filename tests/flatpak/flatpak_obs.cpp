// orvanto-flatpak-obs: the stand-in for OBS Studio in the Flatpak sandbox test
// (scripts/ci-flatpak.sh). A headless libobs (with an Xvfb display of its own) that loads the
// plug-in where OBS looks for a user's plug-ins, $XDG_CONFIG_HOME/obs-studio/plugins/ (inside the
// Flatpak ~/.var/app/com.obsproject.Studio/config/), or from --module, shows one Orvanto source,
// and prints a line
// whenever its picture starts or stops coming:
//   ready <unix ms>      the source exists
//   picture <unix ms>    pictures arrive again (the first one after a stall, or at all)
//   stalled <unix ms>    none for half a second (stamped with the last one's time)
// until --seconds pass or the file --stop names exists. Times are the system clock's, which the
// sandbox shares with the computer, so that the test can compare them with its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "stream/source_id.hpp"
#include "tools/host/obs_host.hpp"

namespace host = tarvi::host;

namespace {

using namespace std::chrono_literals;

constexpr auto STALL = 500ms;
constexpr auto POLL = 20ms;

long long unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void say(const char* what, long long when) {
    std::printf("%s %lld\n", what, when);
    std::fflush(stdout);
}

bool exists(const std::string& path) {
    struct stat info{};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string module;
    std::string stop;
    double seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--module")
            module = argv[i + 1];
        else if (arg == "--stop")
            stop = argv[i + 1];
        else if (arg == "--seconds")
            seconds = std::atof(argv[i + 1]);
    }
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (module.empty() && config && *config)
        module = std::string(config) + "/obs-studio/plugins/orvanto/bin/64bit/orvanto.so";
    if (module.empty() || !(seconds > 0)) {
        std::fprintf(stderr,
                     "usage: orvanto-flatpak-obs --module PATH [--seconds N] [--stop FILE]\n");
        return 2;
    }

    host::VirtualDisplay display;
    if (!display.ok() || !host::startup({320, 240, 30})) {
        std::fprintf(stderr, "orvanto-flatpak-obs: libobs could not start\n");
        return 1;
    }
    if (!host::load_module(module)) {
        std::fprintf(stderr, "orvanto-flatpak-obs: could not load %s\n", module.c_str());
        host::shutdown();
        return 1;
    }
    obs_post_load_modules();
    obs_source_t* source = obs_source_create(tarvi::SOURCE_ID, "iPhone camera", nullptr, nullptr);
    if (!source) {
        std::fprintf(stderr, "orvanto-flatpak-obs: the source could not be created\n");
        host::shutdown();
        return 1;
    }
    {
        host::Stage stage(source);
        host::FrameCounter counter(source);
        say("ready", unix_ms());
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds));
        uint64_t seen = 0;
        bool flowing = false;
        auto last_frame = std::chrono::steady_clock::now();
        long long last_frame_ms = 0;
        while (std::chrono::steady_clock::now() < end && !exists(stop)) {
            std::this_thread::sleep_for(POLL);
            const uint64_t frames = counter.frames();
            const auto now = std::chrono::steady_clock::now();
            if (frames != seen) {
                seen = frames;
                last_frame = now;
                last_frame_ms = unix_ms();
                if (!flowing)
                    say("picture", last_frame_ms);
                flowing = true;
            } else if (flowing && now - last_frame >= STALL) {
                say("stalled", last_frame_ms);
                flowing = false;
            }
        }
    }
    host::release_and_wait(source);
    host::shutdown();
    return 0;
}
