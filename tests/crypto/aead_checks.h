// Checks shared by the tests of both authenticated ciphers.
#pragma once

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
// The tests compare against mmap's failure value; VirtualAlloc's is null.
#define MAP_FAILED nullptr
#else
#include <sys/mman.h>
#endif

#include <string>

#include "core/crypto_port.h"
#include "tests/crypto/hex.h"

namespace kestro::test {

// Every single-bit change of ciphertext, tag, nonce or associated data, and
// a wrong key, must fail with the same text and no plaintext.
inline void expect_tamper_detected(const Aead& aead, const char* failure_text) {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    Bytes nonce = hex("f0e0d0c0b0a0908070605040");
    Bytes aad = bytes_of("header");
    const Bytes plain = bytes_of("a message of thirty-seven bytes long.");
    Bytes sealed;
    ASSERT_TRUE(aead.seal(key, nonce, aad, plain, sealed).has_value());
    ASSERT_EQ(sealed.size(), plain.size() + 16);
    const auto expect_fail = [&](ByteView k, ByteView n, ByteView a, ByteView s, const std::string& what) {
        auto r = aead.open(k, n, a, s);
        ASSERT_FALSE(r.has_value()) << what;
        EXPECT_EQ(r.error(), KestroError::protocol(failure_text)) << what;
    };
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes t = sealed;
        t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        expect_fail(key, nonce, aad, t, "sealed bit " + std::to_string(bit));
    }
    for (std::size_t bit = 0; bit < nonce.size() * 8; ++bit) {
        Bytes n = nonce;
        n[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        expect_fail(key, n, aad, sealed, "nonce bit " + std::to_string(bit));
    }
    for (std::size_t bit = 0; bit < aad.size() * 8; ++bit) {
        Bytes a = aad;
        a[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        expect_fail(key, nonce, a, sealed, "aad bit " + std::to_string(bit));
    }
    Bytes other_key = key;
    other_key[0] ^= 0x80;
    expect_fail(other_key, nonce, aad, sealed, "other key");
    expect_fail(key, nonce, {}, sealed, "aad dropped");
    expect_fail(key, nonce, aad, ByteView(sealed).first(sealed.size() - 1), "truncated");
    auto ok = aead.open(key, nonce, aad, sealed);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, plain);
}

// A reserved, inaccessible address range: long enough to describe inputs
// beyond the limits, and any read of it would crash the test.
struct Unreadable {
    std::size_t len;
    void* p;
#if defined(_WIN32)
    explicit Unreadable(std::size_t n) : len(n), p(VirtualAlloc(nullptr, n, MEM_RESERVE, PAGE_NOACCESS)) {}
    ~Unreadable() {
        if (p) VirtualFree(p, 0, MEM_RELEASE);
    }
#else
    explicit Unreadable(std::size_t n)
        : len(n), p(mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    ~Unreadable() {
        if (p != MAP_FAILED) munmap(p, len);
    }
#endif
    ByteView view(std::size_t n) const { return {static_cast<const std::uint8_t*>(p), n}; }
};

}  // namespace kestro::test
