// Records of kept part files, their lookup and their clean-up.
#include "engine/partials.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "core/classify.h"
#include "core/hex.h"
#include "core/wire.h"
#include "crypto/sha256_lanes.h"
#include "dedup/store.h"
#include "platform/files.h"

namespace kestro::engine {

namespace {

constexpr std::string_view kMagic = "kestro-partial 1\n";
constexpr std::string_view kPartSuffix = ".kestropart";
constexpr std::string_view kRecordSuffix = ".txt";
constexpr std::string_view kClaimSuffix = ".lock";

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

// A part file goes only by the hand that holds its lock: never while a
// reception, in this process or another, has it open.
void remove_unused_part(const fs::path& part) {
    auto file = platform::File::open(part, platform::File::Access::ReadWrite);
    if (!file) return;
    auto locked = platform::try_lock_file(file->native_handle());
    if (!locked || !*locked || !platform::names_open_file(part, file->native_handle())) return;
    std::error_code ec;
    fs::remove(part, ec);
}

bool is_device_id(std::string_view id) {
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

constexpr std::string_view kStreamedLens = "stream";

// "-n<sha-256 hex of the name>-<size>": a streamed file has no digest
// before its end, so its kept part is found by what it is called.
std::string streamed_tail(const Manifest& manifest) {
    return "-n" + sha_hex(manifest.name) + "-" + std::to_string(manifest.size);
}

std::string ranges_hex(const std::vector<ByteRange>& ranges) {
    Bytes raw(ranges.size() * 16);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        put_u64(raw.data() + 16 * i, ranges[i].offset);
        put_u64(raw.data() + 16 * i + 8, ranges[i].len);
    }
    return to_hex(raw);
}

// Ascending ranges that neither touch nor overlap, none empty.
std::optional<std::vector<ByteRange>> ranges_of(std::string_view hex) {
    auto raw = from_hex(hex);
    if (!raw || raw->size() % 16 != 0) return std::nullopt;
    std::vector<ByteRange> ranges(raw->size() / 16);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        ranges[i] = {get_u64(raw->data() + 16 * i), get_u64(raw->data() + 16 * i + 8)};
        const bool after_previous = i == 0 || ranges[i].offset > ranges[i - 1].offset + ranges[i - 1].len;
        if (ranges[i].len == 0 || ranges[i].offset + ranges[i].len < ranges[i].offset || !after_previous) {
            return std::nullopt;
        }
    }
    return ranges;
}

// "-<sha-256 hex>-<size>": the end of every key of one content.
std::optional<std::string> content_tail(const Manifest& manifest) {
    if (manifest.size < kResumableSize) return std::nullopt;
    // Keys name files: built from the parsed digest, never from the
    // sender's text.
    auto digest = digest_from_hex(manifest.digest);
    if (!digest) return std::nullopt;
    return "-" + digest_hex(*digest) + "-" + std::to_string(manifest.size);
}

}  // namespace

fs::path PartialFiles::folder() const { return root_ / ".kestro" / "partial"; }

fs::path PartialFiles::record_file(const std::string& key) const {
    return folder() / (key + std::string(kRecordSuffix));
}

fs::path PartialFiles::claim_file(const std::string& key) const {
    return folder() / (key + std::string(kClaimSuffix));
}

std::optional<std::string> PartialFiles::key_of(const Manifest& manifest, std::string_view peer_id) {
    // Content named by its identity without chunk digests is received whole
    // or not at all: a kept part of it could never be matched.
    if (manifest.by_identity && !manifest.more && manifest.sums.empty()) return std::nullopt;
    auto tail = !manifest.more ? content_tail(manifest)
                : manifest.size >= kResumableSize ? std::optional(streamed_tail(manifest))
                                                  : std::nullopt;
    if (!tail || !is_device_id(peer_id)) return std::nullopt;
    return std::string(peer_id) + *tail;
}

