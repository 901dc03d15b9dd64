// Win32 side of the file helpers. Files are opened through the wide API
// (UTF-8 paths widened at this boundary, in their "\\?\" form so long paths
// work) with every share mode, so that, as on POSIX, a file another part of
// the program holds open can still be renamed over or deleted. The handle
// lives inside a C runtime descriptor, which keeps the int descriptors of
// files.h meaningful on both systems.
#include "platform/files.h"

#include "platform/win32.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace kestro::platform {

using win32::last_error;
using win32::long_path;

namespace {

std::unexpected<KestroError> os_fail(int err) { return fail(KestroError::from_errno(err)); }

HANDLE handle_of(int fd) { return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-ns ticks since 1601 to nanoseconds since 1970.
std::int64_t unix_ns(LARGE_INTEGER t) { return (t.QuadPart - 116444736000000000LL) * 100; }
std::int64_t unix_ns(FILETIME t) {
    LARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = static_cast<LONG>(t.dwHighDateTime);
    return unix_ns(v);
}

std::optional<FileDetails> details_of_handle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
    FileDetails d;
    d.stamp.device = info.dwVolumeSerialNumber;
    d.stamp.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    d.stamp.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    d.stamp.mtime_ns = unix_ns(info.ftLastWriteTime);
    d.stamp.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    FILE_BASIC_INFO basic{};
    // The change time NTFS keeps (metadata or content); a file system that
    // keeps none reports the modification time instead.
    d.ctime_ns = ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) && basic.ChangeTime.QuadPart != 0
                     ? unix_ns(basic.ChangeTime)
                     : d.stamp.mtime_ns;
    FILE_STANDARD_INFO standard{};
    d.allocated = ::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)
                      ? static_cast<std::uint64_t>(standard.AllocationSize.QuadPart)
                      : d.stamp.size;
    return d;
}

// A handle for looking at a file or folder without reading it.
HANDLE open_for_attributes(const fs::path& path) {
    return ::CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Runs `step` again while another program holds the file for a moment
// (about two seconds in all); gives the last error code, 0 on success.
template <class Step>
DWORD retrying(Step step) {
    for (int attempt = 0;; ++attempt) {
        if (step()) return 0;
        const DWORD code = ::GetLastError();
        if (!win32::is_transient(code) || attempt >= 40) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Only the current user may open the file: the Windows form of mode 0600.
DWORD make_owner_only(HANDLE h) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return ::GetLastError();
    DWORD len = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    auto buf = std::make_unique<std::uint8_t[]>(len);
    const bool got = ::GetTokenInformation(token, TokenUser, buf.get(), len, &len);
    ::CloseHandle(token);
    if (!got) return ::GetLastError();
    PSID user = reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid;
    EXPLICIT_ACCESSW ea{};
    ea.grfAccessPermissions = GENERIC_ALL;
    ea.grfAccessMode = SET_ACCESS;
    ea.grfInheritance = NO_INHERITANCE;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
    ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(user);
    PACL acl = nullptr;
    DWORD rc = ::SetEntriesInAclW(1, &ea, nullptr, &acl);
    if (rc != ERROR_SUCCESS) return rc;
    rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, acl, nullptr);
    ::LocalFree(acl);
    return rc;
}

Result<int> adopt(HANDLE h, int crt_flags) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags);
    if (fd < 0) {
        ::CloseHandle(h);
        return os_fail(EMFILE);
    }
    return fd;
}

