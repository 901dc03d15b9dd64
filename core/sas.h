// Comparison codes: the six-digit number both screens show after a key
// agreement, and the confirmation token that proves both hold one secret.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/crypto_port.h"
#include "core/error.h"

namespace kestro {

inline constexpr std::string_view kSasSaltLabel = "kestro/sas/v1/salt";
inline constexpr std::string_view kSasCodeLabel = "kestro/sas/v1/code";
inline constexpr std::string_view kSasConfirmLabel = "kestro/sas/v1/confirm";
inline constexpr std::uint32_t kSasModulus = 1000000;

using ConfirmToken = std::array<std::uint8_t, 32>;

// A value below 1000000.
class SasCode {
public:
    SasCode() = default;
    // Nothing for a value of 1000000 or more.
    static std::optional<SasCode> from_value(std::uint32_t value);

    std::uint32_t value() const { return value_; }
    // Six digits with leading zeros: "004213".
    std::string display() const;
    // Two groups of three digits: "004 213".
    std::string grouped() const;

    bool operator==(const SasCode&) const = default;

private:
    explicit SasCode(std::uint32_t v) : value_(v) {}
    std::uint32_t value_ = 0;
};

// smaller ‖ larger of the two raw keys, compared bytewise over the shorter
// length, the shorter key first when that prefix is equal. Neither side's
// role affects it.
Bytes ordered_keys(ByteView a, ByteView b);

// Fails with `Pairing` when the caller says the keys are of different kinds.
Result<SasCode> derive_sas(const PublicKey& local, const PublicKey& peer, ByteView shared_secret,
                           bool same_kind, const Kdf& kdf);
Result<SasCode> derive_sas(ByteView local, ByteView peer, ByteView shared_secret, bool same_kind,
                           const Kdf& kdf);

ConfirmToken derive_confirm_token(const PublicKey& local, const PublicKey& peer, ByteView secret,
                                  const Kdf& kdf);
ConfirmToken derive_confirm_token(ByteView local, ByteView peer, ByteView secret, const Kdf& kdf);

}  // namespace kestro
