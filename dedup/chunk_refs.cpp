// Linear-probing table of chunk-digest reference counts with backward-shift
// deletion (no tombstones, so probes stay short after many removals).
#include "dedup/chunk_refs.h"

#include <cstring>

namespace kestro {

std::size_t DigestHash::operator()(const Digest32& d) const {
    std::uint64_t w[4];
    std::memcpy(w, d.data(), sizeof w);
    // Keyed multiply-xor mixing over all 256 bits.
    std::uint64_t h = (w[0] ^ k0) * 0x9E3779B97F4A7C15ULL;
    h = (h ^ (h >> 29) ^ w[1]) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ (h >> 32) ^ w[2] ^ k1) * 0x94D049BB133111EBULL;
    h = (h ^ (h >> 29) ^ w[3]) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

std::size_t ChunkRefTable::probe(const Digest32& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key);
    while (slots_[i].count != 0 && slots_[i].key != key) i = (i + 1) & mask;
    return i;
}

std::uint32_t ChunkRefTable::get(const Digest32& key) const {
    if (size_ == 0) return 0;
    return slots_[probe(key)].count;
}

void ChunkRefTable::reserve(std::size_t n) {
    std::size_t want = 16;
    while (want * 5 / 8 < n) want *= 2;
    if (want > slots_.size()) grow_to(want);
}

void ChunkRefTable::grow_to(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{{}, 0});
    const std::size_t mask = capacity - 1;
    for (const Slot& s : old) {
        if (s.count == 0) continue;
        std::size_t i = home(s.key);
        while (slots_[i].count != 0) i = (i + 1) & mask;
        slots_[i] = s;
    }
}

void ChunkRefTable::increment(const Digest32& key) {
    if ((size_ + 1) * 8 > slots_.size() * 5) grow_to(slots_.empty() ? 16 : slots_.size() * 2);
    Slot& s = slots_[probe(key)];
    if (s.count == 0) {
        s.key = key;
        ++size_;
    }
    ++s.count;
}

bool ChunkRefTable::decrement(const Digest32& key) {
    if (size_ == 0) return false;
    std::size_t i = probe(key);
    Slot& s = slots_[i];
    if (s.count == 0) return false;
    if (s.count > 1) {
        --s.count;
        return false;
    }
    erase_at(i);
    return true;
}

// Empties slot i and pulls later members of the same probe run back into the
// gap, so that every key stays reachable from its home without tombstones.
void ChunkRefTable::erase_at(std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t gap = i;
    std::size_t j = i;
    for (;;) {
        j = (j + 1) & mask;
        if (slots_[j].count == 0) break;
        std::size_t h = home(slots_[j].key);
        // The entry at j may move into the gap only if its home is not in
        // the cyclic interval (gap, j].
        bool home_after_gap = gap <= j ? (gap < h && h <= j) : (gap < h || h <= j);
        if (!home_after_gap) {
            slots_[gap] = slots_[j];
            gap = j;
        }
    }
    slots_[gap].count = 0;
    --size_;
}

}  // namespace kestro