std::optional<platform::Claim> PartialFiles::claim(const std::string& key) const {
    std::error_code ec;
    fs::create_directories(folder(), ec);
    // A folder that cannot be written keeps no part either.
    auto taken = platform::Claim::try_take(claim_file(key));
    if (!taken || !*taken) return std::nullopt;
    return std::move(**taken);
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

std::optional<PartialFiles::Record> PartialFiles::usable_record(const std::string& key,
                                                                const std::function<bool(const Record&)>& fits) const {
    auto record = read_record(record_file(key));
    if (!record) {
        forget(key);
        return std::nullopt;
    }
    const bool fitting = fits(*record);
    std::error_code ec;
    const bool there = fs::is_regular_file(fs::symlink_status(record->part, ec));
    if (!fitting || !there) {
        // The reception about to start writes a record of its own under this
        // key: the old part would be left to nobody.
        if (there) remove_unused_part(record->part);
        forget(key);
        return std::nullopt;
    }
    return record;
}

Status PartialFiles::write_record(const std::string& key, const fs::path& part, std::string_view lens,
                                  std::string_view bits) const {
    std::string body(kMagic);
    body += "part " + to_hex(as_bytes(path_to_utf8(part))) + "\n";
    body += "lens " + std::string(lens) + "\n";
    body += "bits " + std::string(bits) + "\n";
    body += "end " + sha_hex(body) + "\n";
    return platform::replace_file(record_file(key), body);
}

std::optional<PartialFile> PartialFiles::find(const std::string& key, const Manifest& manifest) const {
    std::optional<TransferBitmap> held;
    auto record = usable_record(key, [&](const Record& r) {
        if (r.lens != lens_hash(manifest)) return false;
        auto bytes = from_hex(r.bits);
        if (!bytes) return false;
        auto bits = TransferBitmap::from_bytes(*bytes, manifest.chunk_count());
        if (bits) held = std::move(*bits);
        return held.has_value();
    });
    if (!record) return std::nullopt;
    return PartialFile{std::move(record->part), std::move(*held)};
}

Status PartialFiles::save(const std::string& key, const Manifest& manifest, const fs::path& part,
                          const TransferBitmap& held) const {
    return write_record(key, part, lens_hash(manifest), to_hex(held.bytes()));
}

std::optional<StreamedPart> PartialFiles::find_streamed(const std::string& key) const {
    std::optional<std::vector<ByteRange>> written;
    auto record = usable_record(key, [&](const Record& r) {
        if (r.lens == kStreamedLens) written = ranges_of(r.bits);
        return written.has_value();
    });
    if (!record) return std::nullopt;
    return StreamedPart{std::move(record->part), std::move(*written)};
}

Status PartialFiles::save_streamed(const std::string& key, const fs::path& part,
                                   const std::vector<ByteRange>& written) const {
    return write_record(key, part, kStreamedLens, ranges_hex(written));
}

void PartialFiles::forget(const std::string& key) const {
    std::error_code ec;
    fs::remove(record_file(key), ec);
}

void PartialFiles::drop(const std::string& key) const {
    if (auto record = read_record(record_file(key))) remove_unused_part(record->part);
    forget(key);
}

void PartialFiles::drop_content(const Manifest& manifest) const {
    auto tail = content_tail(manifest);
    if (!tail) return;
    const std::string ending = *tail + std::string(kRecordSuffix);
    std::vector<std::string> keys;
    std::error_code ec;
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        if (name.size() > ending.size() && name.ends_with(ending)) {
            keys.push_back(name.substr(0, name.size() - kRecordSuffix.size()));
        }
    }
    for (const auto& key : keys) {
        if (auto claimed = claim(key)) drop(key);
    }
}

bool PartialFiles::walk_due(fs::file_time_type now) {
    std::lock_guard lock(mu_);
    if (last_walk_ && now - *last_walk_ < limits_.walk_every) return false;
    last_walk_ = now;
    return true;
}

void PartialFiles::sweep_unrecorded(const std::set<fs::path>& recorded, std::uint64_t& in_use,
                                    fs::file_time_type now) const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path_to_utf8(path.filename());
        // The metadata folders hold no landings.
        if (it.depth() == 0 && name.starts_with(".")) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code e;
        if (!name.ends_with(kPartSuffix) || !fs::is_regular_file(it->symlink_status(e))) continue;
        if (recorded.contains(path.lexically_normal())) continue;
        auto file = platform::File::open(path, platform::File::Access::ReadWrite);
        if (!file) continue;
        auto locked = platform::try_lock_file(file->native_handle());
        const auto touched = fs::last_write_time(path, e);
        if (!locked || !*locked || e || now - touched < limits_.fresh) {
            in_use += allocated_size(path);
            continue;
        }
        if (platform::names_open_file(path, file->native_handle())) fs::remove(path, e);
    }
}

void PartialFiles::sweep(fs::file_time_type now) {
    struct Kept {
        fs::file_time_type touched;
        std::uint64_t size;
        std::string key;
        fs::path part;
    };
    std::vector<Kept> kept;
    std::set<fs::path> recorded;  // parts named by a record, one record each
    std::vector<std::string> claims;
    std::uint64_t in_use = 0;  // bytes of parts being received now
    std::error_code ec;
    for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path file = it->path();
        const std::string name = path_to_utf8(file.filename());
        if (name.ends_with(kClaimSuffix)) {
            claims.push_back(name.substr(0, name.size() - kClaimSuffix.size()));
            continue;
        }
        if (!name.ends_with(kRecordSuffix)) continue;  // a ".tmp" of a record being written
        const std::string key = name.substr(0, name.size() - kRecordSuffix.size());
        auto claimed = claim(key);
        auto record = read_record(file);
        if (!claimed) {
            // Being received now, here or in another process: counted, not touched.
            if (record && recorded.insert(record->part).second) in_use += allocated_size(record->part);
            continue;
        }
        if (!record) {
            forget(key);
            continue;
        }
        std::error_code e1, e2;
        const auto status = fs::symlink_status(record->part, e1);
        const auto touched = fs::last_write_time(file, e2);
        // No part, or a part that another record accounts for already.
        if (e1 || e2 || !fs::is_regular_file(status) || !recorded.insert(record->part).second) {
            forget(key);
            continue;
        }
        if (now - touched > limits_.keep) {
            drop(key);
            continue;
        }
        kept.push_back({touched, allocated_size(record->part), key, record->part});
    }
    // The claim of a reception that ended without letting go (its process
    // was killed): taking and releasing it removes it.
    for (const auto& key : claims) {
        std::error_code e;
        if (!fs::exists(record_file(key), e)) (void)claim(key);
    }
    if (walk_due(now)) sweep_unrecorded(recorded, in_use, now);
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.touched > b.touched; });
    std::uint64_t total = in_use;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        total += kept[i].size;
        if (total <= limits_.budget || (i == 0 && in_use == 0)) continue;
        // Claimed meanwhile, or its record rewritten: not this sweep's to remove.
        auto claimed = claim(kept[i].key);
        auto record = claimed ? read_record(record_file(kept[i].key)) : std::nullopt;
        if (record && record->part == kept[i].part) drop(kept[i].key);
    }
}

}  // namespace kestro::engine
