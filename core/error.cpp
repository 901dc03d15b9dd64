// Display texts of KestroError and conversion from OS errors.
#include "core/error.h"

#include "platform/os_error.h"

#include <cstring>

namespace kestro {

namespace {
const char* prefix_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Protocol: return "协议错误：";
        case ErrorKind::Chunk: return "分块错误：";
        case ErrorKind::Resume: return "续传错误：";
        case ErrorKind::Pairing: return "配对错误：";
        case ErrorKind::SasMismatch: return "";
        case ErrorKind::Discovery: return "发现错误：";
        case ErrorKind::Session: return "会话错误：";
        case ErrorKind::Policy: return "策略拒绝：";
        case ErrorKind::InvalidArgument: return "参数非法：";
        case ErrorKind::Io: return "I/O 错误：";
    }
    return "";
}
}  // namespace

std::string KestroError::display() const {
    if (kind == ErrorKind::SasMismatch) {
        return "安全告警：数值比对不一致，连接可能被中间人劫持，已中止配对";
    }
    return std::string(prefix_of(kind)) + detail;
}

KestroError KestroError::from_errno(int err) {
    return from_error_code(std::error_code(err, std::generic_category()));
}

// Common causes read in Chinese; the number stays for whoever reads the log
// or helps over the phone.
KestroError KestroError::from_error_code(const std::error_code& ec) {
    if (const std::string_view text = platform::os_error_text(ec); !text.empty())
        return io(std::string(text) + "（错误码 " + std::to_string(ec.value()) + "）");
    return io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

}  // namespace kestro
