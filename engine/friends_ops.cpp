// Friend and conversation operations of the C interface that need no
// network: listing, removing, clearing, and the self descriptions.
#include <string>

#include "core/text.h"
#include "engine/addresses.h"
#include "engine/gui.h"
#include "engine/json.h"
#include "engine/last_error.h"

using namespace kestro;
using namespace kestro::engine;

namespace {

std::string friend_object(const Friend& f, const ChatLog& chat) {
    auto last = chat.last_with_peer(f.device_id);
    std::string last_json = "{\"text\":" + json_quote(last ? last->text : "") +
                            ",\"ts\":" + std::to_string(last ? last->ts : 0) +
                            ",\"kind\":" + json_quote(last ? chat_kind_name(last->kind) : "") + "}";
    return "{\"device_id\":" + json_quote(f.device_id) + ",\"name\":" + json_quote(f.name) +
           ",\"addr\":" + json_quote(f.addr) + ",\"fingerprint\":\"" + grouped_fingerprint(f.device_id) +
           "\",\"paired_ms\":" + std::to_string(f.paired_ms) + ",\"last\":" + last_json + "}";
}

std::string chat_object(const ChatMsg& m) {
    return "{\"side\":\"" + std::string(chat_side_name(m.side)) + "\",\"kind\":\"" +
           std::string(chat_kind_name(m.kind)) + "\",\"text\":" + json_quote(m.text) +
           ",\"state\":" + json_quote(m.state) + ",\"ts\":" + std::to_string(m.ts) + "}";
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

bool refuse_null_engine(const KestroGuiEngine* engine) {
    if (engine != nullptr) return false;
    capi::set_error("引擎句柄为空");
    return true;
}

// A device-id argument: null and non-UTF-8 get their own messages.
bool read_id(const char* id, const char* missing, const char* invalid, std::string& out) {
    if (id == nullptr) {
        capi::set_error(missing);
        return false;
    }
    auto arg = capi::read_c_text(id);
    if (!arg.ok) {
        capi::set_error(invalid);
        return false;
    }
    out = std::string(arg.text);
    return true;
}

}  // namespace

extern "C" {

char* kestro_gui_friends_json(KestroGuiEngine* engine) {
    if (engine == nullptr) return nullptr;
    std::string json = engine->shared->with_social([](Social& s) {
        return json_array(s.book.friends(), [&](const Friend& f) { return friend_object(f, s.chat); });
    });
    return capi::to_cstring_owned(json);
}

char* kestro_gui_chat_json(KestroGuiEngine* engine, const char* device_id) {
    if (engine == nullptr) return nullptr;
    auto arg = capi::read_c_text(device_id);
    if (!arg.ok) return capi::to_cstring_owned("[]");
    std::string json = engine->shared->with_social([&](Social& s) {
        return json_array(s.chat.with_peer(arg.text), [](const ChatMsg& m) { return chat_object(m); });
    });
    return capi::to_cstring_owned(json);
}

int32_t kestro_gui_remove_friend(KestroGuiEngine* engine, const char* device_id) {
    if (refuse_null_engine(engine)) return -1;
    std::string id;
    if (!read_id(device_id, "缺少好友标识", "好友标识不是合法文本", id)) return -1;
    std::string failure = engine->shared->with_social([&](Social& s) -> std::string {
        if (!s.book.remove(id)) return "本机没有这位好友";
        s.chat.clear_peer(id);
        if (auto r = s.book.save(s.friends_path); !r) return "保存好友簿失败：" + r.error().display();
        if (auto r = s.chat.save(s.chat_path); !r) return "保存会话记录失败：" + r.error().display();
        return {};
    });
    if (failure == "本机没有这位好友") {
        capi::set_error(failure);
        return -1;
    }
    engine->shared->emit(EventKind::Refresh);
    if (!failure.empty()) {
        capi::set_error(failure);
        return -1;
    }
    return 0;
}

int32_t kestro_gui_clear_chat(KestroGuiEngine* engine, const char* device_id) {
    if (refuse_null_engine(engine)) return -1;
    std::string id;
    if (!read_id(device_id, "缺少会话标识", "会话标识不是合法文本", id)) return -1;
    std::string failure = engine->shared->with_social([&](Social& s) -> std::string {
        s.chat.clear_peer(id);
        if (auto r = s.chat.save(s.chat_path); !r) return "保存会话记录失败：" + r.error().display();
        return {};
    });
    engine->shared->emit(EventKind::Refresh);
    if (!failure.empty()) {
        capi::set_error(failure);
        return -1;
    }
    return 0;
}

char* kestro_gui_self_json(KestroGuiEngine* engine) {
    if (engine == nullptr) return nullptr;
    const Shared& sh = *engine->shared;
    auto ip = local_ipv4();
    std::string addr;
    if (ip) addr = engine->port == 0 ? ip->to_string() : ip->to_string() + ":" + std::to_string(engine->port);
    std::string json = "{\"device_id\":\"" + sh.device_id() + "\",\"name\":" + json_quote(sh.display_name()) +
                       ",\"addr\":" + json_quote(addr) + ",\"fingerprint\":\"" +
                       grouped_fingerprint(sh.device_id()) + "\",\"listening\":" +
                       (engine->port != 0 ? "true" : "false") + "}";
    return capi::to_cstring_owned(json);
}

char* kestro_gui_identity_json(KestroGuiEngine* engine) {
    if (engine == nullptr) return nullptr;
    const Shared& sh = *engine->shared;
    std::string json = "{\"device_id\":\"" + sh.device_id() + "\",\"name\":" + json_quote(sh.display_name()) +
                       ",\"fingerprint\":\"" + grouped_fingerprint(sh.device_id()) + "\"}";
    return capi::to_cstring_owned(json);
}

}  // extern "C"
