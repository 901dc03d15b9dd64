// The shared state of the engine's threads, and the identity and display
// name files it starts from.
#include "engine/gui.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/dataroot.h"
#include "core/text.h"
#include "crypto/registry.h"
#include "platform/files.h"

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

int Shared::wait_sas_answer(Questions::Ticket t) {
    return sas_questions_.wait(t, answer_signal_, stop, answer_timeout, std::chrono::milliseconds(200));
}

int Shared::wait_friend_answer(Questions::Ticket t) {
    return friend_questions_.wait(t, answer_signal_, stop, answer_timeout, std::chrono::milliseconds(200));
}

void Shared::decline_questions() {
    sas_questions_.decline_all(answer_signal_);
    friend_questions_.decline_all(answer_signal_);
}

SocketWatch& SocketWatch::operator=(SocketWatch&& o) noexcept {
    if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        id_ = o.id_;
    }
    return *this;
}

void SocketWatch::release() {
    if (owner_ != nullptr) owner_->forget(id_);
    owner_ = nullptr;
}

SocketWatch Shared::watch(platform::TcpStream& stream, Lane lane) {
    auto clone = stream.try_clone();
    std::lock_guard lock(sockets_mu_);
    if (!clone) {
        // Without a second descriptor nobody can cut this connection; a
        // lane that is stopping must not let it go on, one that is not
        // still has its socket timeouts.
        if (lane_stopping(lane)) (void)stream.shutdown();
        return {};
    }
    // Checked under the lock that cut takes, after the flag was set by the
    // stopping side: either cut sees this connection or it is cut here.
    if (lane_stopping(lane)) (void)clone->shutdown();
    const std::uint64_t id = next_socket_++;
    sockets_.emplace(id, Watched{lane, std::move(*clone)});
    return SocketWatch(this, id);
}

void Shared::cut(Lane lane) {
    std::lock_guard lock(sockets_mu_);
    for (auto& [id, w] : sockets_) {
        if (w.lane == lane) (void)w.clone.shutdown();
    }
}

void Shared::forget(std::uint64_t id) {
    std::lock_guard lock(sockets_mu_);
    sockets_.erase(id);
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
    // Flushed before its rename: after a crash the device keeps the
    // identity its friends pinned, not an empty file.
    auto written = platform::replace_file(identity_file(root), content, {.mode = 0600, .durable = true});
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
    return platform::replace_file(settings_file(root), "name=" + to_hex(as_bytes(name)) + "\n");
}

}  // namespace kestro::engine

