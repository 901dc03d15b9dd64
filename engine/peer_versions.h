// Which addresses answered in protocol 1 lately, so that dialling them does
// not start with a protocol-2 record they can only refuse.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kestro::engine {

// An engine that speaks 2 dials a protocol-1-only peer in 1 directly for a
// day after it last saw that peer speak only 1 (an authentic protocol-1
// answer, or its beacon); after that it offers 2 again once, in case the
// peer was updated. Going up is always allowed: a direct protocol-1 dial
// that fails is tried once more in 2. What this remembers only chooses the
// first offer; it never lets two engines that both speak 2 settle on 1 (the
// introductions refuse that, see connect.h).
class PeerVersions {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::hours kProbeInterval{24};

    // The version to offer first at `address` ("host:port").
    std::uint8_t first_offer(const std::string& address, std::uint8_t highest, Clock::time_point now = Clock::now());
    // The address answered over protocol 1 only, lately; asks nothing of it.
    bool known_only_v1(const std::string& address, Clock::time_point now = Clock::now());
    void saw_only_v1(const std::string& address, Clock::time_point now = Clock::now());
    void saw_v2(const std::string& address);

private:
    std::mutex mu_;
    std::map<std::string, Clock::time_point> only_v1_;
};

}  // namespace kestro::engine
