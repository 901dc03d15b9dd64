#include <gtest/gtest.h>

#include <algorithm>

#include "core/sas.h"
#include "crypto/registry.h"

using namespace kestro;

namespace {

// Hands out fixed bytes and remembers what it was asked.
class FixedKdf : public Kdf {
public:
    explicit FixedKdf(Bytes out) : out_(std::move(out)) {}
    void derive(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) const override {
        salt_.assign(salt.begin(), salt.end());
        ikm_.assign(ikm.begin(), ikm.end());
        info_.assign(info.begin(), info.end());
        out_len_ = out.size();
        std::fill(out.begin(), out.end(), 0);
        std::copy_n(out_.begin(), std::min(out_.size(), out.size()), out.begin());
    }
    std::string name() const override { return "fixed"; }

    Bytes out_;
    mutable Bytes salt_, ikm_, info_;
    mutable std::size_t out_len_ = 0;
};

Bytes concat(ByteView a, ByteView b) {
    Bytes r(a.begin(), a.end());
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

PublicKey x25519_key(std::uint8_t fill, std::uint8_t first) {
    PublicKey::X25519 k{};
    k.bytes.fill(fill);
    k.bytes[0] = first;
    return PublicKey{k};
}

}  // namespace

TEST(SasCode, DisplayAndGroupedForms) {
    struct Case {
        std::uint32_t value;
        const char* display;
        const char* grouped;
    } cases[] = {
        {0, "000000", "000 000"},     {7, "000007", "000 007"},   {4213, "004213", "004 213"},
        {999999, "999999", "999 999"}, {120034, "120034", "120 034"},
    };
    for (const auto& c : cases) {
        auto code = SasCode::from_value(c.value);
        ASSERT_TRUE(code);
        EXPECT_EQ(code->display(), c.display);
        EXPECT_EQ(code->grouped(), c.grouped);
    }
    EXPECT_FALSE(SasCode::from_value(1000000));
}

TEST(KeyOrdering, BytewiseThenShorterFirst) {
    Bytes a{1, 2, 3}, b{1, 2, 4}, prefix{1, 2}, empty{};
    EXPECT_EQ(ordered_keys(a, b), (Bytes{1, 2, 3, 1, 2, 4}));
    EXPECT_EQ(ordered_keys(b, a), (Bytes{1, 2, 3, 1, 2, 4}));
    EXPECT_EQ(ordered_keys(a, prefix), (Bytes{1, 2, 1, 2, 3}));
    EXPECT_EQ(ordered_keys(prefix, a), (Bytes{1, 2, 1, 2, 3}));
    EXPECT_EQ(ordered_keys(a, a), (Bytes{1, 2, 3, 1, 2, 3}));
    // Over the shorter length a larger first byte wins whatever the lengths.
    Bytes longer_small{0, 9, 9, 9}, shorter_big{5};
    EXPECT_EQ(ordered_keys(shorter_big, longer_small), (Bytes{0, 9, 9, 9, 5}));
    EXPECT_EQ(ordered_keys(empty, a), a);
}

TEST(DeriveSas, ReducesTheKdfOutputModuloOneMillion) {
    auto local = x25519_key(0x22, 0x90);
    auto peer = x25519_key(0x11, 0x10);  // the smaller key
    SharedSecret secret;
    secret.fill(0x5A);

    FixedKdf million(Bytes{0, 0, 0, 0, 0, 0x0F, 0x42, 0x40});
    auto zero = derive_sas(local, peer, secret, true, million);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->value(), 0u);
    EXPECT_EQ(million.out_len_, 8u);
    EXPECT_EQ(million.salt_, concat(concat(peer.raw(), local.raw()), as_bytes("kestro/sas/v1/salt")));
    EXPECT_EQ(million.ikm_, Bytes(secret.begin(), secret.end()));
    EXPECT_EQ(million.info_, Bytes(as_bytes("kestro/sas/v1/code").begin(), as_bytes("kestro/sas/v1/code").end()));

    FixedKdf below(Bytes{0, 0, 0, 0, 0, 0x0F, 0x42, 0x3F});
    EXPECT_EQ(derive_sas(local, peer, secret, true, below)->value(), 999999u);

    // All 64 bits take part: 2^64 - 1 mod 10^6 = 551615.
    FixedKdf ones(Bytes(8, 0xFF));
    EXPECT_EQ(derive_sas(local, peer, secret, true, ones)->value(), 551615u);

    auto mixed = derive_sas(local, peer, secret, false, below);
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error(), KestroError::pairing("双方公钥类型不一致（套件不匹配），无法派生比对码"));
}

TEST(DeriveConfirmToken, FeedsTheConfirmLabelAndThirtyTwoBytes) {
    auto a = x25519_key(0x01, 0x01);
    auto b = x25519_key(0x01, 0x02);
    Bytes secret(32, 0x77);
    Bytes out(32);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    FixedKdf kdf(out);
    auto token = derive_confirm_token(b, a, secret, kdf);
    EXPECT_EQ(Bytes(token.begin(), token.end()), out);
    EXPECT_EQ(kdf.out_len_, 32u);
    EXPECT_EQ(kdf.salt_, concat(concat(a.raw(), b.raw()), as_bytes("kestro/sas/v1/salt")));
    EXPECT_EQ(kdf.info_, Bytes(as_bytes("kestro/sas/v1/confirm").begin(), as_bytes("kestro/sas/v1/confirm").end()));
}

TEST(DeriveSas, BothSidesAgreeWithARealKdf) {
    auto provider = provider_for(CryptoSuiteId::International);
    ASSERT_TRUE(provider.kdf);
    const Kdf& kdf = *provider.kdf;
    auto alice = x25519_key(0x3C, 0xA1);
    auto bob = x25519_key(0x3C, 0x0B);
    SharedSecret secret;
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);

    auto at_alice = derive_sas(alice, bob, secret, true, kdf);
    auto at_bob = derive_sas(bob, alice, secret, true, kdf);
    ASSERT_TRUE(at_alice && at_bob);
    EXPECT_EQ(*at_alice, *at_bob);
    EXPECT_EQ(derive_confirm_token(alice, bob, secret, kdf), derive_confirm_token(bob, alice, secret, kdf));

    // A different secret (a party in the middle) changes both values.
    SharedSecret other = secret;
    other[0] ^= 1;
    EXPECT_NE(derive_confirm_token(alice, bob, secret, kdf), derive_confirm_token(alice, bob, other, kdf));
    EXPECT_NE(derive_sas(alice, bob, other, true, kdf)->value(), at_alice->value());
}
