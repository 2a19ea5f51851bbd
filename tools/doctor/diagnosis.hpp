// orvanto-doctor's walk along the path the plug-in takes: usbmuxd reachable, phones listed, the
// tunnel to the companion app's port accepted, the stream readable and its pictures decodable.
// The first step that fails gives the verdict and one sentence saying why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mux/devices.hpp"
#include "stream/packet.hpp"
#include "stream/stream_decoder.hpp"
#include "tools/doctor/flatpak.hpp"
#include "tools/doctor/stream_watch.hpp"

namespace tarvi::doctor {

enum class Verdict {
    Ok,
    NoDaemon,      // usbmuxd cannot be reached, or does not answer like usbmuxd
    NoPhone,       // no phone attached by USB (or not the one asked for)
    AppNotRunning, // the phone refused the tunnel: nothing listens on the app's port
    BadStream,     // the stream ends, or holds something the plug-in refuses, or shows no picture
};

// "ok", "no_daemon", "no_phone", "app_not_running", "bad_stream".
const char* verdict_name(Verdict verdict);

struct Options {
    std::string serial;  // empty: the first phone listed
    double seconds = 10; // of streaming
};

struct Report {
    Verdict verdict = Verdict::Ok;
    std::string reason;      // one sentence
    std::string address;     // the daemon's address, as USBMUXD_SOCKET_ADDRESS spells it: the first
                             // of the search order that accepted a connection, else the first
    bool in_flatpak = false; // run inside a Flatpak sandbox
    std::vector<tarvi::Device> phones;   // as the daemon lists them, every connection type
    std::string serial;                  // the phone that was checked, once one was chosen
    std::optional<StreamFigures> stream; // once the tunnel was open
    // Whether OBS's Flatpak, where installed, reaches the daemon. Beside the verdict, which is
    // about the path from where the doctor runs: it changes neither the verdict nor the exit
    // status.
    FlatpakCheck flatpak;
};

// The four steps, then the Flatpak check.
[[nodiscard]] Report diagnose(const Options& options);

// Reads and decodes the stream on `fd` for `seconds` (the product's reader and decoder, with its
// receive time-out), and fills in `report.stream`, and the verdict and reason when it fails.
void watch(int fd, double seconds, Report& report);

// The sentence for a refused packet or configuration.
std::string describe(tarvi::PacketFault fault);
std::string describe(tarvi::ConsumeFault fault, const StreamWatch::DeclaredSize& configuration);

} // namespace tarvi::doctor
