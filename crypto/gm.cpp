// The GM suite on OpenSSL primitives: static-ephemeral Diffie-Hellman on the
// SM2 curve, SM3, the SM3 counter-mode key derivation and GCM over SM4.
#include "crypto/gm.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crypto/evp_digest.h"
#include "crypto/gcm.h"
#include "crypto/ossl.h"

namespace kestro::gm {

namespace {

// --- SM3-KDF

class Sm3Kdf final : public Kdf {
public:
    Sm3Kdf() : md_(ossl::fetch_md("SM3")) { ossl::clear_errors(); }

    void derive(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) const override {
        std::fill(out.begin(), out.end(), 0);
        if (out.empty()) return;
        if (!run(salt, ikm, info, out)) {
            OPENSSL_cleanse(out.data(), out.size());
            ossl::clear_errors();
        }
    }
    std::string name() const override { return "SM3-KDF"; }

private:
    bool hash(EVP_MD_CTX* ctx, std::initializer_list<ByteView> parts, std::uint8_t* dst) const {
        if (EVP_DigestInit_ex2(ctx, md_.get(), nullptr) != 1) return false;
        for (ByteView part : parts) {
            if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) return false;
        }
        unsigned int len = 0;
        return EVP_DigestFinal_ex(ctx, dst, &len) == 1 && len == 32;
    }

    bool run(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) const {
        ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
        if (!md_ || !ctx) return false;
        std::uint8_t z[32];
        std::uint8_t block[32];
        // Salt and label are folded into Z first; without them Z is the key
        // material itself, which makes this the KDF of the SM2 standard.
        ByteView zview = ikm;
        bool ok = true;
        if (!salt.empty() || !info.empty()) {
            ok = hash(ctx.get(), {salt, ikm, info}, z);
            zview = ByteView(z, sizeof z);
        }
        std::size_t done = 0;
        for (std::uint32_t c = 1; ok && done < out.size(); ++c) {
            const std::uint8_t counter[4] = {static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                                             static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
            ok = hash(ctx.get(), {zview, ByteView(counter, 4)}, block);
            const std::size_t n = std::min<std::size_t>(32, out.size() - done);
            if (ok) std::memcpy(out.data() + done, block, n);
            done += n;
        }
        OPENSSL_cleanse(z, sizeof z);
        OPENSSL_cleanse(block, sizeof block);
        return ok;
    }

    ossl::MdPtr md_;
};

// --- SM4-GCM

constexpr const char* kSealFailed = "SM4-GCM 加密失败";
constexpr const char* kTooShort = "SM4-GCM 密文长度不足（缺少认证标签）";
constexpr const char* kOpenFailed = "SM4-GCM 解密或认证失败（数据被篡改或密钥不符）";

class Sm4Gcm final : public Aead {
public:
    Sm4Gcm() : ctr_(ossl::fetch_cipher("SM4-CTR")) { ossl::clear_errors(); }

    Status seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out) const override {
        if (key.size() != kKeyLen || nonce.size() != kNonceLen ||
            !gcm::seal(ctr_.get(), key.first(16), nonce, aad, plaintext, out))
            return fail(KestroError::protocol(kSealFailed));
        return {};
    }

    Result<Bytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView input) const override {
        if (input.size() < kTagLen) return fail(KestroError::protocol(kTooShort));
        if (key.size() != kKeyLen || nonce.size() != kNonceLen) return fail(KestroError::protocol(kOpenFailed));
        Bytes plain;
        switch (gcm::open(ctr_.get(), key.first(16), nonce, aad, input, plain)) {
            case gcm::OpenError::None: return plain;
            case gcm::OpenError::TooShort: return fail(KestroError::protocol(kTooShort));
            default: return fail(KestroError::protocol(kOpenFailed));
        }
    }

