// The GM suite: SM2 key agreement, SM3, SM3-KDF and SM4-GCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/crypto_port.h"

namespace kestro::gm {

std::unique_ptr<Digest> make_digest();
std::unique_ptr<Kdf> make_kdf();
std::unique_ptr<Aead> make_aead();
std::unique_ptr<KeyExchange> make_key_exchange();

// Fills the buffer with random bytes; false when the source fails.
using RandomSource = std::function<bool(std::uint8_t*, std::size_t)>;

// The SM2 ephemeral key generation with its random source supplied, so the
// rejection of out-of-range draws can be exercised. The key exchange uses
// the operating system's secure source.
Result<EphemeralKeyPair> generate_sm2_ephemeral(const RandomSource& random);

// Up to this many draws are made before key generation gives up.
inline constexpr int kMaxScalarDraws = 64;

}  // namespace kestro::gm
