// SocketAddr to and from the system's sockaddr forms; the POSIX and the
// Winsock socket code share it (only platform/ includes it).
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/socket.h"

namespace kestro::platform::raw {

#if defined(_WIN32)
using Length = int;
#else
using Length = socklen_t;
#endif

// Translates between SocketAddr and the sockaddr structures that system calls take. to_raw fills a
// storage block with room for either address family and records the length that belongs to it, so
// pointer and length can go straight into connect, bind or sendto. from_raw goes the other way and
// picks the layout by the family field. Ports change byte order on the way, while address bytes
// are copied as they stand.
struct RawAddr {
    sockaddr_storage storage{};
    Length len = 0;
    const sockaddr* ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline RawAddr to_raw(const SocketAddr& a) {
    RawAddr raw;
    if (a.ip.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&raw.storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(a.port);
        std::memcpy(&sin->sin_addr, a.ip.bytes.data(), 4);
        raw.len = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&raw.storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(a.port);
        std::memcpy(&sin6->sin6_addr, a.ip.bytes.data(), 16);
        raw.len = sizeof(sockaddr_in6);
    }
    return raw;
}

inline Result<SocketAddr> from_raw(const sockaddr_storage& s) {
    if (s.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&s);
        std::array<std::uint8_t, 4> o{};
        std::memcpy(o.data(), &sin->sin_addr, 4);
        return SocketAddr{IpAddr::v4(o), ntohs(sin->sin_port)};
    }
    if (s.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&s);
        std::array<std::uint8_t, 16> o{};
        std::memcpy(o.data(), &sin6->sin6_addr, 16);
        return SocketAddr{IpAddr::v6(o), ntohs(sin6->sin6_port)};
    }
    // Any other family, including the zero left in a block that no call filled in, is reported as
    // an error instead of being read with the wrong layout.
    return fail(KestroError::from_errno(EAFNOSUPPORT));
}

}  // namespace kestro::platform::raw