Result<int> open_fd(const fs::path& path, File::Access access, File::Create create, std::uint32_t mode,
                    DWORD flags) {
    DWORD rights = 0;
    int crt = _O_BINARY | _O_NOINHERIT;
    switch (access) {
        case File::Access::Read: rights = GENERIC_READ; crt |= _O_RDONLY; break;
        case File::Access::Write: rights = GENERIC_WRITE; crt |= _O_WRONLY; break;
        case File::Access::ReadWrite: rights = GENERIC_READ | GENERIC_WRITE; crt |= _O_RDWR; break;
        case File::Access::Append:
            rights = GENERIC_READ | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
            crt |= _O_RDWR | _O_APPEND;
            break;
    }
    const bool owner_only = (mode & 077) == 0;
    if (owner_only) rights |= WRITE_DAC | READ_CONTROL;
    DWORD disposition = OPEN_EXISTING;
    if (create == File::Create::IfMissing) disposition = OPEN_ALWAYS;
    if (create == File::Create::Truncate) disposition = CREATE_ALWAYS;
    if (create == File::Create::New) disposition = CREATE_NEW;
    const std::wstring wide = long_path(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    const DWORD code = retrying([&] {
        h = ::CreateFileW(wide.c_str(), rights, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
        return h != INVALID_HANDLE_VALUE;
    });
    if (code != 0) {
        // open_stream's callers read errno, as after fopen.
        errno = win32::errno_of(code) != 0 ? win32::errno_of(code) : EIO;
        return fail(win32::error_of(code));
    }
    const bool created = create != File::Create::No && ::GetLastError() != ERROR_ALREADY_EXISTS;
    if (owner_only && created) {
        if (const DWORD rc = make_owner_only(h); rc != ERROR_SUCCESS) {
            ::CloseHandle(h);
            return fail(win32::error_of(rc));
        }
    }
    return adopt(h, crt);
}

// Calls `some(done, &moved)` until `size` bytes moved or, for reads, the
// end of the file.
template <class Some>
Result<std::size_t> all_of(std::size_t size, bool stop_at_end, Some some) {
    std::size_t done = 0;
    while (done < size) {
        DWORD moved = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        if (!some(done, ask, &moved)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF && stop_at_end) break;
            return fail(win32::error_of(code));
        }
        if (moved == 0 && stop_at_end) break;
        done += moved;
    }
    return done;
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

Result<std::uint64_t> position_of(HANDLE h) {
    LARGE_INTEGER zero{}, pos{};
    if (!::SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return last_error();
    return static_cast<std::uint64_t>(pos.QuadPart);
}

void set_position(HANDLE h, std::uint64_t pos) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(pos);
    ::SetFilePointerEx(h, to, nullptr, FILE_BEGIN);
}

// A rename over a file that another handle holds open: with POSIX
// semantics (Windows 10 and later) the old file leaves the name at once and
// its readers keep reading it, as on Linux. Classic renames refuse an open
// target whatever its share mode.
// The header names this class only for a finer version number than the
// build targets; its value is fixed by the system's interface.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

bool replace_posix_style(const std::wstring& from, const std::wstring& to) {
    HANDLE h = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
    auto buf = std::make_unique<std::uint8_t[]>(bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.get());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.data(), info->FileNameLength);
    const bool ok = ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(bytes)) != 0;
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    ::SetLastError(code);
    return ok;
}

Status move_file(const fs::path& from, const fs::path& to, DWORD flags) {
    const std::wstring a = long_path(from), b = long_path(to);
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0 && replace_posix_style(a, b)) return {};
    const DWORD code = retrying([&] { return ::MoveFileExW(a.c_str(), b.c_str(), flags | MOVEFILE_WRITE_THROUGH) != 0; });
    if (code != 0) return fail(win32::error_of(code));
    return {};
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
    auto d = details_of(path);
    if (!d) return std::nullopt;
    return d->stamp;
}

std::optional<FileDetails> details_of(const fs::path& path) {
    HANDLE h = open_for_attributes(path);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    auto d = details_of_handle(h);
    ::CloseHandle(h);
    return d;
}

std::optional<FileDetails> details_of(int fd) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    return details_of_handle(h);
}

bool keeps_change_time(const fs::path& path) {
    HANDLE h = open_for_attributes(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    wchar_t name[MAX_PATH + 1] = {};
    const bool got = ::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1);
    ::CloseHandle(h);
    const std::wstring fs_name = got ? name : L"";
    return fs_name == L"NTFS" || fs_name == L"ReFS";
}

std::FILE* open_stream(const fs::path& path, const char* mode) {
    const std::string m(mode);
    File::Access access = File::Access::Read;
    File::Create create = File::Create::No;
    if (m.starts_with("r")) {
        access = m.find('+') != std::string::npos ? File::Access::ReadWrite : File::Access::Read;
    } else if (m.starts_with("w")) {
        access = m.find('+') != std::string::npos ? File::Access::ReadWrite : File::Access::Write;
        create = File::Create::Truncate;
    } else if (m.starts_with("a")) {
        access = File::Access::Append;
        create = File::Create::IfMissing;
    }
    auto fd = open_fd(path, access, create, 0644, 0);
    if (!fd) return nullptr;
    std::FILE* f = ::_fdopen(*fd, mode);
    if (!f) ::_close(*fd);
    return f;
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    return all_of(out.size(), true, [&](std::size_t done, DWORD n, DWORD* moved) {
        OVERLAPPED ov = at(offset + done);
        return ::ReadFile(h, out.data() + done, n, moved, &ov) != 0;
    });
}

