/*
 * Turns USBMUXD_SOCKET_ADDRESS values into Unix-socket or numeric TCP addresses and builds the
 * list of daemon addresses to try. current_mux_search reads the environment and the sandbox
 * marker, mux_search_order turns those inputs into the order, and mux_addresses chains the two on
 * every call.
 */
#include "mux/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace tarvi {

namespace {

constexpr std::string_view UNIX_PREFIX = "UNIX:";

// At most five digits, so the value cannot overflow; "0" and "65536" are refused, while "00080"
// passes as 80.
bool valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5)
        return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool numeric_host(const std::string& host, int family) {
    // Sized for an IPv6 address, so it holds inet_pton's output for either family.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(family, host.c_str(), address) == 1;
}

bool has_letter(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

} // namespace

MuxAddress parse_mux_address(const char* value) {
    MuxAddress address;
    if (!value || !*value) {
        address.path = DEFAULT_USBMUXD_PATH;
        return address;
    }
    const std::string_view text(value);
    if (text.substr(0, UNIX_PREFIX.size()) == UNIX_PREFIX) {
        address.path = std::string(text.substr(UNIX_PREFIX.size()));
        if (address.path.empty())
            address.kind = MuxAddress::Kind::Invalid;
        return address;
    }
    // "<host>:<port>"; an IPv6 host is written in brackets, as in "[::1]:27015".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        address.kind = MuxAddress::Kind::Invalid; // a bare path needs its "UNIX:" prefix
        return address;
    }
    // The last colon splits the text, so "[::1]:27015" gives host "[::1]" and port "27015"; an
    // unbracketed "::1:80" leaves host "::1", which then fails as IPv4.
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    if (!valid_port(port)) {
        address.kind = MuxAddress::Kind::Invalid;
        return address;
    }
    // Numeric only, IPv4 as it is and IPv6 in brackets: a name is never looked up.
    const std::string numeric(host);
    if (!numeric_host(numeric, bracketed ? AF_INET6 : AF_INET)) {
        address.kind = MuxAddress::Kind::Invalid;
        // Flagged only for an unbracketed host with a letter and no colon: "localhost:27015" sets
        // it, "fe80::1:80" does not.
        address.host_name = !bracketed && has_letter(host) && host.find(':') == std::string::npos;
        return address;
    }
    address.kind = MuxAddress::Kind::Tcp;
    address.host = numeric;
    address.port = std::string(port);
    return address;
}

std::vector<MuxAddress> mux_search_order(const MuxSearch& search) {
    std::vector<MuxAddress> order;
    // A set, non-empty override is the only entry, even when it parses as Invalid.
    if (search.socket_address && *search.socket_address) {
        order.push_back(parse_mux_address(search.socket_address));
        return order;
    }
    order.push_back(parse_mux_address(nullptr));
    const std::string_view runtime = search.runtime_dir ? search.runtime_dir : "";
    if (search.in_flatpak && !runtime.empty() && runtime.front() == '/') {
        MuxAddress relay;
        relay.path = std::string(runtime);
        // Avoids a doubled slash when XDG_RUNTIME_DIR already ends in one.
        if (relay.path.back() != '/')
            relay.path += '/';
        relay.path += RELAY_SOCKET_NAME;
        order.push_back(std::move(relay));
    }
    return order;
}

MuxSearch current_mux_search() {
    MuxSearch search;
    search.socket_address = std::getenv("USBMUXD_SOCKET_ADDRESS");
    // Only the file's existence is checked, not its contents.
    search.in_flatpak = ::access(FLATPAK_INFO_PATH, F_OK) == 0;
    search.runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    return search;
}

std::vector<MuxAddress> mux_addresses() {
    return mux_search_order(current_mux_search());
}

} // namespace tarvi
