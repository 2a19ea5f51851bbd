/*
 * Turns a Report into the doctor's output: to_text prints a checklist of the four steps with their
 * marks, details, the next thing to try and the Flatpak lines, while to_json builds one JSON
 * object holding the same facts. Text that comes from outside, such as serials, the reason and the
 * permissions, goes through printable for the checklist and through json_string for JSON. Both use
 * utf8_length to tell where a valid character ends. Numbers that may be missing or not finite come
 * out as null in JSON.
 */
#include "tools/doctor/report.hpp"

#include <cmath>
#include <cstdio>

namespace tarvi::doctor {

namespace {

// Length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
    // A sequence cut short by the end of the text fails this bounds test, so it yields 0 rather
    // than reading past the end.
    const auto continuation = [&](std::size_t i, uint8_t low = 0x80, uint8_t high = 0xBF) {
        return i < text.size() && byte(i) >= low && byte(i) <= high;
    };
    const uint8_t lead = byte(at);
    if (lead < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms: C3 A9 gives 2,
    // while C0 80 gives 0.
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(at + 1) ? 2 : 0;
    // For example, E0 9F 80 fails the raised lower bound and ED A0 80 fails the lowered upper
    // bound, so both give 0.
    if (lead >= 0xE0 && lead <= 0xEF) {
        const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        const uint8_t high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
        return continuation(at + 1, low, high) && continuation(at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const uint8_t low = lead == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        const uint8_t high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        return continuation(at + 1, low, high) && continuation(at + 2) && continuation(at + 3) ? 4
                                                                                               : 0;
    }
    // Lead bytes F5 to FF, and a continuation byte 80 to BF standing alone, end up here.
    return 0;
}

std::string hex_escape(const char* pattern, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// A number with `decimals` places; null when there is none (JSON has no NaN or infinity).
std::string json_number(const std::optional<double>& value, int decimals) {
    // For example, 29.97 with 2 decimals gives "29.97", while a missing value or NaN gives null.
    if (!value || !std::isfinite(*value))
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, *value);
    return text;
}

// No decimals: for counts such as width, height and the audio rate.
std::string json_number(const std::optional<uint32_t>& value) {
    return value ? std::to_string(*value) : "null";
}

std::string number_text(double value, const char* pattern) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

struct Step {
    const char* title;
    Verdict failing; // the verdict that says this step failed
};

// The checklist's order: once a step's verdict matches the report's, every step after it prints as
// not checked.
const Step STEPS[] = {
    {"usbmuxd answers", Verdict::NoDaemon},
    {"a phone is attached by USB", Verdict::NoPhone},
    {"the Orvanto app accepts the connection", Verdict::AppNotRunning},
    {"the stream is readable and its pictures decode", Verdict::BadStream},
};

// Inside a sandbox, a missing daemon gets different advice, because the doctor cannot see the host
// from there. Ok yields "", which to_text never asks for, since no step fails with Ok.
const char* next_step(Verdict verdict, bool in_flatpak) {
    if (verdict == Verdict::NoDaemon && in_flatpak)
        return "Run orvanto-doctor outside the sandbox, in a terminal of the computer: it tells\n"
               "whether usbmuxd, the relay or the sandbox's grant is missing, and prints the\n"
               "commands that set it up.";
    switch (verdict) {
    case Verdict::NoDaemon:
        return "Install and start usbmuxd (sudo apt install usbmuxd); udev starts it when an\n"
               "iPhone is plugged in, or start it by hand with: sudo usbmuxd. If\n"
               "USBMUXD_SOCKET_ADDRESS is set, check that it names the running daemon.";
    case Verdict::NoPhone:
        return "Plug the iPhone in with a USB cable, unlock it and answer Trust when it asks\n"
               "whether to trust this computer. With --serial, check the serial number (the\n"
               "phones listed are shown above).";
    case Verdict::AppNotRunning:
        return "Open the Orvanto app on the phone and keep it in the foreground, with the\n"
               "phone unlocked.";
    case Verdict::BadStream:
        return "Keep the app in the foreground and the cable in. If it happens again, update\n"
               "the Orvanto app and this plug-in, and send this output (--json) with a report.";
    case Verdict::Ok:
        break;
    }
    return "";
}

// The prefix goes at the start and after every newline: "a\nb" with "  " gives "  a\n  b". Callers
// add the final newline themselves, so no prefix dangles after it.
std::string indent(const std::string& text, const char* prefix) {
    std::string out = prefix;
    for (const char c : text) {
        out += c;
        if (c == '\n')
            out += prefix;
    }
    return out;
}

// `text` with its long lines broken between words, at most `width` characters a line.
std::string wrap(const std::string& text, std::size_t width = 90) {
    std::string out;
    std::size_t line_start = 0;
    std::size_t last_space = std::string::npos;
    for (const char c : text) {
        out += c;
        if (c == '\n') {
            line_start = out.size();
            last_space = std::string::npos;
            continue;
        }
        if (c == ' ')
            last_space = out.size() - 1;
        if (out.size() - line_start > width && last_space != std::string::npos &&
            last_space > line_start) {
            out[last_space] = '\n';
            line_start = last_space + 1;
            last_space = std::string::npos;
        }
    }
    return out;
}

// Reads height, audio_rate and decode_ms_p99 after testing only width, audio_peak_dbfs and
// decode_ms_p50, so each pair must be filled in together.
std::string stream_summary(const StreamFigures& s) {
    std::string text;
    if (s.width)
        text += std::to_string(*s.width) + "x" + std::to_string(*s.height);
    if (!s.profile.empty())
        text += (text.empty() ? "" : " ") + s.profile;
    if (s.fps)
        text += number_text(*s.fps, ", %.1f fps");
    if (s.bitrate_kbps)
        text += number_text(*s.bitrate_kbps, ", %.0f kbit/s");
    text += ", " + std::to_string(s.pictures) + " pictures in " + number_text(s.seconds, "%.1f s");
    if (s.audio_peak_dbfs)
        text += "\nsound: " + std::to_string(*s.audio_rate) + " Hz mono, peak" +
                number_text(*s.audio_peak_dbfs, " %.1f dBFS");
    else
        text += "\nsound: none";
    if (s.decode_ms_p50)
        text += number_text(*s.decode_ms_p50, "\ndecoding: %.2f ms per picture") +
                number_text(*s.decode_ms_p99, " (p99 %.2f ms)");
    if (s.clock_ppm)
        text += number_text(*s.clock_ppm, "\nphone clock: %+.1f ppm against this computer's");
    return text;
}

// The Flatpak line of the checklist; empty when OBS is not installed as a Flatpak.
std::string flatpak_text(const FlatpakCheck& check) {
    using State = FlatpakCheck::State;
    // The mark is "ok" when the sandbox reaches usbmuxd, "warn" for Direct, which works only in
    // one order, and "FAIL" otherwise. Its nine characters match the indent under it.
    if (check.state == State::NoFlatpakObs)
        return "";
    const char* mark = reaches_usbmuxd(check.state)   ? "  [ ok ] "
                       : check.state == State::Direct ? "  [warn] "
                                                      : "  [FAIL] ";
    std::string detail = std::string("OBS Studio is installed as a Flatpak (") + FLATPAK_OBS +
                         "). " + check.sentence;
    // With Unreadable, nothing about the permissions or the relay is known, so those lines are
    // left out.
    if (check.state != State::Unreadable) {
        detail += "\nfilesystems=" + printable(check.filesystems);
        if (!check.socket_address.empty())
            detail += "\nUSBMUXD_SOCKET_ADDRESS=" + printable(check.socket_address);
        detail += "\nrelay: " + printable(check.relay_socket) + ", " +
                  (check.relay_installed ? "installed" : "not installed") + ", " +
                  (check.relay_listening ? "listening" : "not listening");
    }
    std::string out = mark + std::string("OBS Studio's Flatpak reaches usbmuxd\n") +
                      indent(wrap(detail), "         ") + "\n";
    if (!check.fix.empty()) {
        std::string next = "Next: run, then start OBS again:";
        for (const std::string& command : check.fix)
            next += "\n  " + command;
        out += indent(next, "         ") + "\n";
    }
    return out;
}

} // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_length(text, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (length > 1) {
            const std::string_view sequence = text.substr(i, length);
            // U+2028 and U+2029 end a line in JavaScript; escaped, the text reads the same.
            if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9")
                out += sequence[2] == '\xA8' ? "\\u2028" : "\\u2029";
            else
                out += sequence;
            i += length;
            continue;
        }
        const char c = text[i++];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F)
                out += hex_escape("\\u%04x", static_cast<uint8_t>(c));
            else
                out += c;
        }
    }
    return out + "\"";
}

