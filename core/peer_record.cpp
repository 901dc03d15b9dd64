// Peer record validation, fingerprints and display labels.
#include "core/peer_record.h"

#include <map>

#include "core/hex.h"
#include "core/text.h"

namespace kestro {

std::optional<DeviceId> DeviceId::from_hex(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    auto bytes = kestro::from_hex(text);
    if (!bytes || bytes->size() != 16) return std::nullopt;
    DeviceId id;
    std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
    return id;
}

std::string DeviceId::to_hex() const { return kestro::to_hex(bytes); }

std::string DeviceId::short_fingerprint() const { return kestro::to_hex(ByteView(bytes).first(4)); }

bool DeviceId::is_zero() const { return *this == DeviceId{}; }

std::string_view platform_name(Platform platform) {
    switch (platform) {
        case Platform::Windows: return "windows";
        case Platform::Macos: return "macos";
        case Platform::Linux: return "linux";
        case Platform::Android: return "android";
        case Platform::Ios: return "ios";
        case Platform::Other: return "other";
    }
    return "other";
}

Platform platform_from_name(std::string_view name) {
    for (auto p : {Platform::Windows, Platform::Macos, Platform::Linux, Platform::Android, Platform::Ios}) {
        if (name == platform_name(p)) return p;
    }
    return Platform::Other;
}

Status PeerInfo::validate() const {
    if (port == 0) return fail(KestroError::discovery("端口不可为 0"));
    if (addresses.empty()) return fail(KestroError::discovery("对端没有任何可达地址"));
    if (trim_unicode_space(display_name).empty()) return fail(KestroError::discovery("显示名不可为空"));
    return {};
}

std::vector<LabeledPeer> disambiguate(const std::vector<PeerInfo>& peers) {
    std::map<std::string_view, std::size_t> by_name;
    std::map<std::pair<std::string_view, std::string>, std::size_t> by_name_and_fp;
    for (const auto& p : peers) {
        ++by_name[p.display_name];
        ++by_name_and_fp[{p.display_name, p.device_id.short_fingerprint()}];
    }
    std::vector<LabeledPeer> out;
    out.reserve(peers.size());
    for (const auto& p : peers) {
        LabeledPeer labeled{.peer = p, .label = p.display_name, .decorated = false};
        if (by_name[p.display_name] > 1) {
            std::string fp = p.device_id.short_fingerprint();
            bool fp_shared = by_name_and_fp[{p.display_name, fp}] >= 2;
            labeled.label += "（" + fp;
            if (fp_shared && !p.addresses.empty()) labeled.label += " · " + p.addresses.front().to_string();
            labeled.label += "）";
            labeled.decorated = true;
        }
        out.push_back(std::move(labeled));
    }
    return out;
}

}  // namespace kestro
