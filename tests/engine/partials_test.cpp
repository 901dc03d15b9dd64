// Records of kept part files and the clean-up of the parts.
// What the records accept back and their claims; parts past their time,
// beyond the budget, named by a bad record or by no record at all go.
#include <gtest/gtest.h>

#include <fstream>

#include "core/classify.h"
#include "core/storage.h"
#include "crypto/registry.h"
#include "engine/partials.h"
#include "engine_harness.h"

using namespace kestro;
using namespace kestro::engine;
using namespace kestro::test;

namespace {

const std::string kPeer(32, 'a');  // the friend who sent the kept parts

class PartialsTest : public ::testing::Test {
protected:
    fs::path root() const { return tmp.path() / "root"; }

    // A manifest of `size` random bytes (the file itself is never needed).
    Manifest manifest_of(std::size_t size, unsigned seed) {
        const std::string content = random_bytes(size, seed);
        return build_manifest("f.bin", as_bytes(content), ChunkerConfig::standard(),
                              *provider_for(CryptoSuiteId::International).digest);
    }

    // A part file of `bytes` real bytes and its record, `age` old.
    std::string keep(const Manifest& m, const std::string& file, std::size_t bytes, std::chrono::hours age) {
        const fs::path part = root() / path_from_utf8("程序") / (file + ".kestropart");
        write_file(part, std::string(bytes, 'x'));
        TransferBitmap held(m.chunk_count());
        EXPECT_TRUE(held.set(0));
        auto key = PartialFiles::key_of(m, kPeer);
        EXPECT_TRUE(key);
        EXPECT_TRUE(files.save(*key, m, part, held));
        fs::last_write_time(files.folder() / (*key + ".txt"), fs::file_time_type::clock::now() - age);
        return *key;
    }

    fs::path part(const std::string& file) const { return root() / path_from_utf8("程序") / (file + ".kestropart"); }
    fs::path record(const std::string& key) const { return root() / ".kestro" / "partial" / (key + ".txt"); }

    TempDir tmp;
    PartialFiles files{root(), PartialLimits{std::chrono::hours(24 * 7), 3u << 20}};
};

TEST_F(PartialsTest, ARecordGivesBackItsPartOnlyForTheSameChunking) {
    const Manifest m = manifest_of(5 << 20, 1);
    EXPECT_FALSE(PartialFiles::key_of(manifest_of(1 << 20, 2), kPeer)) << "a small file is not worth a record";
    Manifest bad_digest = m;
    bad_digest.digest = "../../etc/passwd";
    EXPECT_FALSE(PartialFiles::key_of(bad_digest, kPeer));
    EXPECT_FALSE(PartialFiles::key_of(m, "../../" + std::string(26, 'a')));
    // Each friend's part of one content is a record of its own.
    EXPECT_NE(PartialFiles::key_of(m, kPeer), PartialFiles::key_of(m, std::string(32, 'b')));

    const std::string key = keep(m, "a.bin", 1000, std::chrono::hours(0));
    auto found = files.find(key, m);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->part, part("a.bin"));
    EXPECT_TRUE(found->held.is_set(0));
    EXPECT_EQ(found->held.count_set(), 1u);

    // Same digest and size, other chunk lengths: the bitmap would mean
    // other bytes, and the part can never continue, so it goes.
    Manifest other = m;
    std::swap(other.lens.front(), other.lens.back());
    if (other.lens == m.lens) other.lens.push_back(0);
    EXPECT_FALSE(files.find(key, other));
    EXPECT_FALSE(fs::exists(part("a.bin")));
    EXPECT_FALSE(fs::exists(record(key)));

    // A damaged record is ignored, and so is one whose part file is gone.
    keep(m, "a.bin", 1000, std::chrono::hours(0));
    std::string text = read_file(record(key));
    text[text.find("bits ") + 6] ^= 1;
    write_file(record(key), text);
    EXPECT_FALSE(files.find(key, m));
    keep(m, "a.bin", 1000, std::chrono::hours(0));
    ASSERT_TRUE(files.find(key, m));
    fs::remove(part("a.bin"));
    EXPECT_FALSE(files.find(key, m));
}

