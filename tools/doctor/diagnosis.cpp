/*
 * Finds where a phone's stream first breaks. It tries the usbmuxd addresses in search order, lists
 * the phones, opens a tunnel to the app's port on the chosen phone, then reads and decodes the
 * stream for a while. walk runs these steps in order and returns at the first that fails, writing
 * its verdict and reason into the Report. A reached stream is judged by watch, which feeds each
 * packet to a StreamWatch until a fault or the deadline. diagnose adds the Flatpak check after
 * walk, and the describe functions and unreachable_reason turn fault codes and socket states into
 * the reported sentences.
 */
#include "tools/doctor/diagnosis.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "mux/address.hpp"
#include "mux/exchange.hpp"
#include "platform/socket.hpp"

namespace tarvi::doctor {

namespace {

using Clock = std::chrono::steady_clock;

// The usbmuxd result code for a Connect to a port on which nothing listens.
constexpr int32_t RESULT_CONNECTION_REFUSED = 3;
// Reported as the phone having gone between listing and connecting; any other non-zero result is
// reported with its number.
constexpr int32_t RESULT_BAD_DEVICE = 2;

// Formats one double; snprintf cuts off any text past 127 characters.
std::string format(const char* pattern, double value) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Renders an address the way USBMUXD_SOCKET_ADDRESS writes it, with an IPv6 host bracketed: host
// ::1 and port 27015 give [::1]:27015. For an invalid address the raw variable is shown instead,
// or an empty string when it is unset.
std::string address_text(const tarvi::MuxAddress& address) {
    switch (address.kind) {
    case tarvi::MuxAddress::Kind::Unix:
        return "UNIX:" + address.path;
    case tarvi::MuxAddress::Kind::Tcp:
        return address.host.find(':') != std::string::npos
                   ? "[" + address.host + "]:" + address.port
                   : address.host + ":" + address.port;
    case tarvi::MuxAddress::Kind::Invalid:
        break;
    }
    const char* raw = std::getenv("USBMUXD_SOCKET_ADDRESS");
    return raw ? raw : "";
}

// Why nothing usable answers at `address`.
std::string unreachable_reason(const tarvi::MuxAddress& address, const std::string& text) {
    // Checked from the most specific cause down: a host name, any other unparsable value, a TCP
    // address, then the Unix socket's file. That file may be missing, not a socket, not readable
    // and writable by this user, or else a socket that refuses connections.
    if (address.kind == tarvi::MuxAddress::Kind::Invalid && address.host_name)
        return "USBMUXD_SOCKET_ADDRESS is set to \"" + text +
               "\": a host name is not accepted, only a numeric address such as 127.0.0.1:27015 "
               "or [::1]:27015.";
    if (address.kind == tarvi::MuxAddress::Kind::Invalid)
        return "USBMUXD_SOCKET_ADDRESS is set to \"" + text +
               "\", which is no address (UNIX:/path/to/socket, or a numeric address and port "
               "such as 127.0.0.1:27015 or [::1]:27015).";
    if (address.kind == tarvi::MuxAddress::Kind::Tcp)
        return "Nothing answers at " + text + ".";
    struct stat info{};
    if (::stat(address.path.c_str(), &info) != 0)
        return "usbmuxd is not running: there is no socket at " + address.path + ".";
    if (!S_ISSOCK(info.st_mode))
        return address.path + " is not a socket.";
    if (::access(address.path.c_str(), R_OK | W_OK) != 0)
        return "This user may not use the socket at " + address.path + ".";
    return "usbmuxd does not accept connections at " + address.path + " (it may have stopped).";
}

std::string seconds_text(double seconds) {
    return format("%.1f s", seconds);
}

} // namespace

// A value outside the enum falls through to the bad_stream name.
const char* verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::Ok:
        return "ok";
    case Verdict::NoDaemon:
        return "no_daemon";
    case Verdict::NoPhone:
        return "no_phone";
    case Verdict::AppNotRunning:
        return "app_not_running";
    case Verdict::BadStream:
        return "bad_stream";
    }
    return "bad_stream";
}

