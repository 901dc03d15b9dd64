// Local address discovery and the address texts of the C interface.
#include "engine/addresses.h"

#include <array>

#include "engine/shared_state.h"
#include "engine/last_error.h"
#include "platform/socket.h"

namespace kestro::engine {

std::optional<platform::IpAddr> local_ipv4() {
    using platform::IpAddr;
    using platform::SocketAddr;
    // A public resolver, a second one in mainland China, and a typical LAN
    // gateway; only used to pick a route, never sent to.
    const std::array<IpAddr, 3> targets = {IpAddr::v4(8, 8, 8, 8), IpAddr::v4(114, 114, 114, 114),
                                           IpAddr::v4(192, 168, 1, 1)};
    for (const auto& target : targets) {
        auto sock = platform::UdpSocket::bind(SocketAddr{IpAddr::unspecified_v4(), 0});
        if (!sock) continue;
        if (!sock->connect(SocketAddr{target, 80})) continue;
        auto local = sock->local_addr();
        if (!local || !local->ip.is_v4()) continue;
        auto o = local->ip.v4_octets();
        if (local->ip == IpAddr::unspecified_v4() || o[0] == 127) continue;
        return local->ip;
    }
    return std::nullopt;
}

}  // namespace kestro::engine
