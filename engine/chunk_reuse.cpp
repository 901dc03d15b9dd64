// Copying chunks this machine already holds into a new part file.
#include "engine/chunk_reuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/classify.h"
#include "crypto/registry.h"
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

}  // namespace

Result<Reused> reuse_held_chunks(const ObjectStore& store, const Manifest& manifest, LandingZone& zone,
                                 TransferBitmap& held, const std::function<bool()>& keep_going) {
    Reused reused;
    if (manifest.sums.size() != manifest.chunk_count() || held.total() != manifest.chunk_count()) return reused;
    const Wanted wanted = wanted_chunks(store, manifest, held);
    if (wanted.empty()) return reused;
    const std::vector<std::uint64_t> offsets = chunk_offsets(manifest);
    const CryptoProvider sha256 = provider_for(CryptoSuiteId::International);
    Bytes buffer;
    for (const auto& [path, locations] : locate(store, wanted)) {
        Fd source{::open(path_from_utf8(path).c_str(), O_RDONLY | O_CLOEXEC)};
        if (source.fd < 0) continue;
        for (const Location& at : locations) {
            if (!keep_going()) return reused;
            buffer.resize(at.len);
            auto n = platform::read_at(source.fd, at.offset, buffer);
            // The landed file is read as it is now, not as it was indexed:
            // only bytes that still hash to the offered digest are used.
            if (!n || *n != at.len || sha256.digest->digest(buffer) != at.digest) continue;
            for (std::uint32_t i : wanted.at(at.digest)) {
                if (manifest.lens[i] != at.len || held.is_set(i)) continue;
                if (auto st = zone.write_at(offsets[i], buffer); !st) {
                    return fail(KestroError::io("写盘失败：" + st.error().detail));
                }
                (void)held.set(i);
                ++reused.chunks;
                reused.bytes += at.len;
            }
        }
    }
    return reused;
}

}  // namespace kestro::engine
