// POSIX side of the file helpers: open/pread/pwrite/fsync, and the
// replacement by rename (renameat2 for the exchange where Linux has it).
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kestro::platform {

namespace {

std::unexpected<KestroError> os_fail(int err) { return fail(KestroError::from_errno(err)); }

FileStamp to_stamp(const struct stat& st) {
    return FileStamp{
        .device = static_cast<std::uint64_t>(st.st_dev),
        .inode = static_cast<std::uint64_t>(st.st_ino),
        .size = static_cast<std::uint64_t>(st.st_size),
        .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
        .regular = S_ISREG(st.st_mode),
    };
}

// Calls `some(data, size, done)` until `size` bytes moved or, for reads, the
// end of the file; an interrupted call is repeated. Returns the bytes moved.
template <class Byte, class Some>
Result<std::size_t> all_of(Byte* data, std::size_t size, bool stop_at_end, Some some) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = some(data + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        if (n == 0 && stop_at_end) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return to_stamp(st);
}

namespace {
FileDetails to_details(const struct stat& st) {
    return FileDetails{
        .stamp = to_stamp(st),
        .ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
        .allocated = static_cast<std::uint64_t>(st.st_blocks) * 512,
    };
}
}  // namespace

std::optional<FileDetails> details_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return to_details(st);
}

std::optional<FileDetails> details_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return to_details(st);
}

std::FILE* open_stream(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

#if defined(__linux__)
bool change_time_kept_by(std::uint64_t fs_type) {
    // Known to move the change time on every write and to let no program
    // set it: ext2/3/4, XFS, Btrfs, F2FS, bcachefs, ZFS, tmpfs, and overlay
    // (a write copies the file up, which gives it a new change time). Every
    // other type is not trusted, among them vfat and msdos (0x4d44), exFAT
    // (0x2011bab0), NTFS through ntfs3 or FUSE, NFS (0x6969), SMB and CIFS,
    // 9p and FUSE in general: their change time is the modification time,
    // or whatever the server or the helper program reports.
    switch (static_cast<std::uint32_t>(fs_type)) {
        case 0xEF53u:      // ext2, ext3, ext4
        case 0x58465342u:  // XFS
        case 0x9123683Eu:  // Btrfs
        case 0xF2F52010u:  // F2FS
        case 0xCA451A4Eu:  // bcachefs
        case 0x2FC12FC1u:  // ZFS
        case 0x01021994u:  // tmpfs
        case 0x794C7630u:  // overlay
            return true;
        default:
            return false;
    }
}

bool keeps_change_time(const fs::path& path) {
    struct statfs fs {};
    if (::statfs(path.c_str(), &fs) != 0) return false;
    return change_time_kept_by(static_cast<std::uint64_t>(fs.f_type));
}
#else
// Other POSIX systems name their file systems differently; until one is
// judged here, none of them is trusted.
bool keeps_change_time(const fs::path&) { return false; }
#endif

Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    return all_of(out.data(), out.size(), true, [&](std::uint8_t* p, std::size_t n, std::size_t done) {
        return ::pread(fd, p, n, static_cast<off_t>(offset + done));
    });
}

Status write_at(int fd, std::uint64_t offset, ByteView data) {
    auto wrote = all_of(data.data(), data.size(), false,
                        [&](const std::uint8_t* p, std::size_t n, std::size_t done) {
                            return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
                        });
    if (!wrote) return fail(wrote.error());
    return {};
}

Result<File> File::open(const fs::path& path, Access access, Create create, std::uint32_t mode) {
    int flags = O_CLOEXEC;
    switch (access) {
        case Access::Read: flags |= O_RDONLY; break;
        case Access::Write: flags |= O_WRONLY; break;
        case Access::ReadWrite: flags |= O_RDWR; break;
        case Access::Append: flags |= O_RDWR | O_APPEND; break;
    }
    if (create != Create::No) flags |= O_CREAT;
    if (create == Create::Truncate) flags |= O_TRUNC;
    if (create == Create::New) flags |= O_EXCL;
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0) return os_fail(errno);
    return File(fd);
}

