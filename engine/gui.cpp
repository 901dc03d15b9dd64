// Engine lifecycle: identity, display name, shared state, and the handle.
#include "engine/gui.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/dataroot.h"
#include "core/text.h"
#include "crypto/registry.h"
#include "engine/last_error.h"

namespace kestro::engine {

Shared::Shared(LocalIdentity identity, std::string display_name, Social social)
    : identity_(std::move(identity)), display_name_(std::move(display_name)), social_(std::move(social)) {}

std::string Shared::display_name() const {
    std::lock_guard lock(name_mu_);
    return display_name_;
}

void Shared::set_display_name(std::string name) {
    std::lock_guard lock(name_mu_);
    display_name_ = std::move(name);
}

void Shared::emit(EventKind kind, std::string_view text, std::string_view detail, std::int64_t value1,
                  std::int64_t value2) {
    events_.push(make_event(kind, text, detail, value1, value2));
}

void Shared::fail_err(const KestroError& err) {
    emit(err.kind == ErrorKind::Policy ? EventKind::PolicyRefused : EventKind::Error, err.display());
}

int Shared::wait_sas_answer() {
    return sas_answer_.wait(answer_signal_, stop, answer_timeout, std::chrono::milliseconds(200));
}

int Shared::wait_friend_answer() {
    return friend_answer_.wait(answer_signal_, stop, answer_timeout, std::chrono::milliseconds(200));
}

std::uint64_t now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

fs::path settings_file(const fs::path& root) { return root / kMetaDir / "settings.txt"; }
fs::path friends_file(const fs::path& root) { return root / kMetaDir / "social" / "friends.txt"; }
fs::path chat_file(const fs::path& root) { return root / kMetaDir / "social" / "chat.log"; }

std::string device_id_of(const PublicKey& key) {
    Digest32 d = provider_for(CryptoSuiteId::International).digest->digest(key.raw());
    return to_hex(ByteView(d.data(), 16));
}

namespace {

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Writes `content` beside `target` as "<target>.tmp", then renames it over
// `target`. `mode` restricts who may read it (identity secrets).
Status replace_file(const fs::path& target, std::string_view content, mode_t mode) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(KestroError::from_error_code(ec));
    fs::path tmp = target;
    tmp += ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) return fail(KestroError::from_errno(errno));
    ::fchmod(fileno(f), mode);
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    int err = errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        fs::remove(tmp, ec);
        return fail(KestroError::from_errno(err));
    }
    fs::rename(tmp, target, ec);
    if (ec) return fail(KestroError::from_error_code(ec));
    return {};
}

// The secret belongs to the public key when an agreement with a fresh key
// pair gives the same secret from both ends.
bool secret_matches(CryptoSuiteId suite, ByteView secret, const PublicKey& key) {
    auto kx = key_exchange_for(suite);
    if (!kx) return false;
    auto probe = (*kx)->generate_ephemeral();
    if (!probe) return false;
    auto mine = (*kx)->agree(secret, probe->public_key);
    auto theirs = (*kx)->agree(probe->secret.view(), key);
    const bool same = mine && theirs && *mine == *theirs;
    if (mine) secure_wipe(mine->data(), mine->size());
    if (theirs) secure_wipe(theirs->data(), theirs->size());
    return same;
}

std::optional<LocalIdentity> parse_identity(std::string_view text) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view first = strip_cr(text.substr(0, nl));
    std::string_view rest = text.substr(nl + 1);
    std::string_view second = strip_cr(rest.substr(0, rest.find('\n')));
    auto secret = from_hex(first);
    auto pub = from_hex(second);
    if (!secret || !pub) return std::nullopt;
    CryptoSuiteId suite;
    if (pub->size() == 32) {
        suite = CryptoSuiteId::International;
    } else if (pub->size() == 65) {
        suite = CryptoSuiteId::Gm;
    } else {
        return std::nullopt;
    }
    auto key = PublicKey::from_bytes(suite, *pub);
    if (!key) return std::nullopt;
    // A damaged secret line would give an identity that fails every key
    // confirmation with its friends: such a file counts as malformed.
    if (!secret_matches(suite, *secret, *key)) return std::nullopt;
    LocalIdentity id;
    id.suite = suite;
    id.secret = std::make_shared<const SecretBytes>(std::move(*secret));
    id.public_key = *key;
    id.device_id = device_id_of(*key);
    return id;
}

