// GCM (counter mode plus GHASH) over an OpenSSL counter-mode block cipher.
// GHASH uses PCLMULQDQ where the processor has it, chosen at run time, and a
// constant-time portable multiplication otherwise.
#include "crypto/gcm.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "crypto/ossl.h"

#if defined(__x86_64__) || defined(__i386__)
#define KESTRO_GCM_X86 1
#include <immintrin.h>
#define KESTRO_CLMUL_FN __attribute__((target("pclmul,ssse3")))
#endif

namespace kestro::gcm {

namespace {

inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// --- Portable GHASH: carry-less 64x64 multiplication built from integer
// multiplications with holes, so that no branch or table lookup depends on
// secret data.

inline std::uint64_t bmul64(std::uint64_t x, std::uint64_t y) {
    constexpr std::uint64_t m0 = 0x1111111111111111ULL, m1 = 0x2222222222222222ULL, m2 = 0x4444444444444444ULL,
                            m3 = 0x8888888888888888ULL;
    const std::uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
    const std::uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
    std::uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    std::uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    std::uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    std::uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

inline std::uint64_t rev64(std::uint64_t x) {
    x = ((x & 0x5555555555555555ULL) << 1) | ((x >> 1) & 0x5555555555555555ULL);
    x = ((x & 0x3333333333333333ULL) << 2) | ((x >> 2) & 0x3333333333333333ULL);
    x = ((x & 0x0F0F0F0F0F0F0F0FULL) << 4) | ((x >> 4) & 0x0F0F0F0F0F0F0F0FULL);
    x = ((x & 0x00FF00FF00FF00FFULL) << 8) | ((x >> 8) & 0x00FF00FF00FF00FFULL);
    x = ((x & 0x0000FFFF0000FFFFULL) << 16) | ((x >> 16) & 0x0000FFFF0000FFFFULL);
    return (x << 32) | (x >> 32);
}

// y <- (y ^ block) * H for every 16-byte block; GHASH's bit order is the
// reflected one, so the high half comes from products of reversed words.
void ghash_portable(std::uint8_t y[16], const std::uint8_t h[16], const std::uint8_t* p, std::size_t nblocks) {
    std::uint64_t y1 = load_be64(y), y0 = load_be64(y + 8);
    const std::uint64_t h1 = load_be64(h), h0 = load_be64(h + 8);
    const std::uint64_t h0r = rev64(h0), h1r = rev64(h1), h2 = h0 ^ h1, h2r = h0r ^ h1r;
    for (; nblocks > 0; --nblocks, p += 16) {
        y1 ^= load_be64(p);
        y0 ^= load_be64(p + 8);
        const std::uint64_t y0r = rev64(y0), y1r = rev64(y1), y2 = y0 ^ y1, y2r = y0r ^ y1r;
        std::uint64_t z0 = bmul64(y0, h0), z1 = bmul64(y1, h1), z2 = bmul64(y2, h2);
        std::uint64_t z0h = bmul64(y0r, h0r), z1h = bmul64(y1r, h1r), z2h = bmul64(y2r, h2r);
        z2 ^= z0 ^ z1;
        z2h ^= z0h ^ z1h;
        z0h = rev64(z0h) >> 1;
        z1h = rev64(z1h) >> 1;
        z2h = rev64(z2h) >> 1;
        std::uint64_t v0 = z0, v1 = z0h ^ z2, v2 = z1 ^ z2h, v3 = z1h;
        v3 = (v3 << 1) | (v2 >> 63);
        v2 = (v2 << 1) | (v1 >> 63);
        v1 = (v1 << 1) | (v0 >> 63);
        v0 = v0 << 1;
        v2 ^= v0 ^ (v0 >> 1) ^ (v0 >> 2) ^ (v0 >> 7);
        v1 ^= (v0 << 63) ^ (v0 << 62) ^ (v0 << 57);
        v3 ^= v1 ^ (v1 >> 1) ^ (v1 >> 2) ^ (v1 >> 7);
        v2 ^= (v1 << 63) ^ (v1 << 62) ^ (v1 << 57);
        y0 = v2;
        y1 = v3;
    }
    store_be64(y, y1);
    store_be64(y + 8, y0);
}

#ifdef KESTRO_GCM_X86
// --- PCLMULQDQ GHASH on byte-reversed blocks; four blocks share one
// reduction by multiplying with H^4..H^1.

KESTRO_CLMUL_FN inline __m128i bswap128(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

KESTRO_CLMUL_FN inline void mul_acc(__m128i a, __m128i b, __m128i& lo, __m128i& mid, __m128i& hi) {
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, b, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, b, 0x11));
    mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

// Reduces the 256-bit product lo + mid*x^64 + hi*x^128 modulo the GCM
// polynomial, after the one-bit shift that the reflected order needs.
KESTRO_CLMUL_FN inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
    __m128i a = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    __m128i b = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    __m128i c = _mm_srli_epi32(a, 31);
    __m128i d = _mm_srli_epi32(b, 31);
    a = _mm_slli_epi32(a, 1);
    b = _mm_slli_epi32(b, 1);
    __m128i e = _mm_srli_si128(c, 12);
    d = _mm_slli_si128(d, 4);
    c = _mm_slli_si128(c, 4);
    a = _mm_or_si128(a, c);
    b = _mm_or_si128(_mm_or_si128(b, d), e);

    c = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(a, 31), _mm_slli_epi32(a, 30)), _mm_slli_epi32(a, 25));
    d = _mm_srli_si128(c, 4);
    c = _mm_slli_si128(c, 12);
    a = _mm_xor_si128(a, c);
    __m128i f = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(a, 1), _mm_srli_epi32(a, 2)), _mm_srli_epi32(a, 7));
    f = _mm_xor_si128(f, d);
    a = _mm_xor_si128(a, f);
    return _mm_xor_si128(b, a);
}

