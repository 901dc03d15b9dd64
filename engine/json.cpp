// JSON escaping and the small objects shared by several events.
#include "engine/json.h"

#include <cstdio>

#include "engine/gui.h"

namespace kestro::engine {

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

std::string json_quote(std::string_view text) { return "\"" + json_escape(text) + "\""; }

std::string grouped_fingerprint(std::string_view device_id) {
    if (device_id.size() < 8) return std::string(device_id);
    return std::string(device_id.substr(0, 4)) + "-" + std::string(device_id.substr(4, 4));
}

std::string peer_json(std::string_view device_id, std::string_view name, std::string_view addr) {
    return "{\"device_id\":" + json_quote(device_id) + ",\"name\":" + json_quote(name) +
           ",\"addr\":" + json_quote(addr) + ",\"fingerprint\":\"" + grouped_fingerprint(device_id) + "\"}";
}

std::string text_json(std::string_view device_id, std::string_view name, std::string_view text) {
    return "{\"device_id\":" + json_quote(device_id) + ",\"name\":" + json_quote(name) +
           ",\"content\":" + json_quote(text) + ",\"ts\":" + std::to_string(now_ms()) + "}";
}

}  // namespace kestro::engine
