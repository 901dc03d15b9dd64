// Protocol 2 of the record layer: one key per direction, the version byte,
// and how a session settles on version 1 or 2. The expected bytes below were
// computed outside this code base (Python: HKDF-SHA256 and AES-GCM from the
// `cryptography` package, SM3 from hashlib, SM4-GCM from `cryptography`), so
// a mistake made the same way on both ends is caught here.
#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/text.h"
#include "tests/transport/session_pair.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using testing::tcp_pair;

// Nothing checks the result before value(), so callers must pass well-formed hex. Here that means
// the literals of kVectors and strings chosen from them.
Bytes hex(std::string_view h) { return from_hex(h).value(); }

// Copies as many bytes as h decodes to, so h must not decode to more than a SessionKey holds; a
// shorter one would leave zeros at the end. The keys in kVectors are 64 digits, which give the 32
// bytes wanted.
SessionKey key_of(std::string_view h) {
    SessionKey k{};
    const Bytes b = hex(h);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// Fixed inputs: shared secret 01..20, the initiator's public key counts up
// from c0 and the responder's from 20 (so the bytewise order of protocol 1
// puts the responder first, while protocol 2 keeps role order).
struct Vectors {
    CryptoSuiteId suite;
    // Length of each public key fed to the key derivation: fixed_public makes two keys of this
    // size, so it must match the length used when the expected direction keys were computed.
    std::size_t key_len;
    // Input only: no test derives this value from fixed_shared(), whereas the two direction keys
    // below are compared with what derive_direction_keys returns.
    const char* session_key;
    const char* initiator_key;
    const char* responder_key;
    const char* rec_i2r;  // SessionText "hi", stream 1, seq 0, version 2, initiator -> responder
    const char* rec_r2i;  // the same frame the other way
    const char* rec_v1;   // the same frame under protocol 1 (either way: one key, one nonce space)
};

// Most tests loop over the rows, so a new suite is covered there by a new row.
// NegotiationSettlesOrRefusesWithEvidence names its suites itself and would need the addition too.
// The last two tests use row 0 alone.
const Vectors kVectors[] = {
    {CryptoSuiteId::International, 32, "6421173ef1ca4e26a702b7f1ba83adcc78930d2a1ccac38324f5528f8e6ab7b5",
     "07c2fd1f700cd1a49705138e649147d91b9895c8214714ca8a986c4e6b70804e",
     "bf7f3a2255b4db347945748db72fed5be75e2eac5c98df1a0a9802ea95157d47",
     "000000424c445241020c0000000000000000000000000001000000000000000000000002d71b886307e28a3cf44f3a33492291f063"
     "1713356603e8d8ccb5f3d8667cd7b8e163",
     "000000424c445241020c000000000000000000000000000100000000000000000000000237c59486a231f23010d1fb24e397a0a39a"
     "ba9c5f227cfa8e95c75fdccc0b650f4857",
     "000000424c445241010c0000000000000000000000000001000000000000000000000002580b7620ddf4c53f49de6ae9df9c9ec045"
     "59872a62b5d362c86c887e6b0bea88a529"},
    {CryptoSuiteId::Gm, 65, "4c51d899a260366d8850cc78abbf2aed3456aa736a5ef1a1a63d7e2a1740df73",
     "cdad6d1f44029a6f86dc0fd5f1b87a775ac9281c1daa7298b387c51ded0b152f",
     "736c5d7286a6b32d6ac6725ae79c9e20f1f008da8b053bebcf9ed0acbd2a69dc",
     "000000424c445241020c00000001000000000000000000010000000000000000000000029dd868fb3b99700316a22b2b514dfd8df3"
     "c23c39a258fcf835a41ad2ce7d117518cf",
     "000000424c445241020c00000001000000000000000000010000000000000000000000025c0c887be9f3deb9e31b327ad32e207099"
     "2319ed881cc43479a6a798a808809adea9",
     "000000424c445241010c0000000100000000000000000001000000000000000000000002a53359835a1988db7ffc4e436958b3e369"
     "8dee8169eb9ec04acb0427d0a9c9b89b74"},
};

// The sum is cut to a byte, so long keys wrap: from 0xC0 with len 65 the last byte is 0xC0 + 64 =
// 256, stored as 0x00. The expected keys depend on this wrap.
Bytes fixed_public(std::uint8_t start, std::size_t len) {
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(start + i);
    return b;
}

Bytes fixed_shared() { return fixed_public(1, 32); }

// Stands in for a handshake: the keys come straight from the table, so the sealed records can be
// compared byte for byte. Other fields of the outcome keep their defaults.
HandshakeOutcome fixed_outcome(const Vectors& v) {
    HandshakeOutcome o;
    o.session_key = key_of(v.session_key);
    o.initiator_key = key_of(v.initiator_key);
    o.responder_key = key_of(v.responder_key);
    return o;
}

// For an initiator, version is the one it speaks; for a responder it is the highest one it
// accepts, and the first record received settles the rest.
SecureSession negotiated(platform::TcpStream s, const Vectors& v, bool initiator, std::uint8_t version) {
    return SecureSession::negotiated(std::move(s), provider_for(v.suite), v.suite, ChannelKind::LanDirect,
                                     fixed_outcome(v), initiator, version);
}

// Returns the length prefix together with the body, so the result can be compared with a whole
// expected record or written back to a socket unchanged.
Bytes read_record(platform::TcpStream& raw) {
    Bytes prefix(4);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so compile only
    // in functions returning void.
    EXPECT_TRUE(raw.read_exact(prefix));
    // The prefix is big-endian and does not count itself. For the prefix 00 00 00 42, len is 66
    // and the whole record takes 70 bytes.
    const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                              (std::uint32_t{prefix[2]} << 8) | prefix[3];
    Bytes rec(4 + len);
    std::copy(prefix.begin(), prefix.end(), rec.begin());
    EXPECT_TRUE(raw.read_exact(std::span<std::uint8_t>(rec).subspan(4)));
    return rec;
}

TEST(ProtocolTwoKeys, DirectionKeysFollowTheScheduleInBothSuites) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(suite_name(v.suite));
        SessionKey init{}, resp{};
        // The initiator's public key is passed first although it sorts after the responder's (0xC0
        // against 0x20). A derivation that sorted the keys bytewise would swap them and miss the
        // expected values.
        derive_direction_keys(*provider_for(v.suite).kdf, fixed_shared(), fixed_public(0xC0, v.key_len),
                              fixed_public(0x20, v.key_len), init, resp);
        EXPECT_EQ(to_hex(init), v.initiator_key);
        EXPECT_EQ(to_hex(resp), v.responder_key);
        EXPECT_NE(init, resp);
    }
}

