// The friend list as kestro-cli reads it from the engine's JSON, and finding
// a friend by what a user types. (The engine handle itself is the hosts'
// shared one, engine/kestro.hpp.)
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kestro.hpp"

namespace kestro::cli {

using kestro::EngineHandle;
using kestro::Event;
using kestro::last_error;
using kestro::take_string;
using kestro::to_event;

struct Friend {
    std::string device_id;
    std::string name;
    std::string addr;
    std::string fingerprint;
    std::int64_t paired_ms = 0;
    std::string last_text;
    std::int64_t last_ts = 0;
    std::string last_kind;
    // Protocol version the friend is held to (1 when the engine omits it).
    std::int64_t proto = 1;
};

// The engine's friends, parsed.
std::expected<std::vector<Friend>, std::string> friends_of(const EngineHandle& engine);

// Friends parsed from the text of kestro_gui_friends_json.
std::expected<std::vector<Friend>, std::string> parse_friends(std::string_view json);

// The friend named by `key`: its device id or fingerprint (any letter case),
// else its display name when exactly one friend carries it. The error says
// whether nobody or several friends matched.
std::expected<Friend, std::string> find_friend(const std::vector<Friend>& friends, std::string_view key);

}  // namespace kestro::cli
