// Part files of receptions that were cut off, kept so that the same content
// offered again continues where it stopped instead of starting over.
//
// One record per content (whole-file SHA-256 and size), in
// root/.kestro/partial/<sha-256 hex>-<size>.txt, text with "\n" line ends:
//
//   kestro-partial 1
//   part <hex of the part file's absolute path, UTF-8>
//   lens <sha-256 hex of the chunk lengths, 4-byte big-endian each>
//   bits <hex of the bitmap of chunks written to the part file>
//   end <sha-256 hex of every byte before this line>
//
// A record claims only chunks already written to the part file. It is not
// flushed to the disk: after a power loss it may claim chunks that never got
// there, and such a file fails its final digest check (over protocol 2 it is
// then sent again in full at once; over protocol 1 the error is reported and
// the next attempt starts afresh). A record that is damaged, belongs to a
// different chunking, or names a part file that is gone or lies outside the
// data root, is ignored and removed.
//
// The record file's modification time is the last time the part grew; a
// part not touched for 7 days is removed, and beyond 16 GiB of kept parts the
// oldest go first, counting the space they take on the disk (the newest
// part is kept whatever its size, so one large interrupted file can always
// continue).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/error.h"
#include "core/resume.h"
#include "transport/transfer.h"

namespace kestro::engine {

namespace fs = std::filesystem;

// Smaller files are sent again whole in less time than a record costs.
inline constexpr std::uint64_t kResumableSize = std::uint64_t{4} << 20;

struct PartialLimits {
    std::chrono::hours keep{24 * 7};
    std::uint64_t budget = std::uint64_t{16} << 30;  // bytes on the disk
};

struct PartialFile {
    fs::path part;
    TransferBitmap held{0};
};

class PartialFiles {
public:
    explicit PartialFiles(fs::path root, PartialLimits limits = {}) : root_(std::move(root)), limits_(limits) {}

    // The record's name for this content; nothing when the manifest's digest
    // is not a SHA-256 or the file is too small to be worth resuming.
    static std::optional<std::string> key_of(const Manifest& manifest);

    // One reception at a time per content: a second connection offering the
    // same content meanwhile receives it without the part file.
    bool claim(const std::string& key);
    void release(const std::string& key);

    // The kept part of this content, when its record is sound and its part
    // file is still there.
    std::optional<PartialFile> find(const std::string& key, const Manifest& manifest) const;
    Status save(const std::string& key, const Manifest& manifest, const fs::path& part,
                const TransferBitmap& held) const;
    // Removes the record only; the part file is the caller's.
    void forget(const std::string& key) const;

    // Removes what is past its time or beyond the budget, records without a
    // part file and damaged records; parts being received are left alone.
    void sweep(fs::file_time_type now);

    fs::path folder() const;

private:
    fs::path record_file(const std::string& key) const;
    // The part path of a record file, when the record is sound; its lens and
    // bits lines are handed back for `find`.
    struct Record {
        fs::path part;
        std::string lens;
        std::string bits;
    };
    std::optional<Record> read_record(const fs::path& file) const;
    bool claimed(const std::string& key);

    fs::path root_;
    PartialLimits limits_;
    std::mutex mu_;
    std::set<std::string> claimed_;
};

}  // namespace kestro::engine
