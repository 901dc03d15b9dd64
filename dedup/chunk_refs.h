// Reference counts of chunk digests in one flat open-addressing table: the
// largest structure of the dedup store (one slot per distinct chunk of every
// received file), so one probe should cost one cache line, not a chain of
// heap nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/crypto_port.h"

namespace kestro {

// Keyed with per-store random bits, so bucket placement cannot be predicted
// from outside. Deliberately not noexcept: standard hash maps then keep each
// node's hash, so walking a bucket never rehashes a 32-byte key.
struct DigestHash {
    std::uint64_t k0 = 0, k1 = 0;
    std::size_t operator()(const Digest32& d) const;
};

class ChunkRefTable {
public:
    explicit ChunkRefTable(DigestHash hash) : hash_(hash) {}

    // Count of `key`, 0 when absent.
    std::uint32_t get(const Digest32& key) const;
    // Adds one to the count of `key` (created at 1).
    void increment(const Digest32& key);
    // Lowers the count of `key` by one and removes it when it was at most
    // one; true when the key was removed.
    bool decrement(const Digest32& key);

    std::size_t size() const { return size_; }
    // Room for `n` keys without growing.
    void reserve(std::size_t n);

private:
    struct Slot {
        Digest32 key;
        std::uint32_t count;  // 0: empty slot
    };

    std::size_t home(const Digest32& key) const { return hash_(key) & (slots_.size() - 1); }
    // Index of the slot holding `key`, or of the empty slot where it belongs.
    std::size_t probe(const Digest32& key) const;
    void grow_to(std::size_t capacity);
    void erase_at(std::size_t i);

    DigestHash hash_;
    std::vector<Slot> slots_;  // power-of-two size, at most 5/8 full
    std::size_t size_ = 0;
};

}  // namespace kestro
