// The C interface, all of it: each function checks its handle, converts its
// arguments, calls the engine and turns the result into a status, a string
// the caller owns, or the last error. Every rule about what is allowed lives
// in the engine, not here.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/classify.h"
#include "core/dataroot.h"
#include "core/frame.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/kestro.h"
#include "engine/last_error.h"
#include "engine/probe.h"

using namespace kestro;
using namespace kestro::engine;

// Each of the two handle types owns one C++ object through a unique_ptr, made by a `_new` function
// and destroyed by a matching free function. A GUI command passes through checked, then text_arg
// or path_args where it has text, then the engine, and status folds the outcome into 0 or -1. The
// step that fails leaves its message in the last error, the state these functions share. The GUI
// commands do not clear that error first, so a host should read it only after a failure. Strings
// returned as `char*` are separate allocations that go back through kestro_string_free.
struct KestroGuiEngine {
    std::unique_ptr<Engine> engine;
};

// A type of its own rather than a variant of KestroGuiEngine, so the compiler rejects a probe
// handle passed to a GUI function and the reverse.
struct KestroEngine {
    std::unique_ptr<Probe> probe;
};

namespace kestro::engine {
// Sits outside the unnamed namespace so that other source files can link to it. Unlike checked, it
// returns null without setting the error, and the handle keeps ownership of the engine.
Engine* engine_of(KestroGuiEngine* handle) { return handle != nullptr ? handle->engine.get() : nullptr; }
}  // namespace kestro::engine

// Hosts size their caches by the published capacity; the log must keep it.
static_assert(ChatLog::kCapacity == KESTRO_CHAT_LOG_CAPACITY);

namespace {

constexpr std::string_view kNoHandle = "引擎句柄为空";

// Returning the code along with setting the message lets a caller refuse in a single return
// statement.
int32_t refuse(std::string_view message) {
    capi::set_error(message);
    return -1;
}

// Success leaves the last error untouched: after a failed call and then a good one, this returns 0
// while the older message may still be there.
int32_t status(const Status& s) {
    if (!s) return refuse(s.error().detail);
    return 0;
}

// The allocation has to be one that std::free accepts, because kestro_string_free releases it that
// way.
char* owned(std::string_view text) { return capi::to_cstring_owned(text); }

// The engine behind a handle for a status function: null sets the error.
Engine* checked(KestroGuiEngine* handle) {
    if (handle == nullptr || !handle->engine) {
        capi::set_error(kNoHandle);
        return nullptr;
    }
    return handle->engine.get();
}

// A text argument: null and non-UTF-8 are refused with their own messages.
std::optional<std::string_view> text_arg(const char* s, std::string_view missing, std::string_view invalid) {
    // Null is tested before the read so that a missing argument and a badly encoded one get
    // different messages.
    if (s == nullptr) {
        capi::set_error(missing);
        return std::nullopt;
    }
    auto arg = capi::read_c_text(s);
    if (!arg.ok) {
        capi::set_error(invalid);
        return std::nullopt;
    }
    // This is a view, not a copy, so it must not be used after the host's buffer is gone.
    return arg.text;
}

// The file paths of a send, each present and UTF-8; no array is no paths.
std::optional<std::vector<std::string>> path_args(const char* const* paths, int32_t count) {
    std::vector<std::string> out;
    // The count is ignored here: a null array with a count of 3 still gives an empty list, as does
    // a real array with a count of zero or less. Whether an empty send is acceptable is left to
    // the engine.
    if (paths == nullptr) return out;
    for (int32_t i = 0; i < count; ++i) {
        auto p = text_arg(paths[i], "文件路径为空", "文件路径不是合法文本");
        // One bad path drops the whole list. With three paths and the second null, the first is
        // discarded, the third is never looked at, and the caller returns before the engine is
        // asked to send anything.
        if (!p) return std::nullopt;
        // Copies the bytes, so the finished list no longer depends on the host's array or strings.
        out.emplace_back(*p);
    }
    return out;
}

// A probe getter's text, or null with the error set for a null handle.
char* probe_text(const KestroEngine* handle, std::string (*text)(const Probe&)) {
    capi::clear_error();
    if (handle == nullptr || !handle->probe) {
        capi::set_error(kNoHandle);
        return nullptr;
    }
    // The getter's temporary string lives until the end of this full expression, long enough for
    // owned to copy it.
    return owned(text(*handle->probe));
}

}  // namespace

