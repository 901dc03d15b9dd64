// Friend book and chat log: their tab-separated files and tolerant loaders.
#include "core/friends.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/classify.h"
#include "core/hex.h"
#include "core/text.h"
#include "core/wire.h"
#include "platform/files.h"

namespace kestro {

namespace {

constexpr std::string_view kFriendsHeader = "# Kestro 好友簿：设备标识 / 显示名 / 最近地址 / 身份公钥 / 配对时间";

// The longest line a loader looks at: a text message of the largest frame
// payload, hex-encoded, with its other fields. Longer lines cannot have been
// written by this program and are skipped without being held in memory.
constexpr std::size_t kMaxLine = 2 * 16777216 + 4096;

// What a whole read of a file saw.
struct FileRead {
    std::uint64_t bytes = 0;
    std::size_t line_feeds = 0;
    bool ends_with_line_feed = true;  // also for an empty file
    std::optional<platform::FileStamp> stamp;  // before the read
};

// Streams the file at `path` line by line through one block buffer:
// `on_line(line, terminated)` for every line (without its line feed, a
// carriage return before it removed), `terminated` false only for a last
// line without a line feed. Nothing when there is no file; an Io error
// naming `what` and the path when it exists but cannot be read (a folder,
// no permission, a read error). Never throws.
template <class F>
Result<std::optional<FileRead>> read_lines(const fs::path& path, std::string_view what, F&& on_line) {
    auto failed = [&](const KestroError& e) {
        return fail(KestroError::io("读取" + std::string(what) + "失败（" + path_to_utf8(path) + "）：" + e.detail));
    };
    auto file = platform::File::open(path, platform::File::Access::Read);
    if (!file) {
        if (file.error() == KestroError::from_errno(ENOENT)) return std::optional<FileRead>{};
        return failed(file.error());
    }
    FileRead seen;
    if (auto st = file->stamp()) seen.stamp = *st;
    std::vector<std::uint8_t> block(std::size_t{1} << 16);
    std::string carry;      // the start of a line that continues in the next block
    bool too_long = false;  // the current line passed kMaxLine and is skipped
    auto deliver = [&](std::string_view line, bool terminated) {
        if (!line.empty() && line.back() == '\r' && terminated) line.remove_suffix(1);
        on_line(line, terminated);
    };
    for (;;) {
        auto got = file->read(block);
        if (!got) return failed(got.error());
        if (*got == 0) break;
        seen.bytes += *got;
        std::string_view rest(reinterpret_cast<const char*>(block.data()), *got);
        seen.ends_with_line_feed = rest.back() == '\n';
        for (;;) {
            const std::size_t nl = rest.find('\n');
            const std::string_view piece = rest.substr(0, nl);
            if (!too_long && carry.size() + piece.size() > kMaxLine) {
                too_long = true;
                carry.clear();
                carry.shrink_to_fit();
            }
            if (nl == std::string_view::npos) {
                if (!too_long) carry.append(piece);
                break;
            }
            ++seen.line_feeds;
            if (!too_long) {
                if (carry.empty()) {
                    deliver(piece, true);
                } else {
                    carry.append(piece);
                    deliver(carry, true);
                    carry.clear();
                }
            }
            too_long = false;
            rest.remove_prefix(nl + 1);
        }
    }
    if (!seen.ends_with_line_feed && !too_long) deliver(carry, false);
    return std::optional<FileRead>(seen);
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        auto tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// A hex field holding UTF-8 text: empty when it is not hex; invalid UTF-8
// sequences in it are replaced (U+FFFD), so one bad byte costs one
// character, not the name or the message.
std::string text_from_hex(std::string_view field) {
    auto bytes = from_hex(field);
    if (!bytes) return {};
    return to_valid_utf8(as_text(*bytes));
}

std::string_view trim_end_space(std::string_view line) {
    std::string_view trimmed = trim_unicode_space(line);
    if (trimmed.empty()) return {};
    return line.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - line.data()));
}

std::string friend_line(const Friend& f) {
    std::string line;
    line.reserve(f.device_id.size() + 2 * (f.name.size() + f.addr.size()) + f.public_key.size() + 28);
    line += f.device_id;
    line += '\t';
    line += to_hex(as_bytes(f.name));
    line += '\t';
    line += to_hex(as_bytes(f.addr));
    line += '\t';
    line += f.public_key;
    line += '\t';
    line += std::to_string(f.paired_ms);
    if (f.proto > 1) {
        line += '\t';
        line += std::to_string(f.proto);
    }
    line += '\n';
    return line;
}

std::string chat_line(const ChatMsg& m) {
    std::string line;
    line.reserve(m.peer.size() + m.state.size() + 2 * m.text.size() + 40);
    line += m.peer;
    line += '\t';
    line += chat_side_name(m.side);
    line += '\t';
    line += chat_kind_name(m.kind);
    line += '\t';
    line += m.state;
    line += '\t';
    line += to_hex(as_bytes(m.text));
    line += '\t';
    line += std::to_string(m.ts);
    // A seventh field only where there is a path: every other line stays as
    // older versions wrote it, and they read a line with it by its first six.
    if (!m.path.empty()) {
        line += '\t';
        line += to_hex(as_bytes(m.path));
    }
    line += '\n';
    return line;
}

// The stamp of the file at `path`, or nothing when it cannot be examined.
template <class Mirror>
std::optional<Mirror> examine(const fs::path& path, std::optional<platform::FileStamp> stamp) {
    if (!stamp) return std::nullopt;
    Mirror m;
    m.path = path;
    m.stamp = *stamp;
    return m;
}

}  // namespace

