// The international suite against published vectors (RFC 7748, RFC 5869,
// the AES-256 cases published with GCM) and its failure texts and limits.
#include <gtest/gtest.h>

#include "crypto/international.h"
#include "crypto/registry.h"
#include "tests/crypto/aead_checks.h"
#include "tests/crypto/hex.h"

namespace kestro {
namespace {

using test::expect_tamper_detected;
using test::hex;
using test::to_hex_string;

constexpr const char* kOpenFailed = "AES-256-GCM 解密或认证失败（数据被篡改或密钥不符）";
constexpr const char* kSealFailed = "AES-256-GCM 加密失败";

PublicKey x25519_key(std::string_view h) { return *PublicKey::from_bytes(CryptoSuiteId::International, hex(h)); }

std::string agree_hex(const KeyExchange& kx, std::string_view scalar, std::string_view u) {
    auto r = kx.agree(hex(scalar), x25519_key(u));
    return r ? to_hex_string(*r) : "error: " + r.error().detail;
}

TEST(X25519, FunctionVectors) {
    auto kx = international::make_key_exchange();
    EXPECT_EQ(agree_hex(*kx, "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                        "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    // The u-coordinate's top bit is set; it must be ignored.
    EXPECT_EQ(agree_hex(*kx, "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                        "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"),
              "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

    // Iterated form: k, u <- X25519(k, u), k, starting from k = u = 9.
    Bytes k(32, 0), u(32, 0);
    k[0] = u[0] = 9;
    for (int i = 1; i <= 1000; ++i) {
        auto r = kx->agree(k, *PublicKey::from_bytes(CryptoSuiteId::International, u));
        ASSERT_TRUE(r.has_value()) << i;
        u = k;
        k.assign(r->begin(), r->end());
        if (i == 1) {
            EXPECT_EQ(to_hex_string(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(to_hex_string(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, AliceAndBob) {
    auto kx = international::make_key_exchange();
    const char* alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    const char* alice_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    const char* bob = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
    const char* bob_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Public keys are X25519(secret, 9).
    const char* nine = "0900000000000000000000000000000000000000000000000000000000000000";
    EXPECT_EQ(agree_hex(*kx, alice, nine), alice_pub);
    EXPECT_EQ(agree_hex(*kx, bob, nine), bob_pub);
    EXPECT_EQ(agree_hex(*kx, alice, bob_pub), shared);
    EXPECT_EQ(agree_hex(*kx, bob, alice_pub), shared);
}

TEST(X25519, GeneratedPublicKeyIsSecretTimesBasePoint) {
    auto kx = international::make_key_exchange();
    auto pair = kx->generate_ephemeral();
    ASSERT_TRUE(pair.has_value());
    auto again = kx->agree(pair->secret.view(), x25519_key("09" + std::string(62, '0')));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::ranges::equal(*again, pair->public_key.raw()));
}

TEST(X25519, Refusals) {
    auto kx = international::make_key_exchange();
    const PublicKey peer = x25519_key(std::string(64, '1'));
    for (std::size_t len : {0u, 31u, 33u, 65u}) {
        EXPECT_EQ(kx->agree(Bytes(len, 7), peer).error(), KestroError::pairing("临时私钥长度非法")) << len;
    }
    // A peer value of small order gives an all-zero result; it is refused
    // rather than used as a key.
    auto zero = kx->agree(Bytes(32, 7), x25519_key(std::string(64, '0')));
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().kind, ErrorKind::Pairing);
}

TEST(HkdfSha256, Rfc5869Vectors) {
    struct Case {
        Bytes ikm, salt, info;
        std::string okm;
    };
    Bytes ikm2, salt2, info2;
    for (int i = 0; i < 80; ++i) {
        ikm2.push_back(static_cast<std::uint8_t>(i));
        salt2.push_back(static_cast<std::uint8_t>(0x60 + i));
        info2.push_back(static_cast<std::uint8_t>(0xb0 + i));
    }
    const Case cases[] = {
        {Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {ikm2, salt2, info2,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
         "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {Bytes(22, 0x0b), {}, {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    auto kdf = international::make_kdf();
    for (const Case& c : cases) {
        const std::size_t len = c.okm.size() / 2;
        Bytes out(len, 0xEE);
        kdf->derive(c.salt, c.ikm, c.info, out);
        EXPECT_EQ(to_hex_string(out), c.okm);
        // A shorter request is a prefix of the longer one (the session asks
        // for 32 bytes, the comparison code for 8).
        for (std::size_t n : {8u, 32u}) {
            Bytes part(n);
            kdf->derive(c.salt, c.ikm, c.info, part);
            EXPECT_EQ(to_hex_string(part), c.okm.substr(0, 2 * n));
        }
    }
}

TEST(HkdfSha256, LengthsOutsideTheRangeGiveZeros) {
    auto kdf = international::make_kdf();
    Bytes max(8160, 0);
    kdf->derive(as_bytes("salt"), as_bytes("ikm"), as_bytes("info"), max);
    EXPECT_NE(std::count(max.begin(), max.end(), 0), 8160);  // 8160 is still produced
    EXPECT_NE(std::count(max.end() - 32, max.end(), 0), 32);

    Bytes over(8161, 0xEE);
    kdf->derive(as_bytes("salt"), as_bytes("ikm"), as_bytes("info"), over);
    EXPECT_EQ(std::count(over.begin(), over.end(), 0), 8161);

    Bytes none;
    kdf->derive(as_bytes("salt"), as_bytes("ikm"), as_bytes("info"), none);  // nothing to fill, nothing breaks
}

// The AES-256 test cases published with GCM itself, 96-bit nonces.
struct GcmVector {
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

constexpr const char* kKey15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr const char* kPlain15 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b391aafd255";
const GcmVector kAes256Vectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {kKey15, "cafebabefacedbaddecaf888", "", kPlain15,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
     "abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {kKey15, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
     "ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
     "abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, PublishedVectors) {
    auto aead = international::make_aead();
    for (const GcmVector& v : kAes256Vectors) {
        Bytes out = {0xC0, 0xDE};  // seal appends after what is there
        ASSERT_TRUE(aead->seal(hex(v.key), hex(v.nonce), hex(v.aad), hex(v.plaintext), out).has_value());
        EXPECT_EQ(to_hex_string(out), std::string("c0de") + v.ciphertext + v.tag);
        auto back = aead->open(hex(v.key), hex(v.nonce), hex(v.aad), ByteView(out).subspan(2));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(to_hex_string(*back), v.plaintext);
    }
}

TEST(Aes256Gcm, TamperingFailsWithTheAuthenticationText) {
    expect_tamper_detected(*international::make_aead(), kOpenFailed);
}

TEST(Aes256Gcm, EmptyPlaintextAndShortInputs) {
    auto aead = international::make_aead();
    const Bytes key(32, 1), nonce(12, 2), aad = {1, 2, 3};
    Bytes tag_only;
    ASSERT_TRUE(aead->seal(key, nonce, aad, {}, tag_only).has_value());
    ASSERT_EQ(tag_only.size(), 16u);
    auto empty = aead->open(key, nonce, aad, tag_only);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    for (std::size_t len : {0u, 1u, 15u}) {
        EXPECT_EQ(aead->open(key, nonce, aad, Bytes(len, 0)).error(), KestroError::protocol(kOpenFailed)) << len;
    }
    // Keys and nonces of other sizes are refused rather than truncated.
    Bytes out;
    EXPECT_EQ(aead->seal(Bytes(16, 1), nonce, {}, aad, out).error(), KestroError::protocol(kSealFailed));
    EXPECT_EQ(aead->seal(key, Bytes(16, 2), {}, aad, out).error(), KestroError::protocol(kSealFailed));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(aead->open(key, Bytes(16, 2), aad, tag_only).error(), KestroError::protocol(kOpenFailed));
}

TEST(Aes256Gcm, InputsBeyondTheLimitsAreRefusedUnread) {
    const std::size_t max_text = std::size_t{1} << 36;
    test::Unreadable huge(max_text + 64);
    ASSERT_NE(huge.p, MAP_FAILED);
    auto aead = international::make_aead();
    const Bytes key(32, 1), nonce(12, 2);
    Bytes out = {9};
    EXPECT_EQ(aead->seal(key, nonce, {}, huge.view(international::kMaxTextLen + 1), out).error(),
              KestroError::protocol(kSealFailed));
    EXPECT_EQ(aead->seal(key, nonce, huge.view(max_text + 1), {}, out).error(), KestroError::protocol(kSealFailed));
    EXPECT_EQ(out, Bytes{9});
    EXPECT_EQ(aead->open(key, nonce, {}, huge.view(max_text + 33)).error(), KestroError::protocol(kOpenFailed));
    EXPECT_EQ(aead->open(key, nonce, huge.view(max_text + 1), Bytes(16, 0)).error(),
              KestroError::protocol(kOpenFailed));
}

TEST(Sha256, OneShotAndIncremental) {
    auto d = international::make_digest();
    EXPECT_EQ(to_hex_string(d->digest(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex_string(d->digest({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    auto h = d->hasher();
    for (char c : two_blocks) h->update(as_bytes(std::string_view(&c, 1)));
    EXPECT_EQ(to_hex_string(h->finalize()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace kestro
