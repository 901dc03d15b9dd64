// Content-defined chunking: the gear-hash chunker over a buffer in memory
// and its streaming form over a file. Same content, same chunks, anywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "core/error.h"

namespace kestro {

// min < avg < max, avg a power of two. Only `make` builds one, so every
// configuration in use is valid (a bad one could cut empty chunks forever).
class ChunkerConfig {
public:
    // `new` in the wire vocabulary; C++ reserves that word.
    static Result<ChunkerConfig> make(std::uint64_t min, std::uint64_t avg, std::uint64_t max);
    // 16 KiB / 64 KiB / 256 KiB: what every transfer and the dedup index use.
    static ChunkerConfig standard() { return ChunkerConfig(16384, 65536, 262144); }

    std::uint64_t min() const { return min_; }
    std::uint64_t avg() const { return avg_; }
    std::uint64_t max() const { return max_; }
    std::uint64_t mask() const { return avg_ - 1; }

    bool operator==(const ChunkerConfig&) const = default;

private:
    ChunkerConfig(std::uint64_t min, std::uint64_t avg, std::uint64_t max)
        : min_(min), avg_(avg), max_(max) {}
    std::uint64_t min_, avg_, max_;
};

struct ChunkRange {
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
    bool operator==(const ChunkRange&) const = default;
};

// Entry i is the (i+1)-th output of SplitMix64 seeded with "LDRAGEAR" read
// big-endian. Both ends of a transfer must use exactly this table.
using GearTable = std::array<std::uint64_t, 256>;

constexpr GearTable make_gear_table() {
    GearTable t{};
    std::uint64_t state = 0x4C44524147454152ULL;
    for (auto& entry : t) {
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        entry = z ^ (z >> 31);
    }
    return t;
}

inline constexpr GearTable kGearTable = make_gear_table();

// Length of the first chunk of `data` (0 only for empty input).
std::size_t first_chunk_len(ByteView data, const ChunkerConfig& config);

// Ordered, contiguous ranges covering `data` exactly; empty for empty input.
std::vector<ChunkRange> split(ByteView data, const ChunkerConfig& config);
std::size_t count_chunks(ByteView data, const ChunkerConfig& config);

struct StreamChunk {
    std::uint64_t offset = 0;
    ByteView bytes;  // valid until the next call of next()
};

// Chunks a readable source without holding it whole: at most `max` plus one
// read of 256 KiB in memory. Yields exactly the chunks `split` gives for the
// whole content.
class StreamChunker {
public:
    static constexpr std::size_t kReadSize = 262144;

    // Reads up to buf.size() bytes into buf; 0 means end of input.
    using ReadFn = std::function<std::expected<std::size_t, std::error_code>(std::span<std::uint8_t>)>;

    StreamChunker(ReadFn read, ChunkerConfig config);
    // Reads from the file's current position; the caller keeps it open.
    static StreamChunker over_file(std::FILE* file, ChunkerConfig config);

    // The next chunk, nothing at the end, or `Io` "读取待分块数据失败：…".
    Result<std::optional<StreamChunk>> next();
    // The same with the cut found by `cut(pending)`, which must find exactly
    // what `first_chunk_len` finds: for a caller that does more in the scan.
    template <class Cut>
    Result<std::optional<StreamChunk>> next_with(Cut&& cut) {
        begin_ += handed_out_;
        handed_out_ = 0;
        if (auto filled = fill(); !filled) return fail(filled.error());
        if (begin_ == end_) return std::optional<StreamChunk>{};
        ByteView pending(buf_.get() + begin_, end_ - begin_);
        const std::size_t len = cut(pending);
        StreamChunk chunk{offset_, pending.first(len)};
        handed_out_ = len;
        offset_ += len;
        return std::optional<StreamChunk>{chunk};
    }

private:
    Status fill();
    void compact();

    ReadFn read_;
    ChunkerConfig config_;
    // Pending bytes are buf_[begin_, end_). Not cleared when allocated: every
    // byte is read into it before use, and a small file never touches most
    // of it.
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;       // file offset of buf_[begin_]
    std::size_t handed_out_ = 0;     // length of the chunk returned last
    bool eof_ = false;
};

}  // namespace kestro
