// The calling thread's last error and the owned C strings of the interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::capi {

void set_error(std::string_view text);
void clear_error();
const std::optional<std::string>& last_error_slot();
// New caller-owned C string (released by kestro_string_free); NUL -> blank.
char* to_cstring_owned(std::string_view text);

// A C string argument as UTF-8 text; nullopt-like empty result via flag.
struct CText {
    bool ok = false;
    std::string_view text;
};
CText read_c_text(const char* s);  // ok=false for null or invalid UTF-8

}  // namespace kestro::capi
