// The international suite on OpenSSL: X25519 (RFC 7748), HKDF with
// HMAC-SHA-256 (RFC 5869), AES-256-GCM and SHA-256.
#include "crypto/international.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "crypto/evp_digest.h"
#include "crypto/ossl.h"

namespace kestro::international {

namespace {

constexpr const char* kSealFailed = "AES-256-GCM 加密失败";
constexpr const char* kOpenFailed = "AES-256-GCM 解密或认证失败（数据被篡改或密钥不符）";

// --- HKDF-SHA256

class HkdfSha256 final : public Kdf {
public:
    HkdfSha256() : mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr)) { ossl::clear_errors(); }

    void derive(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) const override {
        std::fill(out.begin(), out.end(), 0);
        if (out.empty() || out.size() > kMaxOutput) return;
        if (!expand(salt, ikm, info, out)) {
            // Partial material is never left behind.
            OPENSSL_cleanse(out.data(), out.size());
            ossl::clear_errors();
        }
    }
    std::string name() const override { return "HKDF-SHA256"; }

private:
    static constexpr std::size_t kHashLen = 32;
    static constexpr std::size_t kMaxOutput = 255 * kHashLen;

    bool hmac(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t* mac_out) const {
        ossl::MacCtxPtr ctx(EVP_MAC_CTX_new(mac_.get()));
        if (!ctx) return false;
        char digest[] = "SHA2-256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // An empty key is still a key (all zero bytes after padding); the
        // library wants a non-null pointer for it.
        static constexpr std::uint8_t empty = 0;
        const std::uint8_t* k = key.empty() ? &empty : key.data();
        if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) return false;
        for (ByteView part : parts) {
            if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) return false;
        }
        std::size_t len = 0;
        return EVP_MAC_final(ctx.get(), mac_out, &len, kHashLen) == 1 && len == kHashLen;
    }

    bool expand(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) const {
        if (!mac_) return false;
        std::uint8_t prk[kHashLen];
        std::uint8_t t[kHashLen];
        bool ok = hmac(salt, {ikm}, prk);
        std::size_t done = 0;
        for (std::uint8_t i = 1; ok && done < out.size(); ++i) {
            const std::uint8_t counter[1] = {i};
            const ByteView previous = i == 1 ? ByteView{} : ByteView(t, kHashLen);
            ok = hmac(ByteView(prk, kHashLen), {previous, info, ByteView(counter, 1)}, t);
            const std::size_t n = std::min(kHashLen, out.size() - done);
            if (ok) std::memcpy(out.data() + done, t, n);
            done += n;
        }
        OPENSSL_cleanse(prk, sizeof prk);
        OPENSSL_cleanse(t, sizeof t);
        return ok;
    }

    ossl::MacPtr mac_;
};

// --- AES-256-GCM straight on the library's GCM, which interleaves the
// cipher and GHASH with hardware instructions.

class Aes256Gcm final : public Aead {
public:
    Aes256Gcm() : cipher_(ossl::fetch_cipher("AES-256-GCM")) { ossl::clear_errors(); }

    Status seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out) const override {
        if (plaintext.size() > kMaxTextLen || aad.size() > kMaxAadLen) return fail(KestroError::protocol(kSealFailed));
        const std::size_t start = out.size();
        out.resize(start + plaintext.size() + kTagLen);
        std::uint8_t* dst = out.data() + start;
        if (!seal_into(key, nonce, aad, plaintext, dst, dst + plaintext.size())) {
            out.resize(start);
            ossl::clear_errors();
            return fail(KestroError::protocol(kSealFailed));
        }
        return {};
    }

    Result<Bytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView input) const override {
        if (input.size() < kTagLen || input.size() > kMaxTextLen + kTagLen || aad.size() > kMaxAadLen)
            return fail(KestroError::protocol(kOpenFailed));
        const std::size_t n = input.size() - kTagLen;
        Bytes plain(n);
        if (!open_into(key, nonce, aad, input.first(n), input.subspan(n), plain.data())) {
            OPENSSL_cleanse(plain.data(), plain.size());
            ossl::clear_errors();
            return fail(KestroError::protocol(kOpenFailed));
        }
        return plain;
    }

    Status open_in_place(ByteView key, ByteView nonce, ByteView aad, std::span<std::uint8_t> input) const override {
        if (input.size() < kTagLen || input.size() > kMaxTextLen + kTagLen || aad.size() > kMaxAadLen)
            return fail(KestroError::protocol(kOpenFailed));
        const std::size_t n = input.size() - kTagLen;
        const ByteView sealed(input);
        // The library's GCM decrypts onto its own input.
        if (!open_into(key, nonce, aad, sealed.first(n), sealed.subspan(n), input.data())) {
            OPENSSL_cleanse(input.data(), n);
            ossl::clear_errors();
            return fail(KestroError::protocol(kOpenFailed));
        }
        return {};
    }

    std::string name() const override { return "AES-256-GCM"; }