Result<File> File::open_no_follow(const fs::path& path, Access access) {
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (access) {
        case Access::Read: flags |= O_RDONLY; break;
        case Access::Write: flags |= O_WRONLY; break;
        case Access::ReadWrite: flags |= O_RDWR; break;
        case Access::Append: flags |= O_RDWR | O_APPEND; break;
    }
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return os_fail(errno);
    return File(fd);
}

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        (void)close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Result<std::size_t> File::read(std::span<std::uint8_t> out) {
    if (fd_ < 0) return os_fail(EBADF);
    return all_of(out.data(), out.size(), true,
                  [&](std::uint8_t* p, std::size_t n, std::size_t) { return ::read(fd_, p, n); });
}

Status File::write(ByteView data) {
    if (fd_ < 0) return os_fail(EBADF);
    auto wrote = all_of(data.data(), data.size(), false,
                        [&](const std::uint8_t* p, std::size_t n, std::size_t) { return ::write(fd_, p, n); });
    if (!wrote) return fail(wrote.error());
    return {};
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (fd_ < 0) return os_fail(EBADF);
    return platform::read_at(fd_, offset, out);
}

Status File::write_at(std::uint64_t offset, ByteView data) {
    if (fd_ < 0) return os_fail(EBADF);
    return platform::write_at(fd_, offset, data);
}

Status File::truncate(std::uint64_t size) {
    if (fd_ < 0) return os_fail(EBADF);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return os_fail(errno);
    return {};
}

Status File::set_mode(std::uint32_t mode) {
    if (fd_ < 0) return os_fail(EBADF);
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return os_fail(errno);
    return {};
}

Status File::sync() {
    if (fd_ < 0) return os_fail(EBADF);
    if (::fsync(fd_) != 0) return os_fail(errno);
    return {};
}

Result<FileStamp> File::stamp() const {
    if (fd_ < 0) return os_fail(EBADF);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_fail(errno);
    return to_stamp(st);
}

Status File::close() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    // After EINTR the descriptor is gone on Linux; the data went to the
    // kernel already, so it is not a failure of the content.
    if (rc != 0 && errno != EINTR) return os_fail(errno);
    return {};
}

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    // File systems without the flag: a hard link refuses an existing target
    // as well; the source name is removed once the target holds the file.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        err = errno;
    }
    if (err == EEXIST) return false;
    return os_fail(err);
}

Status sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return os_fail(err);
    return {};
}

namespace detail {

Result<std::uint64_t> write_position(File& file) {
    off_t end = ::lseek(file.native_handle(), 0, SEEK_CUR);
    if (end < 0) return os_fail(errno);
    return static_cast<std::uint64_t>(end);
}

Status rename_over(const fs::path& tmp, const fs::path& path, const ReplaceOptions& options) {
    bool swapped = options.keep_previous &&
                   ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
    // Nothing at the path yet, or a file system without the exchange: the
    // sibling simply takes the name.
    if (!swapped && ::rename(tmp.c_str(), path.c_str()) != 0) return os_fail(errno);
    if (options.durable) return sync_folder(path.parent_path());
    return {};
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace detail

Result<FileLock> FileLock::acquire(const fs::path& path) {
    auto file = File::open(path, File::Access::ReadWrite, File::Create::IfMissing, 0600);
    if (!file) return fail(file.error());
    while (::flock(file->native_handle(), LOCK_EX) != 0) {
        if (errno != EINTR) return os_fail(errno);
    }
    return FileLock(std::move(*file));
}

Result<bool> try_lock_file(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return os_fail(errno);
    }
    return true;
}

Status lock_file(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return os_fail(errno);
    }
    return {};
}

bool names_open_file(const fs::path& path, int fd) {
    struct stat named {}, open {};
    if (::lstat(path.c_str(), &named) != 0 || ::fstat(fd, &open) != 0) return false;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

Result<std::optional<Claim>> Claim::try_take(const fs::path& path) {
    // A holder that lets go removes the name first: each round either finds
    // the holder still there, or a file nobody will remove under this taker.
    for (int round = 0; round < 16; ++round) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return os_fail(errno);
        File file(fd);
        auto locked = try_lock_file(fd);
        if (!locked) return fail(locked.error());
        if (!*locked) return std::optional<Claim>();
        if (names_open_file(path, fd)) return std::optional<Claim>(Claim(path, std::move(file)));
    }
    return std::optional<Claim>();
}

Claim::~Claim() {
    if (!file_.is_open()) return;
    ::unlink(path_.c_str());
    (void)file_.close();
}

void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

Status flush_file_system(int fd) {
    if (::syncfs(fd) != 0) return fail(KestroError::from_errno(errno));
    return {};
}

}  // namespace kestro::platform
