// The international suite: X25519, HKDF-SHA256, AES-256-GCM and SHA-256.
#pragma once

#include <memory>

#include "core/crypto_port.h"

namespace kestro::international {

std::unique_ptr<Digest> make_digest();
std::unique_ptr<Kdf> make_kdf();
std::unique_ptr<Aead> make_aead();
std::unique_ptr<KeyExchange> make_key_exchange();

// Longest plaintext (and ciphertext without its tag) that one key and nonce
// may protect in GCM; longest associated data this suite accepts.
inline constexpr std::uint64_t kMaxTextLen = (std::uint64_t{1} << 36) - 32;
inline constexpr std::uint64_t kMaxAadLen = std::uint64_t{1} << 36;

}  // namespace kestro::international