KESTRO_CLMUL_FN inline __m128i gfmul(__m128i a, __m128i b) {
    __m128i lo = _mm_setzero_si128(), mid = _mm_setzero_si128(), hi = _mm_setzero_si128();
    mul_acc(a, b, lo, mid, hi);
    return reduce(lo, mid, hi);
}

KESTRO_CLMUL_FN void clmul_init(const std::uint8_t h[16], std::uint8_t table[4][16]) {
    const __m128i h1 = bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
    const __m128i h2 = gfmul(h1, h1);
    const __m128i h3 = gfmul(h2, h1);
    const __m128i h4 = gfmul(h3, h1);
    _mm_store_si128(reinterpret_cast<__m128i*>(table[0]), h1);
    _mm_store_si128(reinterpret_cast<__m128i*>(table[1]), h2);
    _mm_store_si128(reinterpret_cast<__m128i*>(table[2]), h3);
    _mm_store_si128(reinterpret_cast<__m128i*>(table[3]), h4);
}

KESTRO_CLMUL_FN void ghash_clmul(std::uint8_t y[16], const std::uint8_t table[4][16], const std::uint8_t* p,
                                 std::size_t nblocks) {
    __m128i acc = _mm_load_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i h1 = _mm_load_si128(reinterpret_cast<const __m128i*>(table[0]));
    const __m128i h2 = _mm_load_si128(reinterpret_cast<const __m128i*>(table[1]));
    const __m128i h3 = _mm_load_si128(reinterpret_cast<const __m128i*>(table[2]));
    const __m128i h4 = _mm_load_si128(reinterpret_cast<const __m128i*>(table[3]));
    const auto load = [](const std::uint8_t* q) { return bswap128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))); };
    for (; nblocks >= 4; nblocks -= 4, p += 64) {
        __m128i lo = _mm_setzero_si128(), mid = _mm_setzero_si128(), hi = _mm_setzero_si128();
        mul_acc(_mm_xor_si128(acc, load(p)), h4, lo, mid, hi);
        mul_acc(load(p + 16), h3, lo, mid, hi);
        mul_acc(load(p + 32), h2, lo, mid, hi);
        mul_acc(load(p + 48), h1, lo, mid, hi);
        acc = reduce(lo, mid, hi);
    }
    for (; nblocks > 0; --nblocks, p += 16) acc = gfmul(_mm_xor_si128(acc, load(p)), h1);
    _mm_store_si128(reinterpret_cast<__m128i*>(y), acc);
}

