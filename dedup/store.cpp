// Dedup store: index file format, tolerant loader, durable save, reference
// counts of chunk digests and the digest helpers.
#include "dedup/store.h"
#include "core/wire.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "core/classify.h"
#include "core/dataroot.h"
#include "crypto/sha256_lanes.h"
#include "platform/files.h"
#include "transport/content_identity.h"

namespace kestro {

namespace {

// ---- SHA-256 through OpenSSL, fetched once ---------------------------------

const EVP_MD* sha256_md() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
    void reset() { EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr); }
    void update(ByteView data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
    Digest32 finish() {
        Digest32 d{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
        return d;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// ---- text helpers -----------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

// -1 for anything that is not a hex digit.
constexpr std::array<std::int8_t, 256> make_hex_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<std::int8_t>(10 + c);
        t['A' + c] = static_cast<std::int8_t>(10 + c);
    }
    return t;
}
constexpr auto kHexValue = make_hex_table();

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// Calls `f` for every piece between `sep`s, empty pieces included.
template <class F>
void for_each_piece(std::string_view s, char sep, F&& f) {
    std::size_t start = 0;
    for (;;) {
        std::size_t end = s.find(sep, start);
        if (end == std::string_view::npos) {
            f(s.substr(start));
            return;
        }
        f(s.substr(start, end - start));
        start = end + 1;
    }
}

std::vector<std::uint32_t> parse_lengths(std::string_view field) {
    std::vector<std::uint32_t> out;
    for_each_piece(field, ',', [&](std::string_view piece) {
        if (piece.empty()) return;
        if (auto v = parse_decimal<std::uint32_t>(piece)) out.push_back(*v);
    });
    return out;
}

std::vector<Digest32> parse_digests(std::string_view field) {
    std::vector<Digest32> out;
    out.reserve(field.size() / 65 + 1);
    for_each_piece(field, ',', [&](std::string_view piece) {
        if (piece.empty()) return;
        if (auto d = parse_digest_hex(piece)) out.push_back(*d);
    });
    return out;
}

// One index line (without its line feed) to an entry, or nothing when the
// line is a comment, blank or malformed. Never looks outside `line`.
std::optional<ObjectEntry> parse_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;

    std::string_view f[8];
    std::size_t n = 0;
    for_each_piece(line, '|', [&](std::string_view piece) {
        if (n < 8) f[n] = piece;
        ++n;
    });
    // Five fields: the older layout; seven or more: the current one. Four
    // or six fields belong to neither and are skipped like any bad line.
    if (n < 5 || n == 6) return std::nullopt;

    auto digest = parse_digest_hex(f[0]);
    auto size = parse_decimal<std::uint64_t>(f[1]);
    auto count = parse_decimal<std::uint64_t>(f[2]);
    if (!digest || !size || !count) return std::nullopt;

    ObjectEntry e;
    e.digest = *digest;
    e.size = *size;
    e.name = std::string(f[3]);
    std::string_view lengths_field;
    if (n >= 7) {
        if (!f[4].empty()) e.landing_path = std::string(f[4]);
        lengths_field = f[5];
        e.chunk_digests = parse_digests(f[6]);
    } else {
        e.chunk_digests = parse_digests(f[4]);
    }
    if (e.chunk_digests.size() != *count) return std::nullopt;
    if (n >= 8 && !f[7].empty()) {
        // An unreadable time leaves the entry without one: it loads but is
        // not trusted for an instant answer.
        auto mtime = parse_decimal<std::uint64_t>(f[7]);
        if (mtime && *mtime <= static_cast<std::uint64_t>(INT64_MAX)) {
            e.landed_mtime_ns = static_cast<std::int64_t>(*mtime);
        }
    }
    e.chunk_lengths = parse_lengths(lengths_field);
    bool lengths_ok = e.chunk_lengths.size() == *count || (lengths_field.empty() && *count != 0);
    if (!lengths_ok) return std::nullopt;
    return e;
}

void append_hex(std::string& out, const Digest32& d) {
    std::size_t at = out.size();
    out.resize(at + 64);
    for (std::size_t i = 0; i < d.size(); ++i) {
        out[at + 2 * i] = kHexDigits[d[i] >> 4];
        out[at + 2 * i + 1] = kHexDigits[d[i] & 0xF];
    }
}

void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) out += c == '|' ? '_' : (c == '\n' || c == '\r') ? ' ' : c;
}

