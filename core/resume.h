// The received-chunk bitmap of one file and the two plans made from it:
// what is left to resume, and which chunks content already held covers.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kestro {

// One bit per chunk, chunk i = bit (i mod 8) of byte (i div 8), least
// significant bit first; a set bit means the chunk is present. The size is
// fixed at creation: never resized.
class TransferBitmap {
public:
    // `new` in the wire vocabulary: a fresh, all-clear bitmap.
    explicit TransferBitmap(std::uint32_t total);
    static TransferBitmap make(std::uint32_t total) { return TransferBitmap(total); }
    // Over a copy of `bytes`, which must be exactly ceil(total / 8) long.
    static Result<TransferBitmap> from_bytes(ByteView bytes, std::uint32_t total);

    Status set(std::uint32_t i);
    // False for an index at or beyond `total`.
    bool is_set(std::uint32_t i) const;
    std::uint32_t count_set() const;
    // Every chunk's bit is set. Equal to count_set() == total for any bitmap
    // built here; for bytes from a peer, stray padding bits do not count.
    bool is_complete() const;
    // Runs of clear bits among chunks 0..total-1: (start, count), ascending.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> missing_ranges() const;
    Bytes to_bytes() const { return bytes_; }

    std::uint32_t total() const { return total_; }
    const Bytes& bytes() const { return bytes_; }

    bool operator==(const TransferBitmap&) const = default;

private:
    TransferBitmap(std::uint32_t total, Bytes bytes) : total_(total), bytes_(std::move(bytes)) {}
    std::uint32_t total_;
    Bytes bytes_;
};

struct ResumePlan {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> missing;  // (start, count)
    std::uint64_t missing_bytes = 0;
    std::uint64_t done_bytes = 0;
    std::uint32_t total_chunks = 0;
    std::uint32_t missing_chunks = 0;
    std::uint32_t progress_bp = 0;  // hundredths of a percent, 0..10000
};

struct DedupVerdict {
    std::vector<std::uint32_t> needed;  // indices whose bit is clear, ascending
    std::uint64_t present_bytes = 0;
    std::uint32_t present_chunks = 0;
    bool complete = false;  // nothing needed
};

// `lengths` are the file's chunk lengths in chunk order; there must be
// exactly `bitmap.total()` of them.
Result<ResumePlan> plan_resume(const TransferBitmap& bitmap, const std::vector<std::uint32_t>& lengths);
Result<DedupVerdict> dedup_verdict(const TransferBitmap& bitmap, const std::vector<std::uint32_t>& lengths);

}  // namespace kestro
