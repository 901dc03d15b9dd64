// The JSON texts the engine hands to hosts; built by hand, keys in a fixed order.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kestro::engine {

// Escapes \t \n \r " \\ and other controls (as \u00XX); the rest is copied.
std::string json_escape(std::string_view text);
// The escaped text inside double quotes.
std::string json_quote(std::string_view text);

// "3fa9-0c1d": the first eight characters of a device id, grouped.
std::string grouped_fingerprint(std::string_view device_id);

// One member of an object built by `json_object`.
struct JsonMember {
    enum class Form {
        Text,     // a string, escaped, kept whole
        Shorten,  // a string, escaped, may be shortened to fit the limit
        Raw,      // a number or literal, written as given
    };
    std::string_view key;
    std::string_view value;
    Form form = Form::Text;
};

// {"key":value,...} in the given order. When the object would be longer
// than `limit` bytes, the longest shortenable strings are cut at a character
// boundary and end in "…" until it fits, so a bounded text field always
// receives a whole, valid object.
std::string json_object(std::initializer_list<JsonMember> members, std::size_t limit = std::string::npos);

// The objects that events carry fit the event's text field.
std::string peer_json(std::string_view device_id, std::string_view name, std::string_view addr);
std::string text_json(std::string_view device_id, std::string_view name, std::string_view text);

}  // namespace kestro::engine
