// Copying held chunks into a new part file.
// What a manifest can make the receiver write, and how the copying answers
// for itself while a second thread does the work.
#include "engine/chunk_reuse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "crypto/registry.h"
#include "engine_harness.h"

using namespace kestro;
using namespace kestro::test;

namespace {

constexpr std::uint32_t kChunk = 262144;

Digest32 sha(std::string_view bytes) { return provider_for(CryptoSuiteId::International).digest->digest(as_bytes(bytes)); }

Digest32 made_up_digest(unsigned seed) {
    const std::string noise = random_bytes(32, seed);
    Digest32 d{};
    std::copy(noise.begin(), noise.end(), d.begin());
    return d;
}

// An indexed file at `path` cut into whole chunks; `content` empty leaves
// nothing on disk there (or whatever the test puts there) and gives the
// entry `chunks` made-up digests.
ObjectEntry held_entry(const fs::path& path, const std::string& content, std::size_t chunks = 0, unsigned seed = 1) {
    ObjectEntry e;
    e.name = path.filename().string();
    e.landing_path = path.string();
    if (!content.empty()) {
        write_file(path, content);
        for (std::size_t at = 0; at < content.size(); at += kChunk) {
            const std::string piece = content.substr(at, kChunk);
            e.chunk_digests.push_back(sha(piece));
            e.chunk_lengths.push_back(static_cast<std::uint32_t>(piece.size()));
        }
        e.digest = sha(content);
        e.size = content.size();
        return e;
    }
    for (std::size_t k = 0; k < chunks; ++k) {
        e.chunk_digests.push_back(made_up_digest(seed * 1000 + static_cast<unsigned>(k)));
        e.chunk_lengths.push_back(kChunk);
    }
    e.digest = made_up_digest(seed);
    e.size = std::uint64_t{kChunk} * chunks;
    return e;
}

Manifest offered(const std::vector<Digest32>& sums, std::uint64_t size = 0) {
    Manifest m{"offered.bin", 0, std::string(64, '0'), std::vector<std::uint32_t>(sums.size(), kChunk), sums};
    m.size = size != 0 ? size : m.lens_total();
    return m;
}

struct Copied {
    Result<engine::Reused> reused;
    TransferBitmap held{0};
    std::uint64_t part_size = 0;
};

Copied reuse(const ObjectStore& store, const Manifest& m, const fs::path& root,
          const std::function<bool()>& keep_going = [] { return true; }) {
    fs::create_directories(root / "in");
    auto zone = LandingZone::create(root / "in" / m.name);
    Copied run{engine::Reused{}, TransferBitmap(m.chunk_count()), 0};
    if (!zone) {
        ADD_FAILURE() << zone.error().display();
        return run;
    }
    run.reused = engine::reuse_held_chunks(store, m, *zone, run.held, keep_going);
    run.part_size = fs::file_size(zone->part_path());
    return run;
}

TEST(ChunkReuse, CopiesNoMoreThanTheManifestsDistinctChunksWithinItsSize) {
    TempDir t;
    const std::string a = random_bytes(kChunk, 1), b = random_bytes(kChunk, 2);
    auto store = ObjectStore::open(t.path());
    ASSERT_TRUE(store);
    store->insert(held_entry(t.path() / "held" / "a.bin", a));
    store->insert(held_entry(t.path() / "held" / "b.bin", b));
    const Digest32 da = sha(a), db = sha(b);

    struct Case {
        const char* what;
        Manifest manifest;
        std::uint32_t chunks;            // copied
        std::vector<std::uint32_t> set;  // bits set afterwards
    };
    const std::vector<Case> cases = {
        {"one held chunk's digest 64 times", offered(std::vector<Digest32>(64, da)), 1, {0}},
        {"two held chunks taking turns", offered({db, da, db, da, db}), 2, {0, 1}},
        // A streamed file's chunks described so far: they still land inside it.
        {"chunk lengths short of the declared size", offered({da, db}, 3 * std::uint64_t{kChunk}), 2, {0, 1}},
        {"chunk lengths beyond the declared size", offered({da, db, da}, kChunk), 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Copied run = reuse(*store, c.manifest, t.path());
        ASSERT_TRUE(run.reused) << run.reused.error().display();
        EXPECT_EQ(run.reused->chunks, c.chunks);
        EXPECT_EQ(run.reused->bytes, std::uint64_t{c.chunks} * kChunk);
        std::vector<std::uint32_t> set;
        for (std::uint32_t i = 0; i < run.held.total(); ++i) {
            if (run.held.is_set(i)) set.push_back(i);
        }
        EXPECT_EQ(set, c.set);
        // Nothing the sender did not send is written beyond what its
        // distinct chunks justify, and nothing beyond the declared size.
        EXPECT_LE(run.part_size, std::uint64_t{c.chunks} * kChunk);
        EXPECT_LE(run.part_size, c.manifest.size);
    }
}

// Whether a thread of this process sleeps (on a lock, a condition, a join);
// a thread that was merely preempted counts as running.
bool sleeping(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// The second thread's half is held up on a landed file that cannot be read
// yet (a pipe whose writer has not come: a very slow disk), while the first
// half has nothing to read at all. The calling thread must go on asking
// `keep_going` (it alone may tell the sender that the receiver is alive),
// and its "stop" must end the second half before that half copies more.
TEST(ChunkReuse, WhileTheSecondThreadCopiesAloneTheCallerKeepsAskingAndAStopEndsIt) {
    TempDir t;
    const fs::path fifo = t.path() / "b_slow";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string real = random_bytes(32 * std::size_t{kChunk}, 3);
    auto store = ObjectStore::open(t.path());
    ASSERT_TRUE(store);
    // Paths in this order put the vanished file first (the first half) and
    // the pipe and the real file after it (the second thread's half).
    const ObjectEntry gone = held_entry(t.path() / "a_gone.bin", {}, 40, 4);
    const ObjectEntry slow = held_entry(fifo, {}, 1, 5);
    const ObjectEntry there = held_entry(t.path() / "c_there.bin", real);
    std::vector<Digest32> sums;
    for (const ObjectEntry* e : {&gone, &slow, &there}) {
        store->insert(*e);
        sums.insert(sums.end(), e->chunk_digests.begin(), e->chunk_digests.end());
    }

    std::mutex mu;
    std::condition_variable asked_cv;
    int asked = 0;
    pid_t caller = 0;
    // The pipe's writer comes once the caller has asked and acted on the
    // answer, that is, sleeps again waiting for the second thread (or,
    // should it never ask, after a while, so that the test ends either way).
    auto writer = std::async(std::launch::async, [&] {
        pid_t waiting = 0;
        {
            std::unique_lock lock(mu);
            asked_cv.wait_for(lock, std::chrono::seconds(5), [&] { return asked > 0; });
            waiting = caller;
        }
        for (int i = 0; waiting != 0 && i < 1000 && !sleeping(waiting); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const Copied run = reuse(*store, offered(sums), t.path(), [&] {
        std::lock_guard lock(mu);
        ++asked;
        caller = ::gettid();
        asked_cv.notify_all();
        return false;
    });
    writer.get();
    ASSERT_TRUE(run.reused) << run.reused.error().display();
    EXPECT_GE(asked, 1) << "nobody answered the sender while the second thread worked";
    EXPECT_EQ(run.reused->chunks, 0u) << "the second thread copied on after the stop";
    EXPECT_EQ(run.held.count_set(), 0u);
}

}  // namespace