CryptoSuiteId suite_from_env() {
    const char* v = std::getenv("KESTRO_CRYPTO_SUITE");
    if (v != nullptr && (std::string_view(v) == "gm" || std::string_view(v) == "GM")) return CryptoSuiteId::Gm;
    return CryptoSuiteId::International;
}

Result<LocalIdentity> create_identity(const fs::path& root) {
    CryptoSuiteId suite = suite_from_env();
    auto kx = key_exchange_for(suite);
    if (!kx) return fail(KestroError::io("身份密钥初始化失败：" + kx.error().display()));
    auto pair = (*kx)->generate_ephemeral();
    if (!pair) return fail(pair.error());
    std::string content = to_hex(pair->secret.view()) + "\n" + to_hex(pair->public_key.raw()) + "\n";
    auto written = replace_file(identity_file(root), content, 0600);
    secure_wipe(content.data(), content.size());
    if (!written) return fail(written.error());
    LocalIdentity id;
    id.suite = suite;
    id.secret = std::make_shared<const SecretBytes>(std::move(pair->secret));
    id.public_key = pair->public_key;
    id.device_id = device_id_of(id.public_key);
    return id;
}

std::string trimmed_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return {};
    return std::string(trim_unicode_space(v));
}

}  // namespace

Result<LocalIdentity> load_or_create_identity(const fs::path& root) {
    if (auto text = read_whole(identity_file(root))) {
        auto parsed = parse_identity(*text);
        secure_wipe(text->data(), text->size());
        if (parsed) return std::move(*parsed);
    }
    return create_identity(root);
}

std::string suite_description(CryptoSuiteId suite) {
    CryptoProvider p = provider_for(suite);
    std::string title = suite == CryptoSuiteId::Gm ? "SM2 + SM3 + SM4-GCM" : "X25519 + HKDF-SHA256 + AES-256-GCM";
    return title + "（" + p.digest->name() + " / " + p.kdf->name() + " / " + p.aead->name() + "）";
}

std::string default_display_name() {
    if (auto n = trimmed_env("COMPUTERNAME"); !n.empty()) return n;
    if (auto n = trimmed_env("HOSTNAME"); !n.empty()) return n;
    return "Kestro 用户";
}

std::string load_display_name(const fs::path& root) {
    auto text = read_whole(settings_file(root));
    if (!text) return default_display_name();
    std::string_view all = *text;
    while (!all.empty()) {
        auto nl = all.find('\n');
        std::string_view line = strip_cr(all.substr(0, nl));
        all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
        if (line.size() <= 4 || !line.starts_with("name=")) continue;
        auto bytes = from_hex(line.substr(5));
        if (!bytes) continue;
        std::string name(bytes->begin(), bytes->end());
        if (!is_valid_utf8(name) || trim_unicode_space(name).empty()) continue;
        return name;
    }
    return default_display_name();
}

Status save_display_name(const fs::path& root, std::string_view name) {
    return replace_file(settings_file(root), "name=" + to_hex(as_bytes(name)) + "\n", 0644);
}

}  // namespace kestro::engine

using namespace kestro;
using namespace kestro::engine;

namespace {

void join_if(std::optional<std::thread>& t) {
    if (t && t->joinable()) t->join();
    t.reset();
}

void detach_if(std::optional<std::thread>& t) {
    if (t && t->joinable()) t->detach();
    t.reset();
}

}  // namespace

