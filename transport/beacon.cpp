// Beacon text form and the two multicast sockets of LAN discovery.
#include "transport/beacon.h"
#include "core/hex.h"
#include "core/wire.h"

#include <charconv>

#include "core/text.h"

namespace kestro {

std::string beacon_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string beacon_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 == text.size()) {
            break;  // a backslash at the very end is dropped
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next;
    }
    return out;
}

std::string Beacon::encode() const {
    std::string out;
    out += kBeaconMagic;
    out += "\nid=";
    out += device_id.to_hex();
    out += "\nname=";
    out += beacon_escape(display_name);
    out += "\nhost=";
    out += beacon_escape(host_name);
    out += "\nport=";
    out += std::to_string(port);
    out += "\nplatform=";
    out += platform_name(platform);
    out += "\nproto=";
    out += std::to_string(protocol_version);
    out += '\n';
    return out;
}

std::optional<Beacon> Beacon::decode(ByteView bytes) {
    const std::string_view text = as_text(bytes);
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    std::optional<DeviceId> id;
    std::optional<std::string_view> name, host, port, platform, proto;
    bool first = true;
    std::string_view rest = text;
    // Lines end at a line feed; a final line feed does not start another line.
    while (first || !rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r' && (nl != std::string_view::npos || first)) {
            line.remove_suffix(1);
        }
        if (first) {
            if (line != kBeaconMagic) {
                return std::nullopt;
            }
            first = false;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "id") {
            id = DeviceId::from_hex(value);
            if (!id) {
                return std::nullopt;
            }
        } else if (key == "name") {
            name = value;
        } else if (key == "host") {
            host = value;
        } else if (key == "port") {
            port = value;
        } else if (key == "platform") {
            platform = value;
        } else if (key == "proto") {
            proto = value;
        }
    }
    if (!id || !name || !host || !port || !platform) {
        return std::nullopt;
    }
    const auto port_value = parse_decimal<std::uint16_t>(*port);
    if (!port_value) {
        return std::nullopt;
    }
    Beacon b;
    b.device_id = *id;
    b.display_name = beacon_unescape(*name);
    b.host_name = beacon_unescape(*host);
    b.port = *port_value;
    b.platform = platform_from_name(*platform);
    const auto proto_value = proto ? parse_decimal<std::uint8_t>(*proto) : std::nullopt;
    b.protocol_version = proto_value.value_or(1);
    return b;
}

// ---- Announcer ----------------------------------------------------------------

Result<Announcer> Announcer::bind() {
    auto s = platform::UdpSocket::bind({platform::IpAddr::unspecified_v4(), 0});
    if (!s) {
        return fail(s.error());
    }
    if (auto st = s->set_multicast_ttl_v4(kDiscoveryTtl); !st) {
        return fail(st.error());
    }
    return Announcer(std::move(*s));
}

Status Announcer::announce(const Beacon& beacon) {
    const std::string text = beacon.encode();
    return socket_.send_to(as_bytes(text), {kDiscoveryGroup, kDiscoveryPort});
}

// ---- Browser ------------------------------------------------------------------

Result<Browser> Browser::bind() {
    auto s = platform::UdpSocket::bind({platform::IpAddr::unspecified_v4(), kDiscoveryPort});
    if (!s) {
        return fail(s.error());
    }
    // On failure the socket is dropped, and with it closed.
    if (auto st = s->join_multicast_v4(kDiscoveryGroup, platform::IpAddr::unspecified_v4()); !st) {
        return fail(st.error());
    }
    return Browser(std::move(*s));
}

Status Browser::set_timeout(platform::Millis timeout) { return socket_.set_read_timeout(timeout); }

Result<std::optional<PeerInfo>> Browser::next_peer() {
    std::array<std::uint8_t, kDatagramBuffer> buf{};
    auto got = socket_.recv_from(buf);
    if (!got) {
        return fail(got.error());
    }
    if (!*got) {
        return std::optional<PeerInfo>();
    }
    const auto& dgram = **got;
    auto beacon = Beacon::decode(ByteView(buf).first(dgram.len));
    if (!beacon) {
        return std::optional<PeerInfo>();
    }
    PeerInfo peer;
    peer.display_name = std::move(beacon->display_name);
    peer.host_name = std::move(beacon->host_name);
    peer.device_id = beacon->device_id;
    peer.port = beacon->port;
    peer.platform = beacon->platform;
    peer.protocol_version = beacon->protocol_version;
    // The beacon names the TCP port to reach; the datagram's own source port
    // belongs to the announcing socket and means nothing here.
    peer.addresses.push_back({dgram.from.ip, beacon->port});
    peer.manual = false;
    return std::optional<PeerInfo>(std::move(peer));
}

PeerInfo peer_from_manual_address(const platform::SocketAddr& address) {
    PeerInfo peer;
    peer.display_name = address.ip.to_string();
    peer.host_name = peer.display_name;
    peer.addresses.push_back(address);
    peer.port = address.port;
    peer.device_id = DeviceId::zero();
    peer.platform = Platform::Other;
    peer.protocol_version = 1;
    peer.manual = true;
    return peer;
}

}  // namespace kestro
