// The few file-system calls the core needs beyond std::filesystem: replacing
// a whole file by one rename, positional reads and writes, and the stamp
// (identity, size, modification time) by which a file's change is seen.
// Every OS failure comes back as KestroError::Io with the system's text. A
// port to another system changes this file and platform/files.cpp only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace kestro::platform {

namespace fs = std::filesystem;

// What a file looks like from outside. Two stamps of one path that compare
// equal mean the file was neither replaced nor written in between (as far
// as the file system's time resolution can tell).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;  // modification time, nanoseconds since 1970-01-01 UTC
    bool regular = false;       // a regular file (not a folder, device, ...)

    bool operator==(const FileStamp&) const = default;
};

// Follows symbolic links; nothing when nothing can be examined at `path`.
std::optional<FileStamp> stamp_of(const fs::path& path);

// The stamp plus what only some callers need: the change time (of content
// or metadata, set by the system on every change and by no program back to
// an earlier value; NTFS keeps its own) and the disk space the file takes.
struct FileDetails {
    FileStamp stamp;
    std::int64_t ctime_ns = 0;   // nanoseconds since 1970-01-01 UTC
    std::uint64_t allocated = 0; // bytes of disk blocks taken (less than the size for a sparse file)
};
std::optional<FileDetails> details_of(const fs::path& path);
std::optional<FileDetails> details_of(int fd);

// A C stream over `path` (a UTF-8 path on every system), `mode` as fopen's;
// null with errno set on failure. On Windows the file stays renameable and
// deletable by others while it is open, as on POSIX.
std::FILE* open_stream(const fs::path& path, const char* mode);

// Whether the file system holding `path` keeps a change time that every
// write moves and no program can set back. Only then do an unchanged size,
// modification time and change time prove that a file was not written in
// between: FAT, exFAT and network file systems report the modification time
// there, which a copy or photo tool restores after an edit of the same
// size. No when the file system cannot be examined or is not known here.
bool keeps_change_time(const fs::path& path);

#if defined(__linux__)
// The rule behind keeps_change_time on Linux, by statfs's f_type.
bool change_time_kept_by(std::uint64_t fs_type);
#endif

// One open file, closed when dropped. Reads and writes are whole: they retry
// interrupted and partial transfers, and a read gives fewer bytes than asked
// only at the end of the file.
class File {
public:
    // Append: every write goes to the end; reads at any offset are allowed.
    enum class Access { Read, Write, ReadWrite, Append };
    enum class Create {
        No,        // the file must exist
        IfMissing, // created when missing, kept as it is otherwise
        Truncate,  // created when missing, emptied otherwise
        New,       // created; fails (EEXIST) when anything is at the path
    };

    // `mode` is the permission of a file this call creates (before the
    // process's umask); see `set_mode` for an exact one.
    static Result<File> open(const fs::path& path, Access access, Create create = Create::No,
                             std::uint32_t mode = 0644);
    // An existing file, refused when `path` is a symbolic link (a link
    // planted where the program keeps its own file).
    static Result<File> open_no_follow(const fs::path& path, Access access);

    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { (void)close(); }

    bool is_open() const { return fd_ >= 0; }
    int native_handle() const { return fd_; }
    // Hands the descriptor to the caller, who closes it (File(fd) again).
    int release() { return std::exchange(fd_, -1); }

    // At the current position (the end for Append), advancing it.
    Result<std::size_t> read(std::span<std::uint8_t> out);
    Status write(ByteView data);
    Status write(std::string_view text) { return write(as_bytes(text)); }
    // At `offset`; the current position does not move.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    Status write_at(std::uint64_t offset, ByteView data);

    Status truncate(std::uint64_t size);
    // Exactly these permission bits, whatever the umask.
    Status set_mode(std::uint32_t mode);
    // Contents and metadata to stable storage.
    Status sync();
    Result<FileStamp> stamp() const;

    // Closes now and reports a failed close (a late write error); closing a
    // closed file succeeds.
    Status close();

private:
    int fd_ = -1;
};