private:
    // The library's update calls take int lengths.
    template <class Fn>
    static bool in_pieces(ByteView data, Fn&& fn) {
        std::size_t off = 0;
        while (off < data.size()) {
            const int n = static_cast<int>(std::min<std::size_t>(data.size() - off, std::size_t{1} << 30));
            if (!fn(off, n)) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool begin(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView key, ByteView nonce, ByteView aad) const {
        if (!cipher_ || key.size() != kKeyLen || nonce.size() != kNonceLen) return false;
        const int ok = encrypt ? EVP_EncryptInit_ex2(ctx, cipher_.get(), key.data(), nonce.data(), nullptr)
                               : EVP_DecryptInit_ex2(ctx, cipher_.get(), key.data(), nonce.data(), nullptr);
        if (ok != 1) return false;
        return in_pieces(aad, [&](std::size_t off, int n) {
            int len = 0;
            return EVP_CipherUpdate(ctx, nullptr, &len, aad.data() + off, n) == 1;
        });
    }

    bool seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t* dst,
                   std::uint8_t* tag) const {
        ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        if (!ctx || !begin(ctx.get(), true, key, nonce, aad)) return false;
        const bool ok = in_pieces(plaintext, [&](std::size_t off, int n) {
            int len = 0;
            return EVP_EncryptUpdate(ctx.get(), dst + off, &len, plaintext.data() + off, n) == 1 && len == n;
        });
        int len = 0;
        return ok && EVP_EncryptFinal_ex(ctx.get(), dst + plaintext.size(), &len) == 1 && len == 0 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), tag) == 1;
    }

    // The library compares the whole tag in constant time in its final step;
    // the caller discards the plaintext unless that step succeeds.
    bool open_into(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext, ByteView tag,
                   std::uint8_t* dst) const {
        ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        if (!ctx || !begin(ctx.get(), false, key, nonce, aad)) return false;
        const bool ok = in_pieces(ciphertext, [&](std::size_t off, int n) {
            int len = 0;
            return EVP_DecryptUpdate(ctx.get(), dst + off, &len, ciphertext.data() + off, n) == 1 && len == n;
        });
        std::uint8_t tag_copy[kTagLen];
        std::memcpy(tag_copy, tag.data(), kTagLen);
        int len = 0;
        return ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag_copy) == 1 &&
               EVP_DecryptFinal_ex(ctx.get(), dst + ciphertext.size(), &len) == 1 && len == 0;
    }

    ossl::CipherPtr cipher_;
};

// --- X25519

constexpr const char* kMismatch = "套件不匹配：国际套件不可与 SM2 公钥协商";
constexpr const char* kBadSecret = "临时私钥长度非法";
constexpr const char* kGenerateFailed = "无法生成 X25519 临时密钥";
// The library refuses a shared secret of all zeros (the peer sent a point of
// small order); such a key would carry no secret at all.
constexpr const char* kDegeneratePeer = "X25519 对端公钥无效（协商结果为全零）";

class X25519Exchange final : public KeyExchange {
public:
    Result<EphemeralKeyPair> generate_ephemeral() const override {
        SecretBytes owned(Bytes(32, 0));
        if (RAND_priv_bytes(owned.writable().data(), static_cast<int>(owned.size())) != 1) {
            ossl::clear_errors();
            return fail(KestroError::pairing(kGenerateFailed));
        }
        ossl::PkeyPtr key(
            EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, owned.view().data(), owned.size()));
        PublicKey::X25519 pub{};
        std::size_t len = pub.bytes.size();
        if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.bytes.data(), &len) != 1 || len != pub.bytes.size()) {
            ossl::clear_errors();
            return fail(KestroError::pairing(kGenerateFailed));
        }
        return EphemeralKeyPair{std::move(owned), PublicKey{pub}};
    }

    Result<SharedSecret> agree(ByteView secret, const PublicKey& peer) const override {
        const auto* peer_key = std::get_if<PublicKey::X25519>(&peer.key);
        if (peer_key == nullptr) return fail(KestroError::pairing(kMismatch));
        if (secret.size() != 32) return fail(KestroError::pairing(kBadSecret));
        ossl::PkeyPtr own(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, secret.data(), secret.size()));
        ossl::PkeyPtr other(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_key->bytes.data(),
                                                           peer_key->bytes.size()));
        if (!own || !other) {
            ossl::clear_errors();
            return fail(KestroError::pairing(kDegeneratePeer));
        }
        ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
        SharedSecret shared{};
        std::size_t len = shared.size();
        if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), other.get(), 0) != 1 ||
            EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
            OPENSSL_cleanse(shared.data(), shared.size());
            ossl::clear_errors();
            return fail(KestroError::pairing(kDegeneratePeer));
        }
        return shared;
    }

    CryptoSuiteId suite() const override { return CryptoSuiteId::International; }
};

}  // namespace

std::unique_ptr<Digest> make_digest() { return make_evp_digest("SHA2-256", "SHA-256"); }
std::unique_ptr<Kdf> make_kdf() { return std::make_unique<HkdfSha256>(); }
std::unique_ptr<Aead> make_aead() { return std::make_unique<Aes256Gcm>(); }
std::unique_ptr<KeyExchange> make_key_exchange() { return std::make_unique<X25519Exchange>(); }

}  // namespace kestro::international
