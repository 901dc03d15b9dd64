// The socket wrappers of platform/socket.h over loopback.
// Connection set-up, exact reads and gathered writes, timeouts, peer loss,
// UDP and multicast on lo.
#include <gtest/gtest.h>

#include <csignal>
#include <numeric>
#include <thread>

#include "platform/socket.h"
#include "tests/support/netns.h"
#include "tests/support/wine.h"

namespace kestro::platform {
namespace {

using namespace std::chrono_literals;

TEST(SocketAddrText, ParsesAndPrints) {
    struct Case {
        const char* text;
        bool ok;
        const char* printed;
    };
    const Case cases[] = {
        {"192.168.1.20:47811", true, "192.168.1.20:47811"},
        {"0.0.0.0:0", true, "0.0.0.0:0"},
        {"[::1]:80", true, "[::1]:80"},
        {"10.0.0.1:65535", true, "10.0.0.1:65535"},
        {"10.0.0.1:65536", false, ""},
        {"10.0.0.1:+80", false, ""},
        {"10.0.0.1:", false, ""},
        {" 192.168.1.20:47811", false, ""},
        {"192.168.1.20:47811 ", false, ""},
        {"192.168.1.20", false, ""},
        {"::1:80", false, ""},
        {"[10.0.0.1]:80", false, ""},
        {"host.example:80", false, ""},
        {"1.2.3:80", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        auto a = SocketAddr::parse(c.text);
        EXPECT_EQ(a.has_value(), c.ok) << c.text;
        if (a && c.ok) {
            EXPECT_EQ(a->to_string(), c.printed);
        }
    }
}

class TcpLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        auto l = TcpListener::bind({IpAddr::loopback_v4(), 0});
        ASSERT_TRUE(l) << l.error().display();
        listener_.emplace(std::move(*l));
        auto addr = listener_->local_addr();
        ASSERT_TRUE(addr);
        addr_ = *addr;
    }

    // A connected pair: first is the client, second the accepted side.
    std::pair<TcpStream, TcpStream> pair() {
        auto c = TcpStream::connect(addr_);
        EXPECT_TRUE(c) << c.error().display();
        auto s = listener_->accept_wait(5s);
        EXPECT_TRUE(s && *s);
        return {std::move(*c), std::move(**s)};
    }

    std::optional<TcpListener> listener_;
    SocketAddr addr_;
};

TEST_F(TcpLoopback, AcceptDoesNotBlockWhenNobodyWaits) {
    auto none = listener_->accept();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    auto c = TcpStream::connect(addr_);
    ASSERT_TRUE(c);
    auto s = listener_->accept_wait(5s);
    ASSERT_TRUE(s && s->has_value());
    // The accepted side sees the client's address and the client sees ours.
    EXPECT_EQ((*s)->peer_addr().value(), c->local_addr().value());
    EXPECT_EQ(c->peer_addr().value(), addr_);
    EXPECT_TRUE(c->set_nodelay(true));
}

TEST_F(TcpLoopback, LargeGatheredWritesArriveIntactThroughExactReads) {
    auto [client, server] = pair();
    // Big enough to overflow the socket buffers, so partial writes happen.
    Bytes head(7), body(8 << 20);
    std::iota(head.begin(), head.end(), 1);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::thread writer([&] {
        for (int r = 0; r < 3; ++r) {
            ASSERT_TRUE(client.write_all2(head, body));
        }
    });
    Bytes got_head(7), got_body(body.size());
    for (int r = 0; r < 3; ++r) {
        ASSERT_TRUE(server.read_exact(got_head));
        ASSERT_TRUE(server.read_exact(got_body));
        EXPECT_EQ(got_head, head);
        EXPECT_TRUE(got_body == body) << "round " << r;
    }
    writer.join();
}

TEST_F(TcpLoopback, PeerClosingMidBufferIsAnIoError) {
    auto [client, server] = pair();
    const Bytes three = {1, 2, 3};
    ASSERT_TRUE(client.write_all(three));
    { TcpStream gone = std::move(client); }
    Bytes want(10);
    auto st = server.read_exact(want);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Io);
}

TEST_F(TcpLoopback, ReadTimeoutReportsTimedOut) {
    auto [client, server] = pair();
    ASSERT_TRUE(server.set_read_timeout(50ms));
    Bytes one(1);
    auto st = server.read_exact(one);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), KestroError::from_errno(ETIMEDOUT));
    // A zero timeout would silently mean "forever"; it is refused.
    EXPECT_FALSE(server.set_read_timeout(0ms));
    // Clearing the timeout and then receiving works.
    ASSERT_TRUE(server.set_read_timeout(std::nullopt));
    ASSERT_TRUE(client.write_all(Bytes{9}));
    ASSERT_TRUE(server.read_exact(one));
    EXPECT_EQ(one[0], 9);
}

TEST_F(TcpLoopback, WritingToAVanishedPeerFailsWithoutKillingTheProcess) {
    // Wine 8 leaves a blocking send waiting for good once the peer has reset
    // the connection (Windows fails it with WSAECONNRESET).
    if (test::under_wine()) GTEST_SKIP() << "Wine's blocking send does not end on the peer's reset";
    auto [client, server] = pair();
    { TcpStream gone = std::move(server); }
    const Bytes block(1 << 20, 0xAB);
    Status st;
    // The first write may still be buffered; the reset shows up soon after.
    for (int i = 0; i < 50 && st; ++i) {
        st = client.write_all(block);
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Io);
}

