// Two connected stream ends for a test that writes on one and reads on the
// other: a local socket pair on POSIX; Windows has no socket pair, so there
// it is a loopback connection (the test then runs inside the namespace).
#pragma once

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#endif

#include <chrono>
#include <utility>

#include "platform/socket.h"

namespace kestro::test {

inline std::pair<platform::TcpStream, platform::TcpStream> stream_pair() {
#if defined(_WIN32)
    auto listener = platform::TcpListener::bind({platform::IpAddr::loopback_v4(), 0});
    EXPECT_TRUE(listener.has_value());
    auto near = platform::TcpStream::connect(*listener->local_addr());
    EXPECT_TRUE(near.has_value());
    auto far = listener->accept_wait(std::chrono::seconds(30));
    EXPECT_TRUE(far.has_value() && far->has_value());
    return {std::move(*near), std::move(**far)};
#else
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {platform::TcpStream::adopt(platform::SocketHandle(fds[0])),
            platform::TcpStream::adopt(platform::SocketHandle(fds[1]))};
#endif
}

}  // namespace kestro::test