// An exclusive lock on a lock file, held while this object lives. It is
// taken between processes, and between two locks of one path within a
// process; acquiring waits for the holder. The lock file is created when
// missing and never removed (removing it would let two holders in).
class FileLock {
public:
    static Result<FileLock> acquire(const fs::path& path);

private:
    explicit FileLock(File file) : file_(std::move(file)) {}
    File file_;  // closing it releases the lock
};

// A lock that an open file holds on itself, between processes and between
// two opens of one file within a process; it goes with the file's last
// close. `try_lock_file` never waits: false when another open file has it.
Result<bool> try_lock_file(int fd);
Status lock_file(int fd);
// Whether `path` still leads to the file open as `fd`: not moved, replaced
// or removed since it was opened.
bool names_open_file(const fs::path& path, int fd);

// A name held by one holder at a time among all processes: a lock file that
// is taken without waiting and removed by its holder when it lets go, so
// that claims leave nothing behind. A taker checks, once it has the lock,
// that the name still leads to the file it locked (a holder may have just
// removed it), and tries again with the new file when not.
class Claim {
public:
    // Nothing when another holder has the name.
    static Result<std::optional<Claim>> try_take(const fs::path& path);

    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) = delete;
    // Removes the lock file, then lets go.
    ~Claim();

private:
    Claim(fs::path path, File file) : path_(std::move(path)), file_(std::move(file)) {}
    fs::path path_;
    File file_;
};

// Starts writing the file's dirty pages to the disk without waiting for
// them, so that a later flush finds little left. Safe from any thread.
void start_writeback(int fd);

// Flushes everything written to the file system that holds `fd` to stable
// storage and waits: one flush for many files written just before, where
// flushing each costs a wait of its own. Fails where the system has no such
// call for an ordinary user (Windows); the caller then flushes each file.
Status flush_file_system(int fd);

// The same positional transfers on a descriptor owned elsewhere.
Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);
Status write_at(int fd, std::uint64_t offset, ByteView data);

// Moves `from` to `to` only when nothing (not even a dangling link) is at
// `to`, in one step where the file system can: true when moved, false when
// `to` was taken; the file at `from` stays then.
Result<bool> rename_no_replace(const fs::path& from, const fs::path& to);

// Flushes a folder's entries (a rename or creation inside it) to stable storage.
Status sync_folder(const fs::path& folder);

struct ReplaceOptions {
    // Permission bits of the new file, set exactly (0600: owner only, for
    // files that hold secrets).
    std::uint32_t mode = 0644;
    // Flush the new content before the rename and the folder after it, so
    // that after a crash the path holds the new version, not an empty file.
    // Small files rewritten after every change leave it off.
    bool durable = false;
    // Swap the new version with the old instead of deleting the old: the
    // sibling then holds the previous version and is reused (written over,
    // not created) next time. A file replaced after every change thus
    // creates and deletes nothing each time. Never for content that must
    // be gone from the disk after the replacement.
    bool keep_previous = false;
};

// The sibling that carries the new version: `path` with ".tmp" appended to
// its full name (friends.txt.tmp beside friends.txt).
fs::path replace_sibling(const fs::path& path);

// Replaces the file at `path` by one rename from its sibling, creating
// missing parent folders first: a reader sees the old or the new version,
// never a mix. `compose` writes the new content into the open sibling (in
// pieces, so that a large file need not be held in memory). On failure the
// old file stays as it was and the sibling is removed.
Status replace_file(const fs::path& path, const ReplaceOptions& options,
                    const std::function<Status(File&)>& compose);
Status replace_file(const fs::path& path, std::string_view bytes, const ReplaceOptions& options = {});

// Each system's part of replace_file.
namespace detail {
// How far the writes through `file` have reached.
Result<std::uint64_t> write_position(File& file);
// Gives the finished sibling `tmp` the name `path` (keeping the previous
// version in `tmp` where the system can swap them) and, for a durable
// replacement, makes the rename itself durable.
Status rename_over(const fs::path& tmp, const fs::path& path, const ReplaceOptions& options);
void remove_quietly(const fs::path& path);
}  // namespace detail

}  // namespace kestro::platform