// Lines are composed into a buffer that is written out whenever it passes
// 1 MiB, also in the middle of one long line (a file of many gigabytes has a
// line of megabytes), so memory stays flat whatever the index holds.
class LineWriter {
public:
    static constexpr std::size_t kFlushAt = std::size_t{1} << 20;
    explicit LineWriter(platform::File& file) : file_(file) {}

    void text(std::string_view t) { out_ += t; }
    void line(const ObjectEntry& e);
    Status finish() {
        spill(0);
        return status_;
    }
    std::uint64_t written() const { return written_; }

private:
    void spill(std::size_t at_least);
    platform::File& file_;
    std::string out_;
    std::uint64_t written_ = 0;
    Status status_;
};

// ---- files ------------------------------------------------------------------

std::string errno_text(int err) { return KestroError::from_errno(err).detail; }

// Calls `on_line` for every line of the file (without its line feed; the
// last line may lack one) and gives the error number of a failed open or
// read. The file goes through one fixed block buffer, so memory follows the
// longest line, not the file size.
template <class F>
Result<void> for_each_file_line(const fs::path& path, std::size_t& file_size, F&& on_line) {
    auto file = platform::File::open(path, platform::File::Access::Read);
    if (!file) return fail(file.error());
    auto stamp = file->stamp();
    file_size = stamp ? static_cast<std::size_t>(stamp->size) : 0;
    std::vector<std::uint8_t> block(1 << 20);
    std::string carry;  // the start of a line that continues in the next block
    for (;;) {
        auto got = file->read(block);
        if (!got) return fail(got.error());
        if (*got == 0) break;
        std::string_view rest(reinterpret_cast<const char*>(block.data()), *got);
        std::size_t nl = rest.find('\n');
        if (!carry.empty() || nl == std::string_view::npos) {
            if (nl == std::string_view::npos) {
                carry.append(rest);
                continue;
            }
            carry.append(rest.substr(0, nl));
            on_line(std::string_view(carry));
            carry.clear();
            rest.remove_prefix(nl + 1);
            nl = rest.find('\n');
        }
        while (nl != std::string_view::npos) {
            on_line(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
            nl = rest.find('\n');
        }
        carry.assign(rest);
    }
    if (!carry.empty()) on_line(std::string_view(carry));
    return {};
}

void LineWriter::spill(std::size_t at_least) {
    if (out_.size() < at_least || out_.empty() || !status_) return;
    status_ = file_.write(out_);
    if (status_) written_ += out_.size();
    out_.clear();
}

void LineWriter::line(const ObjectEntry& e) {
    append_hex(out_, e.digest);
    out_ += '|';
    out_ += std::to_string(e.size);
    out_ += '|';
    out_ += std::to_string(e.chunk_digests.size());
    out_ += '|';
    append_escaped(out_, e.name);
    out_ += '|';
    if (e.landing_path) append_escaped(out_, *e.landing_path);
    out_ += '|';
    for (std::size_t i = 0; i < e.chunk_lengths.size(); ++i) {
        if (i) out_ += ',';
        out_ += std::to_string(e.chunk_lengths[i]);
        spill(kFlushAt);
    }
    out_ += '|';
    for (std::size_t i = 0; i < e.chunk_digests.size(); ++i) {
        if (i) out_ += ',';
        append_hex(out_, e.chunk_digests[i]);
        spill(kFlushAt);
    }
    if (e.landed_mtime_ns && *e.landed_mtime_ns >= 0) {
        out_ += '|';
        out_ += std::to_string(*e.landed_mtime_ns);
    }
    out_ += '\n';
    spill(kFlushAt);
}

// Identity, size, modification time and last byte of an open file, or
// nothing when it cannot be examined.
template <class State>
std::optional<State> examine(const platform::File& file) {
    auto stamp = file.stamp();
    if (!stamp) return std::nullopt;
    State s;
    s.stamp = *stamp;
    std::uint8_t last = 0;
    s.ends_with_newline = stamp->size > 0 && file.read_at(stamp->size - 1, std::span(&last, 1)).value_or(0) == 1 &&
                          last == '\n';
    return s;
}

template <class State>
std::optional<State> examine(const fs::path& path) {
    auto file = platform::File::open(path, platform::File::Access::Read);
    if (!file) return std::nullopt;
    return examine<State>(*file);
}

std::optional<platform::FileStamp> landed_stamp(const ObjectEntry& e) {
    if (!e.landing_path) return std::nullopt;
    return platform::stamp_of(path_from_utf8(*e.landing_path));
}

// Records the landed file's time in an entry that has a landing path but
// no time yet.
void stamp_landing(ObjectEntry& e) {
    if (e.landed_mtime_ns) return;
    if (auto st = landed_stamp(e); st && st->regular) e.landed_mtime_ns = st->mtime_ns;
}

std::uint64_t random_u64() {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
}

}  // namespace

