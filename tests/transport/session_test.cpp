// Handshake and record layer over real loopback connections, for both
// suites: key agreement, malformed handshakes, record bounds, tampering,
// replay, per-stream numbering, timeouts and closing.
#include <gtest/gtest.h>

#include "tests/transport/session_pair.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::TappedPair;

std::string auth_text(CryptoSuiteId suite) {
    return suite == CryptoSuiteId::Gm ? "SM4-GCM 解密或认证失败（数据被篡改或密钥不符）"
                                      : "AES-256-GCM 解密或认证失败（数据被篡改或密钥不符）";
}

class SessionSuites : public ::testing::TestWithParam<CryptoSuiteId> {
protected:
    void SetUp() override { KESTRO_REQUIRE_NETNS(); }
};

INSTANTIATE_TEST_SUITE_P(BothSuites, SessionSuites,
                         ::testing::Values(CryptoSuiteId::International, CryptoSuiteId::Gm),
                         [](const auto& info) { return std::string(suite_name(info.param)); });

TEST_P(SessionSuites, HandshakeDerivesTheSameKeyAndCodeOnBothSides) {
    const auto suite = GetParam();
    // Several runs: which side holds the smaller public key varies at random,
    // and the transcript must not depend on it.
    for (int run = 0; run < 4; ++run) {
        auto [x, y] = testing::tcp_pair();
        auto hs = testing::run_handshakes(x, y, suite, suite);
        ASSERT_TRUE(hs.initiator) << hs.initiator.error().display();
        ASSERT_TRUE(hs.responder) << hs.responder.error().display();
        EXPECT_EQ(hs.initiator->session_key, hs.responder->session_key);
        EXPECT_EQ(hs.initiator->sas, hs.responder->sas);
        EXPECT_LT(hs.initiator->sas.value(), 1000000u);
        EXPECT_EQ(hs.initiator->local_public, hs.responder->peer_public);
        EXPECT_EQ(hs.initiator->peer_public, hs.responder->local_public);
        EXPECT_EQ(hs.initiator->local_public.suite(), suite);

    }
}

TEST_P(SessionSuites, FramesFlowBothWaysWithPerStreamNumbering) {
    auto sp = testing::make_session_pair(GetParam());
    auto& a = *sp.a;
    auto& b = *sp.b;
    ASSERT_TRUE(a.send(FrameKind::SessionText, 1, as_bytes("one")));
    ASSERT_TRUE(a.send(FrameKind::SessionText, 1, as_bytes("two")));
    ASSERT_TRUE(a.send(FrameKind::ChunkData, 2, as_bytes("chunk")));
    ASSERT_TRUE(a.send(FrameKind::KeepAlive, 7, {}));
    struct Want {
        FrameKind kind;
        std::uint64_t stream, seq;
        std::string_view payload;
    };
    const Want wants[] = {{FrameKind::SessionText, 1, 0, "one"},
                          {FrameKind::SessionText, 1, 1, "two"},
                          {FrameKind::ChunkData, 2, 0, "chunk"},
                          {FrameKind::KeepAlive, 7, 0, ""}};
    for (const auto& w : wants) {
        auto f = b.recv();
        ASSERT_TRUE(f) << f.error().display();
        EXPECT_EQ(f->kind, w.kind);
        EXPECT_EQ(f->stream_id, w.stream);
        EXPECT_EQ(f->seq, w.seq);
        EXPECT_EQ(as_text(f->payload), w.payload);
        EXPECT_EQ(f->suite, GetParam());
        EXPECT_EQ(f->channel, ChannelKind::LanDirect);
        EXPECT_EQ(f->flags, 0);
    }
    EXPECT_EQ(a.next_send_seq(1), 2u);
    EXPECT_EQ(a.next_send_seq(3), 0u);
    EXPECT_EQ(b.last_recv_seq(2), 0u);
    EXPECT_FALSE(b.last_recv_seq(3).has_value());

    // The other direction numbers independently.
    ASSERT_TRUE(b.send(FrameKind::SessionText, 1, as_bytes("back")));
    auto back = a.recv();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seq, 0u);

    // A payload at the frame limit crosses whole.
    Bytes big(Frame::kMaxPayload);
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<std::uint8_t>(i);
    std::thread t([&] { ASSERT_TRUE(a.send(FrameKind::ChunkData, 2, big)); });
    auto got = b.recv();
    t.join();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(got->payload == big);
}