// None gives an empty string, and a value outside the enum gets the general sentence.
std::string describe(tarvi::PacketFault fault) {
    using tarvi::PacketFault;
    switch (fault) {
    case PacketFault::None:
        return "";
    case PacketFault::Closed:
        return "The phone closed the stream.";
    case PacketFault::TimedOut:
        return "The phone sent nothing for 2 seconds.";
    case PacketFault::ReadFailed:
        return "Reading the stream failed.";
    case PacketFault::BadMagic:
        return "A packet header did not start with the magic \"TR01\".";
    case PacketFault::TimestampTopBit:
        return "A packet header's timestamp had its top bit set.";
    case PacketFault::ReservedNotZero:
        return "A packet header's reserved bytes were not zero.";
    case PacketFault::BadType:
        return "A packet header's type was not 1 to 4.";
    case PacketFault::TooLong:
        return "A packet header announced more than 4194304 payload bytes.";
    case PacketFault::OddAudioLength:
        return "An audio packet had an odd number of bytes.";
    }
    return "The stream broke a packet rule.";
}

// `configuration` is the last configuration the watcher saw, and supplies the sizes quoted in the
// text.
std::string describe(tarvi::ConsumeFault fault, const StreamWatch::DeclaredSize& configuration) {
    using tarvi::ConsumeFault;
    const std::string declared =
        std::to_string(configuration.width) + "x" + std::to_string(configuration.height);
    switch (fault) {
    case ConsumeFault::None:
        return "";
    case ConsumeFault::ConfigTooShort:
        return "A configuration packet was shorter than its 16-byte header.";
    case ConsumeFault::ConfigBadDimensions:
        return "A configuration declared a " + declared +
               " picture; width and height must be 1 to 3840.";
    case ConsumeFault::ConfigEmptyParameterSet:
        return "A configuration packet carried an empty SPS or PPS.";
    case ConsumeFault::ConfigWrongLength:
        return "A configuration packet's size did not match its SPS and PPS lengths.";
    case ConsumeFault::ConfigUnreadable:
        return "A configuration's SPS and PPS do not describe an H.264 stream.";
    case ConsumeFault::ConfigSizeDisagrees:
        // An SPS width of 0 means its size is not known, so the sentence leaves it out.
        if (configuration.sps_width != 0)
            return "A configuration declared " + declared + " but its SPS describes " +
                   std::to_string(configuration.sps_width) + "x" +
                   std::to_string(configuration.sps_height) + ".";
        return "A configuration declared " + declared + ", not the size its SPS describes.";
    case ConsumeFault::ConfigTooManyPixels:
        return "A configuration declared " + declared + ", more pixels than 3840x2160.";
    case ConsumeFault::DecoderFailed:
        return "The H.264 decoder could not be opened for the stream's configuration.";
    case ConsumeFault::NoDecoder:
        return "A video packet came before any configuration packet.";
    case ConsumeFault::EmptyVideo:
        return "A video packet was empty.";
    case ConsumeFault::BadNalLengths:
        return "A video packet's NAL unit lengths did not add up to its size.";
    case ConsumeFault::DecodeFailed:
        return "The H.264 decoder refused a video packet.";
    case ConsumeFault::OutOfMemory:
        return "Memory ran out while decoding.";
    }
    return "The decoder refused a packet.";
}