// Unlike json_string, a byte that is not valid UTF-8 shows its value as \xNN, and a backslash is
// doubled so that escapes cannot be confused with text: a tab gives \x09, and "a\b" gives "a\\b".
std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_length(text, i);
        const auto byte = static_cast<uint8_t>(text[i]);
        if (length == 0 || byte < 0x20 || byte == 0x7F || byte == '\\') {
            out += byte == '\\' ? std::string("\\\\") : hex_escape("\\x%02x", byte);
            ++i;
            continue;
        }
        out += text.substr(i, length);
        i += length;
    }
    return out;
}

// The keys come in a fixed order. "stream" is left out entirely when no tunnel was opened, while
// "flatpak" is always present and null for NoFlatpakObs. With Unreadable, both filesystems and
// relay are null.
std::string to_json(const Report& report) {
    std::string out = "{\"verdict\":" + json_string(verdict_name(report.verdict)) +
                      ",\"reason\":" + json_string(report.reason) +
                      ",\"address\":" + json_string(report.address) + ",\"phones\":[";
    for (std::size_t i = 0; i < report.phones.size(); ++i) {
        const tarvi::Device& phone = report.phones[i];
        out += (i ? "," : "") + std::string("{\"serial\":") + json_string(phone.serial) +
               ",\"id\":" + std::to_string(phone.id) +
               ",\"connection\":" + json_string(phone.connection) + "}";
    }
    out += "]";
    if (report.stream) {
        const StreamFigures& s = *report.stream;
        out += ",\"stream\":{\"width\":" + json_number(s.width) +
               ",\"height\":" + json_number(s.height) + ",\"profile\":" +
               (s.profile.empty() ? std::string("null") : json_string(s.profile)) +
               ",\"fps\":" + json_number(s.fps, 2) +
               ",\"bitrate_kbps\":" + json_number(s.bitrate_kbps, 1) +
               ",\"audio_rate\":" + json_number(s.audio_rate) +
               ",\"audio_peak_dbfs\":" + json_number(s.audio_peak_dbfs, 1) +
               ",\"decode_ms_p50\":" + json_number(s.decode_ms_p50, 3) +
               ",\"decode_ms_p99\":" + json_number(s.decode_ms_p99, 3) +
               ",\"clock_ppm\":" + json_number(s.clock_ppm, 1) + "}";
    }
    out += ",\"flatpak\":";
    using State = FlatpakCheck::State;
    const FlatpakCheck& flatpak = report.flatpak;
    if (flatpak.state == State::NoFlatpakObs) {
        out += "null";
    } else {
        const bool readable = flatpak.state != State::Unreadable;
        out +=
            "{\"app\":" + json_string(FLATPAK_OBS) +
            ",\"state\":" + json_string(state_name(flatpak.state)) +
            ",\"reaches_usbmuxd\":" + (reaches_usbmuxd(flatpak.state) ? "true" : "false") +
            ",\"sentence\":" + json_string(flatpak.sentence) + ",\"filesystems\":" +
            (readable ? json_string(flatpak.filesystems) : std::string("null")) +
            ",\"socket_address\":" +
            (flatpak.socket_address.empty() ? std::string("null")
                                            : json_string(flatpak.socket_address)) +
            ",\"relay\":" +
            (readable ? "{\"socket\":" + json_string(flatpak.relay_socket) +
                            ",\"installed\":" + (flatpak.relay_installed ? "true" : "false") +
                            ",\"listening\":" + (flatpak.relay_listening ? "true" : "false") + "}"
                      : std::string("null")) +
            ",\"fix\":[";
        for (std::size_t i = 0; i < flatpak.fix.size(); ++i)
            out += (i ? "," : "") + json_string(flatpak.fix[i]);
        out += "]}";
    }
    return out + "}";
}

