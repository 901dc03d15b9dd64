// Socket tests must never reach the host's interfaces: they refuse to run
// outside the private namespace that scripts/netns-run provides.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#define KESTRO_REQUIRE_NETNS()                                                              \
    do {                                                                                    \
        const char* in_ns = std::getenv("KESTRO_IN_NETNS");                                 \
        if (in_ns == nullptr || std::string_view(in_ns) != "1") {                           \
            GTEST_SKIP() << "opens sockets: run it under scripts/netns-run";                \
        }                                                                                   \
    } while (0)