extern "C" {

// ---- without an engine ----

const char* kestro_version(void) { return "0.1.0-alpha.1"; }

uint8_t kestro_protocol_version(void) { return Frame::kVersion; }

// Does not clear the error before reading, since that would erase the very message asked for. Null
// means there is no message; otherwise the caller gets its own copy to free.
char* kestro_last_error(void) {
    auto text = capi::last_error_text();
    if (!text) return nullptr;
    return owned(*text);
}

// Null is accepted, because std::free ignores it. The text from kestro_version must not be passed
// here: it is a string literal, not an allocation.
void kestro_string_free(char* text) { std::free(text); }

// The codes separate the causes: -2 for a path that could not be read as text, -3 for one that
// ensure_not_system_drive refused, and 0 for one that passed.
int32_t kestro_check_data_root(const char* path) {
    capi::clear_error();
    auto arg = capi::read_c_text(path);
    if (!arg.ok) {
        capi::set_error("路径参数为空或非法 UTF-8");
        return -2;
    }
    if (auto r = ensure_not_system_drive(path_from_utf8(arg.text)); !r) {
        capi::set_error(r.error().display());
        return -3;
    }
    return 0;
}

char* kestro_peer_from_address(const char* address) {
    capi::clear_error();
    auto arg = capi::read_c_text(address);
    if (!arg.ok) {
        capi::set_error("地址参数为空或非法 UTF-8");
        return nullptr;
    }
    auto json = typed_peer_json(arg.text);
    if (!json) {
        capi::set_error(json.error().detail);
        return nullptr;
    }
    return owned(*json);
}

// ---- the probe engine ----

KestroEngine* kestro_engine_new(const char* data_root, const char* display_name, int32_t gm) {
    capi::clear_error();
    auto root = capi::read_c_text(data_root);
    if (!root.ok) {
        capi::set_error("数据目录参数为空或非法 UTF-8");
        return nullptr;
    }
    auto name = capi::read_c_text(display_name);
    // A name that cannot be read is not an error: the default name takes its place and creation
    // goes on, whereas an unreadable data root stops it above.
    auto probe = Probe::open(root.text, name.ok ? name.text : "Kestro 设备", gm != 0);
    if (!probe) {
        capi::set_error(probe.error().display());
        return nullptr;
    }
    // Ownership of the probe moves into the handle, which the host must give back once through
    // either of the two free functions.
    return new KestroEngine{std::move(*probe)};
}

// Deleting null does nothing, so a host may pass on the result of a failed kestro_engine_new.
void kestro_engine_free(KestroEngine* engine) { delete engine; }
void kestro_engine_free_v2(KestroEngine* engine) { delete engine; }

char* kestro_engine_crypto_suite(const KestroEngine* engine) {
    return probe_text(engine, [](const Probe& p) { return p.crypto_suite(); });
}

char* kestro_engine_data_root(const KestroEngine* engine) {
    return probe_text(engine, [](const Probe& p) { return p.data_root(); });
}

char* kestro_engine_device_id(const KestroEngine* engine) {
    return probe_text(engine, [](const Probe& p) { return p.device_id(); });
}

char* kestro_engine_display_name(const KestroEngine* engine) {
    return probe_text(engine, [](const Probe& p) { return p.display_name(); });
}

// A null handle gives 0 and sets no error, so the host cannot tell it from an index with no
// objects.
uint64_t kestro_engine_indexed_objects(const KestroEngine* engine) {
    return engine == nullptr ? 0 : engine->probe->indexed_objects();
}

uint64_t kestro_engine_unique_chunks(const KestroEngine* engine) {
    return engine == nullptr ? 0 : engine->probe->unique_chunks();
}

// ---- the engine ----

KestroGuiEngine* kestro_gui_engine_new(const char* data_root) {
    auto root = text_arg(data_root, "数据目录不能为空", "数据目录不是合法的 UTF-8 路径");
    if (!root) return nullptr;
    auto engine = Engine::open(*root);
    if (!engine) {
        capi::set_error(engine.error().detail);
        return nullptr;
    }
    return new KestroGuiEngine{std::move(*engine)};
}

// Destroys the engine along with the handle, so pointers obtained earlier from engine_of are
// dangling afterwards.
void kestro_gui_engine_free(KestroGuiEngine* handle) { delete handle; }

char* kestro_gui_data_root(const KestroGuiEngine* handle) {
    // The GUI getters answer a null handle with plain null and no message, unlike probe_text, so
    // the last error says nothing about this case.
    if (handle == nullptr) return nullptr;
    // A path's native string is not guaranteed to be UTF-8, hence the conversion before it reaches
    // the host.
    return owned(to_valid_utf8(handle->engine->data_root().string()));
}

char* kestro_gui_crypto_suite(const KestroGuiEngine* handle) {
    if (handle == nullptr) return nullptr;
    return owned(handle->engine->crypto_suite());
}

int32_t kestro_gui_set_name(KestroGuiEngine* handle, const char* name) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    auto text = text_arg(name, "名称不能为空", "名称不是合法文本");
    if (!text) return -1;
    return status(e->set_name(*text));
}

// Returns 1 when the shared state's poll reports success. A null handle or null output gives 0,
// the same answer as an unsuccessful poll, and sets no error.
int32_t kestro_gui_poll(KestroGuiEngine* handle, KestroEvent* out) {
    if (handle == nullptr || out == nullptr) return 0;
    return handle->engine->shared().poll(*out) ? 1 : 0;
}

bool kestro_gui_is_busy(const KestroGuiEngine* handle) {
    return handle != nullptr && handle->engine->busy();
}

int32_t kestro_gui_listen(KestroGuiEngine* handle, uint16_t port) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    return status(e->listen(port));
}