KESTRO_CLMUL_FN void clmul_output(const std::uint8_t y[16], std::uint8_t out[16]) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bswap128(_mm_load_si128(reinterpret_cast<const __m128i*>(y))));
}
#endif

bool resolve_clmul(GhashImpl impl) {
    if (impl == GhashImpl::Portable) return false;
    return clmul_available();
}

// The counter-mode keystream of one key; restarting at a new counter block
// keeps the key schedule.
class Ctr {
public:
    bool init(const EVP_CIPHER* cipher, ByteView key) {
        if (cipher == nullptr || EVP_CIPHER_get_block_size(cipher) != 1 || EVP_CIPHER_get_iv_length(cipher) != 16 ||
            static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) != key.size())
            return false;
        ctx_.reset(EVP_CIPHER_CTX_new());
        static constexpr std::uint8_t zero[16] = {};
        return ctx_ && EVP_EncryptInit_ex2(ctx_.get(), cipher, key.data(), zero, nullptr) == 1;
    }
    bool restart(const std::uint8_t counter[16]) {
        return EVP_EncryptInit_ex2(ctx_.get(), nullptr, nullptr, counter, nullptr) == 1;
    }
    bool apply(const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
        while (len > 0) {
            const int n = static_cast<int>(std::min<std::size_t>(len, std::size_t{1} << 30));
            int written = 0;
            if (EVP_EncryptUpdate(ctx_.get(), out, &written, in, n) != 1 || written != n) return false;
            in += n;
            out += n;
            len -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    ossl::CipherCtxPtr ctx_;
};

// Keyed state of one message: H and the tag mask E(J0); the counter is left
// at inc32(J0), where the text's keystream begins.
struct Setup {
    Ctr ctr;
    std::uint8_t h[16]{};
    std::uint8_t tag_mask[16]{};
    ~Setup() {
        OPENSSL_cleanse(h, sizeof h);
        OPENSSL_cleanse(tag_mask, sizeof tag_mask);
    }
    bool init(const EVP_CIPHER* cipher, ByteView key, ByteView nonce) {
        if (nonce.size() != 12 || !ctr.init(cipher, key)) return false;
        if (!ctr.apply(h, h, 16)) return false;  // E(0^128)
        std::uint8_t j0[16] = {};
        std::memcpy(j0, nonce.data(), 12);
        j0[15] = 1;
        return ctr.restart(j0) && ctr.apply(tag_mask, tag_mask, 16);
    }
};

// Small pieces keep the text in the first-level cache between the cipher
// pass and the GHASH pass.
constexpr std::size_t kPiece = 8 * 1024;

}  // namespace

bool clmul_available() {
#ifdef KESTRO_GCM_X86
    // Asked once; the answer cannot change while the process runs.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    }();
    return available;
#else
    return false;
#endif
}

Ghash::Ghash(const std::uint8_t h[16], GhashImpl impl) : clmul_(resolve_clmul(impl)) {
#ifdef KESTRO_GCM_X86
    if (clmul_) {
        clmul_init(h, h_);
        return;
    }
#endif
    std::memcpy(h_[0], h, 16);
}

Ghash::~Ghash() {
    OPENSSL_cleanse(y_, sizeof y_);
    OPENSSL_cleanse(h_, sizeof h_);
}

void Ghash::update(const std::uint8_t* data, std::size_t len) {
    const std::size_t full = len / 16;
    const std::size_t tail = len % 16;
    std::uint8_t last[16] = {};
    if (tail != 0) std::memcpy(last, data + full * 16, tail);
#ifdef KESTRO_GCM_X86
    if (clmul_) {
        if (full != 0) ghash_clmul(y_, h_, data, full);
        if (tail != 0) ghash_clmul(y_, h_, last, 1);
        OPENSSL_cleanse(last, sizeof last);
        return;
    }
#endif
    if (full != 0) ghash_portable(y_, h_[0], data, full);
    if (tail != 0) ghash_portable(y_, h_[0], last, 1);
    OPENSSL_cleanse(last, sizeof last);
}

