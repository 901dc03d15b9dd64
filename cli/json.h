// A small JSON reader for the texts the engine returns (objects, arrays,
// strings with escapes, numbers, true/false, null) and the escaper for the
// JSON lines the command-line host writes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestro::cli {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// Keys keep their order; look-ups take the first match.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

class JsonValue {
public:
    using Storage = std::variant<std::nullptr_t, bool, double, std::string, JsonArray, JsonObject>;

    JsonValue() : v_(nullptr) {}
    explicit JsonValue(Storage v) : v_(std::move(v)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    bool is_object() const { return std::holds_alternative<JsonObject>(v_); }
    bool is_array() const { return std::holds_alternative<JsonArray>(v_); }
    bool is_string() const { return std::holds_alternative<std::string>(v_); }
    bool is_number() const { return std::holds_alternative<double>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }

    // Typed reads that fall back to an empty value when the type differs, so
    // a missing field shows as blank rather than ending the program.
    const std::string& str() const;
    double num() const;
    bool boolean() const;
    const JsonArray& array() const;
    const JsonObject& object() const;

    // The member `key` of an object; a null value when absent or not an object.
    const JsonValue& operator[](std::string_view key) const;
    // Shorthands for string and integer members.
    std::string text(std::string_view key) const { return (*this)[key].str(); }
    std::int64_t integer(std::string_view key) const { return static_cast<std::int64_t>((*this)[key].num()); }

private:
    Storage v_;
};

// Parses one complete JSON text (white space around it allowed); the error
// names what was wrong and the byte offset.
std::expected<JsonValue, std::string> parse_json(std::string_view text);

// The text as a JSON string with its quotes: quote, backslash and control
// characters escaped, everything else (UTF-8 included) copied.
std::string json_quote(std::string_view text);

}  // namespace kestro::cli
