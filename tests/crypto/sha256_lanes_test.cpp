// Our SHA-256 checked against the published vectors and the library's digest:
// every length around the block and padding edges, pieces of any size, two
// streams side by side in different block phases, the chunker's scan fused
// with the hashing, and the portable path (forced on processors with the SHA
// extensions) against the accelerated one.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "crypto/registry.h"
#include "crypto/sha256_lanes.h"
#include "tests/crypto/hex.h"

namespace kestro {
namespace {

using test::to_hex_string;

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

Digest32 reference(ByteView data) { return provider_for(CryptoSuiteId::International).digest->digest(data); }

// Runs the portable path while it lives, whatever the processor has.
class PortableOnly {
public:
    PortableOnly() { sha256::force_portable_for_tests(true); }
    ~PortableOnly() { sha256::force_portable_for_tests(false); }
    PortableOnly(const PortableOnly&) = delete;
    PortableOnly& operator=(const PortableOnly&) = delete;
};

Bytes concat(ByteView a, ByteView b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Digest32 ours(ByteView data) {
    sha256::Stream s;
    s.update(data);
    return s.finish();
}

TEST(Sha256Lanes, PublishedVectors) {
    EXPECT_EQ(to_hex_string(ours({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(to_hex_string(ours(as_bytes(std::string_view("abc")))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex_string(ours(as_bytes(std::string_view(
                  "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    std::string million(1000000, 'a');
    EXPECT_EQ(to_hex_string(ours(as_bytes(million))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

void check_every_length_and_any_pieces() {
    const Bytes data = random_bytes(5000, 1);
    for (std::size_t n = 0; n <= 300; ++n) {
        ASSERT_EQ(ours(ByteView(data).first(n)), reference(ByteView(data).first(n))) << n;
    }
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 127u, 1000u}) {
        sha256::Stream s;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            s.update(ByteView(data).subspan(at, std::min(piece, data.size() - at)));
        }
        EXPECT_EQ(s.finish(), reference(data)) << piece;
    }
    sha256::Stream reused;  // finish leaves the stream ready for the next message
    reused.update(ByteView(data).first(100));
    (void)reused.finish();
    reused.update(ByteView(data).first(77));
    EXPECT_EQ(reused.finish(), reference(ByteView(data).first(77)));
}

TEST(Sha256Lanes, EveryLengthAndAnyPiecesMatchTheLibrary) {
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "accelerated");
        std::optional<PortableOnly> forced;
        if (portable) forced.emplace();
        check_every_length_and_any_pieces();
    }
}

TEST(Sha256Lanes, ForcingThePortablePathIsUndone) {
    const bool before = sha256::accelerated();
    {
        PortableOnly forced;
        EXPECT_FALSE(sha256::accelerated());
    }
    EXPECT_EQ(sha256::accelerated(), before);
}

// The whole-file stream and a chunk stream see the same bytes at different
// block phases, as the receiver feeds them.
TEST(Sha256Lanes, TwoStreamsSideBySide) {
    const Bytes data = random_bytes(300000, 2);
    std::mt19937 rng(3);
    sha256::Stream whole, chunk;
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t len = std::min<std::size_t>(data.size() - at, 1 + rng() % 70000);
        ByteView piece = ByteView(data).subspan(at, len);
        // Pieces of one chunk arrive in parts of random size too.
        std::size_t split = rng() % (len + 1);
        sha256::update_both(whole, chunk, piece.first(split));
        sha256::update_both(whole, chunk, piece.subspan(split));
        ASSERT_EQ(chunk.finish(), reference(piece)) << at;
        at += len;
    }
    EXPECT_EQ(whole.finish(), reference(data));
}

// Two streams fed different bytes side by side: positions fewer than 64
// bytes apart (the fused kernel's tail), at every pair of block phases, and
// lengths far apart (the longer one's extra blocks go alone).
TEST(Sha256Lanes, TwoSourcesSideBySide) {
    const Bytes data = random_bytes(20000, 8);
    const Bytes lead = random_bytes(128, 9);
    std::mt19937 rng(10);
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "accelerated");
        std::optional<PortableOnly> forced;
        if (portable) forced.emplace();
        for (std::size_t phase_a = 0; phase_a < 64; ++phase_a) {
            for (std::size_t phase_b = 0; phase_b < 64; phase_b += portable ? 9 : 1) {
                // a's bytes begin up to 63 bytes after b's, both end where b's do
                // or up to 63 bytes earlier.
                const std::size_t skip = rng() % 64, short_by = rng() % 64;
                const ByteView for_b = ByteView(data).first(1000 + rng() % 3000);
                const ByteView for_a = for_b.subspan(skip, for_b.size() - skip - short_by);
                sha256::Stream a, b;
                a.update(ByteView(lead).first(phase_a));
                b.update(ByteView(lead).first(phase_b));
                sha256::update_two(a, for_a, b, for_b);
                ASSERT_EQ(a.finish(), reference(concat(ByteView(lead).first(phase_a), for_a)))
                    << phase_a << " " << phase_b;
                ASSERT_EQ(b.finish(), reference(concat(ByteView(lead).first(phase_b), for_b)))
                    << phase_a << " " << phase_b;
            }
        }
        const std::pair<std::size_t, std::size_t> far_apart[] = {{0, 5000}, {5000, 0}, {70, 9000}, {9000, 130}};
        for (auto [len_a, len_b] : far_apart) {
            sha256::Stream a, b;
            a.update(ByteView(lead).first(17));
            b.update(ByteView(lead).first(50));
            sha256::update_two(a, ByteView(data).first(len_a), b, ByteView(data).subspan(1, len_b));
            EXPECT_EQ(a.finish(), reference(concat(ByteView(lead).first(17), ByteView(data).first(len_a)))) << len_a;
            EXPECT_EQ(b.finish(), reference(concat(ByteView(lead).first(50), ByteView(data).subspan(1, len_b))))
                << len_b;
        }
    }
}

// Cuts `data` chunk by chunk with the fused kernels, as the sender and the
// receiver's read-back do, and checks each cut against the chunker and every
// digest against the library. The file streams start `file_phase` bytes into
// a block; the chunk stream is given `chunk_phase` bytes of its own before
// each chunk, so both lanes' phases are exercised, either one ahead.
void expect_fused_like_chunker(ByteView data, const ChunkerConfig& config, std::size_t file_phase,
                               std::size_t chunk_phase) {
    SCOPED_TRACE(::testing::Message() << data.size() << " bytes, file phase " << file_phase << ", chunk phase "
                                      << chunk_phase);
    const Bytes lead = random_bytes(64, 11);
    const ByteView file_lead = ByteView(lead).first(file_phase);
    const ByteView chunk_lead = ByteView(lead).last(chunk_phase);
    sha256::Stream one, file, chunk;
    one.update(file_lead);
    file.update(file_lead);
    std::size_t at = 0;
    while (at < data.size()) {
        const ByteView rest = data.subspan(at);
        const std::size_t expected = first_chunk_len(rest, config);
        ASSERT_EQ(sha256::hash_first_chunk(one, rest, config), expected) << "at " << at;
        chunk.update(chunk_lead);
        ASSERT_EQ(sha256::hash2_first_chunk(file, chunk, rest, config), expected) << "at " << at;
        ASSERT_EQ(chunk.finish(), reference(concat(chunk_lead, rest.first(expected)))) << "at " << at;
        at += expected;
    }
    const Digest32 whole = reference(concat(file_lead, data));
    EXPECT_EQ(one.finish(), whole);
    EXPECT_EQ(file.finish(), whole);
}

// Scanning and hashing side by side cuts exactly where the chunker cuts and
// hashes exactly the chunk: random content (cuts at any offset within a
// block), content cut only at the maximum, the short ends of a file around
// `min` (the fused loop runs no block, or ends on the limit), and small
// configurations where `min` leaves little or no room before it.
TEST(Sha256Lanes, FusedKernelsCutAndHashLikeTheChunker) {
    const ChunkerConfig standard = ChunkerConfig::standard();
    const ChunkerConfig tight = *ChunkerConfig::make(128, 256, 1024);  // smallest `min` the fused loop takes
    const ChunkerConfig tiny = *ChunkerConfig::make(32, 64, 256);      // top-up alone can pass `min`
    const Bytes zeros(600000, 0);
    ASSERT_EQ(first_chunk_len(zeros, standard), standard.max());  // no cut but the maximum
    struct Case {
        Bytes data;
        ChunkerConfig config;
    };
    const std::vector<Case> cases = {
        {random_bytes(700000, 5), standard},
        {zeros, standard},
        {random_bytes(standard.min(), 12), standard},
        {random_bytes(standard.min() + 1, 13), standard},
        {random_bytes(standard.min() + 64, 14), standard},
        {random_bytes(standard.min() + 129, 15), standard},
        {random_bytes(100, 7), standard},
        {random_bytes(30000, 16), tight},
        {random_bytes(8000, 17), tiny},
    };
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "accelerated");
        std::optional<PortableOnly> forced;
        if (portable) forced.emplace();
        for (const Case& c : cases) {
            for (std::size_t file_phase = 0; file_phase < 64; file_phase += portable ? 7 : 1) {
                for (std::size_t chunk_phase : {0u, 1u, 40u, 63u}) {
                    expect_fused_like_chunker(c.data, c.config, file_phase, chunk_phase);
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(Sha256Lanes, PortableAndAcceleratedAgree) {
    const Bytes data = random_bytes(64 * 50, 4);
    const sha256::State init{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    sha256::State fast = init, portable = init;
    sha256::compress(fast, data.data(), 50);
    sha256::compress_portable(portable, data.data(), 50);
    EXPECT_EQ(fast, portable);

    sha256::State a = init, b = init, a_ref = init, b_ref = init;
    sha256::compress2(a, data.data(), b, data.data() + 64, 49);
    sha256::compress_portable(a_ref, data.data(), 49);
    sha256::compress_portable(b_ref, data.data() + 64, 49);
    EXPECT_EQ(a, a_ref);
    EXPECT_EQ(b, b_ref);
}

}  // namespace
}  // namespace kestro