TEST_P(SessionSuites, SendAppliesTheFrameRulesAndStillUsesUpTheNumber) {
    auto sp = testing::make_session_pair(GetParam());
    auto& a = *sp.a;
    auto st = a.send(FrameKind::Hello, 1, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), KestroError::protocol("帧类型 Hello 需要载荷但载荷为空"));
    const Bytes too_big(Frame::kMaxPayload + 1);
    st = a.send(FrameKind::ChunkData, 1, too_big);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), KestroError::protocol("载荷长度 16777217 超过上限 16777216"));
    ASSERT_TRUE(a.send(FrameKind::Hello, 1, as_bytes("hi")));
    auto f = sp.b->recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->seq, 2u);
}

TEST_P(SessionSuites, TamperingWithAnyPartFailsWithTheSuitesAuthenticationText) {
    const auto suite = GetParam();
    struct Case {
        const char* what;
        std::size_t offset;  // into the record, after the 4-byte prefix
        bool from_end;
    };
    const Case cases[] = {
        {"kind byte", 5, false},          {"flags", 6, false},        {"stream id", 19, false},
        {"seq", 27, false},               {"header tag", 40, false},  {"payload ciphertext", 50, false},
        {"payload tag", 1, true},
    };
    for (const auto& c : cases) {
        TappedPair t(suite);
        ASSERT_TRUE(t.sender->send(FrameKind::ChunkData, 2, as_bytes("payload bytes")));
        Bytes rec = t.take_record();
        const std::size_t at = c.from_end ? rec.size() - c.offset : 4 + c.offset;
        rec[at] ^= 0x01;
        t.forward(rec);
        auto f = t.receiver->recv();
        ASSERT_FALSE(f) << c.what;
        EXPECT_EQ(f.error(), KestroError::protocol(auth_text(suite))) << c.what;
    }
}

TEST_P(SessionSuites, AReplayedOrReorderedRecordIsRefused) {
    TappedPair t(GetParam());
    ASSERT_TRUE(t.sender->send(FrameKind::SessionText, 1, as_bytes("first")));
    ASSERT_TRUE(t.sender->send(FrameKind::SessionText, 1, as_bytes("second")));
    ASSERT_TRUE(t.sender->send(FrameKind::SessionText, 1, as_bytes("third")));
    const Bytes r0 = t.take_record(), r1 = t.take_record(), r2 = t.take_record();

    t.forward(r0);
    ASSERT_TRUE(t.receiver->recv());
    t.forward(r0);  // the same record again
    auto replay = t.receiver->recv();
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().kind, ErrorKind::Protocol);
    EXPECT_NE(replay.error().detail.find("重放"), std::string::npos) << replay.error().detail;

    // Skipping ahead is fine; going back afterwards is not.
    TappedPair u(GetParam());
    ASSERT_TRUE(u.sender->send(FrameKind::SessionText, 1, as_bytes("a")));
    ASSERT_TRUE(u.sender->send(FrameKind::SessionText, 1, as_bytes("b")));
    const Bytes s0 = u.take_record(), s1 = u.take_record();
    u.forward(s1);
    auto later = u.receiver->recv();
    ASSERT_TRUE(later);
    EXPECT_EQ(later->seq, 1u);
    u.forward(s0);
    auto earlier = u.receiver->recv();
    ASSERT_FALSE(earlier);
    EXPECT_EQ(earlier.error().kind, ErrorKind::Protocol);
    (void)r1;
    (void)r2;
}

TEST_P(SessionSuites, EmptyPayloadOfAnyKindIsReturnedOnReceipt) {
    TappedPair t(GetParam());
    // The send rules would refuse an empty Hello; the receiver does not apply
    // them. A 64-byte record is the smallest there is.
    ASSERT_TRUE(t.sender->send_permitting_empty(FrameKind::Hello, 1, {}));
    Bytes rec = t.take_record();
    EXPECT_EQ(rec.size(), 4u + 64u);
    t.forward(rec);
    auto f = t.receiver->recv();
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->kind, FrameKind::Hello);
    EXPECT_TRUE(f->payload.empty());
}

// Fixed keys and a fixed shared secret, so the key schedule can be checked
// against an independent computation.
class FixedKeyExchange : public KeyExchange {
public:
    FixedKeyExchange(std::uint8_t first_byte) { pub_.fill(0x55); pub_[0] = first_byte; }
    Result<EphemeralKeyPair> generate_ephemeral() const override {
        return EphemeralKeyPair{SecretBytes(Bytes(32, 0x11)), PublicKey{PublicKey::X25519{pub_}}};
    }
    Result<SharedSecret> agree(ByteView, const PublicKey&) const override {
        SharedSecret s;
        s.fill(0xA5);
        return s;
    }
    CryptoSuiteId suite() const override { return CryptoSuiteId::International; }

private:
    std::array<std::uint8_t, 32> pub_;
};

