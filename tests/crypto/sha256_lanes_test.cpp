// Our SHA-256 checked against the published vectors and the library's digest:
// every length around the block and padding edges, pieces of any size, two
// streams side by side in different block phases, and the portable form
// against the accelerated one.
#include <gtest/gtest.h>

#include <random>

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

TEST(Sha256Lanes, EveryLengthAndAnyPiecesMatchTheLibrary) {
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

// Scanning and hashing side by side cuts exactly where the chunker cuts and
// hashes exactly the chunk: random content, content cut only at the
// maximum, and the short ends of a file.
TEST(Sha256Lanes, HashFirstChunkCutsLikeTheChunker) {
    const ChunkerConfig config = ChunkerConfig::standard();
    Bytes zeros(700000, 0);
    for (const Bytes& data : {random_bytes(3000000, 5), zeros, random_bytes(20000, 6), random_bytes(100, 7)}) {
        sha256::Stream whole;
        std::size_t at = 0, chunks = 0;
        while (at < data.size()) {
            ByteView rest = ByteView(data).subspan(at);
            const std::size_t expected = first_chunk_len(rest, config);
            ASSERT_EQ(sha256::hash_first_chunk(whole, rest, config), expected) << at;
            at += expected;
            ++chunks;
        }
        EXPECT_EQ(whole.finish(), reference(data)) << data.size() << " bytes, " << chunks << " chunks";

        // Two streams: the file's digest and each chunk's own.
        sha256::Stream file, chunk;
        for (at = 0; at < data.size();) {
            ByteView rest = ByteView(data).subspan(at);
            const std::size_t expected = first_chunk_len(rest, config);
            ASSERT_EQ(sha256::hash2_first_chunk(file, chunk, rest, config), expected) << at;
            ASSERT_EQ(chunk.finish(), reference(rest.first(expected))) << at;
            at += expected;
        }
        EXPECT_EQ(file.finish(), reference(data));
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
