// The sender's remembered digests: the SHA-256 and chunk lengths of files
// sent before, keyed by what proves a file unchanged since, so that sending
// an unchanged file again reads none of it.
//
// File .kestro/digests.txt (text, "\n" line ends):
//
//   kestro-digests 1 <chunker min>/<avg>/<max>
//   <device> <inode> <size> <mtime ns> <ctime ns> <name> <lens>
//   ...                                   (one line per file, oldest use first)
//   end <entry count> <sha-256 hex of every byte before this line>
//
// <name> is the file's SHA-256 (64 lowercase hex digits), or "id:" and its
// content identity (transport/content_identity.h) for a file that was
// streamed, whose SHA-256 nobody took; only a protocol-2 receiver knows
// content by that identity.
// <lens> is the chunk lengths joined by "," ("-" for an empty file) and must
// add up to <size>. A file that fails any of these checks, or was written
// for another chunker, is ignored whole: the cache is only ever a shortcut,
// and a wrong manifest would cost more than a scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace kestro::engine {

namespace fs = std::filesystem;

// What proves a file's content unchanged: the same file (device, inode),
// the same size and both times. The change time cannot be set back by any
// program, so once it was old when the content was read, an equal change
// time later means no write happened in between.
struct DigestKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    bool operator==(const DigestKey&) const = default;
};

// The key of an open file; nothing when it cannot be examined or is not a
// regular file.
std::optional<DigestKey> digest_key_of(int fd);

// A change time must be at least this much older than the start of a scan
// for the scan's result to be remembered: a write within the file system's
// clock step after the scan could otherwise leave both times as they were.
inline constexpr std::int64_t kSettledNs = 3'000'000'000;

// Whether a file with this key had settled when a scan began at
// `scan_start_ns` (nanoseconds since 1970, the real-time clock).
bool settled_at(const DigestKey& key, std::int64_t scan_start_ns);
std::int64_t realtime_ns();

struct RememberedDigest {
    std::string digest_hex;           // 64 lowercase hex digits
    std::vector<std::uint32_t> lens;  // adds up to the key's size
    bool by_identity = false;         // `digest_hex` is the content identity
};

fs::path digest_cache_file(const fs::path& root);

// Bounded both in files and in chunk lengths held (the memory and the file
// grow with the lengths, about 7 bytes of text each); the least recently
// used entries go first. Safe to use from several threads.
class DigestCache {
public:
    static constexpr std::size_t kMaxEntries = 4096;
    static constexpr std::size_t kMaxLens = std::size_t{1} << 19;  // about 32 GiB of files

    explicit DigestCache(fs::path file, std::size_t max_entries = kMaxEntries, std::size_t max_lens = kMaxLens);

    // Reads the file the first time it is called; a missing or damaged file
    // leaves the cache empty (and is replaced at the next save).
    void load_once();
    std::optional<RememberedDigest> find(const DigestKey& key);
    // Keeps `value` for `key`; only for content read from a file whose key
    // was the same before and after the read and had settled before it.
    // Values that break the cache's own rules are dropped.
    void remember(const DigestKey& key, RememberedDigest value);
    // Drops what is kept for `key`: a receiver refused the file, or the file
    // turned out other than remembered. The next send reads it afresh.
    void forget(const DigestKey& key);
    // Writes the file when something was remembered since the last save.
    Status save();

    std::size_t entries() const;
    std::size_t lens_held() const;

private:
    struct KeyHash {
        std::size_t operator()(const DigestKey& k) const;
    };
    struct Entry {
        DigestKey key;
        RememberedDigest value;
    };
    void insert_locked(const DigestKey& key, RememberedDigest value);
    void parse_locked(const std::string& text);

    const fs::path file_;
    const std::size_t max_entries_;
    const std::size_t max_lens_;
    mutable std::mutex mu_;
    bool loaded_ = false;
    bool dirty_ = false;
    std::list<Entry> order_;  // front: least recently used
    std::unordered_map<DigestKey, std::list<Entry>::iterator, KeyHash> by_key_;
    std::size_t lens_ = 0;
};

}  // namespace kestro::engine
