// LAN discovery: the beacon text each engine multicasts about itself, the
// announcing and the listening socket, and peers typed in by address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/discovery.h"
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
