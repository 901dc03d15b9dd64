// SHA-256 (FIPS 180-4) with the processor's SHA extensions, one stream or two
// side by side, and a portable compression for processors without them.
#include "crypto/sha256_lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>
#include <utility>

namespace kestro::sha256 {

namespace {

constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr State kInit = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// ---- portable ------------------------------------------------------------

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void compress_portable(State& s, const std::uint8_t* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[t] + w[t];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
        s[4] += e;
        s[5] += f;
        s[6] += g;
        s[7] += h;
    }
}

namespace {

// ---- SHA extensions ---------------------------------------------------------

#define KESTRO_SHA_FN __attribute__((target("sha,sse4.1,ssse3")))
#define KESTRO_SHA_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

// One stream's registers: the state as ABEF / CDGH, its saved copy and the
// last four message groups.
struct Lane {
    __m128i abef, cdgh, abef0, cdgh0;
    __m128i m[4];
    const std::uint8_t* p;
};

KESTRO_SHA_INLINE void lane_load(Lane& l, const State& s, const std::uint8_t* p) {
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s[0]));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&s[4]));
    dcba = _mm_shuffle_epi32(dcba, 0xB1);                 // CDAB
    hgfe = _mm_shuffle_epi32(hgfe, 0x1B);                 // EFGH
    l.abef = _mm_alignr_epi8(dcba, hgfe, 8);              // ABEF
    l.cdgh = _mm_blend_epi16(hgfe, dcba, 0xF0);           // CDGH
    l.abef0 = l.cdgh0 = _mm_setzero_si128();
    for (auto& m : l.m) m = _mm_setzero_si128();          // set by each block's first groups
    l.p = p;
}

KESTRO_SHA_INLINE void lane_store(const Lane& l, State& s) {
    __m128i feba = _mm_shuffle_epi32(l.abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(l.cdgh, 0xB1);
    __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&s[0]), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&s[4]), hgfe);
}

KESTRO_SHA_INLINE void lane_begin(Lane& l) {
    l.abef0 = l.abef;
    l.cdgh0 = l.cdgh;
}

// Four rounds: message group j (0..15) of the current block.
KESTRO_SHA_INLINE void lane_group(Lane& l, int j) {
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i& x = l.m[j & 3];
    if (j < 4) {
        x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l.p + 16 * j)), bswap);
    } else {
        const __m128i& x3 = l.m[(j + 1) & 3];  // W[t-12..]
        const __m128i& x2 = l.m[(j + 2) & 3];  // W[t-8..]
        const __m128i& x1 = l.m[(j + 3) & 3];  // W[t-4..]
        __m128i t = _mm_sha256msg1_epu32(x, x3);
        t = _mm_add_epi32(t, _mm_alignr_epi8(x1, x2, 4));
        x = _mm_sha256msg2_epu32(t, x1);
    }
    __m128i mk = _mm_add_epi32(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kK[4 * j])));
    l.cdgh = _mm_sha256rnds2_epu32(l.cdgh, l.abef, mk);
    mk = _mm_shuffle_epi32(mk, 0x0E);
    l.abef = _mm_sha256rnds2_epu32(l.abef, l.cdgh, mk);
}

KESTRO_SHA_INLINE void lane_end(Lane& l) {
    l.abef = _mm_add_epi32(l.abef, l.abef0);
    l.cdgh = _mm_add_epi32(l.cdgh, l.cdgh0);
    l.p += 64;
}

KESTRO_SHA_FN void compress_ni(State& s, const std::uint8_t* data, std::size_t blocks) {
    Lane l;
    lane_load(l, s, data);
    for (; blocks > 0; --blocks) {
        lane_begin(l);
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) lane_group(l, j);
        lane_end(l);
    }
    lane_store(l, s);
}

// The rounds of one block depend on each other; two blocks of different
// streams do not, so the processor overlaps them.
KESTRO_SHA_FN void compress2_ni(State& a, const std::uint8_t* da, State& b, const std::uint8_t* db,
                                std::size_t blocks) {
    Lane la, lb;
    lane_load(la, a, da);
    lane_load(lb, b, db);
    for (; blocks > 0; --blocks) {
        lane_begin(la);
        lane_begin(lb);
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j) {
            lane_group(la, j);
            lane_group(lb, j);
        }
        lane_end(la);
        lane_end(lb);
    }
    lane_store(la, a);
    lane_store(lb, b);
}