int32_t kestro_gui_stop(KestroGuiEngine* handle) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    e->stop();
    return 0;
}

// Any nonzero value turns scanning on, so -1 and 1 mean the same; only 0 turns it off.
int32_t kestro_gui_scan(KestroGuiEngine* handle, int32_t on) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    return status(e->scan(on != 0));
}

int32_t kestro_gui_add_friend(KestroGuiEngine* handle, const char* address) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    auto addr = text_arg(address, "请填写对方地址", "地址不是合法文本");
    if (!addr) return -1;
    return status(e->add_friend(*addr));
}

// Names the applicant being answered, while kestro_gui_answer_friend_request passes no identifier
// and leaves the choice of request to the engine.
int32_t kestro_gui_answer_friend_request_from(KestroGuiEngine* handle, const char* device_id, int32_t accept) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    auto id = text_arg(device_id, "缺少好友申请方的标识", "好友申请方的标识不是合法文本");
    if (!id) return -1;
    return status(e->answer_friend_request(*id, accept != 0));
}

// The code travels with the answer, so the engine can tell which comparison the host was showing;
// kestro_gui_confirm sends the answer without one.
int32_t kestro_gui_confirm_code(KestroGuiEngine* handle, const char* code, int32_t match) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    auto shown = text_arg(code, "缺少比对码", "比对码不是合法文本");
    if (!shown) return -1;
    return status(e->confirm(*shown, match != 0));
}

int32_t kestro_gui_answer_friend_request(KestroGuiEngine* handle, int32_t accept) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    return status(e->answer_friend_request(std::nullopt, accept != 0));
}

int32_t kestro_gui_confirm(KestroGuiEngine* handle, int32_t match) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    return status(e->confirm(std::nullopt, match != 0));
}

int32_t kestro_gui_remove_friend(KestroGuiEngine* handle, const char* device_id) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    auto id = text_arg(device_id, "缺少好友标识", "好友标识不是合法文本");
    if (!id) return -1;
    return status(e->remove_friend(*id));
}

char* kestro_gui_friends_json(KestroGuiEngine* handle) {
    if (handle == nullptr) return nullptr;
    return owned(handle->engine->friends_json());
}

char* kestro_gui_chat_json(KestroGuiEngine* handle, const char* device_id) {
    if (handle == nullptr) return nullptr;
    auto arg = capi::read_c_text(device_id);
    // An unreadable identifier yields an empty JSON array, so the host still gets text it can
    // parse; the null handle above is what yields null.
    if (!arg.ok) return owned("[]");
    return owned(handle->engine->chat_json(arg.text));
}

int32_t kestro_gui_clear_chat(KestroGuiEngine* handle, const char* device_id) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    auto id = text_arg(device_id, "缺少会话标识", "会话标识不是合法文本");
    if (!id) return -1;
    return status(e->clear_chat(*id));
}

char* kestro_gui_self_json(KestroGuiEngine* handle) {
    if (handle == nullptr) return nullptr;
    return owned(handle->engine->self_json());
}

char* kestro_gui_identity_json(KestroGuiEngine* handle) {
    if (handle == nullptr) return nullptr;
    return owned(handle->engine->identity_json());
}

int32_t kestro_gui_send(KestroGuiEngine* handle, const char* address, const char* const* paths, int32_t count) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    // A null address is taken as an empty one: the engine's format check
    // refuses it.
    auto addr = text_arg(address == nullptr ? "" : address, "", "对端地址不是合法文本");
    if (!addr) return -1;
    // Paths are converted only after the address has passed, so when both are bad the last error
    // describes the address.
    auto files = path_args(paths, count);
    if (!files) return -1;
    return status(e->send(*addr, *files));
}

int32_t kestro_gui_send_files(KestroGuiEngine* handle, const char* device_id, const char* const* paths,
                              int32_t count) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    // A null identifier is refused here with its own message, whereas kestro_gui_send turns a null
    // address into an empty one and lets the engine refuse it.
    auto id = text_arg(device_id, "缺少好友标识", "好友标识不是合法文本");
    if (!id) return -1;
    auto files = path_args(paths, count);
    if (!files) return -1;
    return status(e->send_files(*id, *files));
}

int32_t kestro_gui_send_text(KestroGuiEngine* handle, const char* device_id, const char* text) {
    Engine* e = checked(handle);
    if (e == nullptr) return -1;
    // Both arguments share one message for null and another for bad encoding, so the checks are
    // made directly instead of through text_arg, which reports on one argument at a time.
    if (device_id == nullptr || text == nullptr) return refuse("缺少好友标识或消息内容");
    auto id = capi::read_c_text(device_id);
    auto body = capi::read_c_text(text);
    if (!id.ok || !body.ok) return refuse("参数不是合法文本");
    return status(e->send_text(id.text, body.text));
}

char* kestro_gui_local_address(KestroGuiEngine* handle) {
    if (handle == nullptr) return nullptr;
    return owned(handle->engine->local_address());
}

}  // extern "C"
