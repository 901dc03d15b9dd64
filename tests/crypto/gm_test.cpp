// The GM suite: SM3 and SM4 against the standards' examples, SM4-GCM against
// RFC 8998, SM3-KDF as composed from SM3, and the SM2 agreement with its
// validation of peer points and of its own scalars.
#include <gtest/gtest.h>
#include <algorithm>
#include <openssl/evp.h>

#include "crypto/gm.h"
#include "crypto/registry.h"
#include "tests/crypto/aead_checks.h"
#include "tests/crypto/hex.h"

namespace kestro {
namespace {

using test::bytes_of;
using test::hex;
using test::to_hex_string;

constexpr const char* kGx = "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7";
constexpr const char* kGy = "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0";
constexpr const char* kP = "fffffffeffffffffffffffffffffffffffffffff00000000ffffffffffffffff";
constexpr const char* kN = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Sm3, StandardExamples) {
    auto d = gm::make_digest();
    EXPECT_EQ(to_hex_string(d->digest(as_bytes("abc"))),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    std::string sixty_four;
    for (int i = 0; i < 16; ++i) sixty_four += "abcd";
    EXPECT_EQ(to_hex_string(d->digest(as_bytes(sixty_four))),
              "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
    auto h = d->hasher();
    h->update(as_bytes(sixty_four.substr(0, 13)));
    h->update(as_bytes(sixty_four.substr(13)));
    EXPECT_EQ(to_hex_string(h->finalize()), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
}

TEST(Sm3Kdf, ComposedFromSm3) {
    auto kdf = gm::make_kdf();
    auto sm3 = gm::make_digest();
    const auto counter = [](std::uint8_t c) { return Bytes{0, 0, 0, c}; };
    Bytes ikm(64);
    for (std::size_t i = 0; i < ikm.size(); ++i) ikm[i] = static_cast<std::uint8_t>(i * 7);

    // Without salt and label: the KDF of the SM2 standard over the ikm.
    Bytes out(40, 0xEE);
    kdf->derive({}, ikm, {}, out);
    const Digest32 b1 = sm3->digest(concat({ikm, counter(1)}));
    const Digest32 b2 = sm3->digest(concat({ikm, counter(2)}));
    EXPECT_EQ(to_hex_string(out), to_hex_string(b1) + to_hex_string(b2).substr(0, 16));

    // With salt or label the ikm is first hashed together with them.
    const Bytes salt = bytes_of("transcript"), info = bytes_of("kestro/session/v1/key");
    const Digest32 z = sm3->digest(concat({salt, ikm, info}));
    Bytes key(32);
    kdf->derive(salt, ikm, info, key);
    EXPECT_EQ(to_hex_string(key), to_hex_string(sm3->digest(concat({z, counter(1)}))));
    const Digest32 z_info_only = sm3->digest(concat({ikm, info}));
    kdf->derive({}, ikm, info, key);
    EXPECT_EQ(to_hex_string(key), to_hex_string(sm3->digest(concat({z_info_only, counter(1)}))));

    // Any length: empty ikm is hashed as is, long outputs keep counting.
    Bytes long_out(257 * 32);
    kdf->derive({}, {}, {}, long_out);
    EXPECT_EQ(to_hex_string(ByteView(long_out).subspan(256 * 32, 32)),
              to_hex_string(sm3->digest(Bytes{0, 0, 1, 1})));
    Bytes none;
    kdf->derive(salt, ikm, info, none);
}

// The block cipher under the GCM construction is the library's SM4 used in
// counter mode: the keystream block for counter P is E_K(P).
TEST(Sm4, StandardBlockExample) {
    const Bytes key = hex("0123456789abcdeffedcba9876543210");
    const Bytes plain = key;
    EVP_CIPHER* ctr = EVP_CIPHER_fetch(nullptr, "SM4-CTR", nullptr);
    ASSERT_NE(ctr, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes block(16, 0);
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, ctr, key.data(), plain.data(), nullptr), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, block.data(), &len, block.data(), 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(ctr);
    EXPECT_EQ(to_hex_string(block), "681edf34d206965e86b3e94f536e4246");
}

TEST(Sm4Gcm, Rfc8998Vector) {
    auto aead = gm::make_aead();
    // Only the first 16 bytes of the 32-byte key argument are the SM4 key.
    Bytes key = hex("0123456789abcdeffedcba9876543210");
    key.resize(32, 0x5C);
    const Bytes nonce = hex("00001234567800000000abcd");
    const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const Bytes plain = hex(
        "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbccccccccccccccccddddddddddddddddeeeeeeeeeeeeeeeeffffffffffffffffeeeeeeeeeeeeeeee"
        "aaaaaaaaaaaaaaaa");
    const std::string expected =
        "17f399f08c67d5ee19d0dc9969c4bb7d5fd46fd3756489069157b282bb200735d82710ca5c22f0ccfa7cbf93d496ac15a56834cbcf98c397"
        "b4024a2691233b8d"
        "83de3541e4c2b58177e065a9bf7b62ec";
    Bytes out;
    ASSERT_TRUE(aead->seal(key, nonce, aad, plain, out).has_value());
    EXPECT_EQ(to_hex_string(out), expected);

    for (std::size_t i = 16; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    Bytes again;
    ASSERT_TRUE(aead->seal(key, nonce, aad, plain, again).has_value());
    EXPECT_EQ(again, out);
    auto back = aead->open(key, nonce, aad, out);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plain);
}

TEST(Sm4Gcm, TamperingAndShortInputs) {
    auto aead = gm::make_aead();
    test::expect_tamper_detected(*aead, "SM4-GCM 解密或认证失败（数据被篡改或密钥不符）");

    const Bytes key(32, 3), nonce(12, 4);
    Bytes tag_only;
    ASSERT_TRUE(aead->seal(key, nonce, bytes_of("aad"), {}, tag_only).has_value());
    ASSERT_EQ(tag_only.size(), 16u);
    auto empty = aead->open(key, nonce, bytes_of("aad"), tag_only);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    for (std::size_t len : {0u, 15u}) {
        EXPECT_EQ(aead->open(key, nonce, {}, Bytes(len, 0)).error(),
                  KestroError::protocol("SM4-GCM 密文长度不足（缺少认证标签）"));
    }
}

// --- SM2

// A random source that replays fixed draws and counts them.
struct ScriptedRandom {
    std::vector<Bytes> draws;
    std::size_t used = 0;
    gm::RandomSource source() {
        return [this](std::uint8_t* p, std::size_t n) {
            const Bytes& d = draws[std::min(used, draws.size() - 1)];
            ++used;
            if (d.size() != n) return false;
            std::copy(d.begin(), d.end(), p);
            return true;
        };
    }
};

Bytes scalar(std::uint8_t low) {
    Bytes d(32, 0);
    d[31] = low;
    return d;
}

TEST(Sm2, ScalarOneGivesTheBasePoint) {
    ScriptedRandom rnd{{scalar(1)}};
    auto pair = gm::generate_sm2_ephemeral(rnd.source());
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(to_hex_string(pair->public_key.raw()), std::string("04") + kGx + kGy);
    EXPECT_EQ(to_hex_string(pair->secret.view()), to_hex_string(scalar(1)));

    // d = 1 against G: the shared secret is SM3(Gx || Gy || 00000001).
    auto kx = gm::make_key_exchange();
    auto shared = kx->agree(scalar(1), pair->public_key);
    ASSERT_TRUE(shared.has_value());
    const Digest32 expected = gm::make_digest()->digest(concat({hex(kGx), hex(kGy), Bytes{0, 0, 0, 1}}));
    EXPECT_EQ(to_hex_string(*shared), to_hex_string(expected));
}

TEST(Sm2, DrawsOutsideOneToNMinusOneAreRejected) {
    const Bytes n = hex(kN);
    Bytes n_minus_1 = n;
    n_minus_1[31] -= 1;
    const Bytes all_ff(32, 0xFF), zero(32, 0);

    ScriptedRandom rnd{{zero, n, all_ff, n_minus_1}};
    auto pair = gm::generate_sm2_ephemeral(rnd.source());
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(rnd.used, 4u);
    EXPECT_EQ(to_hex_string(pair->secret.view()), to_hex_string(n_minus_1));
    // (n-1)G = -G: same X, Y = p - Gy.
    EXPECT_EQ(to_hex_string(pair->public_key.raw()).substr(2, 64), kGx);

    // 63 bad draws and then a good one still succeed; 64 bad ones fail.
    ScriptedRandom late{std::vector<Bytes>(63, all_ff)};
    late.draws.push_back(scalar(7));
    EXPECT_TRUE(gm::generate_sm2_ephemeral(late.source()).has_value());
    EXPECT_EQ(late.used, 64u);

    const KestroError exhausted = KestroError::pairing("无法生成合法的 SM2 临时标量（随机源异常）");
    ScriptedRandom never{{all_ff}};
    EXPECT_EQ(gm::generate_sm2_ephemeral(never.source()).error(), exhausted);
    EXPECT_EQ(never.used, 64u);
    ScriptedRandom broken{{Bytes{}}};  // the source itself fails
    EXPECT_EQ(gm::generate_sm2_ephemeral(broken.source()).error(), exhausted);
}

TEST(Sm2, PeerPointsAreValidated) {
    auto kx = gm::make_key_exchange();
    auto own = kx->generate_ephemeral();
    ASSERT_TRUE(own.has_value());
    const Bytes good = concat({Bytes{0x04}, hex(kGx), hex(kGy)});
    ASSERT_TRUE(kx->agree(own->secret.view(), *PublicKey::from_bytes(CryptoSuiteId::Gm, good)).has_value());

    const auto with = [&](auto&& edit) {
        Bytes b = good;
        edit(b);
        return *PublicKey::from_bytes(CryptoSuiteId::Gm, b);
    };
    const auto copy_at = [](Bytes& b, std::size_t at, const Bytes& v) { std::copy(v.begin(), v.end(), b.begin() + at); };
    struct Case {
        PublicKey key;
        const char* text;
    };
    const Case cases[] = {
        {with([](Bytes& b) { b[0] = 0x02; }), "SM2 对端公钥格式非法：首字节 0x02 不是未压缩点标记 0x04"},
        {with([](Bytes& b) { b[0] = 0x00; }), "SM2 对端公钥格式非法：首字节 0x00 不是未压缩点标记 0x04"},
        {with([](Bytes& b) { b[64] ^= 0x01; }), "SM2 对端公钥不在曲线上"},
        {with([](Bytes& b) { b[1] ^= 0x10; }), "SM2 对端公钥不在曲线上"},
        {with([&](Bytes& b) { copy_at(b, 1, hex(kP)); }), "SM2 对端公钥格式非法：X 坐标不是域元素"},
        {with([&](Bytes& b) { copy_at(b, 33, Bytes(32, 0xFF)); }), "SM2 对端公钥格式非法：Y 坐标不是域元素"},
        {with([&](Bytes& b) { copy_at(b, 33, hex(kP)); }), "SM2 对端公钥格式非法：Y 坐标不是域元素"},
        // All zeros, as an infinity stand-in, is not an uncompressed point.
        {*PublicKey::from_bytes(CryptoSuiteId::Gm, Bytes(65, 0)),
         "SM2 对端公钥格式非法：首字节 0x00 不是未压缩点标记 0x04"},
        {with([](Bytes& b) { std::fill(b.begin() + 1, b.end(), 0); }), "SM2 对端公钥不在曲线上"},
    };
    for (const Case& c : cases) {
        auto r = kx->agree(own->secret.view(), c.key);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), KestroError::pairing(c.text));
    }

}

TEST(Sm2, OwnSecretIsChecked) {
    auto kx = gm::make_key_exchange();
    const PublicKey g = *PublicKey::from_bytes(CryptoSuiteId::Gm, concat({Bytes{0x04}, hex(kGx), hex(kGy)}));
    for (std::size_t len : {0u, 31u, 33u}) {
        EXPECT_EQ(kx->agree(Bytes(len, 1), g).error(), KestroError::pairing("SM2 临时私钥长度非法")) << len;
    }
    const KestroError range = KestroError::pairing("SM2 临时私钥超出曲线阶范围");
    EXPECT_EQ(kx->agree(Bytes(32, 0), g).error(), range);
    EXPECT_EQ(kx->agree(hex(kN), g).error(), range);
    EXPECT_EQ(kx->agree(Bytes(32, 0xFF), g).error(), range);
    // The scalar is checked before the peer point.
    EXPECT_EQ(kx->agree(Bytes(32, 0), *PublicKey::from_bytes(CryptoSuiteId::Gm, Bytes(65, 2))).error(), range);
}

TEST(Sm2, SessionKeyDerivationAgreesOnBothSides) {
    auto kx = *key_exchange_for(CryptoSuiteId::Gm);
    const CryptoProvider p = provider_for(CryptoSuiteId::Gm);
    auto a = kx->generate_ephemeral();
    auto b = kx->generate_ephemeral();
    ASSERT_TRUE(a && b);
    // Both keys feed the transcript in bytewise order, whoever is who.
    const auto transcript = [&](const PublicKey& x, const PublicKey& y) {
        const bool x_first = std::ranges::lexicographical_compare(x.raw(), y.raw());
        return x_first ? concat({x.raw(), y.raw()}) : concat({y.raw(), x.raw()});
    };
    const auto session_key = [&](const EphemeralKeyPair& own, const PublicKey& peer) {
        auto shared = kx->agree(own.secret.view(), peer);
        Bytes key(32);
        if (shared) p.kdf->derive(transcript(own.public_key, peer), *shared, bytes_of("kestro/session/v1/key"), key);
        return key;
    };
    const Bytes ka = session_key(*a, b->public_key);
    EXPECT_EQ(ka, session_key(*b, a->public_key));
    EXPECT_NE(ka, Bytes(32, 0));
}

}  // namespace
}  // namespace kestro
