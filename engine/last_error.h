// The calling thread's last error and the owned C strings of the interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::capi {

// Neither can fail: when there is no memory left to keep `text`, the last
// error becomes a fixed text that says so, as nothing may throw out of the
// C interface.
void set_error(std::string_view text) noexcept;
void clear_error() noexcept;
// The calling thread's last error, valid until its next change; nullopt
// when there is none.
std::optional<std::string_view> last_error_text() noexcept;
// New caller-owned C string (released by kestro_string_free); NUL -> blank.
char* to_cstring_owned(std::string_view text);

// A C string argument as UTF-8 text; nullopt-like empty result via flag.
struct CText {
    bool ok = false;
    std::string_view text;
};
CText read_c_text(const char* s);  // ok=false for null or invalid UTF-8

}  // namespace kestro::capi