TEST_F(PartialsTest, SweepRemovesWhatIsOldOrBeyondTheBudgetNewestFirstKept) {
    const Manifest old_m = manifest_of(5 << 20, 3), a = manifest_of(5 << 20, 4), b = manifest_of(5 << 20, 5),
                   c = manifest_of(5 << 20, 6), busy = manifest_of(5 << 20, 7);
    const std::string old_key = keep(old_m, "old.bin", 1000, std::chrono::hours(24 * 8));
    // Newest first: c (2 MiB), b (2 MiB), a (1 MiB) against a 3 MiB budget.
    const std::string ka = keep(a, "a.bin", 1 << 20, std::chrono::hours(3));
    const std::string kb = keep(b, "b.bin", 2 << 20, std::chrono::hours(2));
    const std::string kc = keep(c, "c.bin", 2 << 20, std::chrono::hours(1));
    // Being received right now: left alone, however old.
    const std::string kbusy = keep(busy, "busy.bin", 1000, std::chrono::hours(24 * 30));
    auto busy_claim = files.claim(kbusy);
    ASSERT_TRUE(busy_claim);
    EXPECT_FALSE(files.claim(kbusy));
    // A damaged record, and one naming a file outside the data root.
    write_file(record("deadbeef-1"), "kestro-partial 1\nnonsense\n");
    const fs::path outside = tmp.path() / "outside.kestropart";
    write_file(outside, "not ours");
    {
        PartialFiles loose(root());
        const Manifest m = manifest_of(5 << 20, 8);
        ASSERT_TRUE(loose.save(*PartialFiles::key_of(m, kPeer), m, outside, TransferBitmap(m.chunk_count())));
    }

    files.sweep(fs::file_time_type::clock::now());

    EXPECT_FALSE(fs::exists(part("old.bin")));
    EXPECT_FALSE(fs::exists(record(old_key)));
    EXPECT_TRUE(fs::exists(part("c.bin")) && fs::exists(record(kc)));
    EXPECT_FALSE(fs::exists(part("b.bin")) || fs::exists(record(kb)));
    EXPECT_FALSE(fs::exists(part("a.bin")) || fs::exists(record(ka)));
    EXPECT_TRUE(fs::exists(part("busy.bin")) && fs::exists(record(kbusy)));
    EXPECT_FALSE(fs::exists(record("deadbeef-1")));
    EXPECT_EQ(read_file(outside), "not ours");
    std::size_t records = 0;
    for (const auto& e : fs::directory_iterator(files.folder())) records += e.path().extension() == ".txt";
    EXPECT_EQ(records, 2u);

    // Released, the old busy part goes at the next sweep; the newest part
    // stays even alone over the budget.
    busy_claim.reset();
    write_file(part("c.bin"), std::string(4 << 20, 'y'));
    files.sweep(fs::file_time_type::clock::now());
    EXPECT_FALSE(fs::exists(part("busy.bin")));
    EXPECT_TRUE(fs::exists(part("c.bin")));
}

