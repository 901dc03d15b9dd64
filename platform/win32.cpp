// UTF-8 <-> UTF-16, extended-length paths and error translation for the
// Win32 side of platform/.
#include "platform/win32.h"

#include <cerrno>

namespace kestro::platform::win32 {

// Converts text between UTF-8 and UTF-16, brings paths into the extended-length form and turns
// Windows error codes into errno values or error objects. Both conversions call the system twice,
// first without a buffer to learn the length and then to fill a string of that size. error_of asks
// errno_of first and takes the system's own message, passed through narrow, when no errno value
// fits. The functions share no state and can be called in any order.
std::wstring widen(std::string_view utf8) {
    // The system call rejects a length of zero, so empty text is answered here; narrow does the
    // same.
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring long_path(const std::filesystem::path& path) {
    std::wstring text = path.native();
    for (auto& c : text) {
        if (c == L'/') c = L'\\';
    }
    // Tested after the slashes are turned, so "//?/C:/a" is recognised as well. Text that already
    // has a prefix must not get a second one.
    if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)")) return text;
    std::filesystem::path full(text);
    // The extended form turns off the system's own clean-up of "." and
    // ".." and of relative paths; do it here, but keep trailing dots and
    // blanks of names, which that clean-up would drop.
    if (!full.has_root_name() || !full.has_root_directory()) {
        std::error_code ec;
        full = std::filesystem::absolute(full, ec);
        // Without an absolute path the prefix would make the name unusable, so the plain text goes
        // back and the system call that uses it reports the problem.
        if (ec) return text;
    }
    // Works on the text alone, without looking at the disk: "C:\a\..\b" becomes "C:\b" even if "a"
    // is a link to somewhere else.
    std::wstring normal = full.lexically_normal().native();
    for (auto& c : normal) {
        if (c == L'/') c = L'\\';
    }
    // The two leading backslashes are replaced, not kept: "\\host\share\f" becomes
    // "\\?\UNC\host\share\f", while "C:\f" becomes "\\?\C:\f".
    if (normal.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + normal.substr(2);
    return LR"(\\?\)" + normal;
}

int errno_of(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_DELETE_PENDING: return EBUSY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER: return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_OPERATION_ABORTED: return ECANCELED;
        case WSAETIMEDOUT:
        case ERROR_TIMEOUT: return ETIMEDOUT;
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAECONNRESET: return ECONNRESET;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAEADDRINUSE: return EADDRINUSE;
        case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
        case WSAENETUNREACH: return ENETUNREACH;
        case WSAEHOSTUNREACH: return EHOSTUNREACH;
        case WSAENOTCONN: return ENOTCONN;
        case WSAEWOULDBLOCK: return EWOULDBLOCK;
        case WSAEINTR: return EINTR;
        case WSAEINVAL: return EINVAL;
        case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
        case WSAEMSGSIZE: return EMSGSIZE;
        case WSAENOBUFS: return ENOBUFS;
        case WSAESHUTDOWN: return EPIPE;
        default: return 0;
    }
}

namespace {

std::string system_text(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates the buffer, which is why the address of buf is passed and LocalFree
    // releases it after the copy. Inserts are ignored because no arguments are supplied for
    // placeholders in the message.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n > 0 && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) ::LocalFree(buf);
    // System messages usually end in a full stop and a line break; error_of puts the code in
    // parentheses right behind this text.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    return text.empty() ? "系统错误" : narrow(text);
}

}  // namespace

KestroError error_of(DWORD code) {
    const int err = errno_of(code);
    // The same error as on POSIX, so callers can compare and the texts match.
    if (err != 0) return KestroError::from_errno(err);
    return KestroError::io(system_text(code) + "（系统错误码 " + std::to_string(code) + "）");
}

// Needs the raw code: errno_of gives ERROR_ACCESS_DENIED and ERROR_WRITE_PROTECT the same EACCES,
// but the second is not retried.
bool is_transient(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED ||
           code == ERROR_DELETE_PENDING;
}

}  // namespace kestro::platform::win32