// ---- digest helpers -----------------------------------------------------------

std::string digest_hex(const Digest32& digest) {
    std::string s(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        s[2 * i] = kHexDigits[digest[i] >> 4];
        s[2 * i + 1] = kHexDigits[digest[i] & 0xF];
    }
    return s;
}

std::optional<Digest32> parse_digest_hex(std::string_view text) {
    std::string_view t = trim_ascii(text);
    if (t.size() != 64) return std::nullopt;
    Digest32 d{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = kHexValue[static_cast<unsigned char>(t[2 * i])];
        int lo = kHexValue[static_cast<unsigned char>(t[2 * i + 1])];
        if ((hi | lo) < 0) return std::nullopt;
        d[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return d;
}

std::string field_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

Result<Digest32> digest_file(const fs::path& path, const Digest& digest, const std::function<bool()>& keep_going) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::open_stream(path, "rb"), &std::fclose);
    if (!f) return fail(KestroError::io("打开文件失败（" + path_to_utf8(path) + "）：" + errno_text(errno)));
    auto hasher = digest.hasher();
    std::vector<std::uint8_t> buf(kDigestBlock);
    for (;;) {
        if (keep_going && !keep_going()) return fail(KestroError::policy("已被用户取消"));
        errno = 0;
        std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n > 0) hasher->update(ByteView(buf.data(), n));
        if (n < buf.size()) {
            if (std::ferror(f.get())) {
                return fail(KestroError::io("读取内容失败：" + errno_text(errno != 0 ? errno : EIO)));
            }
            break;
        }
    }
    return hasher->finalize();
}

Result<Digest32> digest_stream(const StreamChunker::ReadFn& read) {
    Sha256 sha;
    std::vector<std::uint8_t> buf(kDigestBlock);
    for (;;) {
        auto n = read(buf);
        if (!n) return fail(KestroError::io("读取内容失败：" + KestroError::from_error_code(n.error()).detail));
        if (*n == 0) break;
        sha.update(ByteView(buf.data(), std::min(*n, buf.size())));
    }
    return sha.finish();
}

Result<ObjectEntry> entry_for_landed_file(std::string name, const fs::path& path,
                                          const std::function<bool()>& keep_going) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::open_stream(path, "rb"), &std::fclose);
    if (!f) return fail(KestroError::io("打开文件失败（" + path_to_utf8(path) + "）：" + errno_text(errno)));
    // The time of the file before it is read: a change during the read
    // leaves the file's later time different from it, never equal.
    const auto stamp = platform::stamp_of(path);
    EntryBuilder builder;
    std::vector<std::uint8_t> block(kDigestBlock);
    for (;;) {
        if (keep_going && !keep_going()) return fail(KestroError::policy("已被用户取消"));
        const std::size_t n = std::fread(block.data(), 1, block.size(), f.get());
        builder.feed(ByteView(block).first(n));
        if (n == block.size()) continue;
        if (std::ferror(f.get())) return fail(KestroError::io("读取内容失败：" + errno_text(errno != 0 ? errno : EIO)));
        break;
    }
    ObjectEntry e = builder.finish(std::move(name), path_to_utf8(path));
    if (stamp && stamp->regular) e.landed_mtime_ns = stamp->mtime_ns;
    return e;
}

// ---- entry builder ----------------------------------------------------------

