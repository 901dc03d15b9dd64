// JSON escaping and the small objects shared by several events.
#include "engine/json.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

#include "engine/events.h"
#include "engine/shared_state.h"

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

namespace {

std::size_t escaped_len(char c) {
    switch (c) {
        case '\t': case '\n': case '\r': case '"': case '\\': return 2;
        default: return static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
    }
}

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_len(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::size_t escaped_size(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += escaped_len(c);
    return n;
}

// The longest prefix of whole characters whose escaped form fits `budget`.
std::string_view fitting_prefix(std::string_view text, std::size_t budget) {
    std::size_t used = 0, i = 0;
    while (i < text.size()) {
        std::size_t len = std::min(sequence_len(static_cast<unsigned char>(text[i])), text.size() - i);
        std::size_t cost = 0;
        for (std::size_t k = 0; k < len; ++k) cost += escaped_len(text[i + k]);
        if (used + cost > budget) break;
        used += cost;
        i += len;
    }
    return text.substr(0, i);
}

std::string render(const std::vector<JsonMember>& members) {
    std::string out = "{";
    for (const auto& m : members) {
        if (out.size() > 1) out += ",";
        out += json_quote(m.key);
        out += ":";
        out += m.form == JsonMember::Form::Raw ? std::string(m.value) : json_quote(m.value);
    }
    return out + "}";
}

}  // namespace

std::string json_object(std::initializer_list<JsonMember> members, std::size_t limit) {
    std::vector<JsonMember> parts(members);
    std::string out = render(parts);
    // Shortened values live here: a deque keeps its elements in place as it
    // grows, so the views into them stay valid.
    std::deque<std::string> shortened;
    constexpr std::string_view kEllipsis = "…";
    while (out.size() > limit) {
        // The longest string that can still give something up.
        JsonMember* longest = nullptr;
        for (auto& m : parts) {
            if (m.form != JsonMember::Form::Shorten || m.value.empty()) continue;
            if (longest == nullptr || escaped_size(m.value) > escaped_size(longest->value)) longest = &m;
        }
        if (longest == nullptr) break;  // nothing left to shorten
        const std::size_t over = out.size() - limit;
        const std::size_t have = escaped_size(longest->value);
        const std::size_t budget = have > over + kEllipsis.size() ? have - over - kEllipsis.size() : 0;
        std::string_view keep = fitting_prefix(longest->value, budget);
        shortened.push_back(std::string(keep) + std::string(kEllipsis));
        longest->value = shortened.back();
        // A value shortened to nothing but the ellipsis gives up no more.
        if (keep.empty()) longest->form = JsonMember::Form::Text;
        out = render(parts);
    }
    return out;
}

std::string peer_json(std::string_view device_id, std::string_view name, std::string_view addr) {
    using F = JsonMember::Form;
    std::string fingerprint = grouped_fingerprint(device_id);
    return json_object({{"device_id", device_id},
                        {"name", name, F::Shorten},
                        {"addr", addr},
                        {"fingerprint", fingerprint}},
                       kEventTextMax);
}

std::string text_json(std::string_view device_id, std::string_view name, std::string_view text) {
    using F = JsonMember::Form;
    std::string ts = std::to_string(now_ms());
    return json_object({{"device_id", device_id},
                        {"name", name, F::Shorten},
                        {"content", text, F::Shorten},
                        {"ts", ts, F::Raw}},
                       kEventTextMax);
}

}  // namespace kestro::engine
