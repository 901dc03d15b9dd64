// Per-thread last error: each thread sees only its own failures.
#include "engine/last_error.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/text.h"

namespace kestro::capi {

namespace {
thread_local std::optional<std::string> g_last_error;
}

void set_error(std::string_view text) { g_last_error = without_nul(std::string(text)); }

void clear_error() { g_last_error.reset(); }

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
    return {true, v};
}

const std::optional<std::string>& last_error_slot() { return g_last_error; }

}  // namespace kestro::capi
