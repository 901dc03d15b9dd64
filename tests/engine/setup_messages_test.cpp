// The connection-setup payloads: what older engines send still reads, and
// nothing of the wrong length passes as a token or tag.
#include <gtest/gtest.h>

#include "engine/setup_messages.h"

using namespace kestro;
using namespace kestro::engine;

namespace {

// Encodes one fixed introduction with the real encoder, then cuts, extends or overwrites its bytes
// and checks what the decoder makes of them. The confirmations and friend messages get the same
// treatment with handmade payloads. The edits rely on the encoded layout: 16 id bytes, a two-byte
// key length, the 32-byte key, then the name's length.
PeerIdent sample(std::uint8_t speaks) {
    PeerIdent p;
    p.device_id = "00112233445566778899aabbccddeeff";
    p.name = "财务部-李";
    p.public_key = Bytes(32, 0x42);
    p.port = 47811;
    p.speaks = speaks;
    return p;
}

}  // namespace

TEST(SetupMessages, IntroductionsOfEveryEngineGenerationRead) {
    Bytes v2 = encode_intro(sample(2));
    Bytes v1 = encode_intro(sample(1));
    ASSERT_EQ(v2.size(), v1.size() + 1);  // only engines that speak 2 add the version byte
    // Version 1 adds nothing after the port, so dropping two bytes removes exactly the port. It
    // must then read as 0.
    Bytes oldest(v1.begin(), v1.end() - 2);  // the oldest engines sent no port
    Bytes newer = v2;
    newer.push_back(0x77);  // a later engine's extra bytes are ignored

    struct Case {
        const char* what;
        Bytes payload;
        std::uint16_t port;
        std::uint8_t speaks;
    };
    for (const Case& c : {Case{"protocol 2", v2, 47811, 2}, Case{"protocol 1", v1, 47811, 1},
                          Case{"no port", oldest, 0, 1}, Case{"trailing bytes", newer, 47811, 2}}) {
        SCOPED_TRACE(c.what);
        auto peer = decode_intro(c.payload);
        ASSERT_TRUE(peer) << peer.error().detail;
        EXPECT_EQ(peer->device_id, "00112233445566778899aabbccddeeff");
        EXPECT_EQ(peer->name, "财务部-李");
        EXPECT_EQ(peer->public_key, Bytes(32, 0x42));
        EXPECT_EQ(peer->port, c.port);
        EXPECT_EQ(peer->speaks, c.speaks);
    }
}

TEST(SetupMessages, BrokenIntroductionsAreRefused) {
    Bytes good = encode_intro(sample(2));
    Bytes no_key = good;
    // Zeroing both length bytes declares an empty key, although its 32 bytes still follow.
    no_key[16] = 0;
    no_key[17] = 0;
    Bytes long_name = good;
    long_name[18 + 32] = 0xFF;  // a name length beyond the payload
    // The key fills bytes 18 to 49, so the 40-byte prefix ends inside it.
    for (const Bytes& bad : {Bytes(19, 0), no_key, long_name, Bytes(good.begin(), good.begin() + 40)}) {
        EXPECT_FALSE(decode_intro(bad));
    }
}

TEST(SetupMessages, TokensAndTagsMustHaveTheirExactLength) {
    ConfirmToken token{};
    // Marking the first and last bytes makes a shifted or shortened token compare unequal.
    token[0] = 1;
    token[31] = 2;
    auto back = decode_pairing_confirm(encode_pairing_confirm(token));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, token);
    EXPECT_TRUE(decode_key_confirm(Bytes(32, 5)));
    for (std::size_t n : {0u, 31u, 33u, 64u}) {
        EXPECT_FALSE(decode_pairing_confirm(Bytes(n, 1))) << n;
        EXPECT_FALSE(decode_key_confirm(Bytes(n, 1))) << n;
    }
}

TEST(SetupMessages, OnlyAnExplicitYesAcceptsAFriendRequest) {
    EXPECT_TRUE(decode_friend_reply(encode_friend_reply(true)));
    EXPECT_FALSE(decode_friend_reply(encode_friend_reply(false)));
    // An empty reply counts as no, and so does a 1 that is not the first byte.
    for (const Bytes& other : {Bytes{}, Bytes{2}, Bytes{0xFF, 1}}) EXPECT_FALSE(decode_friend_reply(other));
    // The invalid byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split
    // because the b would otherwise be read as part of the hex escape.
    EXPECT_EQ(decode_friend_request(Bytes{'a', 0xFF, 'b'}), "a\xEF\xBF\xBD" "b");
}
