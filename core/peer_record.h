// Peer records: what is known about a machine that could be talked to, its
// device id and short fingerprint, and display labels that stay unambiguous
// when several machines carry the same name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/hex.h"
#include "platform/address.h"

namespace kestro {

// 16 bytes identifying an installation; all zero for a typed-in address.
struct DeviceId {
    std::array<std::uint8_t, 16> bytes{};

    static DeviceId zero() { return {}; }
    // Exactly 32 hexadecimal digits, either case.
    static std::optional<DeviceId> from_hex(std::string_view text);
    // 32 lowercase hexadecimal digits.
    std::string to_hex() const;
    // The first four bytes as 8 lowercase hexadecimal digits.
    std::string short_fingerprint() const;
    bool is_zero() const;

    bool operator==(const DeviceId&) const = default;
    auto operator<=>(const DeviceId&) const = default;
};

enum class Platform : std::uint8_t { Windows = 0, Macos = 1, Linux = 2, Android = 3, Ios = 4, Other = 5 };

// "windows", "macos", "linux", "android", "ios", "other".
std::string_view platform_name(Platform platform);
// Any name but the six known ones is Other.
Platform platform_from_name(std::string_view name);

struct PeerInfo {
    std::string display_name;
    std::string host_name;
    std::vector<platform::SocketAddr> addresses;
    DeviceId device_id;
    std::uint16_t port = 0;
    bool manual = false;
    Platform platform = Platform::Other;
    std::uint8_t protocol_version = 1;

    // Port first, then addresses, then the display name; Discovery errors.
    Status validate() const;

    bool operator==(const PeerInfo&) const = default;
};

struct LabeledPeer {
    PeerInfo peer;
    std::string label;
    bool decorated = false;
};

// One entry per peer, same order. A name shared by several peers gets the
// fingerprint in full-width brackets, "名字（0a0b0c0d）", and, when the
// fingerprint is shared too, the first address: "名字（00000000 · 10.0.0.5:47811）".
std::vector<LabeledPeer> disambiguate(const std::vector<PeerInfo>& peers);

}  // namespace kestro
