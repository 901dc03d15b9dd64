// The crypto port: what the core and transport need from a cipher suite,
// without naming an algorithm. Suites live in crypto/.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "core/error.h"

namespace kestro {

enum class CryptoSuiteId : std::uint8_t { International = 0, Gm = 1 };

using Digest32 = std::array<std::uint8_t, 32>;
using SharedSecret = std::array<std::uint8_t, 32>;

class Hasher {
public:
    virtual ~Hasher() = default;
    virtual void update(ByteView data) = 0;
    // Consumes the state; the hasher must not be used afterwards.
    virtual Digest32 finalize() = 0;
};

class Digest {
public:
    virtual ~Digest() = default;
    virtual Digest32 digest(ByteView data) const = 0;
    virtual std::unique_ptr<Hasher> hasher() const = 0;
    virtual std::string name() const = 0;
};

class Kdf {
public:
    virtual ~Kdf() = default;
    // Fills all of `out`; lengths the algorithm cannot produce stay zero.
    virtual void derive(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) const = 0;
    virtual std::string name() const = 0;
};

class Aead {
public:
    virtual ~Aead() = default;
    static constexpr std::size_t kKeyLen = 32;
    static constexpr std::size_t kNonceLen = 12;
    static constexpr std::size_t kTagLen = 16;
    // Appends ciphertext then tag to `out`.
    virtual Status seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out) const = 0;
    virtual Result<Bytes> open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag) const = 0;
    // The same without a new buffer: the plaintext replaces the ciphertext
    // in the first size - kTagLen bytes of `ciphertext_and_tag`. On failure
    // those bytes are wiped, never left as unauthenticated plaintext.
    virtual Status open_in_place(ByteView key, ByteView nonce, ByteView aad,
                                 std::span<std::uint8_t> ciphertext_and_tag) const = 0;
    virtual std::string name() const = 0;
};

struct PublicKey {
    struct X25519 {
        std::array<std::uint8_t, 32> bytes;
        bool operator==(const X25519&) const = default;
    };
    struct Sm2 {
        std::array<std::uint8_t, 65> bytes;
        bool operator==(const Sm2&) const = default;
    };
    std::variant<X25519, Sm2> key;

    static Result<PublicKey> from_bytes(CryptoSuiteId suite, ByteView bytes);
    CryptoSuiteId suite() const;
    ByteView raw() const;
    bool operator==(const PublicKey&) const = default;
};

// Secret bytes that are wiped when dropped.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes b) : bytes_(std::move(b)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& o) noexcept;
    ~SecretBytes() { wipe(); }

    ByteView view() const { return bytes_; }
    // For filling a secret in place, so that it never exists unowned.
    std::span<std::uint8_t> writable() { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    void wipe();

private:
    Bytes bytes_;
};

struct EphemeralKeyPair {
    SecretBytes secret;
    PublicKey public_key;
};

class KeyExchange {
public:
    virtual ~KeyExchange() = default;
    virtual Result<EphemeralKeyPair> generate_ephemeral() const = 0;
    virtual Result<SharedSecret> agree(ByteView secret, const PublicKey& peer) const = 0;
    virtual CryptoSuiteId suite() const = 0;
};

struct CryptoProvider {
    std::unique_ptr<Digest> digest;
    std::unique_ptr<Kdf> kdf;
    std::unique_ptr<Aead> aead;

    // "CryptoProvider { digest: SHA-256, kdf: HKDF-SHA256, aead: AES-256-GCM }"
    std::string debug() const;
};

// Overwrites memory in a way the optimiser keeps.
void secure_wipe(void* p, std::size_t n);

}  // namespace kestro
