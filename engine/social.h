// The friend book and chat log as the engine uses them: their files, the
// turn that keeps the processes of one data root from overwriting each
// other, friend lookups and chat entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/friends.h"
#include "platform/files.h"

namespace kestro::engine {

namespace fs = std::filesystem;

class Shared;

// Friend book and chat log with their files, always used together.
struct Social {
    FriendBook book;
    ChatLog chat;
    fs::path friends_path;
    fs::path chat_path;
    // The files as this process last read or wrote them; a difference means
    // another process (a second program on the same data root) changed them.
    std::optional<platform::FileStamp> friends_seen{};
    std::optional<platform::FileStamp> chat_seen{};
};

// Several processes may share one data root. While one of them uses the
// friend book and chat log it holds the root's lock on them, and first
// reloads what another process changed since, so that no process writes
// its stale copy over another's changes. The stamps are taken when the turn
// ends, after the caller's saves.
class SocialTurn {
public:
    explicit SocialTurn(Social& social);
    ~SocialTurn();
    SocialTurn(const SocialTurn&) = delete;
    SocialTurn& operator=(const SocialTurn&) = delete;

private:
    Social& social_;
    std::optional<platform::FileLock> lock_;
};

fs::path friends_file(const fs::path& root);
fs::path chat_file(const fs::path& root);

std::optional<Friend> friend_by_id(Shared& shared, const std::string& device_id);
std::optional<Friend> find_friend_by_addr(Shared& shared, const std::string& addr);
// Records where a friend was just reached, after it proved its pinned key
// there; a failed save is only a notice.
void refresh_address(Shared& shared, const std::string& device_id, const std::string& addr);

// Appends a chat entry and saves the log; a failed save is only a notice.
// `path` is where a received file landed (empty for every other entry).
void push_chat(Shared& shared, const std::string& peer, ChatSide side, ChatKind kind, const std::string& text,
               const std::string& state, const std::string& path = {});
// Appends several entries in order and saves the log once.
void push_chats(Shared& shared, std::vector<ChatMsg> entries);

}  // namespace kestro::engine
