// UTF-8 helpers shared by every module that takes text from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

bool is_valid_utf8(std::string_view s);

// Decodes one scalar at `pos`; nullopt on a malformed sequence.
std::optional<char32_t> decode_utf8_at(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Number of Unicode scalar values (valid UTF-8 assumed).
std::size_t count_scalars(std::string_view s);

bool is_unicode_space(char32_t cp);
// Trims leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view s);

// Longest prefix of at most `max_bytes` bytes that ends on a scalar boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// Replaces invalid sequences with U+FFFD (lossy conversion of paths etc.).
std::string to_valid_utf8(std::string_view s);

// Replaces NUL bytes with blanks: texts handed through the C interface.
std::string without_nul(std::string s);

}  // namespace kestro