Status write_at(int fd, std::uint64_t offset, ByteView data) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    auto wrote = all_of(data.size(), false, [&](std::size_t done, DWORD n, DWORD* moved) {
        OVERLAPPED ov = at(offset + done);
        return ::WriteFile(h, data.data() + done, n, moved, &ov) != 0;
    });
    if (!wrote) return fail(wrote.error());
    return {};
}

Result<File> File::open(const fs::path& path, Access access, Create create, std::uint32_t mode) {
    auto fd = open_fd(path, access, create, mode, 0);
    if (!fd) return fail(fd.error());
    return File(*fd);
}

Result<File> File::open_no_follow(const fs::path& path, Access access) {
    auto fd = open_fd(path, access, Create::No, 0644, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!fd) return fail(fd.error());
    File file(*fd);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(handle_of(file.native_handle()), FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return os_fail(ELOOP);
    }
    return file;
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
    HANDLE h = handle_of(fd_);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    return all_of(out.size(), true, [&](std::size_t done, DWORD n, DWORD* moved) {
        return ::ReadFile(h, out.data() + done, n, moved, nullptr) != 0;
    });
}

Status File::write(ByteView data) {
    HANDLE h = handle_of(fd_);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    auto wrote = all_of(data.size(), false, [&](std::size_t done, DWORD n, DWORD* moved) {
        return ::WriteFile(h, data.data() + done, n, moved, nullptr) != 0;
    });
    if (!wrote) return fail(wrote.error());
    return {};
}

// A positional transfer on a synchronous handle moves the file position on
// Windows; File's own position is put back so it behaves as pread/pwrite.
Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    HANDLE h = handle_of(fd_);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    auto pos = position_of(h);
    if (!pos) return fail(pos.error());
    auto got = platform::read_at(fd_, offset, out);
    set_position(h, *pos);
    return got;
}

Status File::write_at(std::uint64_t offset, ByteView data) {
    HANDLE h = handle_of(fd_);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    auto pos = position_of(h);
    if (!pos) return fail(pos.error());
    auto wrote = platform::write_at(fd_, offset, data);
    set_position(h, *pos);
    return wrote;
}

Status File::truncate(std::uint64_t size) {
    HANDLE h = handle_of(fd_);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    FILE_END_OF_FILE_INFO eof{};
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) return last_error();
    return {};
}

// Windows has no permission bits: owner-only (no bits for group and
// others) becomes an ACL for the current user alone; anything wider keeps
// the folder's inherited access.
Status File::set_mode(std::uint32_t mode) {
    if (fd_ < 0) return os_fail(EBADF);
    if ((mode & 077) != 0) return {};
    // The descriptor may lack the right to change the ACL: a second handle
    // by path is not available here, so reopen through the handle itself.
    HANDLE dac = ::ReOpenFile(handle_of(fd_), WRITE_DAC | READ_CONTROL, kShareAll, 0);
    if (dac == INVALID_HANDLE_VALUE) return last_error();
    const DWORD rc = make_owner_only(dac);
    ::CloseHandle(dac);
    if (rc != ERROR_SUCCESS) return fail(win32::error_of(rc));
    return {};
}

Status File::sync() {
    HANDLE h = handle_of(fd_);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    if (!::FlushFileBuffers(h)) return last_error();
    return {};
}

Result<FileStamp> File::stamp() const {
    HANDLE h = handle_of(fd_);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    auto d = details_of_handle(h);
    if (!d) return last_error();
    return d->stamp;
}

Status File::close() {
    if (fd_ < 0) return {};
    const int rc = ::_close(fd_);
    fd_ = -1;
    if (rc != 0) return os_fail(errno);
    return {};
}

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
    auto moved = move_file(from, to, 0);
    if (moved) return true;
    if (moved.error() == KestroError::from_errno(EEXIST)) return false;
    return fail(moved.error());
}

