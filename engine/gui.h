// The main engine: the handle the host owns and the state its threads share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/crypto_port.h"
#include "core/error.h"
#include "core/friends.h"
#include "engine/events.h"

namespace kestro::engine {

namespace fs = std::filesystem;

// The device's long-term key pair; made once per data root, then only read.
struct LocalIdentity {
    CryptoSuiteId suite = CryptoSuiteId::International;
    std::shared_ptr<const SecretBytes> secret;
    PublicKey public_key;
    std::string device_id;  // 32 lowercase hex digits
};

// Friend book and chat log with their files, always used together.
struct Social {
    FriendBook book;
    ChatLog chat;
    fs::path friends_path;
    fs::path chat_path;
};

class Shared {
public:
    Shared(LocalIdentity identity, std::string display_name, Social social);

    const std::string& device_id() const { return identity_.device_id; }
    const LocalIdentity& identity() const { return identity_; }

    std::string display_name() const;
    void set_display_name(std::string name);

    // Runs `fn` with the friend book and chat log under their lock.
    template <class Fn>
    decltype(auto) with_social(Fn&& fn) {
        std::lock_guard lock(social_mu_);
        return fn(social_);
    }

    void emit(EventKind kind, std::string_view text = {}, std::string_view detail = {},
              std::int64_t value1 = 0, std::int64_t value2 = 0);
    // Policy errors as kind 17, everything else as kind 7.
    void fail_err(const KestroError& err);
    bool poll(KestroEvent& out) { return events_.pop(out); }
    std::size_t pending_events() const { return events_.size(); }

    void reset_sas_answer() { sas_answer_.reset(); }
    void reset_friend_answer() { friend_answer_.reset(); }
    bool submit_answer(bool yes) { return sas_answer_.submit(yes, answer_signal_); }
    bool submit_friend_answer(bool yes) { return friend_answer_.submit(yes, answer_signal_); }
    int wait_sas_answer();
    int wait_friend_answer();

    std::atomic<std::uint16_t> listen_port{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> busy{false};

    // How long a question to the user stays open; tests shorten it.
    std::chrono::milliseconds answer_timeout{std::chrono::seconds(600)};

private:
    const LocalIdentity identity_;
    mutable std::mutex name_mu_;
    std::string display_name_;
    std::mutex social_mu_;
    Social social_;
    EventQueue events_;
    AnswerSlot sas_answer_;
    AnswerSlot friend_answer_;
    std::condition_variable_any answer_signal_;
};

std::uint64_t now_ms();

// Loads identity.txt, or makes a new identity when it is missing or broken.
Result<LocalIdentity> load_or_create_identity(const fs::path& root);
std::string device_id_of(const PublicKey& key);
// The first usable "name=" line of settings.txt, else the default name.
std::string load_display_name(const fs::path& root);
Status save_display_name(const fs::path& root, std::string_view name);
std::string default_display_name();
// "X25519 + HKDF-SHA256 + AES-256-GCM（SHA-256 / HKDF-SHA256 / AES-256-GCM）"
std::string suite_description(CryptoSuiteId suite);

fs::path settings_file(const fs::path& root);
fs::path friends_file(const fs::path& root);
fs::path chat_file(const fs::path& root);

}  // namespace kestro::engine

// The opaque handle of the C interface.
struct KestroGuiEngine {
    std::filesystem::path data_root;
    std::shared_ptr<kestro::engine::Shared> shared;
    std::shared_ptr<std::atomic<bool>> working = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::thread> listener;
    std::optional<std::thread> worker;
    std::optional<std::thread> scanner;
    std::shared_ptr<std::atomic<bool>> scan_stop;
    std::uint16_t port = 0;
};
