// Friend book and chat log files.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/files.h"

namespace kestro {

namespace fs = std::filesystem;

// A state file that exists but could not be read, and why.
struct Unreadable {
    fs::path path;
    KestroError error;
};

struct Friend {
    std::string device_id;   // key of the book; no tabs or line breaks
    std::string name;        // display name as last known
    std::string addr;        // last known address
    std::string public_key;  // pinned identity key as text
    std::uint64_t paired_ms = 0;
    // Lowest engine protocol version still accepted from this friend: 1
    // until a session over 2 has confirmed it. Written as an optional sixth
    // field only when above 1, so older files load and older builds still
    // read the first five fields.
    std::uint8_t proto = 1;

    bool operator==(const Friend&) const = default;
};

// Paired devices in insertion order, kept in friends.txt.
class FriendBook {
public:
    // A missing file is an empty book; malformed lines are skipped, and a
    // record with an invalid UTF-8 byte is kept with that byte replaced
    // (U+FFFD). A file that exists but cannot be read (a folder, no
    // permission, a read error) is an Io error naming it.
    static Result<FriendBook> load_checked(const fs::path& path);
    // Never fails: `load_checked`, with an empty book for an unreadable file.
    // Such a book never writes over the file it could not read: its `save`
    // to that path gives the read error.
    static FriendBook load(const fs::path& path);
    Status save(const fs::path& path) const;

    std::optional<Friend> get(std::string_view device_id) const;
    // Replaces the friend with the same id in place (false) or appends (true).
    bool upsert(Friend f);
    // Removes every friend with that id; true when one was removed.
    bool remove(std::string_view device_id);

    const std::vector<Friend>& friends() const { return friends_; }
    std::size_t size() const { return friends_.size(); }
    bool empty() const { return friends_.empty(); }

private:
    std::vector<Friend> friends_;
    std::optional<Unreadable> unreadable_;  // set by a `load` that could not read its file
};

enum class ChatSide : std::uint8_t { Me, Peer };
enum class ChatKind : std::uint8_t { Text, File, Notice };

// "me" / "peer" and "text" / "file" / "notice": the words of the file and
// of the engine's JSON.
std::string_view chat_side_name(ChatSide side);
std::string_view chat_kind_name(ChatKind kind);

struct ChatMsg {
    std::string peer;  // device id of the other device
    ChatSide side = ChatSide::Me;
    ChatKind kind = ChatKind::Text;
    std::string text;
    std::string state;  // set by the engine; no tabs or line breaks
    std::uint64_t ts = 0;
    // Where a received file landed, as UTF-8; empty for every other entry
    // and for files recorded before the log kept it.
    std::string path;

    bool operator==(const ChatMsg&) const = default;
};

// The message history, oldest first, at most kCapacity entries after an
// append. Each entry's file line is kept beside it so that saving after
// every message costs a concatenation, not a re-encoding of the history.
class ChatLog {
public:
    static constexpr std::size_t kCapacity = 4000;

    // Loads the well-formed lines and keeps the newest kCapacity of them, so
    // memory stays within a full log whatever the file's size. A last line
    // without its line feed was cut short while being written and is
    // dropped: its time or text may be incomplete. A record with an invalid
    // UTF-8 byte is kept with that byte replaced (U+FFFD). A missing file is
    // an empty log; one that exists but cannot be read is an Io error.
    static Result<ChatLog> load_checked(const fs::path& path);
    // Never fails: `load_checked`, with an empty log for an unreadable file,
    // whose `save` to that path gives the read error instead of replacing it.
    static ChatLog load(const fs::path& path);
    // An empty log writes an empty file. While the file is exactly what this
    // log last loaded or wrote and the log has only gained entries since
    // (none dropped by the capacity), their lines are appended in one write;
    // otherwise the whole log replaces the file, written to the sibling
    // named like it with ".tmp" appended and exchanged with the file in one
    // rename (the sibling keeps the previous version; a plain rename where
    // the exchange is not available). The first save after a `clear_peer`
    // that removed something replaces the file without keeping the previous
    // version, so the cleared texts are in no file afterwards. The file
    // always holds exactly the log.
    Status save(const fs::path& path) const;

    // Adds at the end, then drops the oldest beyond kCapacity.
    void append(ChatMsg message);
    std::vector<std::reference_wrapper<const ChatMsg>> with_peer(std::string_view device_id) const;
    std::optional<ChatMsg> last_with_peer(std::string_view device_id) const;
    void clear_peer(std::string_view device_id);

    const std::deque<ChatMsg>& messages() const { return messages_; }
    std::size_t size() const { return messages_.size(); }

    // The bytes `save` writes.
    std::string serialize() const;

private:
    void push_back(ChatMsg message);
    void pop_front();

    bool append_to_file(const fs::path& path) const;

    // The file as this log last read or wrote it.
    struct FileMirror {
        fs::path path;
        platform::FileStamp stamp;
        bool appendable = false;  // empty or ending in a line feed
        std::size_t lines = 0;    // its lines, including ones the capacity dropped here
    };

    std::deque<ChatMsg> messages_;
    std::deque<std::string> lines_;  // lines_[i] is the file line of messages_[i]
    std::size_t line_bytes_ = 0;
    mutable std::optional<FileMirror> mirror_;  // unset: the next save rewrites
    mutable std::size_t unsaved_ = 0;           // newest messages not in the file yet
    mutable bool scrub_ = false;  // cleared messages may remain in the file or its sibling
    std::optional<Unreadable> unreadable_;  // set by a `load` that could not read its file
};

}  // namespace kestro