extern "C" {

KestroGuiEngine* kestro_gui_engine_new(const char* data_root) {
    if (data_root == nullptr) {
        capi::set_error("数据目录不能为空");
        return nullptr;
    }
    auto arg = capi::read_c_text(data_root);
    if (!arg.ok) {
        capi::set_error("数据目录不是合法的 UTF-8 路径");
        return nullptr;
    }
    fs::path chosen{std::string(arg.text)};
    if (auto ok = ensure_not_system_drive(chosen); !ok) {
        capi::set_error(ok.error().display());
        return nullptr;
    }
    ResolvedRoot resolved = resolve(chosen);
    if (resolved.notice) std::fprintf(stderr, "[kestro] %s\n", resolved.notice->c_str());
    std::error_code ec;
    fs::create_directories(resolved.path, ec);
    if (ec) {
        capi::set_error("无法创建数据目录：" + KestroError::from_error_code(ec).detail);
        return nullptr;
    }
    auto identity = load_or_create_identity(resolved.path);
    if (!identity) {
        capi::set_error("初始化本机身份失败：" + identity.error().display());
        return nullptr;
    }
    std::string name = load_display_name(resolved.path);
    Social social{FriendBook::load(friends_file(resolved.path)), ChatLog::load(chat_file(resolved.path)),
                  friends_file(resolved.path), chat_file(resolved.path)};
    auto* engine = new KestroGuiEngine;
    engine->data_root = resolved.path;
    engine->shared = std::make_shared<Shared>(std::move(*identity), std::move(name), std::move(social));
    return engine;
}

void kestro_gui_engine_free(KestroGuiEngine* engine) {
    if (engine == nullptr) return;
    Shared& sh = *engine->shared;
    sh.stop = true;
    sh.submit_answer(false);
    sh.submit_friend_answer(false);
    if (engine->scan_stop) *engine->scan_stop = true;
    engine->scan_stop.reset();
    join_if(engine->scanner);
    join_if(engine->worker);
    detach_if(engine->listener);
    delete engine;
}

char* kestro_gui_data_root(const KestroGuiEngine* engine) {
    if (engine == nullptr) return nullptr;
    return capi::to_cstring_owned(to_valid_utf8(engine->data_root.string()));
}

char* kestro_gui_crypto_suite(const KestroGuiEngine* engine) {
    if (engine == nullptr) return nullptr;
    return capi::to_cstring_owned(suite_description(engine->shared->identity().suite));
}

int32_t kestro_gui_set_name(KestroGuiEngine* engine, const char* name) {
    if (engine == nullptr) {
        capi::set_error("引擎句柄为空");
        return -1;
    }
    if (name == nullptr) {
        capi::set_error("名称不能为空");
        return -1;
    }
    auto arg = capi::read_c_text(name);
    if (!arg.ok) {
        capi::set_error("名称不是合法文本");
        return -1;
    }
    std::string trimmed(trim_unicode_space(arg.text));
    if (trimmed.empty()) {
        capi::set_error("名称不能为空白");
        return -1;
    }
    if (count_scalars(trimmed) > 32) {
        capi::set_error("名称过长（最多 32 个字符）");
        return -1;
    }
    if (auto saved = save_display_name(engine->data_root, trimmed); !saved) {
        capi::set_error("保存显示名失败：" + saved.error().display());
        return -1;
    }
    engine->shared->set_display_name(std::move(trimmed));
    return 0;
}

int32_t kestro_gui_poll(KestroGuiEngine* engine, KestroEvent* out) {
    if (engine == nullptr || out == nullptr) return 0;
    return engine->shared->poll(*out) ? 1 : 0;
}

bool kestro_gui_is_busy(const KestroGuiEngine* engine) {
    return engine != nullptr && engine->shared->busy.load();
}

int32_t kestro_gui_stop(KestroGuiEngine* engine) {
    if (engine == nullptr) {
        capi::set_error("引擎句柄为空");
        return -1;
    }
    Shared& sh = *engine->shared;
    sh.stop = true;
    sh.submit_answer(false);
    sh.submit_friend_answer(false);
    join_if(engine->listener);
    engine->port = 0;
    sh.listen_port = 0;
    sh.emit(EventKind::Notice, "已停止");
    return 0;
}

int32_t kestro_gui_answer_friend_request(KestroGuiEngine* engine, int32_t accept) {
    if (engine == nullptr) {
        capi::set_error("引擎句柄为空");
        return -1;
    }
    if (!engine->shared->submit_friend_answer(accept != 0)) {
        capi::set_error("当前没有待处理的好友申请");
        return -1;
    }
    return 0;
}

int32_t kestro_gui_confirm(KestroGuiEngine* engine, int32_t match) {
    if (engine == nullptr) {
        capi::set_error("引擎句柄为空");
        return -1;
    }
    if (!engine->shared->submit_answer(match != 0)) {
        capi::set_error("当前没有待确认的比对请求");
        return -1;
    }
    return 0;
}

}  // extern "C"
