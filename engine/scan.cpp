// The LAN scan: announce ourselves, report the devices we hear; and turning
// a typed address into a peer description.
#include <chrono>
#include <thread>
#include <unordered_map>

#include "core/peer_record.h"
#include "core/hex.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/json.h"
#include "engine/settings_file.h"
#include "transport/beacon.h"

namespace kestro::engine {

namespace {

// A device heard again within this many milliseconds of its last report is not reported again.
constexpr std::uint64_t kReportWindowMs = 10000;
constexpr auto kBrowseTimeout = std::chrono::milliseconds(200);

// Settled at compile time: a build for neither Windows nor Apple announces itself as Linux.
Platform own_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::Macos;
#else
    return Platform::Linux;
#endif
}

// Other, and a value outside the enumerators, falls through to the text for an unknown platform.
std::string platform_display(Platform p) {
    switch (p) {
        case Platform::Windows: return "Windows";
        case Platform::Macos: return "macOS";
        case Platform::Linux: return "Linux";
        case Platform::Android: return "Android";
        case Platform::Ios: return "iOS";
        case Platform::Other: break;
    }
    return "未知平台";
}

// Carries only the first address, or an empty string when the peer lists none.
std::string found_json(const PeerInfo& peer, const std::string& id) {
    using F = JsonMember::Form;
    std::string addr = peer.addresses.empty() ? "" : peer.addresses.front().to_string();
    std::string platform = platform_display(peer.platform);
    return json_object({{"device_id", id, F::Shorten},
                        {"name", peer.display_name, F::Shorten},
                        {"addr", addr},
                        {"platform", platform}},
                       kEventTextMax);
}

}  // namespace

namespace {
// A beacon's version only chooses what to offer first when dialling it: a
// forged one costs at most one refused connection, never a downgrade.
void remember_version(Shared& shared, const PeerInfo& peer) {
    // Keyed by the address text, the same form begin_outgoing uses to choose its first offer.
    for (const auto& a : peer.addresses) {
        std::string addr = a.to_string();
        if (peer.protocol_version >= Frame::kVersion2) shared.peer_versions.saw_v2(addr);
        else shared.peer_versions.saw_only_v1(addr);
    }
}
}  // namespace

// Runs until scan_stop is set. Without an announcer it still listens, but without a browser there
// is nothing to report, so it ends at once. Both ways out emit ScanEnded.
void scan_loop(std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> scan_stop) {
    auto announcer = Announcer::bind();
    if (!announcer) {
        shared->emit(EventKind::Notice, "组播广播不可用：" + announcer.error().display() + "（仍可手动输入地址）");
    }
    auto browser = Browser::bind();
    if (!browser) {
        shared->emit(EventKind::Notice, "局域网扫描不可用：" + browser.error().display() + "（仍可手动输入地址）");
        shared->emit(EventKind::ScanEnded);
        return;
    }
    (void)browser->set_timeout(kBrowseTimeout);
    // An id that does not parse is announced as zero; the check for our own beacons below compares
    // the hex text and does not depend on this value.
    DeviceId own = DeviceId::from_hex(shared->device_id()).value_or(DeviceId::zero());
    std::string host = default_display_name();
    std::unordered_map<std::string, std::uint64_t> last_reported;
    for (std::uint64_t i = 0; !scan_stop->load(); ++i) {
        // Counts passes, not time: passes 0, 5, 10 and so on announce. With nothing heard, five
        // waits of 200 ms make that about once a second; incoming beacons shorten the passes.
        if (announcer && i % 5 == 0) {
            Beacon beacon{shared->display_name(), host, own, shared->listen_port.load(), own_platform(),
                          shared->protocol.load()};
            (void)announcer->announce(beacon);
        }
        auto peer = browser->next_peer();
        if (!peer) {
            shared->emit(EventKind::Notice, "扫描出错：" + peer.error().display());
            continue;
        }
        if (!*peer) continue;
        std::string id = to_hex((*peer)->device_id.bytes);
        if (id == shared->device_id()) continue;
        // Comes before the report window, so a repeated beacon still updates the version even when
        // its report is held back.
        remember_version(*shared, **peer);
        std::uint64_t now = now_ms();
        auto it = last_reported.find(id);
        // Reported at 50000, a device heard at 60000 is skipped and at 60001 reported again.
        // Skipped beacons leave the stored time alone, so a steady one cannot postpone its next
        // report. If the clock steps back, the unsigned difference wraps to a huge value and the
        // device is reported.
        if (it != last_reported.end() && now - it->second <= kReportWindowMs) continue;
        last_reported[id] = now;
        shared->emit(EventKind::PeerFound, found_json(**peer, id));
    }
    shared->emit(EventKind::ScanEnded);
}

namespace {

// The names go through json_quote because they are free text; the id is hex and the port a number,
// so they are inserted as they are.
std::string manual_peer_json(const PeerInfo& p) {
    std::string addresses;
    for (std::size_t i = 0; i < p.addresses.size(); ++i) {
        if (i) addresses += ",";
        addresses += "\"" + p.addresses[i].to_string() + "\"";
    }
    return "{\"deviceId\":\"" + to_hex(p.device_id.bytes) + "\",\"displayName\":" + json_quote(p.display_name) +
           ",\"hostname\":" + json_quote(p.host_name) + ",\"port\":" + std::to_string(p.port) + ",\"platform\":\"" +
           std::string(platform_name(p.platform)) + "\",\"source\":\"" + (p.manual ? "manual" : "multicast") +
           "\",\"addresses\":[" + addresses + "]}";
}

}  // namespace

// A parse failure goes back to the caller as a refusal quoting the typed text; no event is emitted
// here.
Result<std::string> typed_peer_json(std::string_view address) {
    auto parsed = platform::SocketAddr::parse(address);
    if (!parsed) return fail(refusal("地址无法解析：" + std::string(address)));
    return manual_peer_json(peer_from_manual_address(*parsed));
}

}  // namespace kestro::engine