TEST_F(TcpLoopback, ShutdownEndsThePeersReads) {
    auto [client, server] = pair();
    ASSERT_TRUE(client.shutdown());
    Bytes buf(4);
    auto n = server.read_some(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

// The engine wakes a thread that waits on a connection by shutting the
// connection down through a clone: the read ends, whether or not it has a
// time limit of its own.
TEST_F(TcpLoopback, AShutdownThroughACloneEndsAWaitingRead) {
    for (std::optional<Millis> limit : {std::optional<Millis>{}, std::optional<Millis>{10min}}) {
        SCOPED_TRACE(limit ? "with a time limit" : "without a time limit");
        auto [client, server] = pair();
        ASSERT_TRUE(server.set_read_timeout(limit));
        auto clone = server.try_clone();
        ASSERT_TRUE(clone) << clone.error().display();
        Status got;
        std::thread reader([&] {
            Bytes one(1);
            got = server.read_exact(one);
        });
        std::this_thread::sleep_for(300ms);  // let the read begin waiting
        ASSERT_TRUE(clone->shutdown());
        reader.join();
        EXPECT_FALSE(got);
    }
}

TEST(TcpConnect, RefusedAndTimedConnectsReportOsErrors) {
    KESTRO_REQUIRE_NETNS();
    // Find a port nobody listens on by binding and dropping a listener.
    SocketAddr dead;
    {
        auto l = TcpListener::bind({IpAddr::loopback_v4(), 0});
        ASSERT_TRUE(l);
        dead = l->local_addr().value();
    }
    auto c = TcpStream::connect(dead);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), KestroError::from_errno(ECONNREFUSED));
    auto t = TcpStream::connect_timeout(dead, 500ms);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), KestroError::from_errno(ECONNREFUSED));

    auto l = TcpListener::bind({IpAddr::loopback_v4(), 0});
    ASSERT_TRUE(l);
    auto ok = TcpStream::connect_timeout(l->local_addr().value(), 2s);
    ASSERT_TRUE(ok) << ok.error().display();
    // The stream is blocking again after a timed connect.
    ASSERT_TRUE(ok->set_read_timeout(30ms));
    Bytes one(1);
    EXPECT_EQ(ok->read_exact(one).error(), KestroError::from_errno(ETIMEDOUT));
}

TEST(Udp, DatagramsTimeoutsAndExclusiveBind) {
    KESTRO_REQUIRE_NETNS();
    auto rx = UdpSocket::bind({IpAddr::loopback_v4(), 0});
    ASSERT_TRUE(rx);
    const SocketAddr rx_addr = rx->local_addr().value();
    ASSERT_TRUE(rx->set_read_timeout(30ms));
    Bytes buf(1500);
    auto none = rx->recv_from(buf);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto second = UdpSocket::bind(rx_addr);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), KestroError::from_errno(EADDRINUSE));

    auto tx = UdpSocket::bind({IpAddr::loopback_v4(), 0});
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->send_to(as_bytes("hello"), rx_addr));
    ASSERT_TRUE(rx->set_read_timeout(2s));
    auto got = rx->recv_from(buf);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(as_text(ByteView(buf).first((*got)->len)), "hello");
    EXPECT_EQ((*got)->from, tx->local_addr().value());
}

TEST(Udp, ConnectWithoutSendingRevealsTheSourceAddress) {
    KESTRO_REQUIRE_NETNS();
    auto s = UdpSocket::bind({IpAddr::unspecified_v4(), 0});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->connect({IpAddr::v4(127, 0, 0, 9), 80}));
    auto local = s->local_addr();
    ASSERT_TRUE(local);
    EXPECT_EQ(local->ip, IpAddr::loopback_v4());
    EXPECT_NE(local->port, 0);
}

TEST(Udp, MulticastGroupOnLoopback) {
    KESTRO_REQUIRE_NETNS();
    const IpAddr group = IpAddr::v4(239, 255, 72, 99);
    auto rx = UdpSocket::bind({IpAddr::unspecified_v4(), 0});
    ASSERT_TRUE(rx);
    const auto port = rx->local_addr().value().port;
    ASSERT_TRUE(rx->join_multicast_v4(group, IpAddr::unspecified_v4()));
    ASSERT_TRUE(rx->set_read_timeout(2s));
    auto tx = UdpSocket::bind({IpAddr::unspecified_v4(), 0});
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->set_multicast_ttl_v4(1));
    ASSERT_TRUE(tx->send_to(as_bytes("beacon"), {group, port}));
    Bytes buf(1500);
    auto got = rx->recv_from(buf);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(as_text(ByteView(buf).first((*got)->len)), "beacon");
    // Joining with a unicast "group" is the system's error, not a crash.
    auto bad = rx->join_multicast_v4(IpAddr::v4(10, 0, 0, 1), IpAddr::unspecified_v4());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Io);
}

}  // namespace
}  // namespace kestro::platform
