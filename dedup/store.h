// The dedup store: an index of every file this machine has received (whole
// digest, size, name, landing path, chunk digests and lengths), kept in
// memory as two hash maps and on disk as root/.kestro/index/objects.idx.
//
// objects.idx, UTF-8, lines ended by a line feed: the two header lines
// below, then one line per entry, fields joined by "|" without blanks:
//
//   #  field                form
//   -  -------------------  ------------------------------------------------
//   1  whole-file digest    64 lowercase hex digits
//   2  size                 decimal bytes
//   3  chunk count          decimal
//   4  file name            "|" as "_", line feed and carriage return as " "
//   5  landing path         escaped like the name; empty when none
//   6  chunk lengths        decimals joined by ","; empty when unknown
//   7  chunk digests        64-hex digests joined by ","
//   8  landed time          decimal nanoseconds since 1970-01-01 UTC: the
//                           landed file's modification time when indexed;
//                           absent when unknown
//
// Older files have five fields (1, 2, 3, 4, then the chunk digests) or
// seven (no landed time); both load, and an entry without a landed time is
// never answered "held" until its content is received again. Readers skip
// comment, blank and malformed lines; a later line for a known digest
// replaces the entry, which is how a save that appends records a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chunk.h"
#include "core/crypto_port.h"
#include "core/error.h"
#include "core/resume.h"
#include "dedup/chunk_refs.h"
#include "platform/files.h"

namespace kestro {

namespace fs = std::filesystem;

inline constexpr const char* kIndexHeader1 = "# Kestro 去重索引 v2";
inline constexpr const char* kIndexHeader2 =
    "# 格式：整文件摘要 | 大小 | 块数 | 文件名 | 落盘路径 | 块长度列表 | 块摘要列表";

// Digest blocks: memory stays flat whatever the file size.
inline constexpr std::size_t kDigestBlock = 262144;

struct ObjectEntry {
    std::string name;                          // as the sender gave it
    std::vector<Digest32> chunk_digests;       // one per chunk, in order
    std::vector<std::uint32_t> chunk_lengths;  // empty for entries of the older layout
    std::optional<std::string> landing_path;   // absolute path (UTF-8) of the landed file
    Digest32 digest{};                         // whole-file digest, the key
    std::uint64_t size = 0;
    // Modification time of the landed file when it was indexed (nanoseconds
    // since 1970-01-01 UTC); unknown for entries of older index files.
    std::optional<std::int64_t> landed_mtime_ns;

    std::size_t chunk_count() const { return chunk_digests.size(); }
    // The landed copy still holds exactly the indexed content, as far as the
    // file system shows without reading it: a regular file at the landing
    // path with the entry's size and the recorded modification time. An
    // entry without a recorded time cannot tell an edited copy from the
    // original and is never on disk.
    bool is_on_disk() const;
    // Every chunk present.
    TransferBitmap presence_bitmap() const;

    bool operator==(const ObjectEntry&) const = default;
};

class ObjectStore {
public:
    // Applies the data-root placement rule (its `Policy` error unchanged);
    // reads nothing.
    static Result<ObjectStore> open(const fs::path& root);

    const fs::path& root() const { return root_; }
    fs::path index_file() const;

    // Adds the index file's entries; a missing file gives 0. Only an
    // unreadable existing file is an error: bad lines are skipped.
    Result<std::size_t> load();
    // Writes the store to the index file. When the file is unchanged since
    // this store loaded or saved it and entries were only inserted since,
    // their lines are appended (a torn line is skipped by `load`). Otherwise
    // the whole index is rewritten through objects.idx.tmp, flushed to
    // stable storage and renamed over the index. On failure the old index
    // stays.
    Status save() const;
    // `save` for an index that other processes of the data root write as
    // well: under the index's lock file, the lines another process wrote
    // since this store last read or wrote the file are taken in first, so
    // neither process's entries are lost.
    Status save_shared();

    // Adds the entry; an entry with a landing path but no recorded time gets
    // its landed file's time now. For a digest already known the entry is
    // dropped (false), unless the known copy is no longer on disk (deleted,
    // edited, replaced) and the new one is: then the new landing replaces
    // the entry (true), so that content is instant again.
    bool insert(ObjectEntry entry);
    const ObjectEntry* lookup(const Digest32& digest) const;
    // Number of chunk digests no longer referenced by any entry.
    std::size_t remove(const Digest32& digest);
    // The entry only when its landed copy is still on disk (`is_on_disk`):
    // "held" is never answered for a copy that was deleted or changed.
    // `digest` is either the file's SHA-256 or its content identity
    // (transport/content_identity.h); every entry is found by both.
    const ObjectEntry* instant_transfer(const Digest32& digest) const;
    // Which chunks of a file a peer describes are already held here.
    Result<DedupVerdict> plan_against(const ObjectEntry& offered) const;

