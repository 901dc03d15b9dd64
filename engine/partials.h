// Part files of receptions that were cut off, kept so that the same content
// offered again by the same friend continues where it stopped instead of
// starting over.
//
// One record per friend and content (device id, whole-file SHA-256 and
// size), in root/.kestro/partial/<device id>-<sha-256 hex>-<size>.txt, text
// with "\n" line ends:
//
//   kestro-partial 1
//   part <hex of the part file's absolute path, UTF-8>
//   lens <sha-256 hex of the chunk lengths, 4-byte big-endian each>
//   bits <hex of the bitmap of chunks written to the part file>
//   end <sha-256 hex of every byte before this line>
//
// A file streamed to this machine (its digest known only at its end) is
// kept under "<device id>-n<sha-256 hex of its name>-<size>" instead, and
// its record's lens line reads "stream" and its bits line holds the byte
// ranges written, as 8-byte big-endian offset and length pairs in hex: the
// next attempt's chunks may be cut differently, so what counts is where the
// bytes lie, each chunk checked against its digest before it is used.
//
// A record claims only chunks already written to the part file. It is not
// flushed to the disk: after a power loss it may claim chunks that never got
// there, and such a file fails its final digest check (over protocol 2 it is
// then sent again in full at once; over protocol 1 the error is reported and
// the next attempt starts afresh). A record that is damaged, belongs to a
// different chunking, or names a part file that is gone or lies outside the
// data root, is ignored and removed.
//
// A kept part belongs to the friend who sent it: another friend offering
// the same content is neither told which chunks it holds nor able to reset
// or remove it with an attempt of its own that fails.
//
// A reception claims its record across every process on the data root with
// root/.kestro/partial/<key>.lock (held while the reception runs, removed
// when it ends); a landing holds the lock of its own part file while it has
// it open. A clean-up touches neither a claimed record nor a locked part.
//
// The record file's modification time is the last time the part grew; a
// part not touched for 7 days is removed, and beyond 16 GiB of parts the
// oldest kept ones go first, counting the space they take on the disk and
// the parts being received now (the newest part is kept whatever its size
// when nothing else is under way, so one large interrupted file can always
// continue). A part file under the root that no record accounts for is
// removed once nobody has it open: every ".kestropart" file is either
// named by exactly one record, being received, or gone at the next sweep.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/resume.h"
#include "platform/files.h"
#include "transport/transfer.h"

namespace kestro::engine {

namespace fs = std::filesystem;

// Smaller files are sent again whole in less time than a record costs.
inline constexpr std::uint64_t kResumableSize = std::uint64_t{4} << 20;

struct PartialLimits {
    std::chrono::hours keep{24 * 7};
    std::uint64_t budget = std::uint64_t{16} << 30;  // bytes on the disk
    // A part file no record names is left alone this long after its last
    // change: a reception locks the part it creates a moment later.
    std::chrono::seconds fresh{600};
    // How often a sweep also looks through the landing folders for part
    // files no record names (the records themselves are checked every time).
    std::chrono::seconds walk_every{3600};
};

struct PartialFile {
    fs::path part;
    TransferBitmap held{0};
};

// Bytes of a streamed file's part that were written.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    bool operator==(const ByteRange&) const = default;
};

struct StreamedPart {
    fs::path part;
    std::vector<ByteRange> written;  // ascending, apart
};

class PartialFiles {
public:
    explicit PartialFiles(fs::path root, PartialLimits limits = {}) : root_(std::move(root)), limits_(limits) {}

    // The record's name for this content from this friend (`peer_id`, 32
    // lowercase hex digits); nothing when the manifest's digest is not a
    // SHA-256, the id is not a device id, or the file is too small to be
    // worth resuming. A streamed manifest is keyed by its name and size.
    static std::optional<std::string> key_of(const Manifest& manifest, std::string_view peer_id);

    // One reception at a time per record, among all processes on the data
    // root: a second connection offering the same content from the same
    // friend meanwhile receives it without the part file. Nothing when the
    // record is claimed already. The record and its part are touched only
    // under the claim.
    std::optional<platform::Claim> claim(const std::string& key) const;

    // The kept part of this content, when its record is sound and its part
    // file is still there. A record that cannot serve this manifest (another
    // chunking of the same content, a damaged record, a part that is gone)
    // is removed with its part: nothing could ever continue it.
    std::optional<PartialFile> find(const std::string& key, const Manifest& manifest) const;
    Status save(const std::string& key, const Manifest& manifest, const fs::path& part,
                const TransferBitmap& held) const;
    // The same for a streamed file, whose record holds byte ranges. A record
    // that is not of that form goes with its part, as above.
    std::optional<StreamedPart> find_streamed(const std::string& key) const;
    Status save_streamed(const std::string& key, const fs::path& part, const std::vector<ByteRange>& written) const;
    // Removes the record only; the part file is the caller's.
    void forget(const std::string& key) const;
    // Removes the record and the part it names.
    void drop(const std::string& key) const;
    // Content now held whole: every friend's kept part of it goes, except
    // those being received right now.
    void drop_content(const Manifest& manifest) const;

    // Removes what is past its time or beyond the budget, records without a
    // part file, damaged records, second records of one part, and part files
    // that no record names; parts being received are left alone.
    void sweep(fs::file_time_type now);

    fs::path folder() const;

private:
    fs::path record_file(const std::string& key) const;
    fs::path claim_file(const std::string& key) const;
    // The part path of a record file, when the record is sound; its lens and
    // bits lines are handed back for `find`.
    struct Record {
        fs::path part;
        std::string lens;
        std::string bits;
    };
    std::optional<Record> read_record(const fs::path& file) const;
    // The record under `key` when it is sound, `fits` the reception about to
    // start, and its part file is still there; otherwise the record goes,
    // with its part, for nobody could ever continue it.
    std::optional<Record> usable_record(const std::string& key, const std::function<bool(const Record&)>& fits) const;
    Status write_record(const std::string& key, const fs::path& part, std::string_view lens,
                        std::string_view bits) const;
    bool walk_due(fs::file_time_type now);
    // Removes the part files under the root that no record names and nobody
    // has open; adds the space of those in use to `in_use`.
    void sweep_unrecorded(const std::set<fs::path>& recorded, std::uint64_t& in_use, fs::file_time_type now) const;

    fs::path root_;
    PartialLimits limits_;
    std::mutex mu_;
    std::optional<fs::file_time_type> last_walk_;
};

}  // namespace kestro::engine
