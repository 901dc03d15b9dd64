// Comparison-code and confirmation-token derivations.
#include "core/sas.h"

#include <algorithm>
#include <variant>

namespace kestro {

namespace {

ByteView raw_of(const PublicKey& key) {
    return std::visit([](const auto& k) { return ByteView(k.bytes); }, key.key);
}

Bytes salt_for(ByteView a, ByteView b) {
    Bytes salt = ordered_keys(a, b);
    auto label = as_bytes(kSasSaltLabel);
    salt.insert(salt.end(), label.begin(), label.end());
    return salt;
}

// v is below 1000.
std::string three_digits(std::uint32_t v) {
    return {static_cast<char>('0' + v / 100), static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

}  // namespace

std::optional<SasCode> SasCode::from_value(std::uint32_t value) {
    if (value >= kSasModulus) return std::nullopt;
    return SasCode(value);
}

std::string SasCode::display() const { return three_digits(value_ / 1000) + three_digits(value_ % 1000); }

std::string SasCode::grouped() const { return three_digits(value_ / 1000) + " " + three_digits(value_ % 1000); }

Bytes ordered_keys(ByteView a, ByteView b) {
    // lexicographical_compare: bytewise over the shorter length, and a
    // proper prefix is the smaller.
    bool a_first = !std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
    ByteView lo = a_first ? a : b;
    ByteView hi = a_first ? b : a;
    Bytes out(lo.begin(), lo.end());
    out.insert(out.end(), hi.begin(), hi.end());
    return out;
}

Result<SasCode> derive_sas(ByteView local, ByteView peer, ByteView shared_secret, bool same_kind,
                           const Kdf& kdf) {
    if (!same_kind) {
        return fail(KestroError::pairing("双方公钥类型不一致（套件不匹配），无法派生比对码"));
    }
    std::array<std::uint8_t, 8> out{};
    kdf.derive(salt_for(local, peer), shared_secret, as_bytes(kSasCodeLabel), out);
    std::uint64_t v = 0;
    for (std::uint8_t b : out) v = (v << 8) | b;
    return SasCode::from_value(static_cast<std::uint32_t>(v % kSasModulus)).value();
}

Result<SasCode> derive_sas(const PublicKey& local, const PublicKey& peer, ByteView shared_secret,
                           bool same_kind, const Kdf& kdf) {
    return derive_sas(raw_of(local), raw_of(peer), shared_secret, same_kind, kdf);
}

ConfirmToken derive_confirm_token(ByteView local, ByteView peer, ByteView secret, const Kdf& kdf) {
    ConfirmToken token{};
    kdf.derive(salt_for(local, peer), secret, as_bytes(kSasConfirmLabel), token);
    return token;
}

ConfirmToken derive_confirm_token(const PublicKey& local, const PublicKey& peer, ByteView secret,
                                  const Kdf& kdf) {
    return derive_confirm_token(raw_of(local), raw_of(peer), secret, kdf);
}

}  // namespace kestro
