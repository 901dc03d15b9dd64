// The crypto port's registry: the two suites, their component names, peer
// key decoding and refusals across suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/crypto_port.h"
#include "crypto/registry.h"
#include "tests/crypto/hex.h"

namespace kestro {
namespace {

TEST(Registry, ListsInternationalThenGm) {
    EXPECT_EQ(supported_suites(), (std::vector{CryptoSuiteId::International, CryptoSuiteId::Gm}));
    EXPECT_EQ(static_cast<int>(CryptoSuiteId::International), 0);
    EXPECT_EQ(static_cast<int>(CryptoSuiteId::Gm), 1);
}

TEST(Registry, ProvidersNameTheirComponents) {
    const CryptoProvider intl = provider_for(CryptoSuiteId::International);
    EXPECT_EQ(intl.digest->name(), "SHA-256");
    EXPECT_EQ(intl.kdf->name(), "HKDF-SHA256");
    EXPECT_EQ(intl.aead->name(), "AES-256-GCM");
    EXPECT_EQ(intl.debug(), "CryptoProvider { digest: SHA-256, kdf: HKDF-SHA256, aead: AES-256-GCM }");

    const CryptoProvider gm = provider_for(CryptoSuiteId::Gm);
    EXPECT_EQ(gm.digest->name(), "SM3");
    EXPECT_EQ(gm.kdf->name(), "SM3-KDF");
    EXPECT_EQ(gm.aead->name(), "SM4-GCM");
    EXPECT_EQ(gm.debug(), "CryptoProvider { digest: SM3, kdf: SM3-KDF, aead: SM4-GCM }");

    for (CryptoSuiteId suite : supported_suites()) {
        auto kx = key_exchange_for(suite);
        ASSERT_TRUE(kx.has_value());
        EXPECT_EQ((*kx)->suite(), suite);
    }
}

TEST(Registry, PublicKeyLengthDecidesTheVariant) {
    const Bytes k32(32, 0xAB), k65(65, 0x04);
    auto x = PublicKey::from_bytes(CryptoSuiteId::International, k32);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(x->suite(), CryptoSuiteId::International);
    EXPECT_TRUE(std::ranges::equal(x->raw(), k32));

    // Content is not validated here: any 65 bytes decode for the GM suite.
    auto s = PublicKey::from_bytes(CryptoSuiteId::Gm, k65);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->suite(), CryptoSuiteId::Gm);
    EXPECT_TRUE(std::ranges::equal(s->raw(), k65));

    struct Case {
        CryptoSuiteId suite;
        std::size_t len;
        const char* text;
    };
    const Case cases[] = {
        {CryptoSuiteId::Gm, 32, "SM2 公钥长度应为 65 字节，实际 32"},
        {CryptoSuiteId::International, 65, "X25519 公钥长度应为 32 字节，实际 65"},
        {CryptoSuiteId::International, 0, "X25519 公钥长度应为 32 字节，实际 0"},
        {CryptoSuiteId::Gm, 64, "SM2 公钥长度应为 65 字节，实际 64"},
    };
    for (const Case& c : cases) {
        auto r = PublicKey::from_bytes(c.suite, Bytes(c.len, 4));
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), KestroError::invalid_argument(c.text));
    }
}

TEST(Registry, HasherInPiecesEqualsOneShotDigest) {
    for (CryptoSuiteId suite : supported_suites()) {
        const CryptoProvider p = provider_for(suite);
        // The published digests of "abc" (FIPS 180-4 and GB/T 32905 examples).
        const Bytes abc = test::hex(suite == CryptoSuiteId::Gm
                                        ? "66c7f0f4 62eeedd9 d1f2d46b dc10e4e2 4167c487 5cf2f7a2 297da02b 8f4ba8e0"
                                        : "ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad");
        auto one_shot = p.digest->digest(as_bytes("abc"));
        EXPECT_TRUE(std::ranges::equal(one_shot, abc)) << p.digest->name();

        auto h = p.digest->hasher();
        h->update(as_bytes("ab"));
        h->update({});
        h->update(as_bytes("c"));
        EXPECT_TRUE(std::ranges::equal(h->finalize(), abc)) << p.digest->name();

        // A hasher keeps working after the Digest that made it is gone.
        auto orphan = provider_for(suite).digest->hasher();
        orphan->update(as_bytes("abc"));
        EXPECT_TRUE(std::ranges::equal(orphan->finalize(), abc));
    }
}

