// The friend book and chat log as the engine uses them.
#include "engine/social.h"

#include "core/dataroot.h"
#include "engine/shared_state.h"

namespace kestro::engine {

namespace {

fs::path social_lock_file(const Social& s) { return s.friends_path.parent_path() / "social.lock"; }

}  // namespace

SocialTurn::SocialTurn(Social& social) : social_(social) {
    std::error_code ec;
    fs::create_directories(social_.friends_path.parent_path(), ec);
    // Without a lock (a read-only root) the reload below still keeps this
    // process from using a stale book.
    if (auto lock = platform::FileLock::acquire(social_lock_file(social_))) lock_.emplace(std::move(*lock));
    // A book or log that cannot be read now loads as one that refuses to be
    // saved over its file.
    if (platform::stamp_of(social_.friends_path) != social_.friends_seen) {
        social_.book = FriendBook::load(social_.friends_path);
    }
    if (platform::stamp_of(social_.chat_path) != social_.chat_seen) {
        social_.chat = ChatLog::load(social_.chat_path);
    }
}

SocialTurn::~SocialTurn() {
    social_.friends_seen = platform::stamp_of(social_.friends_path);
    social_.chat_seen = platform::stamp_of(social_.chat_path);
}

fs::path friends_file(const fs::path& root) { return root / kMetaDir / "social" / "friends.txt"; }
fs::path chat_file(const fs::path& root) { return root / kMetaDir / "social" / "chat.log"; }

std::optional<Friend> find_friend_by_addr(Shared& shared, const std::string& addr) {
    return shared.with_social([&](Social& s) -> std::optional<Friend> {
        for (const auto& f : s.book.friends()) {
            if (f.addr == addr) return f;
        }
        return std::nullopt;
    });
}

void refresh_address(Shared& shared, const std::string& device_id, const std::string& addr) {
    if (addr.empty()) return;
    auto failed = shared.with_social([&](Social& s) -> std::optional<KestroError> {
        auto f = s.book.get(device_id);
        if (!f || f->addr == addr) return std::nullopt;
        f->addr = addr;
        s.book.upsert(*f);
        if (auto r = s.book.save(s.friends_path); !r) return r.error();
        return std::nullopt;
    });
    if (failed) shared.emit(EventKind::Notice, "好友地址更新失败：" + failed->display() + "（不影响本次收发）");
}

std::optional<Friend> friend_by_id(Shared& shared, const std::string& device_id) {
    return shared.with_social([&](Social& s) { return s.book.get(device_id); });
}

void push_chat(Shared& shared, const std::string& peer, ChatSide side, ChatKind kind, const std::string& text,
               const std::string& state, const std::string& path) {
    push_chats(shared, {ChatMsg{peer, side, kind, text, state, now_ms(), path}});
}

void push_chats(Shared& shared, std::vector<ChatMsg> entries) {
    if (entries.empty()) return;
    auto saved = shared.with_social([&](Social& s) {
        for (auto& e : entries) s.chat.append(std::move(e));
        return s.chat.save(s.chat_path);
    });
    if (!saved) shared.emit(EventKind::Notice, "会话记录写入失败：" + saved.error().display() + "（不影响本次收发）");
}

}  // namespace kestro::engine