class ProtocolTwoRecords : public ::testing::Test {
protected:
    // Runs before each test of this fixture, since they all open socket pairs. The derivation test
    // above uses no sockets and is therefore a plain TEST.
    void SetUp() override { KESTRO_REQUIRE_NETNS(); }
};

TEST_F(ProtocolTwoRecords, KnownAnswerRecordsInBothDirectionsAndUnderVersionOne) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(suite_name(v.suite));
        for (std::uint8_t version : {Frame::kVersion2, Frame::kVersion1}) {
            SCOPED_TRACE(int(version));
            const std::string want_out = version == 2 ? v.rec_i2r : v.rec_v1;
            // Under protocol 1 the answer is byte for byte the dialler's
            // record: one key and one nonce space for both directions, the
            // reuse that protocol 2 ends.
            const std::string want_back = version == 2 ? v.rec_r2i : v.rec_v1;

            auto [a, a_raw] = tcp_pair();
            // The expected bytes hold for seq 0 on stream 1, so the record must be the first this
            // session sends. That is why both versions get new pairs and new sessions.
            SecureSession initiator = negotiated(std::move(a), v, true, version);
            ASSERT_TRUE(initiator.send(FrameKind::SessionText, kControlStream, as_bytes("hi")));
            EXPECT_EQ(to_hex(read_record(a_raw)), want_out);

            // A version-2 responder learns the version from those bytes.
            auto [b_raw, b] = tcp_pair();
            SecureSession responder = negotiated(std::move(b), v, false, Frame::kVersion2);
            // 0 means not settled yet: being ready to accept version 2 does not by itself choose
            // it.
            EXPECT_EQ(responder.version(), 0);
            ASSERT_TRUE(b_raw.write_all(hex(want_out)));
            auto got = responder.recv();
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(as_text(got->payload), "hi");
            EXPECT_EQ(responder.version(), version);
            // Possible only after the recv above settled the version. The responder counts its own
            // sends from 0, so this is again seq 0 on stream 1, as the expected answer assumes.
            ASSERT_TRUE(responder.send(FrameKind::SessionText, kControlStream, as_bytes("hi")));
            EXPECT_EQ(to_hex(read_record(b_raw)), want_back);
        }
    }
}

