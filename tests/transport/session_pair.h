// Test fixtures: a loopback TCP pair, two secure sessions over it after a
// real handshake, and a tap that lets a test read and rewrite the records
// between two sessions.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <utility>

#include "crypto/registry.h"
#include "platform/socket.h"
#include "tests/support/netns.h"
#include "transport/session.h"

namespace kestro::testing {

using namespace std::chrono_literals;

// A connected pair over 127.0.0.1: first connected, second accepted.
inline std::pair<platform::TcpStream, platform::TcpStream> tcp_pair() {
    auto l = platform::TcpListener::bind({platform::IpAddr::loopback_v4(), 0});
    EXPECT_TRUE(l) << l.error().display();
    auto c = platform::TcpStream::connect(l->local_addr().value());
    EXPECT_TRUE(c) << c.error().display();
    auto s = l->accept_wait(5s);
    EXPECT_TRUE(s && s->has_value());
    // No test may hang on a peer that stopped talking.
    (void)c->set_read_timeout(20s);
    (void)(**s).set_read_timeout(20s);
    return {std::move(*c), std::move(**s)};
}

struct HandshakePair {
    Result<HandshakeOutcome> initiator;
    Result<HandshakeOutcome> responder;
};

// Runs both handshake roles at once over `a` (initiator) and `b`.
inline HandshakePair run_handshakes(platform::TcpStream& a, platform::TcpStream& b, CryptoSuiteId suite_a,
                                    CryptoSuiteId suite_b) {
    auto fut = std::async(std::launch::async, [&] {
        auto kx = key_exchange_for(suite_b).value();
        auto p = provider_for(suite_b);
        return handshake(b, *kx, *p.kdf, false);
    });
    auto kx = key_exchange_for(suite_a).value();
    auto p = provider_for(suite_a);
    auto first = handshake(a, *kx, *p.kdf, true);
    return {std::move(first), fut.get()};
}

struct SessionPair {
    std::optional<SecureSession> a;  // the side that connected
    std::optional<SecureSession> b;
    HandshakeOutcome outcome;
};

// Version 0: the sessions of protocol 1 made straight from the handshake's
// key; 2: negotiated, `a` offering it (the responder `b` adopts it from
// `a`'s first record, so `a` speaks first).
inline SessionPair make_session_pair(CryptoSuiteId suite, std::uint8_t version = 0) {
    auto [x, y] = tcp_pair();
    auto hs = run_handshakes(x, y, suite, suite);
    EXPECT_TRUE(hs.initiator) << hs.initiator.error().display();
    EXPECT_TRUE(hs.responder) << hs.responder.error().display();
    SessionPair sp;
    sp.outcome = *hs.initiator;
    if (version != 0) {
        sp.a.emplace(SecureSession::negotiated(std::move(x), provider_for(suite), suite, ChannelKind::LanDirect,
                                               *hs.initiator, true, version));
        sp.b.emplace(SecureSession::negotiated(std::move(y), provider_for(suite), suite, ChannelKind::LanDirect,
                                               *hs.responder, false, version));
        return sp;
    }
    sp.a.emplace(session_from_handshake(std::move(x), provider_for(suite), suite, ChannelKind::LanDirect,
                                        hs.initiator->session_key));
    sp.b.emplace(session_from_handshake(std::move(y), provider_for(suite), suite, ChannelKind::LanDirect,
                                        hs.responder->session_key));
    return sp;
}

// sender -> raw_in ... raw_out -> receiver, both sessions on one key: the
// test moves (and may alter) each record by hand.
struct TappedPair {
    std::optional<SecureSession> sender;
    std::optional<platform::TcpStream> raw_in;
    std::optional<platform::TcpStream> raw_out;
    std::optional<SecureSession> receiver;
    SessionKey key{};

    explicit TappedPair(CryptoSuiteId suite) {
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
        auto [s, in] = tcp_pair();
        auto [out, r] = tcp_pair();
        sender.emplace(SecureSession::make(std::move(s), provider_for(suite), suite, ChannelKind::LanDirect, key));
        receiver.emplace(SecureSession::make(std::move(r), provider_for(suite), suite, ChannelKind::LanDirect, key));
        raw_in.emplace(std::move(in));
        raw_out.emplace(std::move(out));
    }

    // One whole record (length prefix included) as the sender wrote it.
    Bytes take_record() {
        Bytes prefix(4);
        EXPECT_TRUE(raw_in->read_exact(prefix));
        const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                  (std::uint32_t{prefix[2]} << 8) | prefix[3];
        Bytes rec(4 + len);
        std::copy(prefix.begin(), prefix.end(), rec.begin());
        EXPECT_TRUE(raw_in->read_exact(std::span<std::uint8_t>(rec).subspan(4)));
        return rec;
    }

    void forward(ByteView record) { ASSERT_TRUE(raw_out->write_all(record)); }
};

}  // namespace kestro::testing
