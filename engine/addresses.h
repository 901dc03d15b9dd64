// How the engine learns its own LAN address.
#pragma once

#include <optional>

#include "platform/address.h"

namespace kestro::engine {

// The IPv4 source address the system would route to the LAN with, found by
// "connecting" a UDP socket (no datagram is sent). None on loopback-only hosts.
std::optional<platform::IpAddr> local_ipv4();

}  // namespace kestro::engine
