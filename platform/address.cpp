// Parsing and printing of IP and socket addresses through the system's own
// converters, so the accepted forms are exactly the platform's.
#include "platform/address.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <charconv>
#include <cstring>

namespace kestro::platform {

// Builds, parses and prints IP addresses and address-port pairs. SocketAddr::parse() splits its
// text, then passes the halves to IpAddr::parse() and parse_port(); if either refuses its half,
// the result is nullopt.
IpAddr IpAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return v4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> octets) {
    IpAddr ip;
    ip.family = Family::V4;
    std::memcpy(ip.bytes.data(), octets.data(), 4);
    return ip;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& octets) {
    IpAddr ip;
    ip.family = Family::V6;
    ip.bytes = octets;
    return ip;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
    // inet_pton needs a terminated string; addresses are short.
    if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string s(text);
    IpAddr ip;
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
        ip.family = Family::V4;
        return ip;
    }
    // Success here writes all 16 bytes, so nothing the IPv4 attempt may have left in them
    // survives.
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
        ip.family = Family::V6;
        return ip;
    }
    return std::nullopt;
}

std::string IpAddr::to_string() const {
    // Sized for the longest IPv6 text with its terminator, which also fits IPv4.
    char buf[INET6_ADDRSTRLEN] = {};
    const int af = is_v4() ? AF_INET : AF_INET6;
    if (inet_ntop(af, bytes.data(), buf, sizeof buf) == nullptr) {
        return {};
    }
    return buf;
}

namespace {
std::optional<std::uint16_t> parse_port(std::string_view s) {
    // Five digits reach 99999 at most, so value cannot overflow. Leading zeros count: "00080"
    // gives 80, "000080" is refused.
    if (s.empty() || s.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars stops at the first non-digit, so the end check is what refuses "80x".
    if (ec != std::errc() || end != s.data() + s.size() || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}
}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // For "[::1]:80" close is 4: the host is the 3 characters from 1, "::1", and the port
        // starts at 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits a bare "::1:80" into "::1" and "80"; the bracket check below then
        // refuses it.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto ip = IpAddr::parse(host);
    const bool bracketed = !text.empty() && text.front() == '[';
    // An IPv6 address must be bracketed and an IPv4 one must not be.
    if (!ip || ip->is_v4() == bracketed) {
        return std::nullopt;
    }
    auto p = parse_port(port);
    if (!p) {
        return std::nullopt;
    }
    return SocketAddr{*ip, *p};
}

std::string SocketAddr::to_string() const {
    if (ip.is_v4()) {
        return ip.to_string() + ":" + std::to_string(port);
    }
    // The brackets keep the port apart from the address's own colons, as parse() requires.
    return "[" + ip.to_string() + "]:" + std::to_string(port);
}

}  // namespace kestro::platform
