// Peer records: validation, fingerprints and labels that tell same-named machines apart.
#include <gtest/gtest.h>

#include "core/peer_record.h"
#include "core/hex.h"

using namespace kestro;
using platform::SocketAddr;

namespace {

DeviceId id_from(std::string_view hex32) { return *DeviceId::from_hex(hex32); }

PeerInfo peer(std::string name, std::string_view id_hex, std::vector<std::string> addrs = {"10.0.0.1:47811"}) {
    PeerInfo p;
    p.display_name = std::move(name);
    p.host_name = "host";
    p.device_id = id_from(id_hex);
    for (const auto& a : addrs) p.addresses.push_back(*SocketAddr::parse(a));
    p.port = 47811;
    return p;
}

}  // namespace

TEST(DeviceId, HexFormsAndFingerprint) {
    DeviceId id = id_from("001AFF07aabbccddeeff00112233445f");
    EXPECT_EQ(id.to_hex(), "001aff07aabbccddeeff00112233445f");
    EXPECT_EQ(id.short_fingerprint(), "001aff07");
    EXPECT_EQ(DeviceId::zero().short_fingerprint(), "00000000");
    EXPECT_TRUE(DeviceId::zero().is_zero());
    EXPECT_FALSE(DeviceId::from_hex("001aff07"));
    EXPECT_FALSE(DeviceId::from_hex(" 001aff07aabbccddeeff00112233445f"));
    EXPECT_FALSE(DeviceId::from_hex("001aff07aabbccddeeff00112233445g"));
}

TEST(Platform, Names) {
    EXPECT_EQ(platform_name(Platform::Windows), "windows");
    EXPECT_EQ(platform_name(Platform::Ios), "ios");
    EXPECT_EQ(platform_from_name("macos"), Platform::Macos);
    EXPECT_EQ(platform_from_name("linux"), Platform::Linux);
    EXPECT_EQ(platform_from_name("Linux"), Platform::Other);
    EXPECT_EQ(platform_from_name("bsd"), Platform::Other);
}

TEST(PeerInfo, ValidateInOrder) {
    struct Case {
        std::uint16_t port;
        bool has_address;
        std::string name;
        const char* message;  // nullptr: valid
    } cases[] = {
        {0, false, "", "发现错误：端口不可为 0"},
        {47811, false, "", "发现错误：对端没有任何可达地址"},
        {47811, true, "   ", "发现错误：显示名不可为空"},
        {47811, true, "\t　\n", "发现错误：显示名不可为空"},
        {47811, true, " 小王 ", nullptr},
    };
    for (const auto& c : cases) {
        PeerInfo p = peer(c.name, "00000000000000000000000000000000", {});
        p.port = c.port;
        if (c.has_address) p.addresses.push_back(*SocketAddr::parse("10.0.0.9:1"));
        auto r = p.validate();
        if (c.message) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().display(), c.message);
        } else {
            EXPECT_TRUE(r) << r.error().display();
        }
    }
}

TEST(Disambiguate, Labels) {
    const char* zero = "00000000000000000000000000000000";
    std::vector<PeerInfo> peers = {
        peer("小王", "0a0b0c0d000000000000000000000000"),
        peer("独一", "a1b2c3d4000000000000000000000000"),  // same id as the next 小王, unique name
        peer("小王", "a1b2c3d4000000000000000000000000"),
        peer("192.168.1.9", zero, {"192.168.1.9:47800"}),
        peer("192.168.1.9", zero, {"192.168.1.9:47811", "10.0.0.2:1"}),
        peer("同名", "ffffffff000000000000000000000000", {}),  // shared fingerprint but no address
        peer("同名", "ffffffff111111111111111111111111", {}),
        peer("xiao", zero),
        peer("Xiao", zero),  // names compare case-sensitively
        peer("[v6]", zero, {"[::1]:5"}),
        peer("[v6]", zero, {"[fe80::1]:6"}),
    };
    auto labeled = disambiguate(peers);
    ASSERT_EQ(labeled.size(), peers.size());
    struct Expect {
        const char* label;
        bool decorated;
    } expected[] = {
        {"小王（0a0b0c0d）", true},
        {"独一", false},
        {"小王（a1b2c3d4）", true},
        {"192.168.1.9（00000000 · 192.168.1.9:47800）", true},
        {"192.168.1.9（00000000 · 192.168.1.9:47811）", true},
        {"同名（ffffffff）", true},
        {"同名（ffffffff）", true},
        {"xiao", false},
        {"Xiao", false},
        {"[v6]（00000000 · [::1]:5）", true},
        {"[v6]（00000000 · [fe80::1]:6）", true},
    };
    for (std::size_t i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(labeled[i].label, expected[i].label) << i;
        EXPECT_EQ(labeled[i].decorated, expected[i].decorated) << i;
        EXPECT_EQ(labeled[i].peer, peers[i]) << i;
    }
    EXPECT_TRUE(disambiguate({}).empty());
}