TEST(Registry, KeyExchangesRefuseTheOtherSuitesKeys) {
    auto intl = *key_exchange_for(CryptoSuiteId::International);
    auto gm = *key_exchange_for(CryptoSuiteId::Gm);
    auto intl_pair = intl->generate_ephemeral();
    auto gm_pair = gm->generate_ephemeral();
    ASSERT_TRUE(intl_pair.has_value());
    ASSERT_TRUE(gm_pair.has_value());
    EXPECT_EQ(intl_pair->secret.size(), 32u);
    EXPECT_EQ(gm_pair->secret.size(), 32u);
    EXPECT_EQ(intl_pair->public_key.raw().size(), 32u);
    EXPECT_EQ(gm_pair->public_key.raw().size(), 65u);

    // The mismatch is reported before the secret is looked at, so even an
    // empty secret gets the suite text.
    EXPECT_EQ(intl->agree({}, gm_pair->public_key).error(),
              KestroError::pairing("套件不匹配：国际套件不可与 SM2 公钥协商"));
    EXPECT_EQ(gm->agree({}, intl_pair->public_key).error(),
              KestroError::pairing("套件不匹配：国密套件不可与 X25519 公钥协商"));
}

TEST(Registry, BothSidesOfEachSuiteAgree) {
    for (CryptoSuiteId suite : supported_suites()) {
        auto kx = *key_exchange_for(suite);
        auto a = kx->generate_ephemeral();
        auto b = kx->generate_ephemeral();
        ASSERT_TRUE(a && b);
        EXPECT_NE(a->public_key, b->public_key);
        auto ab = kx->agree(a->secret.view(), b->public_key);
        auto ba = kx->agree(b->secret.view(), a->public_key);
        ASSERT_TRUE(ab.has_value()) << ab.error().detail;
        ASSERT_TRUE(ba.has_value()) << ba.error().detail;
        EXPECT_EQ(*ab, *ba);
        EXPECT_NE(*ab, SharedSecret{});
    }
}

// Port objects hold no per-call state: one provider and one key exchange
// serve several threads at once.
TEST(Registry, OneProviderServesManyThreads) {
    for (CryptoSuiteId suite : supported_suites()) {
        const CryptoProvider p = provider_for(suite);
        auto kx = *key_exchange_for(suite);
        auto peer = kx->generate_ephemeral();
        ASSERT_TRUE(peer.has_value());
        // What each call must give, computed on one thread first: a call
        // disturbed by another thread's state gives something else.
        auto key_of = [](int t) { return Bytes(32, static_cast<std::uint8_t>(t)); };
        auto nonce_of = [](int i) { return Bytes(12, static_cast<std::uint8_t>(i)); };
        auto plain_of = [](int t, int i) {
            return Bytes(static_cast<std::size_t>(i * 37 + t), static_cast<std::uint8_t>(i + 3 * t));
        };
        std::vector<std::vector<Bytes>> want_sealed(4, std::vector<Bytes>(50));
        std::vector<std::vector<Digest32>> want_digest(4, std::vector<Digest32>(50));
        for (int t = 0; t < 4; ++t) {
            for (int i = 0; i < 50; ++i) {
                ASSERT_TRUE(p.aead->seal(key_of(t), nonce_of(i), {}, plain_of(t, i), want_sealed[t][i]));
                want_digest[t][i] = p.digest->digest(plain_of(t, i));
            }
        }
        ASSERT_NE(want_digest[0][1], want_digest[1][1]);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    const Bytes key = key_of(t), nonce = nonce_of(i);
                    const Bytes plain = plain_of(t, i);
                    Bytes sealed;
                    auto own = kx->generate_ephemeral();
                    auto shared = own ? kx->agree(own->secret.view(), peer->public_key) : fail(KestroError::io("x"));
                    auto back_shared = own ? kx->agree(peer->secret.view(), own->public_key) : fail(KestroError::io("x"));
                    bool ok = p.aead->seal(key, nonce, {}, plain, sealed).has_value();
                    auto back = p.aead->open(key, nonce, {}, sealed);
                    ok = ok && back && *back == plain && shared && back_shared && *shared == *back_shared;
                    ok = ok && sealed == want_sealed[t][i] && p.digest->digest(plain) == want_digest[t][i];
                    if (!ok) ++failures;
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures.load(), 0) << p.debug();
    }
}

TEST(Registry, SecretBytesAreClearedWhenMovedOrWiped) {
    SecretBytes a(Bytes(32, 0x5A));
    SecretBytes b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.size(), 32u);
    SecretBytes c;
    c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c.view()[31], 0x5A);
    c.wipe();
    EXPECT_TRUE(c.empty());
}

}  // namespace
}  // namespace kestro
