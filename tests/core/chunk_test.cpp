/*
 * Pins down how a byte buffer is cut into content-defined chunks, and that cutting it as a stream
 * gives the same result as cutting it whole. Seeded random data goes through split, whose ranges
 * are compared with a slow reference loop and then checked for coverage and size limits. The
 * stream tests feed equal data through a temporary file or a callback, collect the chunks with
 * drain, and expect the ranges split returns. Further tests fix sample table entries, the accepted
 * sizes, the stability of boundaries after an insertion, and the error a failed read produces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "core/chunk.h"

using namespace kestro;

namespace {

// The standard fixes the output of mt19937_64, so a given n and seed yield the same bytes on every
// platform and a failure can be repeated. One 64-bit draw is spent per byte and its low 8 bits are
// kept.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    Bytes b(n);
    std::mt19937_64 rng(seed);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// The boundary rule written as plainly as possible, one byte at a time, to
// check the tuned loop against.
std::vector<ChunkRange> reference_split(ByteView data, std::uint64_t min, std::uint64_t avg,
                                        std::uint64_t max) {
    std::vector<ChunkRange> out;
    std::uint64_t p = 0;
    while (p < data.size()) {
        std::uint64_t remaining = data.size() - p;
        // A tail no longer than min becomes one chunk without hashing, which is why the last chunk
        // alone may be shorter than min.
        if (remaining <= min) {
            out.push_back({p, static_cast<std::uint32_t>(remaining)});
            break;
        }
        std::uint64_t limit = std::min(remaining, max);
        // The hash restarts at zero for every chunk, so a cut depends only on bytes after the
        // chunk's start. If no position matches, len stays at limit and the cut is forced.
        std::uint64_t h = 0, len = limit;
        // The first min bytes are never hashed. The byte at i is hashed before the test but
        // belongs to the next chunk, so a match at i = min gives a chunk of exactly min bytes.
        for (std::uint64_t i = min; i < limit; ++i) {
            h = h * 2 + kGearTable[data[p + i]];
            // avg is a power of two, so avg - 1 masks the low bits: 65536 gives 0xFFFF. Since h
            // doubles per byte, those 16 bits depend on the last 16 bytes at most, which lets
            // boundaries realign after an edit.
            if ((h & (avg - 1)) == 0) {
                len = i;
                break;
            }
        }
        out.push_back({p, static_cast<std::uint32_t>(len)});
        p += len;
    }
    return out;
}

// A source that hands out the bytes in short, uneven reads, like a pipe.
StreamChunker::ReadFn dribble(const Bytes& data, std::size_t& pos, std::uint64_t seed) {
    // data and pos are captured by reference and must outlive the returned function; the generator
    // lives inside the lambda, hence mutable.
    return [&data, &pos, rng = std::mt19937_64(seed)](std::span<std::uint8_t> buf) mutable
           -> std::expected<std::size_t, std::error_code> {
        // The wanted size runs from 1 to 70000, so with a non-empty buffer a return of 0 happens
        // only once the data is used up.
        std::size_t want = std::min<std::size_t>(buf.size(), 1 + rng() % 70000);
        std::size_t n = std::min(want, data.size() - pos);
        std::memcpy(buf.data(), data.data() + pos, n);
        pos += n;
        return n;
    };
}

std::vector<ChunkRange> drain(StreamChunker& chunker, const Bytes& data) {
    std::vector<ChunkRange> out;
    for (;;) {
        auto c = chunker.next();
        EXPECT_TRUE(c) << c.error().display();
        // EXPECT_TRUE does not stop the function, so an error has to leave the loop here, as does
        // the empty optional that marks the end.
        if (!c || !*c) break;
        const auto& chunk = **c;
        // The bytes handed out are the file's bytes at that offset.
        EXPECT_TRUE(std::equal(chunk.bytes.begin(), chunk.bytes.end(), data.begin() + chunk.offset));
        out.push_back({chunk.offset, static_cast<std::uint32_t>(chunk.bytes.size())});
    }
    return out;
}

}  // namespace

TEST(GearTable, MatchesAnIndependentSplitMix64) {
    // Computed separately (Python, arbitrary-precision integers masked to
    // 64 bits) from the seed 'LDRAGEAR'.
    static_assert(kGearTable[0] == 0xACAE6CA7297A8C72ULL);
    EXPECT_EQ(kGearTable[1], 0xFFD6A7A98B04C922ULL);
    EXPECT_EQ(kGearTable[2], 0xA56C73B7A4B30F9FULL);
    EXPECT_EQ(kGearTable[127], 0x6E1F70C2D61342B7ULL);
    EXPECT_EQ(kGearTable[255], 0x026A38942AE3D060ULL);
}

TEST(ChunkerConfig, ValidAndInvalidSizes) {
    auto ok = ChunkerConfig::make(16384, 65536, 262144);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, ChunkerConfig::standard());
    EXPECT_TRUE(ChunkerConfig::make(1, 2, 3));

    // Each row breaks a different part of the rule: zero min, min equal to avg, avg equal to max,
    // avg not a power of two, zero avg, min above avg, and max one past the 32-bit range.
    struct Case {
        std::uint64_t min, avg, max;
    } bad[] = {
        {0, 65536, 262144},       {65536, 65536, 262144}, {16384, 65536, 65536},
        {16384, 65535, 262144},   {16384, 0, 262144},     {300000, 65536, 262144},
        {16384, 65536, 1ULL << 32},  // a chunk length must fit 32 bits
    };
    for (const auto& c : bad) {
        auto r = ChunkerConfig::make(c.min, c.avg, c.max);
        ASSERT_FALSE(r) << c.min << " " << c.avg << " " << c.max;
        EXPECT_EQ(r.error(), KestroError::invalid_argument(
                                 "分块参数非法：min=" + std::to_string(c.min) + " avg=" +
                                 std::to_string(c.avg) + " max=" + std::to_string(c.max) +
                                 "（要求 0 < min < avg < max 且 avg 为 2 的幂）"));
    }
}

TEST(Split, SizesAtTheEdges) {
    auto cfg = ChunkerConfig::standard();
    EXPECT_TRUE(split({}, cfg).empty());
    EXPECT_EQ(count_chunks({}, cfg), 0u);

    auto exact = split(random_bytes(16384, 1), cfg);
    ASSERT_EQ(exact.size(), 1u);
    EXPECT_EQ(exact[0], (ChunkRange{0, 16384}));

    auto over = split(random_bytes(16385, 2), cfg);
    ASSERT_FALSE(over.empty());
    // With 16385 bytes just one position, 16384, can be tested. The result is either 16384 + 1 or
    // a single chunk of 16385, so the test checks the bound and the sum, not the count.
    EXPECT_GE(over[0].len, 16384u);
    std::uint64_t sum = 0;
    for (auto r : over) sum += r.len;
    EXPECT_EQ(sum, 16385u);

    // A run of equal bytes never meets the mask: maximum-size chunks only.
    auto zeros = split(Bytes(1 << 20, 0), cfg);
    // After n equal bytes the hash is the table entry times 2^n - 1, an odd factor. Entry 0 ends
    // in 0x8C72, so the low 16 bits never become zero, and 1048576 / 262144 gives 4 forced chunks.
    ASSERT_EQ(zeros.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(zeros[k], (ChunkRange{k * 262144, 262144}));
}

TEST(Split, MatchesTheByteByByteRuleAndItsInvariants) {
    struct Cfg {
        std::uint64_t min, avg, max;
    } cfgs[] = {{16384, 65536, 262144}, {64, 256, 1024}, {1, 2, 3}, {5, 8, 4096}};
    for (const auto& c : cfgs) {
        auto cfg = ChunkerConfig::make(c.min, c.avg, c.max).value();
        // One byte takes the tail path in all four configurations, while 4099 lies just above the
        // 4096 maximum of the last one.
        for (std::size_t size : {std::size_t{1}, std::size_t{4099}, std::size_t{3} << 20}) {
            Bytes data = random_bytes(size, size ^ c.avg);
            auto got = split(data, cfg);
            ASSERT_EQ(got, reference_split(data, c.min, c.avg, c.max)) << c.avg << " " << size;
            EXPECT_EQ(count_chunks(data, cfg), got.size());
            std::uint64_t next = 0;
            for (std::size_t k = 0; k < got.size(); ++k) {
                EXPECT_EQ(got[k].offset, next);
                EXPECT_LE(got[k].len, c.max);
                if (k + 1 < got.size()) {
                    EXPECT_GE(got[k].len, c.min);
                }
                next += got[k].len;
            }
            // Offsets that follow on from each other and end at size prove there is no gap or
            // overlap.
            EXPECT_EQ(next, size);
        }
    }
}

TEST(Split, BoundariesSurviveAnInsertionNearTheStart) {
    auto cfg = ChunkerConfig::standard();
    Bytes before = random_bytes(8 << 20, 99);
    Bytes after = before;
    Bytes inserted = random_bytes(100, 7);
    after.insert(after.begin() + 5000, inserted.begin(), inserted.end());

    std::set<std::uint64_t> ends_after;
    for (auto r : split(after, cfg)) ends_after.insert(r.offset + r.len);
    auto old = split(before, cfg);
    // Maximum-size cuts alone would give 32 chunks for 8 MiB, so more than 50 shows that content
    // decides many of the boundaries.
    ASSERT_GT(old.size(), 50u);
    std::size_t kept = 0, considered = 0;
    for (auto r : old) {
        std::uint64_t end = r.offset + r.len;
        if (end <= 5000) continue;
        ++considered;
        // Old ends move by the 100 inserted bytes: an end at 200000 counts as kept if the new
        // split has one at 200100.
        kept += ends_after.count(end + inserted.size());
    }
    // Only the chunk holding the insertion (and at most the next one while
    // the hash resynchronises) may change.
    EXPECT_GE(kept + 2, considered);
}

TEST(StreamChunker, GivesTheSameChunksAsSplitOverAFile) {
    auto cfg = ChunkerConfig::standard();
    // The sizes sit on and beside min, max and twice max, where buffer refills and forced cuts are
    // most likely to disagree with split.
    const std::size_t sizes[] = {0,      1,      16383,  16384,  16385,      262143,
                                 262144, 262145, 524288, 524289, 786432 + 7, (5u << 20) + 13};
    for (std::size_t size : sizes) {
        Bytes data = random_bytes(size, size + 1);
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        if (!data.empty()) {
            ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        }
        // A stream must be repositioned between writing and reading; without this the chunker
        // would also start at the end of the data.
        std::rewind(f);
        auto chunker = StreamChunker::over_file(f, cfg);
        EXPECT_EQ(drain(chunker, data), split(data, cfg)) << size;
        std::fclose(f);
    }
}

TEST(StreamChunker, ShortReadsAndSmallConfigurations) {
    struct Case {
        ChunkerConfig cfg;
        std::size_t size;
    } cases[] = {
        {ChunkerConfig::standard(), (3u << 20) + 5},
        {ChunkerConfig::make(64, 256, 1024).value(), 300000},
        {ChunkerConfig::make(100000, 131072, 600000).value(), (2u << 20) + 1},  // max > read size
    };
    for (const auto& c : cases) {
        Bytes data = random_bytes(c.size, c.size);
        std::size_t pos = 0;
        StreamChunker chunker(dribble(data, pos, c.size), c.cfg);
        EXPECT_EQ(drain(chunker, data), split(data, c.cfg)) << c.size;
    }
}

TEST(StreamChunker, ReadFailureIsAnIoError) {
    Bytes data = random_bytes(600000, 3);
    int calls = 0;
    StreamChunker chunker(
        [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::error_code> {
            // EIO is raised from the second call on; its value is the 5 at the end of the expected
            // message.
            if (++calls > 1) return std::unexpected(std::error_code(EIO, std::generic_category()));
            std::memcpy(buf.data(), data.data(), buf.size());
            return buf.size();
        },
        ChunkerConfig::standard());
    // The first read fills one maximum chunk's worth; the failure surfaces
    // when the chunker has to read again.
    auto r = chunker.next();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    r = chunker.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().detail, "读取待分块数据失败：磁盘读写出错（错误码 5）");
}
