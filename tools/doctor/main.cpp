// orvanto-doctor: tells why the picture does not come, along the path the plug-in takes.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/doctor/diagnosis.hpp"
#include "tools/doctor/report.hpp"

namespace {

// Printed as it is by -h or --help, which exits with 0 before any check runs. Its exit statuses
// are the ones main returns: 2 from parsing, and 0 or 1 from the verdict.
constexpr const char* USAGE =
    R"(Usage: orvanto-doctor [--seconds N] [--serial S] [--json]

Checks, step by step, the path the Orvanto source in OBS takes to the phone: usbmuxd answers,
a phone is attached by USB, the Orvanto app on it accepts the connection (port 52148), and its
stream can be read and decoded for N seconds. Prints a checklist with the next thing to try for
the step that failed.

Options:
  --seconds N   stream for N seconds (default 10; up to 3600). The phone clock's rate is
                measured from about 2 s on, and is within 100 ppm after 20 s.
  --serial S    check the phone with this serial number (default: the first one on USB)
  --json        print one JSON object instead: verdict ("ok", "no_daemon", "no_phone",
                "app_not_running" or "bad_stream"), reason, address, phones, stream and
                flatpak
  -h, --help    show this help

Like the plug-in, it reaches usbmuxd at /var/run/usbmuxd, or where USBMUXD_SOCKET_ADDRESS says
(UNIX:/path/to/socket, or a numeric address and port such as 127.0.0.1:27015 or [::1]:27015; a
host name is not accepted); inside a Flatpak sandbox also at $XDG_RUNTIME_DIR/orvanto/usbmuxd,
the relay's socket. Where OBS Studio is installed as a Flatpak (com.obsproject.Studio), it also
asks the flatpak command for OBS's permissions, looks for the relay, says whether OBS's sandbox
reaches usbmuxd, and gives the commands that make it; that changes neither the verdict nor the
exit status. Exit status: 0 when the stream is fine, 1 when a step failed, 2 for a wrong command
line.
)";

// Upper bound of --seconds, also printed in its error message, through %.0f, as 3600.
constexpr double MAX_SECONDS = 3600;

} // namespace

int main(int argc, char** argv) {
    tarvi::doctor::Options options;
    bool json = false;
    // Options may repeat, and the last --serial or --seconds wins. Parsing stops at the first bad
    // argument with status 2, before any check runs.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag that takes a value matches only when another argument follows; otherwise it falls
        // through to the error branch, so a trailing --serial exits with 2.
        const bool has_value = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--serial" && has_value) {
            options.serial = argv[++i];
        } else if (arg == "--seconds" && has_value) {
            const char* text = argv[++i];
            char* end = nullptr;
            // errno is cleared so that an ERANGE set by strtod on overflow, such as "1e999",
            // cannot be confused with a stale value.
            errno = 0;
            const double seconds = std::strtod(text, &end);
            // This rejects empty or partly numeric text ("10s" leaves end on 's'), overflow, NaN,
            // infinity, zero or less, and anything above MAX_SECONDS; "0.5" passes.
            if (end == text || *end != '\0' || errno != 0 || !std::isfinite(seconds) ||
                seconds <= 0 || seconds > MAX_SECONDS) {
                std::fprintf(stderr,
                             "orvanto-doctor: --seconds needs a number above 0, up to %.0f\n",
                             MAX_SECONDS);
                return 2;
            }
            options.seconds = seconds;
        } else {
            // Any word starting with -- and standing last is reported as missing its value,
            // because has_value is false there: "--verbose" last reads "a value is missing after",
            // while "--verbose x" reads "unknown argument".
            std::fprintf(stderr, "orvanto-doctor: %s \"%s\" (see --help)\n",
                         arg.rfind("--", 0) == 0 && !has_value ? "a value is missing after"
                                                               : "unknown argument",
                         arg.c_str());
            return 2;
        }
    }
    // Every check runs before anything is printed, so the output comes as one block.
    const tarvi::doctor::Report report = tarvi::doctor::diagnose(options);
    const std::string out =
        json ? tarvi::doctor::to_json(report) + "\n" : tarvi::doctor::to_text(report, options);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    // Only the verdict decides the status: report.flatpak never changes it.
    return report.verdict == tarvi::doctor::Verdict::Ok ? 0 : 1;
}