// NTFS journals its folder entries and the renames above are written
// through; a folder handle can be flushed only with write access, which a
// folder on a read-only share refuses: then there is nothing to flush.
Status sync_folder(const fs::path& folder) {
    HANDLE h = ::CreateFileW(long_path(folder.empty() ? fs::path(".") : folder).c_str(), GENERIC_READ | GENERIC_WRITE,
                             kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_ACCESS_DENIED) return {};
        return fail(win32::error_of(code));
    }
    ::FlushFileBuffers(h);
    ::CloseHandle(h);
    return {};
}

namespace detail {

Result<std::uint64_t> write_position(File& file) { return position_of(handle_of(file.native_handle())); }

// The swap that keeps the previous version has no single call here: the
// sibling was rewritten in place and is renamed over the file, which is the
// same for readers. The rename is written through, so a durable replacement
// needs no further flush.
Status rename_over(const fs::path& tmp, const fs::path& path, const ReplaceOptions&) {
    return move_file(tmp, path, MOVEFILE_REPLACE_EXISTING);
}

void remove_quietly(const fs::path& path) { ::DeleteFileW(long_path(path).c_str()); }

}  // namespace detail

namespace {

// Windows locks are mandatory for the bytes they cover: a lock on the
// content would fail other handles' reads and writes of a locked part file.
// The lock covers one byte far beyond any content instead, which only other
// locks ever touch. LockFileEx locks per handle, so two opens of one file in
// one process exclude each other just as two processes do; the lock goes
// with the handle.
DWORD lock_far_byte(HANDLE h, DWORD flags) {
    OVERLAPPED ov{};
    ov.Offset = 0xFFFFFFFEu;
    ov.OffsetHigh = 0x7FFFFFFFu;
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &ov)) return 0;
    return ::GetLastError();
}

}  // namespace

Result<bool> try_lock_file(int fd) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    const DWORD code = lock_far_byte(h, LOCKFILE_FAIL_IMMEDIATELY);
    if (code == 0) return true;
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
    return fail(win32::error_of(code));
}

Status lock_file(int fd) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return os_fail(EBADF);
    if (const DWORD code = lock_far_byte(h, 0); code != 0) return fail(win32::error_of(code));
    return {};
}

// The volume and file index of what the name leads to now (not following a
// link) against those of the open file.
bool names_open_file(const fs::path& path, int fd) {
    HANDLE named = ::CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    auto a = details_of_handle(named);
    ::CloseHandle(named);
    auto b = details_of(fd);
    return a && b && a->stamp.device == b->stamp.device && a->stamp.inode == b->stamp.inode;
}

Result<std::optional<Claim>> Claim::try_take(const fs::path& path) {
    // A holder that lets go removes the name first: each round either finds
    // the holder still there, or a file nobody will remove under this taker.
    for (int round = 0; round < 16; ++round) {
        auto file = File::open(path, File::Access::ReadWrite, File::Create::IfMissing, 0600);
        if (!file) {
            // The name of a file being removed by its holder is not free yet.
            if (file.error() == KestroError::from_errno(EACCES) || file.error() == KestroError::from_errno(EBUSY)) {
                return std::optional<Claim>();
            }
            return fail(file.error());
        }
        auto locked = try_lock_file(file->native_handle());
        if (!locked) return fail(locked.error());
        if (!*locked) return std::optional<Claim>();
        if (names_open_file(path, file->native_handle())) return std::optional<Claim>(Claim(path, std::move(*file)));
    }
    return std::optional<Claim>();
}

Claim::~Claim() {
    if (!file_.is_open()) return;
    ::DeleteFileW(long_path(path_).c_str());
    (void)file_.close();
}

Result<FileLock> FileLock::acquire(const fs::path& path) {
    auto file = File::open(path, File::Access::ReadWrite, File::Create::IfMissing, 0600);
    if (!file) return fail(file.error());
    if (auto locked = lock_file(file->native_handle()); !locked) return fail(locked.error());
    return FileLock(std::move(*file));
}

// The system's lazy writer already hands dirty pages to the disk in the
// background; there is no call to start it early.
void start_writeback(int) {}

// Flushing a whole volume takes the rights of an administrator: files are
// flushed one by one instead.
Status flush_file_system(int) { return fail(KestroError::io("本系统不支持整卷刷新")); }

}  // namespace kestro::platform
