// Records of kept part files, their lookup and their clean-up.
#include "engine/partials.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/classify.h"
#include "core/friends.h"
#include "core/wire.h"
#include "crypto/sha256_lanes.h"
#include "dedup/store.h"
#include "platform/files.h"

namespace kestro::engine {

namespace {

constexpr std::string_view kMagic = "kestro-partial 1\n";
constexpr std::string_view kPartSuffix = ".kestropart";
constexpr std::string_view kRecordSuffix = ".txt";

std::string sha_hex(std::string_view text) {
    sha256::Stream s;
    s.update(as_bytes(text));
    return to_hex(s.finish());
}

// Computed at every save of a large file's record: over the lengths as
// 4-byte big-endian numbers, not their text, so it stays cheap.
std::string lens_hash(const Manifest& manifest) {
    sha256::Stream s;
    std::array<std::uint8_t, 4 * 256> block{};
    std::size_t used = 0;
    for (std::uint32_t len : manifest.lens) {
        put_u32(block.data() + used, len);
        used += 4;
        if (used == block.size()) {
            s.update(block);
            used = 0;
        }
    }
    s.update(std::span(block).first(used));
    return to_hex(s.finish());
}

// The value of the line "<name> <value>\n" at the front of `rest`.
std::optional<std::string_view> take_line(std::string_view& rest, std::string_view name) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ' ') {
        return std::nullopt;
    }
    return line.substr(name.size() + 1);
}

std::optional<std::string> read_small_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A record of the largest bitmap a frame can describe stays far below this.
    if (text.size() > (std::size_t{8} << 20)) return std::nullopt;
    return text;
}

// Only a ".kestropart" file inside the data root is ever opened or removed
// on the word of a record.
bool acceptable_part(const fs::path& root, const fs::path& part) {
    const std::string name = path_to_utf8(part.filename());
    if (!part.is_absolute() || name.size() <= kPartSuffix.size() || !name.ends_with(kPartSuffix)) return false;
    const fs::path rel = part.lexically_normal().lexically_relative(root.lexically_normal());
    return !rel.empty() && *rel.begin() != ".." && part.lexically_normal() == part;
}

// What a part file takes on the disk: a part written at scattered offsets
// is sparse, and its length says little.
std::uint64_t allocated_size(const fs::path& part) {
    auto details = platform::details_of(part);
    return details ? details->allocated : 0;
}

}  // namespace

fs::path PartialFiles::folder() const { return root_ / ".kestro" / "partial"; }

fs::path PartialFiles::record_file(const std::string& key) const {
    return folder() / (key + std::string(kRecordSuffix));
}

std::optional<std::string> PartialFiles::key_of(const Manifest& manifest) {
    if (manifest.size < kResumableSize) return std::nullopt;
    // The key names a file: it is built from the parsed digest, never from
    // the sender's text.
    auto digest = digest_from_hex(manifest.digest);
    if (!digest) return std::nullopt;
    return digest_hex(*digest) + "-" + std::to_string(manifest.size);
}

bool PartialFiles::claim(const std::string& key) {
    std::lock_guard lock(mu_);
    return claimed_.insert(key).second;
}

void PartialFiles::release(const std::string& key) {
    std::lock_guard lock(mu_);
    claimed_.erase(key);
}

bool PartialFiles::claimed(const std::string& key) {
    std::lock_guard lock(mu_);
    return claimed_.contains(key);
}

std::optional<PartialFiles::Record> PartialFiles::read_record(const fs::path& file) const {
    auto text = read_small_file(file);
    if (!text) return std::nullopt;
    const std::string_view all(*text);
    const auto end_at = all.rfind("end ");
    if (end_at == std::string_view::npos || !all.starts_with(kMagic)) return std::nullopt;
    if (all.substr(end_at) != "end " + sha_hex(all.substr(0, end_at)) + "\n") return std::nullopt;
    std::string_view rest = all.substr(kMagic.size(), end_at - kMagic.size());
    auto part_hex = take_line(rest, "part");
    auto lens = take_line(rest, "lens");
    auto bits = take_line(rest, "bits");
    if (!part_hex || !lens || !bits || !rest.empty()) return std::nullopt;
    auto part_bytes = from_hex(*part_hex);
    if (!part_bytes) return std::nullopt;
    fs::path part = path_from_utf8(as_text(*part_bytes));
    if (!acceptable_part(root_, part)) return std::nullopt;
    return Record{std::move(part), std::string(*lens), std::string(*bits)};
}

std::optional<PartialFile> PartialFiles::find(const std::string& key, const Manifest& manifest) const {
    auto record = read_record(record_file(key));
    if (!record || record->lens != lens_hash(manifest)) return std::nullopt;
    auto bytes = from_hex(record->bits);
    if (!bytes) return std::nullopt;
    auto held = TransferBitmap::from_bytes(*bytes, manifest.chunk_count());
    if (!held) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(record->part, ec))) return std::nullopt;
    return PartialFile{std::move(record->part), std::move(*held)};
}

Status PartialFiles::save(const std::string& key, const Manifest& manifest, const fs::path& part,
                          const TransferBitmap& held) const {
    std::string body(kMagic);
    body += "part " + to_hex(as_bytes(path_to_utf8(part))) + "\n";
    body += "lens " + lens_hash(manifest) + "\n";
    body += "bits " + to_hex(held.bytes()) + "\n";
    body += "end " + sha_hex(body) + "\n";
    return platform::replace_file(record_file(key), body);
}

void PartialFiles::forget(const std::string& key) const {
    std::error_code ec;
    fs::remove(record_file(key), ec);
}

void PartialFiles::sweep(fs::file_time_type now) {
    struct Kept {
        fs::file_time_type touched;
        std::uint64_t size;
        fs::path record;
        fs::path part;
    };
    std::vector<Kept> kept;
    std::error_code ec;
    auto drop = [](const fs::path& record, const std::optional<fs::path>& part) {
        std::error_code ignored;
        if (part) fs::remove(*part, ignored);
        fs::remove(record, ignored);
    };
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path();
        const std::string name = path_to_utf8(file.filename());
        if (!name.ends_with(kRecordSuffix)) continue;  // a ".tmp" of a record being written
        const std::string key = name.substr(0, name.size() - kRecordSuffix.size());
        if (claimed(key)) continue;
        auto record = read_record(file);
        if (!record) {
            drop(file, std::nullopt);
            continue;
        }
        std::error_code e1, e2;
        const auto status = fs::symlink_status(record->part, e1);
        const auto touched = fs::last_write_time(file, e2);
        if (e1 || e2 || !fs::is_regular_file(status)) {
            drop(file, std::nullopt);
            continue;
        }
        if (now - touched > limits_.keep) {
            drop(file, record->part);
            continue;
        }
        kept.push_back({touched, allocated_size(record->part), file, record->part});
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.touched > b.touched; });
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        total += kept[i].size;
        if (i > 0 && total > limits_.budget) drop(kept[i].record, kept[i].part);
    }
}

}  // namespace kestro::engine
