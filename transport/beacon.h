// LAN discovery: the beacon text each engine multicasts about itself, the
// announcing and the listening socket, and peers typed in by address.
//
// One beacon is one UDP datagram to 239.255.72.72 port 47810 (TTL 1, read
// into 1500 bytes), UTF-8 text, one field per line, each line ended by a
// line feed:
//
//   KESTRO1
//   id=<device id: 16 bytes as 32 lowercase hex digits>
//   name=<display name, escaped>
//   host=<host name, escaped>
//   port=<decimal TCP port that accepts sessions>
//   platform=<windows | macos | linux | android | ios | other>
//   proto=<decimal protocol version, 0..255>
//
// Escaping of name and host: "\" becomes "\\", then a line feed becomes
// "\n". Unescaping reads left to right: "\n" is a line feed, "\" followed
// by any other character is that character, a final lone "\" is dropped.
//
// Reading (anything else makes the datagram "not a beacon", silently):
// valid UTF-8; first line exactly the magic; every later line holds a "="
// (an empty line does not); keys split at the first "=", unknown keys
// ignored, a repeated key keeps its last value; a carriage return before a
// line feed is dropped; id exactly 32 hex digits of either case; id, name,
// host, port and platform present and port a decimal 0..65535 (0 is refused
// later, by peer validation). An unknown platform name reads as other; a
// missing or invalid proto reads as 1. The peer's address is the datagram's
// source IP with the beacon's port, not the datagram's source port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/peer_record.h"
#include "core/error.h"
#include "platform/socket.h"

namespace kestro {

inline constexpr std::string_view kBeaconMagic = "KESTRO1";
inline const platform::IpAddr kDiscoveryGroup = platform::IpAddr::v4(239, 255, 72, 72);
inline constexpr std::uint16_t kDiscoveryPort = 47810;
inline constexpr unsigned kDiscoveryTtl = 1;  // the local segment only
inline constexpr std::size_t kDatagramBuffer = 1500;

struct Beacon {
    std::string display_name;
    std::string host_name;
    DeviceId device_id;
    std::uint16_t port = 0;
    Platform platform = Platform::Other;
    std::uint8_t protocol_version = 1;

    std::string encode() const;
    // Nothing for anything that is not a well-formed beacon; never an error.
    static std::optional<Beacon> decode(ByteView bytes);

    bool operator==(const Beacon&) const = default;
};

// Backslash -> two backslashes, then line feed -> backslash n.
std::string beacon_escape(std::string_view text);
// Backslash n -> line feed, backslash x -> x, a final lone backslash dropped.
std::string beacon_unescape(std::string_view text);

class Announcer {
public:
    // UDP on 0.0.0.0, a port of the system's choice, multicast TTL 1.
    static Result<Announcer> bind();
    // One datagram to 239.255.72.72:47810.
    Status announce(const Beacon& beacon);

private:
    explicit Announcer(platform::UdpSocket s) : socket_(std::move(s)) {}
    platform::UdpSocket socket_;
};

class Browser {
public:
    // UDP on 0.0.0.0:47810 (not shared with other sockets), member of
    // 239.255.72.72 on the default interface.
    static Result<Browser> bind();
    Status set_timeout(platform::Millis timeout);
    // One datagram: a peer, nothing (timeout or not a beacon), or an Io error.
    // The peer's address is the sender's IP with the port the beacon names.
    Result<std::optional<PeerInfo>> next_peer();

private:
    explicit Browser(platform::UdpSocket s) : socket_(std::move(s)) {}
    platform::UdpSocket socket_;
};

// A peer the user typed in: named after its IP, zero device id, manual.
PeerInfo peer_from_manual_address(const platform::SocketAddr& address);

}  // namespace kestro
