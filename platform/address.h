// IP addresses and socket addresses (IP and port) as plain values, with the
// textual forms a user types and the program shows ("192.168.1.20:47811").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::platform {

struct IpAddr {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    // IPv4 uses the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddr v4(std::array<std::uint8_t, 4> octets);
    static IpAddr v6(const std::array<std::uint8_t, 16>& octets);
    static IpAddr unspecified_v4() { return v4(0, 0, 0, 0); }
    static IpAddr loopback_v4() { return v4(127, 0, 0, 1); }

    // Dotted decimal ("10.0.0.1") or an IPv6 text ("::1"); nothing else.
    static std::optional<IpAddr> parse(std::string_view text);

    bool is_v4() const { return family == Family::V4; }
    std::array<std::uint8_t, 4> v4_octets() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
    std::string to_string() const;

    bool operator==(const IpAddr&) const = default;
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;

    // "a.b.c.d:port" or "[v6]:port"; no blanks, port 0 to 65535.
    static std::optional<SocketAddr> parse(std::string_view text);
    std::string to_string() const;

    bool operator==(const SocketAddr&) const = default;
};

}  // namespace kestro::platform