TEST(SessionHandshake, KeyScheduleOrdersTheKeysWhateverTheRole) {
    KESTRO_REQUIRE_NETNS();
    const auto p = provider_for(CryptoSuiteId::International);
    const FixedKeyExchange low(0x01), high(0xF0);
    Bytes transcript(32, 0x55);
    transcript[0] = 0x01;
    Bytes upper(32, 0x55);
    upper[0] = 0xF0;
    transcript.insert(transcript.end(), upper.begin(), upper.end());
    SessionKey want{};
    p.kdf->derive(transcript, Bytes(32, 0xA5), as_bytes("kestro/session/v1/key"), want);

    // Once with the low key on the initiator, once on the responder.
    for (bool low_initiates : {true, false}) {
        auto [x, y] = testing::tcp_pair();
        const KeyExchange& first = low_initiates ? static_cast<const KeyExchange&>(low) : high;
        const KeyExchange& second = low_initiates ? static_cast<const KeyExchange&>(high) : low;
        auto fut = std::async(std::launch::async, [&] { return handshake(y, second, *p.kdf, false); });
        auto a = handshake(x, first, *p.kdf, true);
        auto b = fut.get();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->session_key, want);
        EXPECT_EQ(b->session_key, want);
        const auto sas = derive_sas(a->local_public, a->peer_public, Bytes(32, 0xA5), true, *p.kdf);
        ASSERT_TRUE(sas);
        EXPECT_EQ(a->sas, *sas);
        EXPECT_EQ(b->sas, *sas);
    }
}

TEST(SessionHandshake, SuiteMismatchFailsOnBothSides) {
    KESTRO_REQUIRE_NETNS();
    auto [x, y] = testing::tcp_pair();
    auto hs = testing::run_handshakes(x, y, CryptoSuiteId::International, CryptoSuiteId::Gm);
    ASSERT_FALSE(hs.initiator);
    ASSERT_FALSE(hs.responder);
    EXPECT_EQ(hs.initiator.error(), KestroError::invalid_argument("X25519 公钥长度应为 32 字节，实际 65"));
    EXPECT_EQ(hs.responder.error(), KestroError::invalid_argument("SM2 公钥长度应为 65 字节，实际 32"));
}

TEST(SessionHandshake, MalformedBlobsFailWithTheirTexts) {
    KESTRO_REQUIRE_NETNS();
    struct Case {
        std::size_t declared;
        std::size_t sent;
        KestroError want;
    };
    const Case cases[] = {
        {0, 0, KestroError::protocol("握手公钥长度 0 非法")},
        {257, 257, KestroError::protocol("握手公钥长度 257 非法")},
        {65535, 0, KestroError::protocol("握手公钥长度 65535 非法")},
        {33, 33, KestroError::invalid_argument("X25519 公钥长度应为 32 字节，实际 33")},
        // The peer promises 32 bytes and hangs up after 10.
        {32, 10, KestroError::io("连接已被对端关闭")},
    };
    for (const auto& c : cases) {
        auto [x, y] = testing::tcp_pair();
        Bytes blob(2 + c.sent, 0x42);
        blob[0] = static_cast<std::uint8_t>(c.declared >> 8);
        blob[1] = static_cast<std::uint8_t>(c.declared);
        ASSERT_TRUE(x.write_all(blob));
        ASSERT_TRUE(x.shutdown());
        auto kx = key_exchange_for(CryptoSuiteId::International).value();
        auto p = provider_for(CryptoSuiteId::International);
        auto hs = handshake(y, *kx, *p.kdf, false);
        ASSERT_FALSE(hs) << c.declared;
        EXPECT_EQ(hs.error(), c.want) << c.declared;
    }
}

TEST(SessionHandshake, BlobsAreLengthPrefixedRawKeys) {
    KESTRO_REQUIRE_NETNS();
    for (auto suite : {CryptoSuiteId::International, CryptoSuiteId::Gm}) {
        auto [x, y] = testing::tcp_pair();
        auto fut = std::async(std::launch::async, [&] {
            auto kx = key_exchange_for(suite).value();
            auto p = provider_for(suite);
            return handshake(x, *kx, *p.kdf, true);
        });
        auto blob = read_blob(y);
        ASSERT_TRUE(blob);
        const std::size_t n = suite == CryptoSuiteId::Gm ? 65 : 32;
        ASSERT_EQ(blob->size(), n);
        // Answer with the initiator's own key: it agrees with itself, which
        // is enough to see that its blob was the raw key and nothing more.
        Bytes reply = {0, static_cast<std::uint8_t>(n)};
        reply.insert(reply.end(), blob->begin(), blob->end());
        ASSERT_TRUE(y.write_all(reply));
        auto out = fut.get();
        ASSERT_TRUE(out) << out.error().display();
        EXPECT_EQ(out->local_public.raw().size(), n);
        EXPECT_TRUE(std::equal(blob->begin(), blob->end(), out->local_public.raw().begin()));
        EXPECT_EQ(out->local_public, out->peer_public);
    }
}