    Status open_in_place(ByteView key, ByteView nonce, ByteView aad, std::span<std::uint8_t> input) const override {
        if (input.size() < kTagLen) return fail(KestroError::protocol(kTooShort));
        if (key.size() != kKeyLen || nonce.size() != kNonceLen) return fail(KestroError::protocol(kOpenFailed));
        switch (gcm::open_to(ctr_.get(), key.first(16), nonce, aad, input, input.data())) {
            case gcm::OpenError::None: return {};
            case gcm::OpenError::TooShort: return fail(KestroError::protocol(kTooShort));
            default: return fail(KestroError::protocol(kOpenFailed));
        }
    }

    std::string name() const override { return "SM4-GCM"; }

private:
    ossl::CipherPtr ctr_;
};

// --- SM2 key agreement

constexpr const char* kNoScalar = "无法生成合法的 SM2 临时标量（随机源异常）";
constexpr const char* kMismatch = "套件不匹配：国密套件不可与 X25519 公钥协商";
constexpr const char* kBadSecretLen = "SM2 临时私钥长度非法";
constexpr const char* kScalarRange = "SM2 临时私钥超出曲线阶范围";
constexpr const char* kFormat = "SM2 对端公钥格式非法：";
constexpr const char* kNotOnCurve = "SM2 对端公钥不在曲线上";
constexpr const char* kInfinity = "SM2 密钥交换得到无穷远点，对端公钥无效";
// Only when the library cannot provide the curve or its arithmetic fails.
constexpr const char* kCurveFailed = "SM2 曲线运算失败";

ossl::EcGroupPtr sm2_group() {
    ossl::EcGroupPtr g(EC_GROUP_new_by_curve_name(NID_sm2));
    ossl::clear_errors();
    return g;
}

KestroError pairing_error(std::string text) {
    ossl::clear_errors();
    return KestroError::pairing(std::move(text));
}

// d = big-endian scalar; true when 0 < d < n.
bool scalar_in_range(const BIGNUM* d, const EC_GROUP* group) {
    return !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(group)) < 0;
}

Result<EphemeralKeyPair> generate_on(const EC_GROUP* group, const RandomSource& random) {
    if (group == nullptr) return fail(pairing_error(kCurveFailed));
    ossl::BnCtxPtr ctx(BN_CTX_secure_new());
    ossl::SecretBnPtr d(BN_secure_new());
    ossl::EcPointPtr point(EC_POINT_new(group));
    if (!ctx || !d || !point) return fail(pairing_error(kCurveFailed));
    for (int attempt = 0; attempt < kMaxScalarDraws; ++attempt) {
        SecretBytes secret(Bytes(32, 0));
        // The draw lives only inside `secret`, which wipes it on every exit.
        std::uint8_t* raw = secret.writable().data();
        if (!random(raw, 32)) return fail(pairing_error(kNoScalar));
        if (BN_bin2bn(raw, 32, d.get()) == nullptr) return fail(pairing_error(kCurveFailed));
        if (!scalar_in_range(d.get(), group)) continue;
        BN_set_flags(d.get(), BN_FLG_CONSTTIME);
        PublicKey::Sm2 pub{};
        if (EC_POINT_mul(group, point.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
            EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.bytes.data(), pub.bytes.size(),
                               ctx.get()) != pub.bytes.size())
            return fail(pairing_error(kCurveFailed));
        return EphemeralKeyPair{std::move(secret), PublicKey{pub}};
    }
    return fail(pairing_error(kNoScalar));
}

std::string hex_byte(std::uint8_t b) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

class Sm2Exchange final : public KeyExchange {
public:
    Sm2Exchange() : group_(sm2_group()), kdf_() {}

    Result<EphemeralKeyPair> generate_ephemeral() const override {
        return generate_on(group_.get(), [](std::uint8_t* p, std::size_t n) {
            return RAND_priv_bytes(p, static_cast<int>(n)) == 1;
        });
    }

