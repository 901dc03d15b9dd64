// Opening in place, as the record layer receives: the same plaintext and the
// same refusals as `open`, and a refused buffer holds no plaintext.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/registry.h"
#include "tests/crypto/hex.h"

namespace kestro {
namespace {

class OpenInPlace : public ::testing::TestWithParam<CryptoSuiteId> {
protected:
    const CryptoProvider provider = provider_for(GetParam());
    const Aead& aead = *provider.aead;
    const Bytes key = test::hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes nonce = test::hex("f0e0d0c0b0a0908070605040");
    const Bytes aad = test::bytes_of("frame header");
};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
}

TEST_P(OpenInPlace, GivesWhatOpenGivesAtEverySize) {
    // Around the 16-byte block and the 8 KiB pieces the GCM over SM4 works in.
    for (std::size_t n : {0, 1, 15, 16, 17, 8191, 8192, 8193, 70001, 262144}) {
        SCOPED_TRACE(n);
        const Bytes plain = pattern(n);
        Bytes sealed;
        ASSERT_TRUE(aead.seal(key, nonce, aad, plain, sealed));
        Bytes buf = sealed;
        ASSERT_TRUE(aead.open_in_place(key, nonce, aad, buf));
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
        auto opened = aead.open(key, nonce, aad, sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
    }
}

TEST_P(OpenInPlace, RefusesWhatOpenRefusesAndLeavesNoPlaintext) {
    const Bytes plain = pattern(20000);
    Bytes sealed;
    ASSERT_TRUE(aead.seal(key, nonce, aad, plain, sealed));
    for (std::size_t at : {std::size_t{0}, std::size_t{9000}, sealed.size() - 1}) {
        SCOPED_TRACE(at);
        Bytes buf = sealed;
        buf[at] ^= 0x01;
        auto in_place = aead.open_in_place(key, nonce, aad, buf);
        ASSERT_FALSE(in_place);
        auto copied = aead.open(key, nonce, aad, buf);
        ASSERT_FALSE(copied);
        EXPECT_EQ(in_place.error(), copied.error());
        // Decryption ran before the tag was judged: none of it may remain.
        const ByteView text = ByteView(buf).first(plain.size());
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](std::uint8_t b) { return b == 0; }));
    }
    Bytes too_short(15, 0);
    auto r = aead.open_in_place(key, nonce, aad, too_short);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), aead.open(key, nonce, aad, too_short).error());
}

INSTANTIATE_TEST_SUITE_P(BothSuites, OpenInPlace,
                         ::testing::Values(CryptoSuiteId::International, CryptoSuiteId::Gm));

}  // namespace
}  // namespace kestro
