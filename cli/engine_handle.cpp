// Owning engine handle, event copies and friend look-up over the C interface.
#include "cli/engine_handle.h"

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

// A fixed text field of KestroEvent up to its NUL (or its full size).
std::string field(const char* data, std::size_t size) {
    return std::string(data, std::find(data, data + size, '\0'));
}

}  // namespace

std::string take_string(char* owned) {
    std::string out = owned ? owned : "";
    kestro_string_free(owned);
    return out;
}

std::string last_error() { return take_string(kestro_last_error()); }

Event to_event(const KestroEvent& raw) {
    return Event{raw.kind, raw.value1, raw.value2, field(raw.text, sizeof raw.text),
                 field(raw.detail, sizeof raw.detail)};
}

std::expected<EngineHandle, std::string> EngineHandle::open(const std::string& data_root) {
    KestroGuiEngine* h = kestro_gui_engine_new(data_root.c_str());
    if (h == nullptr) return std::unexpected(last_error());
    return EngineHandle(h);
}

void EngineHandle::close() {
    if (h_ != nullptr) kestro_gui_engine_free(h_);
    h_ = nullptr;
}

bool EngineHandle::poll(Event& out) {
    KestroEvent raw;
    if (kestro_gui_poll(h_, &raw) != 1) return false;
    out = to_event(raw);
    return true;
}

std::expected<std::vector<Friend>, std::string> EngineHandle::friends() {
    char* text = kestro_gui_friends_json(h_);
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
                             f.integer("paired_ms"), last.text("text"), last.integer("ts"), last.text("kind")});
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
