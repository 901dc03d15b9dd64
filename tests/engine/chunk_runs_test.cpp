// A streamed file's rest cut on helper threads as well as the reader's own:
// whatever the content and however the stretches fall, the runs handed out
// are exactly the chunks one reader finds, and a chunk read again after its
// file changed is told apart.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "crypto/registry.h"
#include "engine/chunk_runs.h"
#include "tests/support/temp_dir.h"

using namespace kestro;
using namespace kestro::engine;
using namespace kestro::test;

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_read(const std::filesystem::path& p) { return FilePtr(std::fopen(p.string().c_str(), "rb")); }

Digest32 sha(ByteView bytes) { return provider_for(CryptoSuiteId::International).digest->digest(bytes); }

std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Every run of a file read as a stream: after the first run, the rest is
// shared out among `helpers`, at most `most` bytes a share.
struct Read {
    std::vector<ChunkRun> runs;
    std::size_t unkept = 0;  // runs a helper cut, handed out without bytes
    std::uint64_t ahead_bytes = 0;  // their bytes
};

Read read_runs(std::FILE* file, std::uint64_t size, unsigned helpers, std::uint64_t most, std::uint64_t run_bytes) {
    std::atomic<bool> closing{false};
    ChunkRuns runs(file, closing);
    Read read;
    auto first = runs.next(run_bytes, true);
    EXPECT_TRUE(first.has_value());
    read.runs.push_back(std::move(*first));
    runs.chunks_only();
    runs.share_out(size, helpers, most);
    while (!runs.ended()) {
        auto run = runs.next(run_bytes, true);
        EXPECT_TRUE(run.has_value());
        if (!run || run->empty()) break;
        read.unkept += run->data.empty();
        if (run->data.empty()) read.ahead_bytes += run->bytes();
        read.runs.push_back(std::move(*run));
    }
    return read;
}

}  // namespace

TEST(ChunkRuns, SharedOutTheRunsAreTheChunksOneReaderFinds) {
    const std::size_t kRun = std::size_t{1} << 20;
    struct Case {
        const char* what;
        std::string content;
        unsigned helpers;
        bool helpers_used;  // some run came from a helper
        std::uint64_t most = std::uint64_t{512} << 20;
        std::uint64_t least_ahead = 0;  // of the chunks, at least this much a helper's
    };
    const std::string zeros(std::size_t{7} << 20, '\0');
    const std::string random = noise(std::size_t{9} << 20, 7);
    std::string repeated;
    while (repeated.size() < (std::size_t{6} << 20)) repeated += noise(100000, 3);
    const Case cases[] = {
        {"random, three helpers", random, 3, true},
        {"random, one helper", random, 1, true},
        {"random, none", random, 0, false},
        // Zeros cut at the longest length from wherever a reader starts, so
        // a helper's cuts never meet the file's: the reader cuts it all.
        {"zeros never meet", zeros + std::string(100, 'x'), 2, false},
        {"zeros, then content where they meet", zeros.substr(0, 3 << 20) + random.substr(0, 5 << 20), 1, true},
        {"one block repeated", repeated, 2, true},
        // A megabyte a share: the rest goes in rounds, each started once
        // the reader has passed the last.
        {"in rounds", random, 1, true, std::uint64_t{1} << 20, std::uint64_t{3} << 20},
        {"in rounds among three", random, 3, true, std::uint64_t{1} << 20, std::uint64_t{4} << 20},
        {"a rest too small to share", random.substr(0, (1 << 20) + 300000), 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const auto path = t.path() / "f.bin";
        write_file(path, c.content);
        auto file = open_read(path);
        ASSERT_TRUE(file);
        Read read = read_runs(file.get(), c.content.size(), c.helpers, c.most, kRun);
        EXPECT_EQ(read.unkept > 0, c.helpers_used);
        EXPECT_GE(read.ahead_bytes, c.least_ahead);

        const ByteView all(reinterpret_cast<const std::uint8_t*>(c.content.data()), c.content.size());
        const auto want = split(all, ChunkerConfig::standard());
        std::size_t i = 0;
        std::uint64_t at = 0;
        for (const ChunkRun& run : read.runs) {
            ASSERT_EQ(run.first, i);
            ASSERT_EQ(run.offset, at);
            if (!run.data.empty()) {
                EXPECT_TRUE(std::ranges::equal(run.data, all.subspan(at, run.bytes())));
            }
            for (std::size_t k = 0; k < run.lens.size(); ++k, ++i) {
                ASSERT_LT(i, want.size());
                ASSERT_EQ(run.lens[k], want[i].len) << "chunk " << i;
                ASSERT_EQ(run.sums[k], sha(all.subspan(want[i].offset, want[i].len))) << "chunk " << i;
                at += run.lens[k];
            }
        }
        EXPECT_EQ(i, want.size());
        EXPECT_EQ(at, c.content.size());
    }
}

TEST(ChunkRuns, AChunkReadAgainIsCheckedAgainstItsDigest) {
    TempDir t;
    const auto path = t.path() / "f.bin";
    std::string content = noise(std::size_t{6} << 20, 11);
    write_file(path, content);
    auto file = open_read(path);
    ASSERT_TRUE(file);
    std::atomic<bool> closing{false};
    ChunkRuns runs(file.get(), closing);
    ASSERT_TRUE(runs.next(std::uint64_t{1} << 20, true));
    runs.chunks_only();
    runs.share_out(content.size(), 1);
    std::optional<ChunkRun> cut_ahead;
    while (!runs.ended() && !cut_ahead) {
        auto run = runs.next(std::uint64_t{1} << 20, true);
        ASSERT_TRUE(run);
        if (!run->empty() && run->data.empty()) cut_ahead = std::move(*run);
    }
    ASSERT_TRUE(cut_ahead) << "no run came from the helper";
    Bytes out(cut_ahead->lens[0]);
    auto same = runs.read_again(cut_ahead->offset, cut_ahead->sums[0], out);
    ASSERT_TRUE(same);
    EXPECT_TRUE(*same);
    EXPECT_TRUE(std::ranges::equal(out, ByteView(reinterpret_cast<const std::uint8_t*>(content.data()) + cut_ahead->offset, out.size())));

    // Changed in place, and cut short, since the helper read it.
    content[cut_ahead->offset + 5] ^= 1;
    write_file(path, content);
    same = runs.read_again(cut_ahead->offset, cut_ahead->sums[0], out);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    std::filesystem::resize_file(path, cut_ahead->offset + 10);
    same = runs.read_again(cut_ahead->offset, cut_ahead->sums[0], out);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
}

// A send that fails mid-file leaves its helpers mid-stretch: they stop and
// are joined before the file they read is closed (the sanitizer builds see
// any helper left reading).
TEST(ChunkRuns, AReaderLeftEarlyStopsItsHelpers) {
    TempDir t;
    const auto path = t.path() / "f.bin";
    write_file(path, noise(std::size_t{48} << 20, 5));
    std::atomic<bool> closing{false};
    for (unsigned helpers : {1u, 3u}) {
        auto file = open_read(path);
        ASSERT_TRUE(file);
        ChunkRuns runs(file.get(), closing);
        ASSERT_TRUE(runs.next(std::uint64_t{1} << 20, true));
        runs.chunks_only();
        runs.share_out(std::uint64_t{48} << 20, helpers);
    }
}