    // Builds (does not insert) an entry for bytes in memory: chunks by
    // `split`, one digest per chunk, the whole digest; no landing path.
    static ObjectEntry index_bytes(std::string name, ByteView bytes, const Digest& digest,
                                   const ChunkerConfig& config);

    std::size_t entry_count() const { return objects_.size(); }
    // Calls `fn` with every entry, in no particular order.
    template <class Fn>
    void for_each_entry(Fn&& fn) const {
        for (const auto& [digest, entry] : objects_) fn(entry);
    }
    std::size_t chunk_digest_count() const { return chunks_.size(); }
    // Reference count of a chunk digest (0 when unknown).
    std::uint32_t chunk_refs(const Digest32& chunk) const;

private:
    ObjectStore(fs::path root, DigestHash hash);
    void add_refs(const ObjectEntry& e);
    std::size_t drop_refs(const ObjectEntry& e);
    // Puts the kept entry `now` (nothing: none) where `before` was, in the
    // chunk counts and the identity map alike; gives the chunk digests no
    // entry refers to any more.
    std::size_t replace_refs(const ObjectEntry* before, const ObjectEntry* now);
    // Load step for one record; true when it added a new digest.
    bool absorb(ObjectEntry entry);

    // What this store last read from or wrote to the index file. While the
    // file is still exactly that and the store has only gained entries since,
    // a save appends their lines instead of rewriting every line.
    struct IndexFileState {
        platform::FileStamp stamp;
        bool ends_with_newline = false;
        bool operator==(const IndexFileState&) const = default;
    };
    Status rewrite_index() const;
    Status append_to_index(const IndexFileState& on_disk) const;

    fs::path root_;
    std::unordered_map<Digest32, ObjectEntry, DigestHash> objects_;
    // Content identity -> key in `objects_`, for every entry that has chunk
    // digests: a protocol-2 sender names streamed content by its identity,
    // and most entries are keyed by the SHA-256 the receiver took.
    std::unordered_map<Digest32, Digest32, DigestHash> by_identity_;
    ChunkRefTable chunks_;
    mutable std::optional<IndexFileState> file_state_;  // unset: the next save rewrites
    mutable std::vector<Digest32> unsaved_;             // inserted since the last load or save
};

// Builds the entry of a file the receiver has just landed at `path`: reads it
// once, cut with the standard chunker settings, SHA-256 of every chunk and
// of the whole file (as EntryBuilder computes them), landing path = `path`,
// landed time = the file's modification time before the read. `keep_going`,
// when given, is asked between blocks; false ends it with Policy
// "已被用户取消". Errors: `Io` "打开文件失败（path）：…" or "读取内容失败：…".
Result<ObjectEntry> entry_for_landed_file(std::string name, const fs::path& path,
                                          const std::function<bool()>& keep_going = {});

// Builds the entry of a file from its bytes handed over in order, in the
// same pass as something else reads them (the receiver's digest check): the
// standard chunking, SHA-256 of every chunk and of the whole file, the
// lengths and the size. Where the processor has SHA extensions the file's
// and the chunk's digests are computed side by side. Holds at most one chunk
// plus one 256 KiB block.
class EntryBuilder {
public:
    EntryBuilder();
    ~EntryBuilder();
    EntryBuilder(EntryBuilder&&) noexcept;
    EntryBuilder& operator=(EntryBuilder&&) noexcept;

    void feed(ByteView bytes);
    // Cuts what is still pending and gives the SHA-256 of everything fed.
    // Nothing more is fed after it.
    Digest32 digest();
    // The entry, with that digest; the builder is then empty again and
    // keeps its buffer for the next file.
    ObjectEntry finish(std::string name, std::string landing_path);
    // Forgets what was fed so far; room for the expected number of chunks
    // is set aside (a hint only).
    void reset(std::size_t expected_chunks = 0);

private:
    void cut_while(std::size_t at_least);

    struct Chunks;
    std::unique_ptr<Chunks> state_;
};

// 64 lowercase hex digits.
std::string digest_hex(const Digest32& digest);
// After trimming white space, exactly 64 hex digits of either case.
std::optional<Digest32> parse_digest_hex(std::string_view text);
inline std::optional<Digest32> digest_from_hex(std::string_view text) { return parse_digest_hex(text); }

// Reads in blocks of 262144 bytes. `keep_going`, when given, is asked
// between blocks; false ends it with Policy "已被用户取消".
Result<Digest32> digest_file(const fs::path& path, const Digest& digest, const std::function<bool()>& keep_going = {});
// SHA-256 of everything `read` yields, in blocks of 262144 bytes.
Result<Digest32> digest_stream(const StreamChunker::ReadFn& read);

// "|" becomes "_", line feed and carriage return become a blank: a field can
// never break the line or the field structure (stored lossily).
std::string field_escape(std::string_view text);

}  // namespace kestro
