// Friends read from the engine and found by what a user types.
#include "cli/friend_list.h"

#include <algorithm>
#include <cctype>

#include "cli/json.h"

namespace kestro::cli {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

std::expected<std::vector<Friend>, std::string> friends_of(const EngineHandle& engine) {
    char* text = kestro_gui_friends_json(engine.get());
    if (text == nullptr) return std::unexpected(std::string("无法读取好友列表"));
    return parse_friends(take_string(text));
}

std::expected<std::vector<Friend>, std::string> parse_friends(std::string_view json) {
    auto doc = parse_json(json);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return std::unexpected(std::string("好友列表不是数组"));
    std::vector<Friend> out;
    for (const auto& f : doc->array()) {
        const JsonValue& last = f["last"];
        out.push_back(Friend{f.text("device_id"), f.text("name"), f.text("addr"), f.text("fingerprint"),
                             f.integer("paired_ms"), last.text("text"), last.integer("ts"), last.text("kind"),
                             std::max<std::int64_t>(1, f.integer("proto"))});
    }
    return out;
}

std::expected<Friend, std::string> find_friend(const std::vector<Friend>& friends, std::string_view key) {
    const std::string k = lower(key);
    std::vector<const Friend*> by_key, by_name;
    for (const auto& f : friends) {
        if (!k.empty() && (lower(f.device_id) == k || lower(f.fingerprint) == k)) by_key.push_back(&f);
        if (f.name == key) by_name.push_back(&f);
    }
    const auto& hits = by_key.empty() ? by_name : by_key;
    if (hits.size() == 1) return *hits.front();
    if (hits.empty()) return std::unexpected("找不到这位好友：" + std::string(key));
    return std::unexpected("有 " + std::to_string(hits.size()) + " 位好友符合「" + std::string(key) +
                           "」，请改用设备 ID 或指纹");
}

}  // namespace kestro::cli