TEST_F(ProtocolTwoRecords, ARecordReflectedToItsSenderDoesNotOpen) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(suite_name(v.suite));
        // Both roles are tried because each seals with a different key; a session that opened with
        // its own sending key would accept the reflection in either role.
        for (bool initiator : {true, false}) {
            auto [s, raw] = tcp_pair();
            SecureSession session = negotiated(std::move(s), v, initiator, Frame::kVersion2);
            if (!initiator) {
                // Settle the responder on version 2 with the dialler's record.
                ASSERT_TRUE(raw.write_all(hex(v.rec_i2r)));
                ASSERT_TRUE(session.recv());
            }
            // Stream 7 is unused so far in both directions, even for the responder that has
            // already read stream 1. The refusal therefore cannot be put down to a seq that was
            // seen before.
            ASSERT_TRUE(session.send(FrameKind::SessionText, 7, as_bytes("hi")));
            Bytes own = read_record(raw);
            ASSERT_TRUE(raw.write_all(own));
            auto back = session.recv();
            ASSERT_FALSE(back) << "own record opened, initiator=" << initiator;
            EXPECT_EQ(back.error().kind, ErrorKind::Protocol);
        }
    }
}

TEST_F(ProtocolTwoRecords, RealHandshakeGivesBothSidesTheSameDistinctDirectionKeys) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(suite_name(v.suite));
        auto [x, y] = tcp_pair();
        auto hs = testing::run_handshakes(x, y, v.suite, v.suite);
        ASSERT_TRUE(hs.initiator && hs.responder);
        EXPECT_EQ(hs.initiator->initiator_key, hs.responder->initiator_key);
        EXPECT_EQ(hs.initiator->responder_key, hs.responder->responder_key);
        // Distinct in all three pairings: a direction key equal to the other one, or to the
        // session key, would bring back a key shared by both directions.
        EXPECT_NE(hs.initiator->initiator_key, hs.initiator->responder_key);
        EXPECT_NE(hs.initiator->initiator_key, hs.initiator->session_key);
        EXPECT_NE(hs.initiator->responder_key, hs.initiator->session_key);

        // Same stream, same seq, same plaintext, both ways: different bytes.
        auto [a_out, a_in] = tcp_pair();
        // Two unconnected pairs instead of x and y, so that the test holds the far end of each
        // session, can capture the sealed bytes and carries a's record to b by hand.
        auto [b_out, b_in] = tcp_pair();
        auto a = SecureSession::negotiated(std::move(a_out), provider_for(v.suite), v.suite, ChannelKind::LanDirect,
                                           *hs.initiator, true, 2);
        auto b = SecureSession::negotiated(std::move(b_out), provider_for(v.suite), v.suite, ChannelKind::LanDirect,
                                           *hs.responder, false, 2);
        ASSERT_TRUE(a.send(FrameKind::SessionText, 1, as_bytes("same")));
        Bytes from_a = read_record(a_in);
        // Not just a delivery check: b is the responder and may not send until this record has
        // settled its version.
        ASSERT_TRUE(b_in.write_all(from_a));
        ASSERT_TRUE(b.recv());
        ASSERT_TRUE(b.send(FrameKind::SessionText, 1, as_bytes("same")));
        Bytes from_b = read_record(b_in);
        ASSERT_EQ(from_a.size(), from_b.size());
        // Bytes from 52 on are the sealed payload, and they must differ because the keys do. Bytes
        // 4 to 35 are the header in clear, equal for the same kind, stream, seq and length. The 16
        // bytes between hold the header tag and are left uncompared.
        EXPECT_NE(Bytes(from_a.begin() + 52, from_a.end()), Bytes(from_b.begin() + 52, from_b.end()));
        EXPECT_EQ(Bytes(from_a.begin() + 4, from_a.begin() + 36), Bytes(from_b.begin() + 4, from_b.begin() + 36));
    }
}