struct EntryBuilder::Chunks {
    ChunkerConfig config = ChunkerConfig::standard();
    // Pending bytes are buf[begin, end); a chunk is cut once `max` bytes are
    // pending (or at the end), exactly as the streaming chunker decides.
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(config.max() + kDigestBlock);
    std::size_t begin = 0;
    std::size_t end = 0;
    bool fast = sha256::accelerated();
    sha256::Stream whole_fast, chunk_fast;  // with the SHA extensions
    Sha256 whole_lib, chunk_lib;            // the library's otherwise
    std::optional<Digest32> whole;          // set by digest()
    ObjectEntry entry;
};

EntryBuilder::EntryBuilder() : state_(std::make_unique<Chunks>()) {}
EntryBuilder::~EntryBuilder() = default;
EntryBuilder::EntryBuilder(EntryBuilder&&) noexcept = default;
EntryBuilder& EntryBuilder::operator=(EntryBuilder&&) noexcept = default;

void EntryBuilder::cut_while(std::size_t at_least) {
    Chunks& c = *state_;
    while (c.end - c.begin >= at_least && c.end > c.begin) {
        ByteView pending(c.buf.data() + c.begin, c.end - c.begin);
        std::size_t len = 0;
        if (c.fast) {
            // Cut and both digests in one loop over the bytes.
            len = sha256::hash2_first_chunk(c.whole_fast, c.chunk_fast, pending, c.config);
            c.entry.chunk_digests.push_back(c.chunk_fast.finish());
        } else {
            len = first_chunk_len(pending, c.config);
            ByteView bytes = pending.first(len);
            c.whole_lib.update(bytes);
            c.chunk_lib.reset();
            c.chunk_lib.update(bytes);
            c.entry.chunk_digests.push_back(c.chunk_lib.finish());
        }
        c.entry.chunk_lengths.push_back(static_cast<std::uint32_t>(len));
        c.entry.size += len;
        c.begin += len;
    }
}

void EntryBuilder::feed(ByteView bytes) {
    Chunks& c = *state_;
    while (!bytes.empty()) {
        if (c.begin != 0 && c.buf.size() - c.end < bytes.size()) {
            std::memmove(c.buf.data(), c.buf.data() + c.begin, c.end - c.begin);
            c.end -= c.begin;
            c.begin = 0;
        }
        std::size_t n = std::min(bytes.size(), c.buf.size() - c.end);
        std::memcpy(c.buf.data() + c.end, bytes.data(), n);
        c.end += n;
        bytes = bytes.subspan(n);
        cut_while(c.config.max());
    }
}

Digest32 EntryBuilder::digest() {
    Chunks& c = *state_;
    if (!c.whole) {
        cut_while(1);
        c.whole = c.fast ? c.whole_fast.finish() : c.whole_lib.finish();
    }
    return *c.whole;
}

ObjectEntry EntryBuilder::finish(std::string name, std::string landing_path) {
    const Digest32 whole = digest();
    ObjectEntry e = std::move(state_->entry);
    e.name = std::move(name);
    e.digest = whole;
    e.landing_path = std::move(landing_path);
    reset();
    return e;
}

void EntryBuilder::reset(std::size_t expected_chunks) {
    Chunks& c = *state_;
    c.begin = c.end = 0;
    c.whole_fast.reset();
    c.chunk_fast.reset();
    c.whole_lib.reset();
    c.whole.reset();
    c.entry = ObjectEntry{};
    // Reserved up front: a list grown by doubling would briefly need three
    // times its size, which for a file of many gigabytes is megabytes.
    c.entry.chunk_digests.reserve(expected_chunks);
    c.entry.chunk_lengths.reserve(expected_chunks);
}

// ---- entries ------------------------------------------------------------------

bool ObjectEntry::is_on_disk() const {
    if (!landed_mtime_ns) return false;
    auto st = landed_stamp(*this);
    return st && st->regular && st->size == size && st->mtime_ns == *landed_mtime_ns;
}

TransferBitmap ObjectEntry::presence_bitmap() const {
    auto total = static_cast<std::uint32_t>(chunk_digests.size());
    TransferBitmap b(total);
    for (std::uint32_t i = 0; i < total; ++i) (void)b.set(i);
    return b;
}

// ---- store --------------------------------------------------------------------

ObjectStore::ObjectStore(fs::path root, DigestHash hash)
    : root_(std::move(root)), objects_(16, hash), by_identity_(16, hash), chunks_(hash) {}