class SessionRecords : public ::testing::Test {
protected:
    void SetUp() override { KESTRO_REQUIRE_NETNS(); }
};

TEST_F(SessionRecords, RecordLengthsOutOfRangeFailBeforeThePayloadIsRead) {
    struct Case {
        std::uint32_t len;
        const char* text;
    };
    const Case cases[] = {
        {63, "帧长度 63 非法（允许范围 64 ~ 33554432）"},
        {0, "帧长度 0 非法（允许范围 64 ~ 33554432）"},
        {33554433, "帧长度 33554433 非法（允许范围 64 ~ 33554432）"},
        {0xFFFFFFFF, "帧长度 4294967295 非法（允许范围 64 ~ 33554432）"},
    };
    for (const auto& c : cases) {
        TappedPair t(CryptoSuiteId::International);
        // Only the prefix is sent: reading any further would run into the
        // timeout instead of the length error.
        ASSERT_TRUE(t.receiver->set_read_timeout(3s));
        const Bytes prefix = {static_cast<std::uint8_t>(c.len >> 24), static_cast<std::uint8_t>(c.len >> 16),
                              static_cast<std::uint8_t>(c.len >> 8), static_cast<std::uint8_t>(c.len)};
        t.forward(prefix);
        auto f = t.receiver->recv();
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), KestroError::protocol(c.text));
    }
}

TEST_F(SessionRecords, HeaderChecksRunBeforeAuthentication) {
    TappedPair t(CryptoSuiteId::International);
    ASSERT_TRUE(t.sender->send(FrameKind::SessionText, 1, as_bytes("x")));
    Bytes rec = t.take_record();
    rec[4 + 4] = 2;  // version byte
    t.forward(rec);
    auto f = t.receiver->recv();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), KestroError::protocol("协议版本不匹配：本端 1，对端 2"));
}

TEST_F(SessionRecords, RecordLengthDisagreeingWithTheHeaderFailsAuthentication) {
    TappedPair t(CryptoSuiteId::International);
    ASSERT_TRUE(t.sender->send(FrameKind::SessionText, 1, as_bytes("abcdef")));
    Bytes rec = t.take_record();
    // Drop the last ciphertext byte and shorten the prefix to match: the
    // associated data now carries a different length than the sender's.
    rec.erase(rec.end() - 17);
    const std::uint32_t len = static_cast<std::uint32_t>(rec.size() - 4);
    rec[3] = static_cast<std::uint8_t>(len);
    t.forward(rec);
    auto f = t.receiver->recv();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), KestroError::protocol(auth_text(CryptoSuiteId::International)));
}

TEST_F(SessionRecords, PeerVanishingMidRecordAndSilentPeersAreIoErrors) {
    {
        TappedPair t(CryptoSuiteId::International);
        ASSERT_TRUE(t.sender->send(FrameKind::SessionText, 1, as_bytes("cut short")));
        Bytes rec = t.take_record();
        rec.resize(rec.size() - 5);
        t.forward(rec);
        t.raw_out.reset();
        auto f = t.receiver->recv();
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().kind, ErrorKind::Io);
    }
    {
        auto sp = testing::make_session_pair(CryptoSuiteId::International);
        ASSERT_TRUE(sp.b->set_read_timeout(50ms));
        auto f = sp.b->recv();
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), KestroError::from_errno(ETIMEDOUT));
    }
}

TEST_F(SessionRecords, CloseSendsCloseAndAlwaysSucceeds) {
    auto sp = testing::make_session_pair(CryptoSuiteId::International);
    const auto a_local = sp.a->stream().local_addr().value();
    EXPECT_EQ(sp.b->peer_addr().value(), a_local);
    EXPECT_TRUE(sp.a->close());
    auto f = sp.b->recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FrameKind::Close);
    EXPECT_EQ(f->stream_id, 1u);
    EXPECT_EQ(f->payload, Bytes{0});
    auto after = sp.b->recv();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ErrorKind::Io);
    // The peer is gone now; closing still reports success.
    EXPECT_TRUE(sp.b->close());
    EXPECT_TRUE(sp.b->close());
}

TEST_F(SessionRecords, DebugFormShowsSuiteAndChannelOnly) {
    TappedPair t(CryptoSuiteId::Gm);
    EXPECT_EQ(t.sender->debug(), "SecureSession { suite: Gm, channel: LanDirect }");
}

}  // namespace
}  // namespace kestro