// The chunker's scan interleaved with the compression of blocks that lie
// before the scan position and so surely inside the chunk. The scan is a
// chain of one shift-and-add per byte through the integer units, each lane's
// compression a chain through the SHA unit; the processor overlaps the two
// only when they are interleaved finely, so every round group of every lane
// is followed by four bytes of scanning, one block per 64 scanned bytes
// (six or eight bytes a group, the scan running ahead of the hashing, measured
// slower). The lanes start fewer than 64 bytes into the chunk and the scan at
// `min`, and both advance 64 bytes a step, so every block compressed here
// ends at or before the scan position; what lies between the lanes and the
// cut (`min` bytes and fewer than 64 more) is left to the caller.
//
// A hit does not leave the block early: the first hit is recorded and the
// scan goes on to the block's end (at most 63 bytes of wasted scanning, once
// a chunk). The step then has no exits, which is what lets the compiler keep
// both lanes' registers in place across it (with an early exit it spilled
// them, and the fused loop ran slower than scanning and hashing in turn).
constexpr std::size_t kNoCut = SIZE_MAX;

struct Scan {
    const std::uint8_t* p;  // the chunk's first byte
    std::uint64_t h;
    std::uint64_t mask;
    // The first position whose hash has every mask bit clear. Volatile on
    // purpose: the compiler may then neither turn the rare store into
    // compares and conditional moves on every byte nor track it in flags,
    // so each byte costs one test-and-branch (taken once a chunk).
    volatile std::size_t* cut;
};

KESTRO_SHA_INLINE void scan_byte(Scan& s, std::size_t at) {
    s.h = (s.h << 1) + kGearTable[s.p[at]];
    if ((s.h & s.mask) == 0) [[unlikely]] {
        if (at < *s.cut) *s.cut = at;
    }
}

// Round group J of every lane, then bytes [at + 4J, at + 4J + 4) scanned.
template <int J, int Lanes>
KESTRO_SHA_INLINE void fused_group(Scan& s, std::size_t at, Lane (&l)[Lanes]) {
    lane_group(l[0], J);
    if constexpr (Lanes > 1) lane_group(l[1], J);
    scan_byte(s, at + 4 * J);
    scan_byte(s, at + 4 * J + 1);
    scan_byte(s, at + 4 * J + 2);
    scan_byte(s, at + 4 * J + 3);
}

template <int Lanes, int... J>
KESTRO_SHA_INLINE void fused_block(Scan& s, std::size_t at, Lane (&l)[Lanes], std::integer_sequence<int, J...>) {
    (fused_group<J>(s, at, l), ...);
}

// Gives the cut, exactly as `first_chunk_len` finds it, and moves each
// `hashed[k]` past the blocks compressed into `*st[k]` (all of them before
// the cut). Requires hashed[k] + 64 <= min for every lane.
template <int Lanes>
    requires(Lanes == 1 || Lanes == 2)
KESTRO_SHA_FN std::size_t scan_and_compress(State* st[Lanes], const std::uint8_t* p, std::size_t hashed[Lanes],
                                            std::size_t min, std::size_t limit, std::uint64_t mask) {
    Lane l[Lanes];
    for (int k = 0; k < Lanes; ++k) lane_load(l[k], *st[k], p + hashed[k]);
    volatile std::size_t cut = kNoCut;
    Scan s{p, 0, mask, &cut};
    std::size_t i = min, blocks = 0;
    for (; cut == kNoCut && i + 64 <= limit; i += 64, ++blocks) {
        for (int k = 0; k < Lanes; ++k) lane_begin(l[k]);
        fused_block(s, i, l, std::make_integer_sequence<int, 16>{});
        for (int k = 0; k < Lanes; ++k) lane_end(l[k]);
    }
    for (int k = 0; k < Lanes; ++k) {
        lane_store(l[k], *st[k]);
        hashed[k] += 64 * blocks;
    }
    if (cut != kNoCut) return cut;
    for (; i < limit; ++i) {
        s.h = (s.h << 1) + kGearTable[p[i]];
        if ((s.h & mask) == 0) return i;
    }
    return limit;
}

// The fused loop needs the partial block's top-up (fewer than 64 bytes) and
// one whole block before `min`; the standard configuration has 16 KiB there.
bool fusable(ByteView data, const ChunkerConfig& config) {
    return accelerated() && config.min() >= 128 && data.size() > config.min();
}

bool detect() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

std::atomic<bool> portable_forced{false};

}  // namespace

bool accelerated() {
    static const bool yes = detect();
    return yes && !portable_forced.load(std::memory_order_relaxed);
}

void force_portable_for_tests(bool on) { portable_forced.store(on, std::memory_order_relaxed); }

void compress(State& state, const std::uint8_t* data, std::size_t blocks) {
    if (blocks == 0) return;
    if (accelerated()) {
        compress_ni(state, data, blocks);
    } else {
        compress_portable(state, data, blocks);
    }
}