// Every step before the failing one gets "ok". The failing one gets "FAIL" with the reason, its
// details and the next thing to try, and the ones after it get "not checked". With Ok, all four
// pass.
std::string to_text(const Report& report, const Options& options) {
    std::string out = "orvanto-doctor: the path from OBS to the Orvanto app on the phone\n\n";
    bool failed = false;
    for (const Step& step : STEPS) {
        std::string detail;
        // `failed` turns true only after the failing step is printed, so at most one step is
        // marked FAIL.
        const bool fails = !failed && report.verdict == step.failing;
        if (failed) {
            out += "  [ -- ] " + std::string(step.title) + ": not checked\n";
            continue;
        }
        switch (step.failing) {
        case Verdict::NoDaemon:
            detail = "usbmuxd at " + printable(report.address);
            break;
        case Verdict::NoPhone:
            if (!report.phones.empty()) {
                detail = std::to_string(report.phones.size()) +
                         (report.phones.size() == 1 ? " phone listed:" : " phones listed:");
                for (const tarvi::Device& phone : report.phones)
                    detail += "\n  " + printable(phone.serial) + " (device " +
                              std::to_string(phone.id) + ", " + printable(phone.connection) + ")";
            }
            if (!report.serial.empty())
                detail += std::string(detail.empty() ? "" : "\n") + "checking " +
                          printable(report.serial);
            break;
        case Verdict::AppNotRunning:
            detail = "port " + std::to_string(tarvi::STREAM_PORT) + " on the phone";
            break;
        case Verdict::BadStream:
            detail = report.stream ? stream_summary(*report.stream) : "";
            // Only a passing stream step states how long it streamed, in whole seconds: 2.6 prints
            // as "3 s".
            if (!fails)
                detail += number_text(options.seconds, "\n(%.0f s of streaming)");
            break;
        case Verdict::Ok:
            break;
        }
        out += std::string(fails ? "  [FAIL] " : "  [ ok ] ") + step.title + "\n";
        if (fails)
            out += indent(printable(report.reason), "         ") + "\n";
        if (!detail.empty())
            out += indent(detail, "         ") + "\n";
        if (fails) {
            out += indent(std::string("Next: ") + next_step(report.verdict, report.in_flatpak),
                          "         ") +
                   "\n";
            failed = true;
        }
    }
    // Whatever the verdict: the Flatpak OBS needs it even when this computer's path is fine.
    out += flatpak_text(report.flatpak);
    out += std::string("\nVerdict: ") + verdict_name(report.verdict) + ". " +
           printable(report.reason) + "\n";
    // The Flatpak fix is repeated after the verdict, so it is still seen when the checklist has
    // scrolled away.
    if (!report.flatpak.fix.empty()) {
        out += "For OBS Studio's Flatpak, run, then start OBS again:\n";
        for (const std::string& command : report.flatpak.fix)
            out += "  " + command + "\n";
    }
    return out;
}

} // namespace tarvi::doctor