Result<ObjectStore> ObjectStore::open(const fs::path& root) {
    if (auto placed = ensure_not_system_drive(root); !placed) return fail(placed.error());
    return ObjectStore(root, DigestHash{random_u64(), random_u64()});
}

fs::path ObjectStore::index_file() const { return root_ / kMetaDir / "index" / "objects.idx"; }

void ObjectStore::add_refs(const ObjectEntry& e) {
    for (const auto& c : e.chunk_digests) chunks_.increment(c);
}

std::size_t ObjectStore::drop_refs(const ObjectEntry& e) {
    std::size_t deleted = 0;
    for (const auto& c : e.chunk_digests) deleted += chunks_.decrement(c);
    return deleted;
}

std::size_t ObjectStore::replace_refs(const ObjectEntry* before, const ObjectEntry* now) {
    // The new counts go up before the old come down, so that a chunk both
    // hold never touches zero on the way.
    if (now) add_refs(*now);
    std::size_t deleted = 0;
    if (before) {
        deleted = drop_refs(*before);
        if (!before->chunk_digests.empty()) {
            auto it = by_identity_.find(content_identity(before->size, before->chunk_digests));
            if (it != by_identity_.end() && it->second == before->digest) by_identity_.erase(it);
        }
    }
    if (now && !now->chunk_digests.empty()) by_identity_[content_identity(now->size, now->chunk_digests)] = now->digest;
    return deleted;
}

bool ObjectStore::absorb(ObjectEntry entry) {
    auto it = objects_.find(entry.digest);
    if (it == objects_.end()) {
        replace_refs(nullptr, &entry);
        Digest32 key = entry.digest;
        objects_.emplace(key, std::move(entry));
        return true;
    }
    // A later line for a known digest replaces the entry. The reference
    // counts follow the entry actually kept, so that they always equal the
    // number of entries holding each chunk digest.
    replace_refs(&it->second, &entry);
    it->second = std::move(entry);
    return false;
}

Result<std::size_t> ObjectStore::load() {
    const bool was_empty = objects_.empty();
    std::size_t added = 0;
    bool sized = false;
    std::size_t file_size = 0;
    auto read = for_each_file_line(index_file(), file_size, [&](std::string_view line) {
        if (!sized) {
            // Sized up front from the file (a chunk digest takes 65
            // characters, a line at least 70) so the maps never rehash
            // while loading.
            objects_.reserve(objects_.size() + file_size / 512);
            by_identity_.reserve(by_identity_.size() + file_size / 512);
            chunks_.reserve(chunks_.size() + file_size / 72);
            sized = true;
        }
        if (auto entry = parse_line(line)) added += absorb(std::move(*entry));
    });
    if (!read) {
        if (read.error() == KestroError::from_errno(ENOENT)) return std::size_t{0};
        return fail(KestroError::io("读取去重索引失败：" + read.error().detail));
    }
    // Only a store that held nothing before this load matches the file line
    // for line; any other is written whole next time.
    if (was_empty) {
        file_state_ = examine<IndexFileState>(index_file());
    } else {
        file_state_.reset();
    }
    return added;
}

Status ObjectStore::save() const {
    if (file_state_ && file_state_->ends_with_newline) {
        if (auto now = examine<IndexFileState>(index_file()); now && *now == *file_state_) {
            return append_to_index(*now);
        }
    }
    return rewrite_index();
}

Status ObjectStore::save_shared() {
    const fs::path index = index_file();
    std::error_code ec;
    fs::create_directories(index.parent_path(), ec);
    auto lock = platform::FileLock::acquire(fs::path(index).concat(".lock"));
    if (!lock) return fail(KestroError::io("锁定去重索引失败：" + lock.error().detail));
    if (examine<IndexFileState>(index) != file_state_) {
        if (auto loaded = load(); !loaded) return fail(loaded.error());
    }
    return save();
}