void compress2(State& a, const std::uint8_t* data_a, State& b, const std::uint8_t* data_b, std::size_t blocks) {
    if (blocks == 0) return;
    if (accelerated()) {
        compress2_ni(a, data_a, b, data_b, blocks);
    } else {
        compress_portable(a, data_a, blocks);
        compress_portable(b, data_b, blocks);
    }
}

// ---- streams ------------------------------------------------------------------

void Stream::reset() {
    h_ = kInit;
    buffered_ = 0;
    total_ = 0;
}

std::size_t Stream::top_up(ByteView data) {
    if (buffered_ == 0) return 0;
    const std::size_t take = std::min(data.size(), 64 - buffered_);
    std::memcpy(buf_.data() + buffered_, data.data(), take);
    buffered_ += take;
    if (buffered_ == 64) {
        compress(h_, buf_.data(), 1);
        buffered_ = 0;
    }
    return take;
}

void Stream::update(ByteView data) {
    total_ += data.size();
    const std::size_t used = top_up(data);
    data = data.subspan(used);
    const std::size_t blocks = data.size() / 64;
    compress(h_, data.data(), blocks);
    data = data.subspan(blocks * 64);
    if (!data.empty()) {
        std::memcpy(buf_.data(), data.data(), data.size());
        buffered_ = data.size();
    }
}

Digest32 Stream::finish() {
    std::array<std::uint8_t, 128> tail{};
    std::memcpy(tail.data(), buf_.data(), buffered_);
    tail[buffered_] = 0x80;
    const std::size_t len = buffered_ + 9 <= 64 ? 64 : 128;
    const std::uint64_t bits = total_ * 8;
    for (int i = 0; i < 8; ++i) tail[len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    compress(h_, tail.data(), len / 64);
    Digest32 out{};
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(h_[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(h_[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(h_[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(h_[i]);
    }
    reset();
    return out;
}

void update_two(Stream& a, ByteView for_a, Stream& b, ByteView for_b) {
    a.total_ += for_a.size();
    b.total_ += for_b.size();
    const ByteView da = for_a.subspan(a.top_up(for_a));
    const ByteView db = for_b.subspan(b.top_up(for_b));
    const std::size_t na = da.size() / 64, nb = db.size() / 64;
    const std::size_t both = std::min(na, nb);
    compress2(a.h_, da.data(), b.h_, db.data(), both);
    compress(a.h_, da.data() + 64 * both, na - both);
    compress(b.h_, db.data() + 64 * both, nb - both);
    for (auto [s, d, n] : {std::tuple{&a, da, na}, std::tuple{&b, db, nb}}) {
        const ByteView rest = d.subspan(64 * n);
        if (!rest.empty()) {
            std::memcpy(s->buf_.data(), rest.data(), rest.size());
            s->buffered_ = rest.size();
        }
    }
}

void update_both(Stream& a, Stream& b, ByteView data) { update_two(a, data, b, data); }

std::size_t hash_first_chunk(Stream& s, ByteView data, const ChunkerConfig& config) {
    if (!fusable(data, config)) {
        const std::size_t len = first_chunk_len(data, config);
        s.update(data.first(len));
        return len;
    }
    const std::size_t limit = std::min<std::uint64_t>(data.size(), config.max());
    // A partial block left from the previous chunk is completed first.
    std::size_t hashed[1] = {s.top_up(data)};
    State* st[1] = {&s.h_};
    const std::size_t len = scan_and_compress<1>(st, data.data(), hashed, config.min(), limit, config.mask());
    s.total_ += hashed[0];
    s.update(data.subspan(hashed[0], len - hashed[0]));
    return len;
}

std::size_t hash2_first_chunk(Stream& a, Stream& b, ByteView data, const ChunkerConfig& config) {
    if (!fusable(data, config)) {
        const std::size_t len = first_chunk_len(data, config);
        update_both(a, b, data.first(len));
        return len;
    }
    const std::size_t limit = std::min<std::uint64_t>(data.size(), config.max());
    // Each stream completes its partial block first; from then on both are at
    // block boundaries, fewer than 64 bytes apart.
    std::size_t hashed[2] = {a.top_up(data), b.top_up(data)};
    State* st[2] = {&a.h_, &b.h_};
    const std::size_t len = scan_and_compress<2>(st, data.data(), hashed, config.min(), limit, config.mask());
    a.total_ += hashed[0];
    b.total_ += hashed[1];
    // The rest of the chunk (the `min` bytes the hashing trails the scan by,
    // and fewer than 64 more) in both lanes side by side as well.
    update_two(a, data.subspan(hashed[0], len - hashed[0]), b, data.subspan(hashed[1], len - hashed[1]));
    return len;
}

}  // namespace kestro::sha256
