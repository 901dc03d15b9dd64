// A file read once, cut into chunks and hashed as it goes, handed out in
// runs of chunks: the sender's scan of a whole file and its streaming of a
// large one are the same reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/chunk.h"
#include "core/crypto_port.h"
#include "core/error.h"
#include "crypto/sha256_lanes.h"

namespace kestro::engine {

class CutAhead;
struct Stretch;

// Chunks in file order: their lengths, SHA-256s and (when asked for) bytes.
struct ChunkRun {
    std::uint32_t first = 0;   // index of the run's first chunk in the file
    std::uint64_t offset = 0;  // where in the file that chunk begins
    std::vector<std::uint32_t> lens;
    std::vector<Digest32> sums;
    // The chunks' bytes back to back; empty when not asked for, or when the
    // run was cut on a helper (`ChunkRuns::read_again` reads them then).
    Bytes data;
    std::uint64_t bytes() const;
    bool empty() const { return lens.empty(); }
};

class ChunkRuns {
public:
    // Reads `file` from its start, by position, with the standard chunking;
    // `closing` set stops it with "已被用户取消".
    ChunkRuns(std::FILE* file, const std::atomic<bool>& closing);
    // Reads [from, to) of the open file `fd`, as if the file began at `from`.
    ChunkRuns(int fd, std::uint64_t from, std::uint64_t to, const std::atomic<bool>& closing);
    ~ChunkRuns();
    ChunkRuns(const ChunkRuns&) = delete;
    ChunkRuns& operator=(const ChunkRuns&) = delete;

    // The next chunks until they hold at least `at_least` bytes or the file
    // ends (empty at the end). `keep`: with their bytes.
    Result<ChunkRun> next(std::uint64_t at_least, bool keep);
    // The same into `run`, whose buffers are reused: a streamed file goes
    // through two runs' worth of memory, allocated (and faulted in) once.
    Status next_into(ChunkRun& run, std::uint64_t at_least, bool keep);
    bool ended() const { return ended_; }
    // The SHA-256 of every byte read, once ended; not after `chunks_only`.
    Digest32 whole();
    // From the next run on, only the chunks' digests are taken: a streamed
    // file is named by its content identity, and the file's SHA-256 would
    // cost as much hashing again.
    void chunks_only() { whole_wanted_ = false; }
    // After `chunks_only`: the rest of the file up to `size` is split among
    // this reader and `helpers` threads, each cutting and hashing its own
    // stretch meanwhile. The runs handed out stay exactly the chunks a
    // single reader finds; those a helper found come without their bytes.
    // A share holds at most `most` bytes; a larger rest goes in rounds.
    void share_out(std::uint64_t size, unsigned helpers, std::uint64_t most = std::uint64_t{512} << 20);
    // Reads the chunk at `offset` again into `out`, which has its length:
    // false when those bytes no longer hash to `sum`, the file having
    // changed since the helper read them.
    Result<bool> read_again(std::uint64_t offset, const Digest32& sum, std::span<std::uint8_t> out) const;

private:
    // Starts reading at `offset`, a cut of the file's own.
    void read_from(std::uint64_t offset);
    // Begins taking the next stretch's chunks where the file's cut at
    // `pos_` is one of the stretch's; drops stretches passed unmet.
    void meet_stretch();
    // The next chunk of the stretch being taken, into `run`; its length.
    std::uint32_t take_ahead(ChunkRun& run);
    void share_next();
    // The first stretch is passed: the next one is looked through, or the
    // next round shared out.
    void passed_stretch();

    const ChunkerConfig config_ = ChunkerConfig::standard();
    const int fd_;
    const std::uint64_t to_;
    StreamChunker chunker_;
    std::uint64_t pos_ = 0;  // where the next chunk begins
    const std::atomic<bool>& closing_;
    // With the processor's SHA extensions the chunker's scan and both hashes
    // run side by side in one loop; otherwise each chunk is hashed after it
    // is cut.
    const bool fused_ = sha256::accelerated();
    sha256::Stream whole_, piece_;
    const CryptoProvider library_;
    std::unique_ptr<Hasher> whole_library_;
    std::uint32_t next_index_ = 0;
    bool ended_ = false;
    bool whole_wanted_ = true;
    // Stretches not yet passed, in file order. The first is either being
    // taken (`stretch_`, from its chunk `taking_` on), or looked through for
    // `pos_`: `probe_` is its first chunk that begins at `probe_at_`, the
    // first such start not below the reader's last cut.
    std::deque<std::unique_ptr<CutAhead>> ahead_;
    const Stretch* stretch_ = nullptr;
    std::size_t taking_ = 0;
    std::size_t probe_ = 0;
    std::uint64_t probe_at_ = 0;
    std::uint64_t share_to_ = 0, most_ = 0;
    unsigned helpers_ = 0;
};

// The whole file in one go: chunk lengths, every chunk's SHA-256 and the
// file's (lowercase hex).
struct FirstPass {
    std::uint64_t size = 0;
    std::vector<std::uint32_t> lens;
    std::string digest_hex;
    // Every chunk's SHA-256, for a protocol-2 receiver that holds some of
    // them in other files; empty when the pass came from the cache.
    std::vector<Digest32> sums;
    // `digest_hex` is the content identity (remembered from a streamed
    // file), not the SHA-256.
    bool by_identity = false;
};
// What is left of a file whose first run was read already (or all of it,
// from an empty first run).
Result<FirstPass> scan_rest(ChunkRun first, ChunkRuns& runs);

}  // namespace kestro::engine
