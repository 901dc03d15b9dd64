// The GCM construction checked independently of SM4: run over AES-256 it
// must match the library's own AES-256-GCM byte for byte, with either GHASH
// back end.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "crypto/gcm.h"
#include "tests/crypto/aead_checks.h"
#include "tests/crypto/hex.h"

namespace kestro {
namespace {

using gcm::GhashImpl;
using test::hex;
using test::to_hex_string;

struct Ciphers {
    EVP_CIPHER* ctr = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    ~Ciphers() {
        EVP_CIPHER_free(ctr);
        EVP_CIPHER_free(gcm);
    }
};

// The reference: the library's AES-256-GCM, ciphertext then tag.
Bytes reference_seal(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView plain) {
    Bytes out(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr) == 1;
    if (!aad.empty()) ok = ok && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (!plain.empty())
        ok = ok && EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) out.clear();
    return out;
}

std::vector<GhashImpl> impls() {
    std::vector<GhashImpl> v{GhashImpl::Portable};
    if (gcm::clmul_available()) v.push_back(GhashImpl::Clmul);
    return v;
}

const char* impl_name(GhashImpl i) { return i == GhashImpl::Clmul ? "clmul" : "portable"; }

TEST(Gcm, MatchesLibraryAesGcmOnRandomInputs) {
    Ciphers c;
    ASSERT_NE(c.ctr, nullptr);
    ASSERT_NE(c.gcm, nullptr);
    std::mt19937_64 rng(20240607);
    auto random_bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    // Empty, tails of every length around the first blocks, the four-block
    // stride of the fast GHASH, and pieces beyond the 8 KiB work unit.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
    for (std::size_t n : {127u, 128u, 129u, 255u, 256u, 8191u, 8192u, 8193u, 8192u * 3 + 65, 70000u}) lengths.push_back(n);
    const std::size_t aad_lengths[] = {0, 1, 15, 16, 17, 20, 63, 64, 65, 200};

    int checked = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const Bytes key = random_bytes(32), nonce = random_bytes(12);
        const Bytes aad = random_bytes(aad_lengths[i % std::size(aad_lengths)]);
        const Bytes plain = random_bytes(lengths[i]);
        const Bytes expected = reference_seal(c.gcm, key, nonce, aad, plain);
        ASSERT_EQ(expected.size(), plain.size() + 16);
        for (GhashImpl impl : impls()) {
            Bytes out = {0xAA};
            ASSERT_TRUE(gcm::seal(c.ctr, key, nonce, aad, plain, out, impl));
            ASSERT_EQ(to_hex_string(ByteView(out).subspan(1)), to_hex_string(expected))
                << impl_name(impl) << " text " << plain.size() << " aad " << aad.size();
            Bytes back;
            ASSERT_EQ(gcm::open(c.ctr, key, nonce, aad, expected, back, impl), gcm::OpenError::None);
            ASSERT_EQ(back, plain);
            ++checked;
        }
    }
    EXPECT_GE(checked, static_cast<int>(lengths.size()));
}

TEST(Gcm, GhashBackEndsAgree) {
    if (!gcm::clmul_available()) GTEST_SKIP() << "no carry-less multiplication on this processor";
    std::mt19937_64 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::uint8_t h[16];
        for (auto& x : h) x = static_cast<std::uint8_t>(rng());
        Bytes data(static_cast<std::size_t>(rng() % 300));
        for (auto& x : data) x = static_cast<std::uint8_t>(rng());
        gcm::Ghash a(h, GhashImpl::Portable), b(h, GhashImpl::Clmul);
        ASSERT_FALSE(a.uses_clmul());
        ASSERT_TRUE(b.uses_clmul());
        a.update(data.data(), data.size());
        b.update(data.data(), data.size());
        std::uint8_t ta[16], tb[16];
        a.finish(data.size() / 3, data.size(), ta);
        b.finish(data.size() / 3, data.size(), tb);
        ASSERT_EQ(to_hex_string(ta), to_hex_string(tb)) << round;
    }
}

TEST(Gcm, OpenReportsWhyItFailed) {
    Ciphers c;
    const Bytes key(32, 9), nonce(12, 8);
    Bytes sealed;
    ASSERT_TRUE(gcm::seal(c.ctr, key, nonce, {}, hex("0102030405"), sealed));
    Bytes plain = {1, 2, 3};
    EXPECT_EQ(gcm::open(c.ctr, key, nonce, {}, ByteView(sealed).first(15), plain), gcm::OpenError::TooShort);
    EXPECT_TRUE(plain.empty());
    sealed[0] ^= 1;
    EXPECT_EQ(gcm::open(c.ctr, key, nonce, {}, sealed, plain), gcm::OpenError::BadTag);
    EXPECT_TRUE(plain.empty());
    // Wrong key or nonce sizes never reach the cipher.
    Bytes out;
    EXPECT_FALSE(gcm::seal(c.ctr, Bytes(16, 9), nonce, {}, {}, out));
    EXPECT_FALSE(gcm::seal(c.ctr, key, Bytes(16, 8), {}, {}, out));
    EXPECT_TRUE(out.empty());

    test::Unreadable huge(gcm::kMaxTextLen + 64);
    ASSERT_NE(huge.p, MAP_FAILED);
    EXPECT_FALSE(gcm::seal(c.ctr, key, nonce, {}, huge.view(gcm::kMaxTextLen + 1), out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(gcm::open(c.ctr, key, nonce, {}, huge.view(gcm::kMaxTextLen + 17), plain), gcm::OpenError::TooLong);
}

}  // namespace
}  // namespace kestro