    Result<SharedSecret> agree(ByteView secret, const PublicKey& peer) const override {
        const auto* peer_key = std::get_if<PublicKey::Sm2>(&peer.key);
        if (peer_key == nullptr) return fail(KestroError::pairing(kMismatch));
        if (secret.size() != 32) return fail(KestroError::pairing(kBadSecretLen));
        const EC_GROUP* group = group_.get();
        ossl::BnCtxPtr ctx(BN_CTX_secure_new());
        ossl::SecretBnPtr d(BN_secure_new());
        if (group == nullptr || !ctx || !d || BN_bin2bn(secret.data(), 32, d.get()) == nullptr)
            return fail(pairing_error(kCurveFailed));
        if (!scalar_in_range(d.get(), group)) return fail(KestroError::pairing(kScalarRange));
        BN_set_flags(d.get(), BN_FLG_CONSTTIME);

        auto point = decode_point(group, peer_key->bytes, ctx.get());
        if (!point) return fail(point.error());

        ossl::EcPointPtr s(EC_POINT_new(group));
        if (!s || EC_POINT_mul(group, s.get(), nullptr, point->get(), d.get(), ctx.get()) != 1)
            return fail(pairing_error(kCurveFailed));
        if (EC_POINT_is_at_infinity(group, s.get()) == 1) return fail(pairing_error(kInfinity));

        ossl::SecretBnPtr xs(BN_secure_new()), ys(BN_secure_new());
        std::uint8_t xy[64];
        if (!xs || !ys || EC_POINT_get_affine_coordinates(group, s.get(), xs.get(), ys.get(), ctx.get()) != 1 ||
            BN_bn2binpad(xs.get(), xy, 32) != 32 || BN_bn2binpad(ys.get(), xy + 32, 32) != 32) {
            OPENSSL_cleanse(xy, sizeof xy);
            return fail(pairing_error(kCurveFailed));
        }
        SharedSecret shared{};
        kdf_.derive({}, ByteView(xy, sizeof xy), {}, shared);
        OPENSSL_cleanse(xy, sizeof xy);
        return shared;
    }

    CryptoSuiteId suite() const override { return CryptoSuiteId::Gm; }

private:
    // Uncompressed encoding only; both coordinates must be field elements
    // and the point must lie on the curve.
    static Result<ossl::EcPointPtr> decode_point(const EC_GROUP* group, const std::array<std::uint8_t, 65>& bytes,
                                                 BN_CTX* ctx) {
        if (bytes[0] != 0x04)
            return fail(pairing_error(std::string(kFormat) + "首字节 " + hex_byte(bytes[0]) +
                                      " 不是未压缩点标记 0x04"));
        ossl::BnPtr p(BN_new()), x(BN_bin2bn(bytes.data() + 1, 32, nullptr)), y(BN_bin2bn(bytes.data() + 33, 32, nullptr));
        if (!p || !x || !y || EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, ctx) != 1)
            return fail(pairing_error(kCurveFailed));
        if (BN_cmp(x.get(), p.get()) >= 0) return fail(pairing_error(std::string(kFormat) + "X 坐标不是域元素"));
        if (BN_cmp(y.get(), p.get()) >= 0) return fail(pairing_error(std::string(kFormat) + "Y 坐标不是域元素"));
        ossl::EcPointPtr point(EC_POINT_new(group));
        if (!point) return fail(pairing_error(kCurveFailed));
        // Setting the coordinates already refuses a point off the curve; the
        // explicit test keeps that guarantee independent of the library.
        if (EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), ctx) != 1 ||
            EC_POINT_is_on_curve(group, point.get(), ctx) != 1)
            return fail(pairing_error(kNotOnCurve));
        return point;
    }

    ossl::EcGroupPtr group_;
    Sm3Kdf kdf_;
};

}  // namespace

std::unique_ptr<Digest> make_digest() { return make_evp_digest("SM3", "SM3"); }
std::unique_ptr<Kdf> make_kdf() { return std::make_unique<Sm3Kdf>(); }
std::unique_ptr<Aead> make_aead() { return std::make_unique<Sm4Gcm>(); }
std::unique_ptr<KeyExchange> make_key_exchange() { return std::make_unique<Sm2Exchange>(); }

Result<EphemeralKeyPair> generate_sm2_ephemeral(const RandomSource& random) {
    const ossl::EcGroupPtr group = sm2_group();
    return generate_on(group.get(), random);
}

}  // namespace kestro::gm
