// Copying chunks this machine already holds into a new part file.
#include "engine/chunk_reuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/classify.h"
#include "crypto/registry.h"
#include "crypto/sha256_lanes.h"
#include "platform/files.h"

namespace kestro::engine {

namespace {

// Where the index places one wanted chunk.
struct Location {
    std::uint64_t offset = 0;
    std::uint32_t len = 0;
    Digest32 digest{};
};

// Chunk digest -> the indices of the offered file that carry it. Ordered:
// the digests are the sender's word, and no choice of them may make the
// lookup slow.
using Wanted = std::map<Digest32, std::vector<std::uint32_t>>;

Wanted wanted_chunks(const ObjectStore& store, const Manifest& manifest, const TransferBitmap& held) {
    Wanted wanted;
    for (std::uint32_t i = 0; i < manifest.chunk_count(); ++i) {
        if (!held.is_set(i) && store.chunk_refs(manifest.sums[i]) > 0) wanted[manifest.sums[i]].push_back(i);
    }
    return wanted;
}

// One place per wanted digest, grouped by landed file so that each is
// opened once and read front to back.
std::map<std::string, std::vector<Location>> locate(const ObjectStore& store, const Wanted& wanted) {
    std::map<std::string, std::vector<Location>> by_file;
    std::map<Digest32, bool> found;
    store.for_each_entry([&](const ObjectEntry& e) {
        if (!e.landing_path || e.chunk_lengths.size() != e.chunk_digests.size()) return;
        std::uint64_t offset = 0;
        for (std::size_t k = 0; k < e.chunk_digests.size(); ++k) {
            const Digest32& d = e.chunk_digests[k];
            if (wanted.contains(d) && !found[d]) {
                found[d] = true;
                by_file[*e.landing_path].push_back({offset, e.chunk_lengths[k], d});
            }
            offset += e.chunk_lengths[k];
        }
    });
    for (auto& [path, locations] : by_file) {
        std::sort(locations.begin(), locations.end(),
                  [](const Location& a, const Location& b) { return a.offset < b.offset; });
    }
    return by_file;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads chunks from one landed file, two at a time: the SHA instructions of
// two independent streams overlap, so checking a pair costs little more
// than checking one.
class SourceReader {
public:
    explicit SourceReader(const Digest& library) : library_(library), storage_(2 * kLongestChunk) {}

    // Reads `at` into slot `k` (0 or 1); false when the file no longer has
    // that many bytes there.
    bool read(int fd, const Location& at, int k) {
        if (at.len > kLongestChunk) return false;
        slot_[k] = std::span(storage_).subspan(k * kLongestChunk, at.len);
        auto n = platform::read_at(fd, at.offset, slot_[k]);
        return n && *n == at.len;
    }
    ByteView bytes(int k) const { return slot_[k]; }

    // The digests of the slots filled, `count` of them (1 or 2).
    std::array<Digest32, 2> digests(int count) {
        std::array<Digest32, 2> out{};
        if (count == 2 && sha256::accelerated()) {
            sha256::Stream a, b;
            sha256::update_two(a, slot_[0], b, slot_[1]);
            out[0] = a.finish();
            out[1] = b.finish();
            return out;
        }
        for (int k = 0; k < count; ++k) out[k] = library_.digest(slot_[k]);
        return out;
    }

    // Chunks the index describes are at most this long; a longer one is
    // not from this chunker and is skipped.
    static constexpr std::size_t kLongestChunk = 262144;

private:
    const Digest& library_;
    Bytes storage_;
    std::array<std::span<std::uint8_t>, 2> slot_{};
};

}  // namespace

Result<Reused> reuse_held_chunks(const ObjectStore& store, const Manifest& manifest, LandingZone& zone,
                                 TransferBitmap& held, const std::function<bool()>& keep_going) {
    Reused reused;
    if (manifest.sums.size() != manifest.chunk_count() || held.total() != manifest.chunk_count()) return reused;
    const Wanted wanted = wanted_chunks(store, manifest, held);
    if (wanted.empty()) return reused;
    const std::vector<std::uint64_t> offsets = chunk_offsets(manifest);
    const CryptoProvider sha256 = provider_for(CryptoSuiteId::International);
    SourceReader reader(*sha256.digest);
    // Writes a verified chunk wherever the offered file carries it.
    auto place = [&](const Location& at, ByteView bytes) -> Status {
        for (std::uint32_t i : wanted.at(at.digest)) {
            if (manifest.lens[i] != at.len || held.is_set(i)) continue;
            if (auto st = zone.write_at(offsets[i], bytes); !st) {
                return fail(KestroError::io("写盘失败：" + st.error().detail));
            }
            (void)held.set(i);
            ++reused.chunks;
            reused.bytes += at.len;
        }
        return {};
    };
    for (const auto& [path, locations] : locate(store, wanted)) {
        Fd source{::open(path_from_utf8(path).c_str(), O_RDONLY | O_CLOEXEC)};
        if (source.fd < 0) continue;
        for (std::size_t next = 0; next < locations.size();) {
            if (!keep_going()) return reused;
            // The landed file is read as it is now, not as it was indexed:
            // only bytes that still hash to the offered digest are used.
            std::array<const Location*, 2> pair{};
            int filled = 0;
            while (filled < 2 && next < locations.size()) {
                const Location& at = locations[next++];
                if (reader.read(source.fd, at, filled)) pair[filled++] = &at;
            }
            const auto digests = reader.digests(filled);
            for (int k = 0; k < filled; ++k) {
                if (digests[k] != pair[k]->digest) continue;
                if (auto st = place(*pair[k], reader.bytes(k)); !st) return fail(st.error());
            }
        }
    }
    return reused;
}

}  // namespace kestro::engine
