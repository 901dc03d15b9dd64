// The memory of protocol-1-only peers by address.
#include "engine/peer_versions.h"

#include "core/frame.h"

namespace kestro::engine {

std::uint8_t PeerVersions::first_offer(const std::string& address, std::uint8_t highest, Clock::time_point now) {
    if (highest < Frame::kVersion2) return highest;
    std::lock_guard lock(mu_);
    auto it = only_v1_.find(address);
    if (it == only_v1_.end()) return highest;
    if (now - it->second < kProbeInterval) return Frame::kVersion1;
    // Time to look again whether the peer was updated: one offer of 2, and
    // the entry comes back with the next protocol-1 answer.
    only_v1_.erase(it);
    return highest;
}

bool PeerVersions::known_only_v1(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = only_v1_.find(address);
    return it != only_v1_.end() && now - it->second < kProbeInterval;
}

void PeerVersions::saw_only_v1(const std::string& address, Clock::time_point now) {
    std::lock_guard lock(mu_);
    only_v1_[address] = now;
}

void PeerVersions::saw_v2(const std::string& address) {
    std::lock_guard lock(mu_);
    only_v1_.erase(address);
}

}  // namespace kestro::engine