// ---- friend book ----

Result<FriendBook> FriendBook::load_checked(const fs::path& path) {
    FriendBook book;
    auto read = read_lines(path, "好友簿", [&](std::string_view raw, bool) {
        // A damaged byte must not cost the friend: it is replaced, and the
        // record is judged on what remains.
        const std::string valid = is_valid_utf8(raw) ? std::string() : to_valid_utf8(raw);
        std::string_view line = trim_end_space(valid.empty() ? raw : std::string_view(valid));
        if (line.empty() || line.front() == '#') return;
        auto fields = split_tabs(line);
        if (fields.size() < 5) return;
        auto paired = parse_decimal<std::uint64_t>(fields[4]);
        if (!paired) return;
        // A sixth field that does not read as a version counts as 1, the
        // value every file without it means.
        std::uint8_t proto = 1;
        if (fields.size() >= 6) {
            if (auto v = parse_decimal<std::uint8_t>(fields[5]); v && *v >= 1) proto = *v;
        }
        book.friends_.push_back(Friend{
            .device_id = std::string(fields[0]),
            .name = text_from_hex(fields[1]),
            .addr = text_from_hex(fields[2]),
            .public_key = std::string(fields[3]),
            .paired_ms = *paired,
            .proto = proto,
        });
    });
    if (!read) return fail(read.error());
    return book;
}

FriendBook FriendBook::load(const fs::path& path) {
    auto book = load_checked(path);
    if (book) return std::move(*book);
    FriendBook empty;
    empty.unreadable_ = Unreadable{path, book.error()};
    return empty;
}

Status FriendBook::save(const fs::path& path) const {
    if (unreadable_ && unreadable_->path == path) return fail(unreadable_->error);
    std::string out(kFriendsHeader);
    out += '\n';
    for (const auto& f : friends_) out += friend_line(f);
    return platform::replace_file(path, out);
}

std::optional<Friend> FriendBook::get(std::string_view device_id) const {
    for (const auto& f : friends_) {
        if (f.device_id == device_id) return f;
    }
    return std::nullopt;
}

bool FriendBook::upsert(Friend f) {
    for (auto& existing : friends_) {
        if (existing.device_id == f.device_id) {
            existing = std::move(f);
            return false;
        }
    }
    friends_.push_back(std::move(f));
    return true;
}

bool FriendBook::remove(std::string_view device_id) {
    auto removed = std::erase_if(friends_, [&](const Friend& f) { return f.device_id == device_id; });
    return removed > 0;
}

// ---- chat log ----

std::string_view chat_side_name(ChatSide side) { return side == ChatSide::Me ? "me" : "peer"; }

std::string_view chat_kind_name(ChatKind kind) {
    switch (kind) {
        case ChatKind::Text: return "text";
        case ChatKind::File: return "file";
        case ChatKind::Notice: return "notice";
    }
    return "text";
}

namespace {

// One chat.log line as a message, or nothing when it is malformed. Without
// `full` only the fields that decide validity are read (the text's hex is
// not decoded): enough to pick the newest valid lines of a long file.
std::optional<ChatMsg> parse_chat_line(std::string_view raw, bool full) {
    // A damaged byte must not cost the message: it is replaced.
    const std::string valid = is_valid_utf8(raw) ? std::string() : to_valid_utf8(raw);
    const std::string_view line = valid.empty() ? raw : std::string_view(valid);
    auto fields = split_tabs(line);
    if (fields.size() < 6) return std::nullopt;
    ChatMsg m;
    if (fields[1] == "me") {
        m.side = ChatSide::Me;
    } else if (fields[1] == "peer") {
        m.side = ChatSide::Peer;
    } else {
        return std::nullopt;
    }
    if (fields[2] == "text") {
        m.kind = ChatKind::Text;
    } else if (fields[2] == "file") {
        m.kind = ChatKind::File;
    } else if (fields[2] == "notice") {
        m.kind = ChatKind::Notice;
    } else {
        return std::nullopt;
    }
    auto ts = parse_decimal<std::uint64_t>(fields[5]);
    if (!ts) return std::nullopt;
    m.ts = *ts;
    if (full) {
        m.peer = std::string(fields[0]);
        m.state = std::string(fields[3]);
        m.text = text_from_hex(fields[4]);
        if (fields.size() >= 7) m.path = text_from_hex(fields[6]);
    }
    return m;
}

}  // namespace

