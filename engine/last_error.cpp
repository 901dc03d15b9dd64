// Per-thread last error: each thread sees only its own failures.
#include "engine/last_error.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/text.h"

namespace kestro::capi {

namespace {
// Keeps one optional text and one flag per thread: set_error and clear_error write the pair, and
// last_error_text reads it, letting the flag win. The two helpers at the end copy texts out to C
// callers and check the texts that come in.
thread_local std::optional<std::string> g_last_error;
// Set instead of the text when keeping the text failed.
thread_local bool g_lost = false;
constexpr std::string_view kLostText = "内存不足，无法保存错误详情";
}  // namespace

void set_error(std::string_view text) noexcept {
    try {
        g_last_error = without_nul(std::string(text));
        g_lost = false;
    } catch (...) {
        // Drops the previous message too, so an older error cannot pass for the one that could not
        // be kept.
        g_last_error.reset();
        g_lost = true;
    }
}

void clear_error() noexcept {
    g_last_error.reset();
    g_lost = false;
}

std::optional<std::string_view> last_error_text() noexcept {
    if (g_lost) return kLostText;
    if (!g_last_error) return std::nullopt;
    return std::string_view(*g_last_error);
}

char* to_cstring_owned(std::string_view text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return nullptr;
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = text[i] == '\0' ? ' ' : text[i];
    out[text.size()] = '\0';
    return out;
}

CText read_c_text(const char* s) {
    if (s == nullptr) return {};
    std::string_view v(s);
    if (!is_valid_utf8(v)) return {};
    // The view borrows the caller's buffer and must not outlive it.
    return {true, v};
}

}  // namespace kestro::capi
