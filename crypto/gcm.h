// Galois/Counter Mode over any 128-bit block cipher that OpenSSL offers in
// counter mode (used for SM4, which the library has no GCM form of).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "core/error.h"

namespace kestro::gcm {

// GHASH back ends: carry-less multiplication (PCLMULQDQ) when the processor
// has it, a constant-time portable form otherwise.
enum class GhashImpl : std::uint8_t { Auto, Portable, Clmul };

bool clmul_available();

// Longest text one key and nonce may protect: 2^32 - 2 counter blocks.
inline constexpr std::uint64_t kMaxTextLen = (std::uint64_t{1} << 36) - 32;
// Associated data is limited only by the 64-bit bit count.
inline constexpr std::uint64_t kMaxAadLen = (std::uint64_t{1} << 61) - 1;

class Ghash {
public:
    Ghash(const std::uint8_t h[16], GhashImpl impl);
    ~Ghash();
    Ghash(const Ghash&) = delete;
    Ghash& operator=(const Ghash&) = delete;

    // Absorbs whole blocks; a trailing partial block is padded with zeros,
    // so only the last piece of a section (aad, text) may be partial.
    void update(const std::uint8_t* data, std::size_t len);
    // Absorbs the two bit lengths and writes the hash.
    void finish(std::uint64_t aad_len, std::uint64_t text_len, std::uint8_t out[16]);

    bool uses_clmul() const { return clmul_; }

private:
    bool clmul_;
    alignas(16) std::uint8_t y_[16]{};
    // Clmul form: H, H^2, H^3, H^4 byte-reversed. Portable form: H only.
    alignas(16) std::uint8_t h_[4][16]{};
};

// `ctr_cipher` is a counter-mode cipher with a 16-byte block ("SM4-CTR",
// "AES-256-CTR") and `key` its key. The nonce must be 12 bytes.
// seal appends ciphertext then the 16-byte tag to `out`; it fails only on
// bad argument sizes, lengths beyond the limits above or a library failure.
bool seal(const EVP_CIPHER* ctr_cipher, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out,
          GhashImpl impl = GhashImpl::Auto);

enum class OpenError : std::uint8_t { None, TooShort, TooLong, BadTag, Library };

// Verifies and decrypts; on any failure `plaintext` is left empty.
OpenError open(const EVP_CIPHER* ctr_cipher, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
               Bytes& plaintext, GhashImpl impl = GhashImpl::Auto);
// The same into `out` (room for size - 16 bytes), which may be the input's
// own first byte; on failure those bytes are wiped.
OpenError open_to(const EVP_CIPHER* ctr_cipher, ByteView key, ByteView nonce, ByteView aad,
                  ByteView ciphertext_and_tag, std::uint8_t* out, GhashImpl impl = GhashImpl::Auto);

}  // namespace kestro::gcm