// Reads packets from `fd` until a read or decode fault, or until `seconds` pass, then writes the
// stream's figures, the verdict and the reason into `report`.
void watch(int fd, double seconds, Report& report) {
    StreamWatch watcher;
    tarvi::Packet packet;
    const Clock::time_point start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::string failure;
    for (;;) {
        // Measured before the read, so the watcher knows how much was already queued behind this
        // packet.
        const std::optional<std::size_t> waiting = tarvi::bytes_waiting(fd);
        const tarvi::PacketFault read_fault = tarvi::read_packet(fd, packet);
        const Clock::time_point now = Clock::now();
        if (read_fault != tarvi::PacketFault::None) {
            const std::string after =
                seconds_text(std::chrono::duration<double>(now - start).count());
            failure = describe(read_fault);
            if (read_fault == tarvi::PacketFault::Closed ||
                read_fault == tarvi::PacketFault::TimedOut)
                failure.insert(failure.size() - 1, " (" + after + " into the stream)");
            break;
        }
        // The steady clock is CLOCK_MONOTONIC, the clock the plug-in stamps packets with.
        const tarvi::HostTime arrival(
            std::chrono::duration_cast<tarvi::Nanoseconds>(now.time_since_epoch()));
        if (const tarvi::ConsumeFault fault = watcher.take(packet, arrival, waiting);
            fault != tarvi::ConsumeFault::None) {
            failure = describe(fault, watcher.last_configuration());
            break;
        }
        // The deadline is checked only after a packet is taken, so a silent phone ends the loop
        // through the read's own time-out instead.
        if (now >= deadline)
            break;
    }
    // The figures are kept even when a fault stopped the watch.
    report.stream = watcher.figures();
    const StreamFigures& figures = *report.stream;
    // With no fault, the figures can still fail the stream, checked in order: no video at all,
    // video but no picture, then any dropped picture, as in "3 of 90 pictures could not be
    // decoded."
    if (failure.empty()) {
        if (figures.video_packets == 0)
            failure = "No video arrived in " + seconds_text(seconds) + ".";
        else if (figures.pictures == 0)
            failure = std::to_string(figures.video_packets) +
                      " video packets were accepted, but no picture came out of the decoder.";
        else if (figures.pictures_dropped > 0)
            failure = std::to_string(figures.pictures_dropped) + " of " +
                      std::to_string(figures.pictures + figures.pictures_dropped) +
                      " pictures could not be decoded.";
    }
    if (!failure.empty()) {
        report.verdict = Verdict::BadStream;
        report.reason = failure;
        return;
    }
    report.verdict = Verdict::Ok;
    report.reason = "The phone's stream decodes: " + std::to_string(*figures.width) + "x" +
                    std::to_string(*figures.height) + " pictures" +
                    (figures.fps ? format(" at %.1f fps", *figures.fps) : std::string()) + ".";
}