Result<ChatLog> ChatLog::load_checked(const fs::path& path) {
    // The newest kCapacity valid lines, in a ring whose strings keep their
    // room: a huge file costs no more memory than a full log, and only the
    // lines kept are decoded.
    std::vector<std::string> ring(kCapacity);
    std::size_t valid_lines = 0;
    auto read = read_lines(path, "聊天记录", [&](std::string_view line, bool terminated) {
        // Every line is written with its line feed; one without it was torn
        // by a crash while being appended and may hold a cut time or text.
        if (!terminated || !parse_chat_line(line, false)) return;
        ring[valid_lines % kCapacity].assign(line);
        ++valid_lines;
    });
    if (!read) return fail(read.error());
    ChatLog log;
    const std::size_t kept = std::min(valid_lines, kCapacity);
    for (std::size_t i = valid_lines - kept; i < valid_lines; ++i) {
        if (auto m = parse_chat_line(ring[i % kCapacity], true)) log.push_back(std::move(*m));
    }
    if (*read && (*read)->stamp && (*read)->stamp->size == (*read)->bytes) {
        // The file as read; a file that holds more than the log (over the
        // capacity, skipped lines) no longer matches the log's line count,
        // so the next save rewrites it.
        log.mirror_ = FileMirror{path, *(*read)->stamp, (*read)->ends_with_line_feed, (*read)->line_feeds};
    }
    return log;
}

ChatLog ChatLog::load(const fs::path& path) {
    auto log = load_checked(path);
    if (log) return std::move(*log);
    ChatLog empty;
    empty.unreadable_ = Unreadable{path, log.error()};
    return empty;
}

std::string ChatLog::serialize() const {
    std::string out;
    out.reserve(line_bytes_);
    for (const auto& line : lines_) out += line;
    return out;
}

Status ChatLog::save(const fs::path& path) const {
    if (unreadable_ && unreadable_->path == path) return fail(unreadable_->error);
    if (mirror_ && mirror_->path == path && mirror_->appendable && unsaved_ <= lines_.size() &&
        mirror_->lines + unsaved_ == lines_.size()) {
        if (auto now = platform::stamp_of(path); now && *now == mirror_->stamp) {
            if (append_to_file(path)) return {};
        }
    }
    mirror_.reset();
    // The exchange keeps the previous version in the sibling. After a clear
    // that version holds the cleared messages, so the rename replaces the
    // file instead and the old version is deleted, sibling and all.
    Status written = platform::replace_file(path, serialize(), {.keep_previous = !scrub_});
    if (written) {
        mirror_ = examine<FileMirror>(path, platform::stamp_of(path));
        if (mirror_) {
            mirror_->appendable = true;
            mirror_->lines = lines_.size();
        }
        unsaved_ = 0;
        scrub_ = false;
    }
    return written;
}

// The newest lines in one write at the end of the file. On any failure the
// caller replaces the whole file instead, so a short write never stays.
bool ChatLog::append_to_file(const fs::path& path) const {
    std::string out;
    for (std::size_t i = lines_.size() - unsaved_; i < lines_.size(); ++i) out += lines_[i];
    auto file = platform::File::open(path, platform::File::Access::Append);
    if (!file) return false;
    bool written = static_cast<bool>(file->write(out));
    std::optional<platform::FileStamp> after;
    if (written) {
        if (auto st = file->stamp()) after = *st;
    }
    if (!file->close()) written = false;
    if (!written || !after || after->size != mirror_->stamp.size + out.size()) return false;
    mirror_->stamp = *after;
    mirror_->appendable = true;
    mirror_->lines += unsaved_;
    unsaved_ = 0;
    return true;
}

void ChatLog::push_back(ChatMsg message) {
    lines_.push_back(chat_line(message));
    line_bytes_ += lines_.back().size();
    messages_.push_back(std::move(message));
}

void ChatLog::pop_front() {
    line_bytes_ -= lines_.front().size();
    lines_.pop_front();
    messages_.pop_front();
}

void ChatLog::append(ChatMsg message) {
    push_back(std::move(message));
    ++unsaved_;
    while (messages_.size() > kCapacity) pop_front();
}

std::vector<std::reference_wrapper<const ChatMsg>> ChatLog::with_peer(std::string_view device_id) const {
    std::vector<std::reference_wrapper<const ChatMsg>> out;
    for (const auto& m : messages_) {
        if (m.peer == device_id) out.emplace_back(m);
    }
    return out;
}

std::optional<ChatMsg> ChatLog::last_with_peer(std::string_view device_id) const {
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->peer == device_id) return *it;
    }
    return std::nullopt;
}

void ChatLog::clear_peer(std::string_view device_id) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (messages_[i].peer == device_id) {
            line_bytes_ -= lines_[i].size();
            continue;
        }
        if (kept != i) {
            messages_[kept] = std::move(messages_[i]);
            lines_[kept] = std::move(lines_[i]);
        }
        ++kept;
    }
    if (kept == messages_.size()) return;
    messages_.resize(kept);
    lines_.resize(kept);
    mirror_.reset();  // lines in the middle are gone: the file is rewritten
    scrub_ = true;
}

}  // namespace kestro
