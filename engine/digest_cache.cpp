// The sender's remembered digests and their file.
#include "engine/digest_cache.h"

#include <charconv>
#include <chrono>

#include "core/chunk.h"
#include "core/dataroot.h"
#include "crypto/sha256_lanes.h"
#include "platform/files.h"

namespace kestro::engine {

namespace {

// Keeps digests and chunk lengths of files in memory and in a checksummed text file, so that an
// unchanged file can be recognised by its key alone. digest_key_of builds that key, find looks it
// up, remember and forget change the entries, and save writes them out if something changed. The
// list order_ holds the entries by last use, by_key_ points into it and lens_ totals their chunk
// lengths; the three change together under mu_. Call load_once before the first remember, since a
// successful load clears the mark that tells save to write.
constexpr std::string_view kMagic = "kestro-digests 1 ";
constexpr std::size_t kHexLen = 64;
constexpr std::string_view kIdentityMark = "id:";

// The chunker's bounds are part of the header, and parse_locked wants an exact match, so lengths
// cut under other bounds are never loaded.
std::string header_line() {
    const ChunkerConfig c = ChunkerConfig::standard();
    return std::string(kMagic) + std::to_string(c.min()) + "/" + std::to_string(c.avg()) + "/" +
           std::to_string(c.max()) + "\n";
}

// Writes the high half of each byte first, in lowercase as is_lower_hex demands: 0xAF becomes
// "af".
std::string hex_of(const Digest32& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(kHexLen);
    for (std::uint8_t b : d) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

bool is_lower_hex(std::string_view s) {
    if (s.size() != kHexLen) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Splits off the text up to `sep` (not included); false when absent.
bool take_field(std::string_view& rest, char sep, std::string_view& field) {
    // On success rest starts just after the separator: "12 34" split at a space gives field "12"
    // and rest "34". Without a separator both stay as they were.
    const auto at = rest.find(sep);
    if (at == std::string_view::npos) return false;
    field = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    return true;
}

template <class T>
bool number(std::string_view text, T& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be used up, so "12x" fails although 12 was read, and a value too large
    // for T fails through ec.
    return ec == std::errc{} && end == text.data() + text.size();
}

// The rule for entries both read from the file and newly remembered: no zero length, and a total
// equal to the size. Lengths 16384 and 23616 fit a size of 40000; an empty list fits only size 0.
bool valid_value(const DigestKey& key, const RememberedDigest& value) {
    if (!is_lower_hex(value.digest_hex)) return false;
    std::uint64_t sum = 0;
    for (std::uint32_t len : value.lens) {
        if (len == 0) return false;
        sum += len;
    }
    return sum == key.size;
}

// One entry line without its "\n"; nothing when any field is off.
std::optional<std::pair<DigestKey, RememberedDigest>> parse_entry(std::string_view line) {
    DigestKey key;
    RememberedDigest value;
    std::string_view f;
    if (!take_field(line, ' ', f) || !number(f, key.device)) return std::nullopt;
    if (!take_field(line, ' ', f) || !number(f, key.inode)) return std::nullopt;
    if (!take_field(line, ' ', f) || !number(f, key.size)) return std::nullopt;
    if (!take_field(line, ' ', f) || !number(f, key.mtime_ns)) return std::nullopt;
    if (!take_field(line, ' ', f) || !number(f, key.ctime_ns)) return std::nullopt;
    if (!take_field(line, ' ', f)) return std::nullopt;
    // The mark cannot be mistaken for the start of a digest, since "i" is not a hex digit.
    value.by_identity = f.starts_with(kIdentityMark);
    if (value.by_identity) f.remove_prefix(kIdentityMark.size());
    if (!is_lower_hex(f)) return std::nullopt;
    value.digest_hex = std::string(f);
    // Six fields are split off by now, so line holds just the lengths. A "-" leaves the list
    // empty, which valid_value accepts only for size 0.
    if (line != "-") {
        // Chunks are at least 16 KiB but the last: the size bounds the count.
        value.lens.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(key.size / 16384 + 1, 1u << 20)));
        while (true) {
            std::uint32_t len = 0;
            const auto comma = line.find(',');
            // At the last length comma is npos and substr takes all that is left. A trailing comma
            // therefore leaves an empty text, which number rejects.
            if (!number(line.substr(0, comma), len)) return std::nullopt;
            value.lens.push_back(len);
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
    }
    if (!valid_value(key, value)) return std::nullopt;
    return std::pair{key, std::move(value)};
}

// The counterpart of parse_entry: field order, separators and the "-" must change in both
// together, or saved files no longer load.
void append_entry(std::string& out, const DigestKey& key, const RememberedDigest& value) {
    out += std::to_string(key.device);
    out += ' ';
    out += std::to_string(key.inode);
    out += ' ';
    out += std::to_string(key.size);
    out += ' ';
    out += std::to_string(key.mtime_ns);
    out += ' ';
    out += std::to_string(key.ctime_ns);
    out += ' ';
    if (value.by_identity) out += kIdentityMark;
    out += value.digest_hex;
    out += ' ';
    if (value.lens.empty()) out += '-';
    for (std::size_t i = 0; i < value.lens.size(); ++i) {
        if (i) out += ',';
        char buf[12];
        // A 32-bit length has at most 10 digits, so it fits buf and ec needs no check.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.lens[i]);
        out.append(buf, end);
    }
    out += '\n';
}

}  // namespace

std::optional<DigestKey> digest_key_of(int fd) {
    auto d = platform::details_of(fd);
    if (!d || !d->stamp.regular) return std::nullopt;
    return DigestKey{d->stamp.device, d->stamp.inode, d->stamp.size, d->stamp.mtime_ns, d->ctime_ns};
}

// The comparison is strict: a change time exactly 3 s before the scan does not count as settled,
// one nanosecond more does. A change time ahead of the clock never does.
bool settled_at(const DigestKey& key, std::int64_t scan_start_ns) { return key.ctime_ns + kSettledNs < scan_start_ns; }

std::int64_t realtime_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

fs::path digest_cache_file(const fs::path& root) { return root / kMetaDir / "digests.txt"; }

// ctime_ns is left out, which is allowed because equal keys still hash alike; keys that differ
// only there collide and are told apart by operator==. The sums may wrap, as unsigned arithmetic
// permits.
std::size_t DigestCache::KeyHash::operator()(const DigestKey& k) const {
    std::uint64_t h = k.inode * 0x9E3779B97F4A7C15ull;
    h ^= (k.device + (h << 6) + (h >> 2));
    h ^= (k.size + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
    h ^= (static_cast<std::uint64_t>(k.mtime_ns) + (h << 6) + (h >> 2));
    return static_cast<std::size_t>(h);
}

DigestCache::DigestCache(fs::path file, std::size_t max_entries, std::size_t max_lens)
    : file_(std::move(file)), max_entries_(max_entries), max_lens_(max_lens) {}

void DigestCache::load_once() {
    std::lock_guard lock(mu_);
    if (loaded_) return;
    // Set before the file is opened, so a missing or unreadable file is not tried again by later
    // calls.
    loaded_ = true;
    auto file = platform::File::open(file_, platform::File::Access::Read);
    if (!file) return;
    // A file far beyond what the bounds allow is not ours to trust.
    const std::size_t limit = max_lens_ * 11 + max_entries_ * 200 + 4096;
    std::string text;
    std::array<std::uint8_t, 65536> block;
    while (true) {
        auto n = file->read(block);
        if (!n) return;
        if (*n == 0) break;
        text.append(reinterpret_cast<const char*>(block.data()), *n);
        if (text.size() > limit) return;
    }
    parse_locked(text);
}

void DigestCache::parse_locked(const std::string& text) {
    const std::string header = header_line();
    if (!text.starts_with(header) || text.empty() || text.back() != '\n') return;
    // Finds the newline that ends the line before the last one. The search starts at size - 2 to
    // step over the final newline; a text with only the header has no other and is refused.
    const std::size_t trailer = text.rfind('\n', text.size() - 2);
    if (trailer == std::string::npos || trailer + 1 < header.size()) return;
    // Includes that newline, so these are exactly the bytes save hashed before it added the end
    // line.
    const std::string_view body(text.data(), trailer + 1);
    std::string_view end_line(text.data() + trailer + 1, text.size() - trailer - 2);
    std::string_view f;
    std::size_t count = 0;
    if (!take_field(end_line, ' ', f) || f != "end") return;
    if (!take_field(end_line, ' ', f) || !number(f, count)) return;
    sha256::Stream sum;
    sum.update(as_bytes(body));
    if (end_line != hex_of(sum.finish())) return;

    // Entries are gathered aside first, so one bad line or a wrong count leaves the cache
    // untouched.
    std::list<Entry> entries;
    std::string_view rest = body.substr(header.size());
    std::string_view line;
    while (take_field(rest, '\n', line)) {
        auto entry = parse_entry(line);
        if (!entry) return;
        entries.push_back(Entry{entry->first, std::move(entry->second)});
    }
    if (entries.size() != count) return;
    // The file lists the oldest use first and insert_locked appends at the back, so the order of
    // use survives a restart.
    for (auto& e : entries) insert_locked(e.key, std::move(e.value));
    dirty_ = false;
}

// Returns a copy, which stays valid when another thread drops the entry after the lock is
// released.
std::optional<RememberedDigest> DigestCache::find(const DigestKey& key) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    // Used again: last in line to be dropped. The order reaches the file
    // with the next save that has something new to write.
    order_.splice(order_.end(), order_, it->second);
    return it->second->value;
}

void DigestCache::remember(const DigestKey& key, RememberedDigest value) {
    // An entry with more lengths than the whole cache may hold is refused up front; insert_locked
    // would drop every other entry and then this one too.
    if (!valid_value(key, value) || value.lens.size() > max_lens_ || max_entries_ == 0) return;
    std::lock_guard lock(mu_);
    insert_locked(key, std::move(value));
    dirty_ = true;
}

void DigestCache::forget(const DigestKey& key) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return;
    lens_ -= it->second->value.lens.size();
    order_.erase(it->second);
    by_key_.erase(it);
    dirty_ = true;
}

// The caller must hold mu_. An older entry under the same key goes first, so its lengths are not
// counted twice.
void DigestCache::insert_locked(const DigestKey& key, RememberedDigest value) {
    if (auto it = by_key_.find(key); it != by_key_.end()) {
        lens_ -= it->second->value.lens.size();
        order_.erase(it->second);
        by_key_.erase(it);
    }
    lens_ += value.lens.size();
    order_.push_back(Entry{key, std::move(value)});
    by_key_[key] = std::prev(order_.end());
    // With max_lens_ 10 and entries of 6 and 3 lengths held, adding 4 makes 13; dropping the
    // oldest brings it to 7 and the loop ends. The map entry is erased before pop_front because
    // the key lives in that list node.
    while (order_.size() > max_entries_ || lens_ > max_lens_) {
        lens_ -= order_.front().value.lens.size();
        by_key_.erase(order_.front().key);
        order_.pop_front();
    }
}

Status DigestCache::save() {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    // Not flushed to the disk: a version torn by a crash fails its
    // checksum and costs one scan per file, nothing more.
    std::string text = header_line();
    for (const auto& e : order_) append_entry(text, e.key, e.value);
    // The sum is taken before the end line is appended, so it covers the header and all entries
    // but not itself.
    sha256::Stream sum;
    sum.update(as_bytes(text));
    text += "end " + std::to_string(order_.size()) + " " + hex_of(sum.finish()) + "\n";
    // On failure dirty_ stays set, so the next save tries again.
    if (auto st = platform::replace_file(file_, text); !st) return st;
    dirty_ = false;
    return {};
}

std::size_t DigestCache::entries() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

std::size_t DigestCache::lens_held() const {
    std::lock_guard lock(mu_);
    return lens_;
}

}  // namespace kestro::engine