void Ghash::finish(std::uint64_t aad_len, std::uint64_t text_len, std::uint8_t out[16]) {
    std::uint8_t lengths[16];
    store_be64(lengths, aad_len * 8);
    store_be64(lengths + 8, text_len * 8);
    update(lengths, 16);
#ifdef KESTRO_GCM_X86
    if (clmul_) {
        clmul_output(y_, out);
        return;
    }
#endif
    std::memcpy(out, y_, 16);
}

bool seal(const EVP_CIPHER* ctr_cipher, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out,
          GhashImpl impl) {
    if (plaintext.size() > kMaxTextLen || aad.size() > kMaxAadLen) return false;
    Setup s;
    if (!s.init(ctr_cipher, key, nonce)) {
        ossl::clear_errors();
        return false;
    }
    Ghash g(s.h, impl);
    g.update(aad.data(), aad.size());

    const std::size_t start = out.size();
    const std::size_t n = plaintext.size();
    out.resize(start + n + 16);
    std::uint8_t* dst = out.data() + start;
    for (std::size_t off = 0; off < n; off += kPiece) {
        const std::size_t m = std::min(kPiece, n - off);
        if (!s.ctr.apply(plaintext.data() + off, dst + off, m)) {
            out.resize(start);
            ossl::clear_errors();
            return false;
        }
        g.update(dst + off, m);
    }
    std::uint8_t* tag = dst + n;
    g.finish(aad.size(), n, tag);
    for (int i = 0; i < 16; ++i) tag[i] ^= s.tag_mask[i];
    return true;
}

OpenError open(const EVP_CIPHER* ctr_cipher, ByteView key, ByteView nonce, ByteView aad, ByteView input,
               Bytes& plaintext, GhashImpl impl) {
    plaintext.clear();
    if (input.size() < 16) return OpenError::TooShort;
    const std::size_t n = input.size() - 16;
    if (n > kMaxTextLen || aad.size() > kMaxAadLen) return OpenError::TooLong;
    plaintext.resize(n);
    const OpenError e = open_to(ctr_cipher, key, nonce, aad, input, plaintext.data(), impl);
    if (e != OpenError::None) plaintext.clear();
    return e;
}

OpenError open_to(const EVP_CIPHER* ctr_cipher, ByteView key, ByteView nonce, ByteView aad, ByteView input,
                  std::uint8_t* out, GhashImpl impl) {
    if (input.size() < 16) return OpenError::TooShort;
    const std::size_t n = input.size() - 16;
    if (n > kMaxTextLen || aad.size() > kMaxAadLen) return OpenError::TooLong;
    Setup s;
    if (!s.init(ctr_cipher, key, nonce)) {
        ossl::clear_errors();
        return OpenError::Library;
    }
    Ghash g(s.h, impl);
    g.update(aad.data(), aad.size());

    // Each piece is hashed before it is decrypted, so `out` may be the
    // input itself.
    for (std::size_t off = 0; off < n; off += kPiece) {
        const std::size_t m = std::min(kPiece, n - off);
        g.update(input.data() + off, m);
        if (!s.ctr.apply(input.data() + off, out + off, m)) {
            OPENSSL_cleanse(out, n);
            ossl::clear_errors();
            return OpenError::Library;
        }
    }
    std::uint8_t tag[16];
    g.finish(aad.size(), n, tag);
    for (int i = 0; i < 16; ++i) tag[i] ^= s.tag_mask[i];
    // All 16 bytes are compared whatever the first difference; the text is
    // decrypted alongside but never handed out unless the tag matches.
    if (CRYPTO_memcmp(tag, input.data() + n, 16) != 0) {
        OPENSSL_cleanse(out, n);
        return OpenError::BadTag;
    }
    return OpenError::None;
}

}  // namespace kestro::gcm
