// The JSON texts the engine hands to hosts; built by hand, keys in a fixed order.
#pragma once

#include <string>
#include <string_view>

namespace kestro::engine {

// Escapes \t \n \r " \\ and other controls (as \u00XX); the rest is copied.
std::string json_escape(std::string_view text);
// The escaped text inside double quotes.
std::string json_quote(std::string_view text);

// "3fa9-0c1d": the first eight characters of a device id, grouped.
std::string grouped_fingerprint(std::string_view device_id);

std::string peer_json(std::string_view device_id, std::string_view name, std::string_view addr);
std::string text_json(std::string_view device_id, std::string_view name, std::string_view text);

}  // namespace kestro::engine