// Part files that no record names: left by a crash, or by a record that was
// overwritten. They go once nobody has them open; those being received count
// against the budget.
TEST_F(PartialsTest, PartFilesNoRecordNamesGoUnlessInUse) {
    const auto now = fs::file_time_type::clock::now();
    const auto hour_ago = now - std::chrono::hours(1);
    auto old_file = [&](const fs::path& p, const std::string& bytes) {
        write_file(p, bytes);
        fs::last_write_time(p, hour_ago);
    };
    old_file(part("stray.bin"), "left by a crash");
    old_file(root() / "received.bin.kestropart", "an unnamed file's part");
    old_file(root() / path_from_utf8("程序") / "landed.exe", "a received file, not a part");
    write_file(part("fresh.bin"), "created a moment ago");
    // Being received: open in a landing, however old its last change.
    fs::create_directories(root() / path_from_utf8("文档"));
    auto landing = LandingZone::create(root() / path_from_utf8("文档") / "open.pdf");
    ASSERT_TRUE(landing) << landing.error().display();
    ASSERT_TRUE(landing->write_at(0, as_bytes(std::string(2 << 20, 'd'))));
    fs::last_write_time(landing->part_path(), hour_ago);
    // The newest kept part, but 2 MiB beside the 2 MiB being received
    // against a 3 MiB budget.
    const std::string kept = keep(manifest_of(5 << 20, 9), "kept.bin", 2 << 20, std::chrono::hours(1));
    // The claim of a reception whose process was killed.
    const std::string dead = std::string(32, 'c') + "-" + std::string(64, '0') + "-5242880";
    write_file(files.folder() / (dead + ".lock"), "");

    PartialFiles swept(root(), PartialLimits{std::chrono::hours(24 * 7), 3u << 20, std::chrono::seconds(60),
                                             std::chrono::seconds(3600)});
    swept.sweep(now);

    EXPECT_FALSE(fs::exists(part("stray.bin")));
    EXPECT_FALSE(fs::exists(root() / "received.bin.kestropart"));
    EXPECT_TRUE(fs::exists(root() / path_from_utf8("程序") / "landed.exe"));
    EXPECT_TRUE(fs::exists(part("fresh.bin")));
    EXPECT_TRUE(fs::exists(landing->part_path()));
    EXPECT_FALSE(fs::exists(part("kept.bin")) || fs::exists(record(kept)));
    EXPECT_FALSE(fs::exists(files.folder() / (dead + ".lock")));

    // A claim holds across every holder of the data root, and leaves
    // nothing once let go.
    auto mine = files.claim(dead);
    ASSERT_TRUE(mine);
    EXPECT_FALSE(swept.claim(dead));
    mine.reset();
    EXPECT_FALSE(fs::exists(files.folder() / (dead + ".lock")));
    EXPECT_TRUE(swept.claim(dead));
}

}  // namespace

// A streamed file's record: keyed by name and size (any name stays one
// safe file name), holding byte ranges; a record of the other form, or with
// ranges that overlap or are empty, goes with its part.
TEST_F(PartialsTest, AStreamedFilesRecordGivesBackItsByteRanges) {
    Manifest m{"../报告\\:*?.bin", 6 << 20, "", {}, {}};
    m.more = true;
    auto key = PartialFiles::key_of(m, kPeer);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->find_first_of("/\\.:*?"), std::string::npos) << *key;
    Manifest renamed = m;
    renamed.name = "other.bin";
    EXPECT_NE(PartialFiles::key_of(renamed, kPeer), key);
    Manifest small = m;
    small.size = 1 << 20;
    EXPECT_FALSE(PartialFiles::key_of(small, kPeer));

    const std::vector<ByteRange> ranges = {{0, 65536}, {200000, 3}, {(5u << 20) + 1, 1000}};
    struct Case {
        const char* label;
        std::vector<ByteRange> saved;
        bool found;
    };
    const Case cases[] = {
        {"sound ranges", ranges, true},
        {"none at all", {}, true},
        {"overlapping", {{0, 100}, {50, 100}}, false},
        {"touching", {{0, 100}, {100, 100}}, false},
        {"empty", {{10, 0}}, false},
        {"out of order", {{500, 10}, {0, 10}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(part("s.bin"), "part");
        ASSERT_TRUE(files.save_streamed(*key, part("s.bin"), c.saved));
        auto found = files.find_streamed(*key);
        EXPECT_EQ(found.has_value(), c.found);
        if (found) {
            EXPECT_EQ(found->part, part("s.bin"));
            EXPECT_EQ(found->written, c.saved);
            continue;
        }
        EXPECT_FALSE(fs::exists(record(*key)));
        EXPECT_FALSE(fs::exists(part("s.bin")));
    }
    // A record of a whole manifest under that key is not a streamed one.
    const Manifest whole = manifest_of(5 << 20, 7);
    write_file(part("s.bin"), "part");
    ASSERT_TRUE(files.save(*key, whole, part("s.bin"), TransferBitmap(whole.chunk_count())));
    EXPECT_FALSE(files.find_streamed(*key));
    EXPECT_FALSE(fs::exists(part("s.bin")));
}