// The new lines at the end of the index (one write unless a line is longer
// than a megabyte). A crash can leave at most a torn last line, which `load`
// skips (its digest list comes up short), and such a file no longer ends
// with a line feed, so the next store rewrites it. The lines are not
// flushed: every landed file they describe was flushed before it was
// renamed, so a crash can only lose index lines, and a lost line costs one
// later instant transfer, never a wrong one. A flush per received file was
// half of a small file's cost.
Status ObjectStore::append_to_index(const IndexFileState& on_disk) const {
    if (unsaved_.empty()) return {};
    auto file = platform::File::open(index_file(), platform::File::Access::Append);
    if (!file) return fail(file.error());
    LineWriter out(*file);
    for (const auto& digest : unsaved_) {
        if (auto it = objects_.find(digest); it != objects_.end()) out.line(it->second);
    }
    Status st = out.finish();
    std::optional<IndexFileState> after;
    if (st) after = examine<IndexFileState>(*file);
    if (Status closed = file->close(); st && !closed) st = closed;
    // Whatever was or was not written, only a file this store has seen whole
    // is appended to again.
    file_state_ = st && after && after->stamp.size == on_disk.stamp.size + out.written() ? after : std::nullopt;
    if (st) unsaved_.clear();
    return st;
}

Status ObjectStore::rewrite_index() const {
    const fs::path index = index_file();
    // objects.idx.tmp: the index path with ".tmp" appended, which is also
    // its extension "idx" replaced by "idx.tmp".
    Status saved = platform::replace_file(index, {.durable = true}, [&](platform::File& file) -> Status {
        LineWriter out(file);
        out.text(kIndexHeader1);
        out.text("\n");
        out.text(kIndexHeader2);
        out.text("\n");
        for (const auto& [digest, entry] : objects_) out.line(entry);
        return out.finish();
    });
    if (saved) {
        unsaved_.clear();
        file_state_ = examine<IndexFileState>(index);
    }
    return saved;
}

bool ObjectStore::insert(ObjectEntry entry) {
    stamp_landing(entry);
    const Digest32 key = entry.digest;
    auto it = objects_.find(key);
    if (it == objects_.end()) {
        replace_refs(nullptr, &entry);
        objects_.emplace(key, std::move(entry));
    } else {
        if (it->second.is_on_disk() || !entry.is_on_disk()) return false;
        replace_refs(&it->second, &entry);
        it->second = std::move(entry);
    }
    // An appended line for a known digest replaces the older line's entry
    // when the index is read, so a replacement is appended like an addition.
    unsaved_.push_back(key);
    return true;
}

const ObjectEntry* ObjectStore::lookup(const Digest32& digest) const {
    auto it = objects_.find(digest);
    return it == objects_.end() ? nullptr : &it->second;
}

std::size_t ObjectStore::remove(const Digest32& digest) {
    auto it = objects_.find(digest);
    if (it == objects_.end()) return 0;
    std::size_t deleted = replace_refs(&it->second, nullptr);
    objects_.erase(it);
    // A line cannot be taken back by appending: the next save rewrites.
    file_state_.reset();
    return deleted;
}

const ObjectEntry* ObjectStore::instant_transfer(const Digest32& digest) const {
    const ObjectEntry* e = lookup(digest);
    if (!e) {
        auto named = by_identity_.find(digest);
        if (named != by_identity_.end()) e = lookup(named->second);
    }
    return e && e->is_on_disk() ? e : nullptr;
}

Result<DedupVerdict> ObjectStore::plan_against(const ObjectEntry& offered) const {
    if (offered.size != 0 && offered.chunk_lengths.size() != offered.chunk_digests.size()) {
        return fail(KestroError::invalid_argument("对端条目的块长度表缺失或与块数不符，无法进行块级去重判定"));
    }
    TransferBitmap bitmap(static_cast<std::uint32_t>(offered.chunk_digests.size()));
    for (std::uint32_t i = 0; i < bitmap.total(); ++i) {
        if (chunks_.get(offered.chunk_digests[i]) != 0) (void)bitmap.set(i);
    }
    return dedup_verdict(bitmap, offered.chunk_lengths);
}

std::uint32_t ObjectStore::chunk_refs(const Digest32& chunk) const {
    return chunks_.get(chunk);
}

ObjectEntry ObjectStore::index_bytes(std::string name, ByteView bytes, const Digest& digest,
                                     const ChunkerConfig& config) {
    ObjectEntry e;
    e.name = std::move(name);
    e.size = bytes.size();
    e.digest = digest.digest(bytes);
    for (const auto& r : split(bytes, config)) {
        e.chunk_digests.push_back(digest.digest(bytes.subspan(r.offset, r.len)));
        e.chunk_lengths.push_back(r.len);
    }
    return e;
}

}  // namespace kestro
