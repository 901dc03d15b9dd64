// Copying chunks this machine already holds into a new part file.
#include "engine/chunk_reuse.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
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
    std::uint32_t index = 0;  // the offered file's chunk, where it is known
};

// Chunk digest -> the one index of the offered file that it fills. Ordered:
// the digests are the sender's word, and no choice of them may make the
// lookup slow.
using Wanted = std::map<Digest32, std::uint32_t>;

// Each held chunk is copied once, to the first place the offered file lacks
// it: what is copied never exceeds the manifest's distinct chunks, however
// often a digest repeats (a manifest repeating one held chunk's digest must
// not make this machine write gigabytes that nobody sent). A repeat that
// real content has comes over the wire.
Wanted wanted_chunks(const ObjectStore& store, const Manifest& manifest, const TransferBitmap& held) {
    Wanted wanted;
    for (std::uint32_t i = 0; i < manifest.chunk_count(); ++i) {
        if (!held.is_set(i) && store.chunk_refs(manifest.sums[i]) > 0) wanted.try_emplace(manifest.sums[i], i);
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

    template <class Source, class Use, class KeepGoing>
    Status check(Source& source, const std::vector<Location>& locations, Use&& use, KeepGoing&& keep_going) {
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

// One landed file and the wanted chunks in it, front to back.
struct Job {
    std::string path;
    std::vector<Location> locations;
};

// The copying of one thread: checks chunks out of its jobs and writes those
// that pass to the part file. Two copiers never place the same chunk: each
// digest has one location, and each location belongs to one copier.
class Copier {
public:
    Copier(const Manifest& manifest, const Wanted& wanted, const std::vector<std::uint64_t>& offsets, int part,
           const Digest& library)
        : manifest_(manifest), wanted_(wanted), offsets_(offsets), part_(part), checker_(library) {}

    template <class KeepGoing>
    Status run(const std::vector<Job>& jobs, KeepGoing&& keep_going) {
        auto place = [this](const Location& at, ByteView bytes) { return this->place(at, bytes); };
        for (const Job& job : jobs) {
            auto source = platform::File::open(path_from_utf8(job.path), platform::File::Access::Read);
            if (!source) continue;
            if (auto st = checker_.check(*source, job.locations, place, keep_going); !st) return st;
            if (!keep_going()) break;
        }
        return {};
    }

    std::vector<std::uint32_t> placed;
    std::uint64_t bytes = 0;

private:
    // Writes a verified chunk where the offered file lacks it.
    Status place(const Location& at, ByteView data) {
        const std::uint32_t i = wanted_.at(at.digest);
        if (manifest_.lens[i] != at.len) return {};
        if (auto st = platform::write_at(part_, offsets_[i], data); !st) {
            return fail(KestroError::io("写盘失败：" + st.error().detail));
        }
        placed.push_back(i);
        bytes += at.len;
        unsubmitted_ += at.len;
        // The part file goes to the disk while it is filled, as received
        // chunks do, so the flush at commit finds little left.
        if (unsubmitted_ >= kWritebackStep) {
            platform::start_writeback(part_);
            unsubmitted_ = 0;
        }
        return {};
    }

    static constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
    const Manifest& manifest_;
    const Wanted& wanted_;
    const std::vector<std::uint64_t>& offsets_;
    const int part_;
    Checker checker_;
    std::uint64_t unsubmitted_ = 0;
};

// The jobs cut in two halves of about equal bytes, each kept front to back.
std::array<std::vector<Job>, 2> halves(const std::map<std::string, std::vector<Location>>& by_file) {
    std::uint64_t total = 0;
    for (const auto& [path, locations] : by_file) {
        for (const auto& at : locations) total += at.len;
    }
    std::array<std::vector<Job>, 2> out;
    std::uint64_t so_far = 0;
    for (const auto& [path, locations] : by_file) {
        for (const auto& at : locations) {
            const int half = so_far < total / 2 ? 0 : 1;
            if (out[half].empty() || out[half].back().path != path) out[half].push_back({path, {}});
            out[half].back().locations.push_back(at);
            so_far += at.len;
        }
    }
    return out;
}

// Below this much to check, a second thread costs more than it saves.
constexpr std::uint64_t kTwoThreadsFrom = std::uint64_t{16} << 20;
// While only the helper thread copies, this thread asks `keep_going` this
// often: the sender hears that the receiver is still there, and a stop or
// the engine's closing reaches the helper within a chunk or two.
constexpr auto kAskEvery = std::chrono::milliseconds(200);

// Runs half 0 of some checking on this thread and half 1 on a helper
// thread meanwhile when `two` (and a thread can be had), otherwise both
// here, one after the other. Each half asks its `go` between chunks. Only
// this thread asks `keep_going`, also five times a second while the
// helper's half goes on alone: whatever it does (the sender hears that the
// receiver is still there) stays on this thread, and a stop reaches the
// helper within a chunk or two.
std::array<Status, 2> side_by_side(const std::function<Status(int, const std::function<bool()>&)>& half, bool two,
                                   const std::function<bool()>& keep_going) {
    std::atomic<bool> stop{false};
    std::array<Status, 2> done;
    std::mutex mu;
    std::condition_variable ended;
    bool helper_ended = false;
    std::thread helper;
    if (two) {
        try {
            helper = std::thread([&] {
                done[1] = half(1, [&] { return !stop.load(); });
                std::lock_guard lock(mu);
                helper_ended = true;
                ended.notify_one();
            });
        } catch (const std::system_error&) {
            // No second thread: this one does both halves.
        }
    }
    const std::function<bool()> mine = [&] {
        const bool go = keep_going();
        if (!go) stop = true;
        return go;
    };
    done[0] = half(0, mine);
    if (!done[0]) stop = true;
    if (!helper.joinable()) {
        if (done[0] && !stop.load()) done[1] = half(1, mine);
        return done;
    }
    while (true) {
        if (!stop.load() && !keep_going()) stop = true;
        std::unique_lock lock(mu);
        if (ended.wait_for(lock, kAskEvery, [&] { return helper_ended; })) break;
    }
    helper.join();
    return done;
}

}  // namespace

Result<Reused> reuse_held_chunks(const ObjectStore& store, const Manifest& manifest, LandingZone& zone,
                                 TransferBitmap& held, const std::function<bool()>& keep_going) {
    Reused reused;
    if (manifest.sums.size() != manifest.chunk_count() || held.total() != manifest.chunk_count()) return reused;
    // Copies land inside the declared size only when the chunks add up to
    // no more (a streamed file's chunks so far may add up to less).
    if (manifest.lens_total() > manifest.size) return reused;
    const Wanted wanted = wanted_chunks(store, manifest, held);
    if (wanted.empty()) return reused;
    const std::vector<std::uint64_t> offsets = chunk_offsets(manifest);
    const CryptoProvider sha256 = provider_for(CryptoSuiteId::International);
    auto work = halves(locate(store, wanted));
    std::uint64_t second_half = 0;
    for (const auto& job : work[1]) {
        for (const auto& at : job.locations) second_half += at.len;
    }
    // Reading, checking and writing a large held file is the longest step
    // of such a transfer, and the sender only waits meanwhile: the two
    // halves go side by side when there is much to do.
    std::array<Copier, 2> copiers{Copier(manifest, wanted, offsets, zone.native_handle(), *sha256.digest),
                                  Copier(manifest, wanted, offsets, zone.native_handle(), *sha256.digest)};
    const auto done = side_by_side([&](int h, const std::function<bool()>& go) { return copiers[h].run(work[h], go); },
                                   second_half >= kTwoThreadsFrom / 2, keep_going);
    for (const Copier& c : copiers) {
        for (std::uint32_t i : c.placed) (void)held.set(i);
        reused.chunks += static_cast<std::uint32_t>(c.placed.size());
        reused.bytes += c.bytes;
    }
    for (const Status& st : done) {
        if (!st) return fail(st.error());
    }
    return reused;
}

void check_kept_chunks(LandingZone& zone, const Manifest& manifest, TransferBitmap& held,
                       const std::function<bool()>& keep_going) {
    if (held.count_set() == 0) return;
    if (manifest.sums.size() != manifest.chunk_count() || held.total() != manifest.chunk_count()) return;
    const std::vector<std::uint64_t> offsets = chunk_offsets(manifest);
    std::vector<Location> kept;
    for (std::uint32_t i = 0; i < manifest.chunk_count(); ++i) {
        if (held.is_set(i)) kept.push_back({offsets[i], manifest.lens[i], manifest.sums[i], i});
    }
    // Two halves of about equal bytes, each read front to back, side by
    // side when there is much to read: the sender only waits meanwhile.
    std::uint64_t total = 0;
    for (const auto& at : kept) total += at.len;
    const auto work = halves({{std::string(), std::move(kept)}});
    // Reads the part file at any offset from either thread.
    struct PartReader {
        int fd;
        Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
            return platform::read_at(fd, offset, out);
        }
    };
    const CryptoProvider sha256 = provider_for(CryptoSuiteId::International);
    std::array<std::vector<std::uint32_t>, 2> sound;
    (void)side_by_side(
        [&](int h, const std::function<bool()>& go) {
            Checker checker(*sha256.digest);
            PartReader part{zone.native_handle()};
            if (work[h].empty()) return Status{};
            return checker.check(
                part, work[h].front().locations,
                [&](const Location& at, ByteView) -> Status {
                    sound[h].push_back(at.index);
                    return {};
                },
                go);
        },
        total >= kTwoThreadsFrom, keep_going);
    TransferBitmap proven(manifest.chunk_count());
    for (const auto& list : sound) {
        for (std::uint32_t i : list) (void)proven.set(i);
    }
    held = std::move(proven);
}

}  // namespace kestro::engine
