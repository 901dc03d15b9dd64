// Chinese texts for common operating-system errors (see os_error.h).
#include "platform/os_error.h"

#if defined(_WIN32)
#include "platform/win32.h"
#endif

#include <cerrno>

namespace kestro::platform {

std::string_view os_error_text(int posix_errno) {
    switch (posix_errno) {
        // The network.
        case ECONNREFUSED: return "对方拒绝连接（对方没有在这个端口接收）";
        case ETIMEDOUT: return "连接超时，对方没有回应";
        case EHOSTUNREACH: return "无法到达对方主机";
        case ENETUNREACH: return "网络不可达";
        case ENETDOWN: return "网络已断开";
        case ECONNRESET: return "连接被对方重置";
        case ECONNABORTED: return "连接已中止";
        case EPIPE: return "连接已断开";
        case EADDRINUSE: return "端口已被其他程序占用";
        case EADDRNOTAVAIL: return "本机没有这个地址";
        // Files and disks.
        case ENOSPC: return "磁盘空间不足";
#ifdef EDQUOT
        case EDQUOT: return "超出磁盘配额";
#endif
        case EACCES: return "没有权限";
        case EPERM: return "操作不被允许";
        case ENOENT: return "文件或文件夹不存在";
        case ENAMETOOLONG: return "文件名或路径过长";
        case EROFS: return "磁盘是只读的";
        case EEXIST: return "文件已存在";
        case ENOTDIR: return "路径中有一段不是文件夹";
        case EISDIR: return "这是一个文件夹";
        case EBUSY: return "文件正被占用";
        case EMFILE:
        case ENFILE: return "打开的文件过多";
        case EIO: return "磁盘读写出错";
        default: return {};
    }
}

std::string_view os_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category()) return os_error_text(ec.value());
#ifdef _WIN32
    // Windows' system category holds Win32 and Winsock codes: the ones with
    // a POSIX counterpart read as the same sentence as on POSIX; the others
    // keep the system's own text, which is in the system's language.
    if (ec.category() == std::system_category()) return os_error_text(win32::errno_of(static_cast<DWORD>(ec.value())));
#else
    if (ec.category() == std::system_category()) return os_error_text(ec.value());
#endif
    return {};
}

}  // namespace kestro::platform