namespace {

// Inside OBS's Flatpak: why neither /var/run/usbmuxd nor the relay's socket could be reached.
std::string sandbox_reason(const std::vector<tarvi::MuxAddress>& order) {
    std::string reason = "Inside OBS's Flatpak sandbox, nothing reachable answers:";
    for (const tarvi::MuxAddress& address : order) {
        // Any address other than the default usbmuxd path is taken as the relay's socket.
        const bool relay = address.path != tarvi::DEFAULT_USBMUXD_PATH;
        struct stat info{};
        // Whether the path exists tells a stale socket apart from one that is absent or hidden
        // from the sandbox.
        const bool exists = ::stat(address.path.c_str(), &info) == 0;
        reason += " " + address.path;
        if (!relay)
            reason += exists ? " is a socket left by a usbmuxd that stopped or restarted after "
                               "OBS started (the sandbox keeps the file it started with);"
                             : " is not shown to the sandbox;";
        else
            reason += exists ? ", the relay's socket, is left by a relay that has stopped."
                             : ", the relay's socket, is not there: the relay is not running, or "
                               "the sandbox is not granted its folder.";
    }
    return reason;
}

// Each step returns at once with its verdict and reason when it fails, so only a phone with an
// open tunnel reaches watch.
Report walk(const Options& options) {
    Report report;
    const tarvi::MuxSearch search = tarvi::current_mux_search();
    const std::vector<tarvi::MuxAddress> order = tarvi::mux_search_order(search);
    report.in_flatpak = search.in_flatpak;
    // The first address of the search order that accepts a connection, as the plug-in's.
    const tarvi::detail::OpenedAt reached =
        tarvi::detail::open_first(order, Clock::now() + tarvi::detail::MUX_EXCHANGE_TIME, nullptr);
    // When nothing accepted, the first address in the order is the one reported and examined.
    const tarvi::MuxAddress& address = reached.socket ? order[reached.index] : order.front();
    report.address = address_text(address);
    // An index past 0 means the first address failed and a later one, the relay, answered.
    const bool through_relay = reached.socket && reached.index > 0;

    // 1. The daemon.
    const std::optional<std::vector<tarvi::Device>> listed =
        address.kind == tarvi::MuxAddress::Kind::Invalid ? std::nullopt : tarvi::listed_devices();
    if (!listed) {
        report.verdict = Verdict::NoDaemon;
        // The reason follows how far the connection got: a relay with nothing behind it, a
        // listener that does not answer like usbmuxd, the sandbox when several addresses were
        // tried, or the single address's own state.
        if (through_relay)
            report.reason = "The relay at " + address.path +
                            " accepts the connection, but no usbmuxd answers behind it: "
                            "usbmuxd is not running on the computer.";
        else if (reached.socket)
            report.reason =
                "Something listens at " + report.address + " but does not answer like usbmuxd.";
        else if (order.size() > 1)
            report.reason = sandbox_reason(order);
        else
            report.reason = unreachable_reason(address, report.address);
        return report;
    }
    report.phones = *listed;

    // 2. The phone: the first one on USB, or the one asked for.
    const auto usb = [](const tarvi::Device& phone) { return phone.connection == "USB"; };
    const tarvi::Device* chosen = nullptr;
    for (const tarvi::Device& phone : report.phones) {
        // Only USB phones count, and when a serial is asked for it must also match. The first
        // match wins, so with two USB phones and no serial the first listed is used.
        if (usb(phone) && (options.serial.empty() || phone.serial == options.serial)) {
            chosen = &phone;
            break;
        }
    }
    if (!chosen) {
        report.verdict = Verdict::NoPhone;
        // Searched among all phones, USB or not, to tell a phone on the wrong connection from a
        // serial that is not attached.
        const auto named = std::find_if(
            report.phones.begin(), report.phones.end(),
            [&](const tarvi::Device& phone) { return phone.serial == options.serial; });
        if (!options.serial.empty() && named != report.phones.end())
            report.reason = "The phone " + options.serial + " is attached over \"" +
                            named->connection + "\", not USB.";
        else if (!options.serial.empty())
            report.reason = "No phone with the serial number " + options.serial + " is attached.";
        else if (!report.phones.empty())
            report.reason = "A phone is listed, but none is attached by USB.";
        else
            report.reason = "usbmuxd lists no phone.";
        return report;
    }
    report.serial = chosen->serial;

    // 3. The tunnel to the app's port.
    const auto [tunnel, number] = tarvi::connect_device(chosen->id);
    // `number` is usbmuxd's result code, empty when it gave none; an empty one is reported as
    // usbmuxd not answering.
    if (!tunnel) {
        if (number == RESULT_CONNECTION_REFUSED) {
            report.verdict = Verdict::AppNotRunning;
            report.reason = "The phone refused the connection to port " +
                            std::to_string(tarvi::STREAM_PORT) + ": the Orvanto app is not open.";
        } else if (number == RESULT_BAD_DEVICE) {
            report.verdict = Verdict::NoPhone;
            report.reason = "The phone went away before the connection was made.";
        } else if (number) {
            report.verdict = Verdict::AppNotRunning;
            report.reason = "usbmuxd refused the connection to port " +
                            std::to_string(tarvi::STREAM_PORT) + " with result " +
                            std::to_string(*number) + ".";
        } else {
            report.verdict = Verdict::NoDaemon;
            report.reason = "usbmuxd did not answer the request to connect to the phone.";
        }
        return report;
    }

    // 4. The stream.
    watch(tunnel.get(), options.seconds, report);
    return report;
}

} // namespace

// The Flatpak check runs after walk, whatever verdict walk reached.
Report diagnose(const Options& options) {
    Report report = walk(options);
    report.flatpak = check_flatpak();
    return report;
}

} // namespace tarvi::doctor
