// Copying chunks this machine already holds into a new part file.
#include "engine/chunk_reuse.h"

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

// Reads the wanted chunks of one landed file and gives each one whose bytes
// still hash to its digest to `use`. Two chunks are hashed at a time, on two
// SHA lanes side by side; when one ends the next chunk takes its lane, so
// both stay busy whatever the chunks' lengths.
class Checker {
public:
    explicit Checker(const Digest& library) : library_(library), storage_(2 * kLongestChunk) {}

    template <class Use, class KeepGoing>
    Status check(const platform::File& source, const std::vector<Location>& locations, Use&& use, KeepGoing&& keep_going) {
        std::size_t next = 0;
        // Loads the next readable chunk into lane k; false when none is left.
        auto load = [&](int k) {
            Lane& lane = lanes_[k];
            lane.at = nullptr;
            while (next < locations.size() && lane.at == nullptr) {
                const Location& at = locations[next++];
                if (at.len > kLongestChunk) continue;
                lane.bytes = std::span(storage_).subspan(k * kLongestChunk, at.len);
                auto n = source.read_at(at.offset, lane.bytes);
                if (n && *n == at.len) lane.at = &at;
            }
            lane.done = 0;
            lane.stream.reset();
            return lane.at != nullptr;
        };
        const bool two_lanes = sha256::accelerated();
        load(0);
        if (two_lanes) load(1);
        while (lanes_[0].at != nullptr || lanes_[1].at != nullptr) {
            if (!keep_going()) return {};
            if (!two_lanes) {
                const Lane& lane = lanes_[0];
                if (library_.digest(lane.bytes) == lane.at->digest) {
                    if (auto st = use(*lane.at, ByteView(lane.bytes)); !st) return st;
                }
                load(0);
                continue;
            }
            advance();
            for (int k = 0; k < 2; ++k) {
                Lane& lane = lanes_[k];
                if (lane.at == nullptr || lane.done < lane.bytes.size()) continue;
                // The landed file is read as it is now, not as it was
                // indexed: only bytes that still hash to the offered digest
                // are used.
                if (lane.stream.finish() == lane.at->digest) {
                    if (auto st = use(*lane.at, ByteView(lane.bytes)); !st) return st;
                }
                load(k);
            }
        }
        return {};
    }

    // Chunks the index describes are at most this long; a longer one is
    // not from this chunker and is skipped.
    static constexpr std::size_t kLongestChunk = 262144;

private:
    struct Lane {
        const Location* at = nullptr;
        std::span<std::uint8_t> bytes;
        std::size_t done = 0;
        sha256::Stream stream;
    };

    // Hashes both lanes side by side up to the end of the shorter one, or
    // the one busy lane to its end.
    void advance() {
        Lane& a = lanes_[0];
        Lane& b = lanes_[1];
        const std::size_t left_a = a.at ? a.bytes.size() - a.done : 0;
        const std::size_t left_b = b.at ? b.bytes.size() - b.done : 0;
        if (left_a > 0 && left_b > 0) {
            const std::size_t n = std::min(left_a, left_b);
            sha256::update_two(a.stream, ByteView(a.bytes).subspan(a.done, n), b.stream,
                               ByteView(b.bytes).subspan(b.done, n));
            a.done += n;
            b.done += n;
            return;
        }
        Lane& busy = left_a > 0 ? a : b;
        busy.stream.update(ByteView(busy.bytes).subspan(busy.done));
        busy.done = busy.bytes.size();
    }

    const Digest& library_;
    Bytes storage_;
    std::array<Lane, 2> lanes_{};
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
    Checker checker(*sha256.digest);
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
        auto source = platform::File::open(path_from_utf8(path), platform::File::Access::Read);
        if (!source) continue;
        if (auto st = checker.check(*source, locations, place, keep_going); !st) return fail(st.error());
        if (!keep_going()) break;
    }
    return reused;
}

}  // namespace kestro::engine
