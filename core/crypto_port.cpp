// Suite-independent pieces of the crypto port: public key decoding, secret
// wiping and the provider's debug form.
#include "core/crypto_port.h"

#include <openssl/crypto.h>

#include <algorithm>

#include <string>

namespace kestro {

namespace {

template <std::size_t N, class Variant>
Result<PublicKey> decode_fixed(ByteView bytes, const char* algorithm) {
    if (bytes.size() != N) {
        return fail(KestroError::invalid_argument(std::string(algorithm) + " 公钥长度应为 " + std::to_string(N) +
                                                  " 字节，实际 " + std::to_string(bytes.size())));
    }
    Variant v{};
    std::copy(bytes.begin(), bytes.end(), v.bytes.begin());
    return PublicKey{v};
}

}  // namespace

Result<PublicKey> PublicKey::from_bytes(CryptoSuiteId suite, ByteView bytes) {
    // Only the length is checked here: the SM2 agreement validates the point
    // itself, and X25519 accepts any 32 bytes.
    if (suite == CryptoSuiteId::Gm) return decode_fixed<65, Sm2>(bytes, "SM2");
    return decode_fixed<32, X25519>(bytes, "X25519");
}

CryptoSuiteId PublicKey::suite() const {
    return std::holds_alternative<Sm2>(key) ? CryptoSuiteId::Gm : CryptoSuiteId::International;
}

ByteView PublicKey::raw() const {
    return std::visit([](const auto& k) { return ByteView(k.bytes); }, key);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
        wipe();
        bytes_ = std::move(o.bytes_);
        o.bytes_.clear();
    }
    return *this;
}

void SecretBytes::wipe() {
    secure_wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
}

std::string CryptoProvider::debug() const {
    auto show = [](const auto& p) { return p ? p->name() : std::string("<none>"); };
    return "CryptoProvider { digest: " + show(digest) + ", kdf: " + show(kdf) + ", aead: " + show(aead) + " }";
}

void secure_wipe(void* p, std::size_t n) {
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace kestro