// Who speaks which version after a real handshake.
TEST_F(ProtocolTwoRecords, NegotiationSettlesOrRefusesWithEvidence) {
    struct Case {
        const char* name;
        std::uint8_t offer;       // initiator
        std::uint8_t accept;      // responder's highest
        std::uint8_t settled;     // 0: the versions do not meet
    };
    // The responder follows a lower offer, but the initiator never steps down within a session. So
    // offer 1 against accept 2 settles on 1, while offer 2 against accept 1 has no result.
    const Case cases[] = {
        {"both speak 2", 2, 2, 2},
        {"old dialler", 1, 2, 1},
        {"both speak 1", 1, 1, 1},
        {"old listener", 2, 1, 0},
    };
    for (const auto& c : cases) {
        for (auto suite : {CryptoSuiteId::International, CryptoSuiteId::Gm}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::string(suite_name(suite)));
            auto [x, y] = tcp_pair();
            auto hs = testing::run_handshakes(x, y, suite, suite);
            ASSERT_TRUE(hs.initiator && hs.responder);
            auto a = SecureSession::negotiated(std::move(x), provider_for(suite), suite, ChannelKind::LanDirect,
                                               *hs.initiator, true, c.offer);
            auto b = SecureSession::negotiated(std::move(y), provider_for(suite), suite, ChannelKind::LanDirect,
                                               *hs.responder, false, c.accept);
            if (c.settled == 0) {
                // A protocol-1 listener speaks first, as it always did.
                ASSERT_TRUE(b.send(FrameKind::PeerIntro, 1, as_bytes("v1")));
                // Both records are on the wire before either side reads, so each recv finds the
                // other's version and each error can name the local version first and the peer's
                // second.
                ASSERT_TRUE(a.send(FrameKind::PeerIntro, 1, as_bytes("v2")));
                auto at_a = a.recv();
                ASSERT_FALSE(at_a);
                EXPECT_EQ(at_a.error(), KestroError::protocol("协议版本不匹配：本端 2，对端 1"));
                EXPECT_TRUE(a.peer_offered_v1());
                auto at_b = b.recv();
                ASSERT_FALSE(at_b);
                EXPECT_EQ(at_b.error(), KestroError::protocol("协议版本不匹配：本端 1，对端 2"));
                continue;
            }
            ASSERT_TRUE(a.send(FrameKind::PeerIntro, 1, as_bytes("hello")));
            auto got = b.recv();
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(b.version(), c.settled);
            ASSERT_TRUE(b.send(FrameKind::PeerIntro, 1, as_bytes("back")));
            auto back = a.recv();
            ASSERT_TRUE(back) << back.error().display();
            EXPECT_EQ(as_text(back->payload), "back");
            EXPECT_EQ(a.version(), c.settled);
            EXPECT_FALSE(a.peer_offered_v1());
        }
    }
}

TEST_F(ProtocolTwoRecords, AForgedVersionOneRecordIsNoEvidenceOfAnOldPeer) {
    const Vectors& v = kVectors[0];
    auto [s, raw] = tcp_pair();
    SecureSession initiator = negotiated(std::move(s), v, true, Frame::kVersion2);
    // A version-1 record sealed under some other key, as an on-path
    // attacker could inject.
    Bytes forged = hex(v.rec_v1);
    // The version byte stays intact, so the record still claims version 1; only its proof of
    // having been made with the session's key is broken.
    forged[40] ^= 0x01;  // inside the header tag
    ASSERT_TRUE(raw.write_all(forged));
    auto r = initiator.recv();
    ASSERT_FALSE(r);
    // Same error as for an authentic version-1 record. Callers can tell the two apart only through
    // peer_offered_v1(), which must stay false until the header tag has been checked.
    EXPECT_EQ(r.error(), KestroError::protocol("协议版本不匹配：本端 2，对端 1"));
    EXPECT_FALSE(initiator.peer_offered_v1());

    // The authentic one is.
    auto [s2, raw2] = tcp_pair();
    SecureSession again = negotiated(std::move(s2), v, true, Frame::kVersion2);
    ASSERT_TRUE(raw2.write_all(hex(v.rec_v1)));
    EXPECT_FALSE(again.recv());
    EXPECT_TRUE(again.peer_offered_v1());
}

TEST_F(ProtocolTwoRecords, AResponderStillWaitingForTheVersionCannotSend) {
    auto [s, raw] = tcp_pair();
    SecureSession responder = negotiated(std::move(s), kVectors[0], false, Frame::kVersion2);
    // The responder cannot know yet which version, and so which key, to seal with. One that
    // accepts only version 1 has no such wait: in the old listener case above it sends first.
    auto r = responder.send(FrameKind::PeerIntro, 1, as_bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
}

}  // namespace
}  // namespace kestro
