// Friend and conversation operations that need no network: listing,
// removing, clearing, and the self descriptions.
#include <string>

#include "core/classify.h"
#include "core/text.h"
#include "engine/addresses.h"
#include "engine/engine.h"
#include "engine/json.h"

namespace kestro::engine {

namespace {

std::string friend_object(const Friend& f, const ChatLog& chat) {
    auto last = chat.last_with_peer(f.device_id);
    std::string last_json = "{\"text\":" + json_quote(last ? last->text : "") +
                            ",\"ts\":" + std::to_string(last ? last->ts : 0) +
                            ",\"kind\":" + json_quote(last ? chat_kind_name(last->kind) : "") + "}";
    return "{\"device_id\":" + json_quote(f.device_id) + ",\"name\":" + json_quote(f.name) +
           ",\"addr\":" + json_quote(f.addr) + ",\"fingerprint\":\"" + grouped_fingerprint(f.device_id) +
           "\",\"paired_ms\":" + std::to_string(f.paired_ms) + ",\"proto\":" + std::to_string(f.proto) +
           ",\"last\":" + last_json + "}";
}

// A received file carries where it landed ("path"); one recorded before the
// log kept that carries only the folder its category lands in ("folder").
std::string chat_object(const ChatMsg& m, const fs::path& data_root) {
    std::string out = "{\"side\":\"" + std::string(chat_side_name(m.side)) + "\",\"kind\":\"" +
                      std::string(chat_kind_name(m.kind)) + "\",\"text\":" + json_quote(m.text) +
                      ",\"state\":" + json_quote(m.state) + ",\"ts\":" + std::to_string(m.ts);
    if (!m.path.empty()) {
        out += ",\"path\":" + json_quote(m.path);
    } else if (m.kind == ChatKind::File && m.side == ChatSide::Peer) {
        out += ",\"folder\":" +
               json_quote(path_to_utf8(data_root / path_from_utf8(Category::of_file_name(m.text).folder_name())));
    }
    return out + "}";
}

template <class Range, class Fn>
std::string json_array(const Range& items, Fn&& object) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ",";
        first = false;
        out += object(item);
    }
    return out + "]";
}

}  // namespace

std::string Engine::friends_json() {
    return shared_->with_social([](Social& s) {
        return json_array(s.book.friends(), [&](const Friend& f) { return friend_object(f, s.chat); });
    });
}

std::string Engine::chat_json(std::string_view device_id) {
    return shared_->with_social([&](Social& s) {
        return json_array(s.chat.with_peer(device_id), [&](const ChatMsg& m) { return chat_object(m, root_); });
    });
}

Status Engine::remove_friend(std::string_view device_id) {
    std::string id(device_id);
    std::optional<std::string> failure = shared_->with_social([&](Social& s) -> std::optional<std::string> {
        if (!s.book.remove(id)) return "本机没有这位好友";
        s.chat.clear_peer(id);
        if (auto r = s.book.save(s.friends_path); !r) return "保存好友簿失败：" + r.error().display();
        if (auto r = s.chat.save(s.chat_path); !r) return "保存会话记录失败：" + r.error().display();
        return std::nullopt;
    });
    if (failure && *failure == "本机没有这位好友") return fail(refusal(*failure));
    shared_->emit(EventKind::Refresh);
    if (failure) return fail(refusal(*failure));
    return {};
}

Status Engine::clear_chat(std::string_view device_id) {
    std::optional<std::string> failure = shared_->with_social([&](Social& s) -> std::optional<std::string> {
        s.chat.clear_peer(device_id);
        if (auto r = s.chat.save(s.chat_path); !r) return "保存会话记录失败：" + r.error().display();
        return std::nullopt;
    });
    shared_->emit(EventKind::Refresh);
    if (failure) return fail(refusal(*failure));
    return {};
}

std::string Engine::self_json() {
    const Shared& sh = *shared_;
    auto ip = local_ipv4();
    std::string addr;
    if (ip) addr = port_ == 0 ? ip->to_string() : ip->to_string() + ":" + std::to_string(port_);
    return "{\"device_id\":\"" + sh.device_id() + "\",\"name\":" + json_quote(sh.display_name()) +
           ",\"addr\":" + json_quote(addr) + ",\"fingerprint\":\"" + grouped_fingerprint(sh.device_id()) +
           "\",\"listening\":" + (port_ != 0 ? "true" : "false") + "}";
}

std::string Engine::identity_json() {
    const Shared& sh = *shared_;
    return "{\"device_id\":\"" + sh.device_id() + "\",\"name\":" + json_quote(sh.display_name()) +
           ",\"fingerprint\":\"" + grouped_fingerprint(sh.device_id()) + "\"}";
}

}  // namespace kestro::engine
