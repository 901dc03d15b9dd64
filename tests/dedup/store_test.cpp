// The content index of received files: its index file, instant transfers, held chunks, digests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <random>

#include "crypto/registry.h"
#include "dedup/store.h"
#include "tests/support/temp_dir.h"
#include "transport/content_identity.h"

using namespace kestro;
using kestro::test::read_file;
using kestro::test::TempDir;
using kestro::test::write_file;

namespace {

// The two comment lines that save puts at the top of the index. The tests compare them byte for
// byte and use their length to cut off the heading, so a change to the store's heading has to be
// made here too. On load they count as no entries.
const std::string kHeader =
    "# Kestro 去重索引 v2\n# 格式：整文件摘要 | 大小 | 块数 | 文件名 | 落盘路径 | 块长度列表 | 块摘要列表\n";

// Gives a digest of 32 equal bytes, so that a one-byte literal can name a file or a chunk. It is
// not the hash of any content, and tests that need a real digest build their entry from a file
// instead.
Digest32 digest_of(std::uint8_t fill) {
    Digest32 d;
    d.fill(fill);
    return d;
}

// The same digest as it stands in an index line: hex_of(0xA1) is "a1" repeated 32 times, 64
// characters.
std::string hex_of(std::uint8_t fill) { return digest_hex(digest_of(fill)); }

// Builds an entry whose chunk lengths follow from the fill bytes, so that sizes can be worked out
// by hand: entry(0xB2, {2, 2, 4}) has lengths 1002, 1002 and 1004 and size 3008. It sets no
// landing path and no landing time, so an instant transfer does not find it unless the test adds a
// path to a real file of that size.
ObjectEntry entry(std::uint8_t whole, std::vector<std::uint8_t> chunks, std::string name = "f.bin") {
    ObjectEntry e;
    e.name = std::move(name);
    e.digest = digest_of(whole);
    for (auto c : chunks) {
        e.chunk_digests.push_back(digest_of(c));
        e.chunk_lengths.push_back(1000u + c);
        e.size += 1000u + c;
    }
    return e;
}

// Opening a second store on the same directory stands for a restart: the new store holds nothing
// until load is called, so what it then finds came through the index file and not from memory.
ObjectStore open_store(const TempDir& dir) {
    auto s = ObjectStore::open(dir.path());
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
}

// The provider is static because the function returns a reference to what its digest member points
// at, and that has to stay valid after the call.
const Digest& sha256() {
    static CryptoProvider p = provider_for(CryptoSuiteId::International);
    return *p.digest;
}

}  // namespace

// Both refusals are compared by their full display text, because a relative path and a path on the
// system drive give different messages.
TEST(ObjectStore, OpenAppliesThePlacementRule) {
    auto relative = ObjectStore::open("relative/root");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().display(), "策略拒绝：数据目录必须使用绝对路径，且不得位于系统盘。");
    // Away from Windows this string is itself a relative path, so getting the system drive message
    // there needs the drive check to come before the check for an absolute path.
    auto system = ObjectStore::open("C:/KestroData");
    ASSERT_FALSE(system);
    EXPECT_EQ(system.error().display(),
              "策略拒绝：Kestro 禁止将数据目录或去重索引放在系统盘（C:）。请在首次运行时另选数据目录。");

    TempDir dir;
    auto store = open_store(dir);
    EXPECT_EQ(store.index_file(), dir.path() / ".kestro" / "index" / "objects.idx");
    EXPECT_FALSE(fs::exists(dir.path() / ".kestro"));  // open reads and writes nothing
}

TEST(ObjectStore, EmptyAndMissingIndexes) {
    TempDir dir;
    auto store = open_store(dir);
    // An index that does not exist yet is a normal first start: load succeeds with zero entries
    // and gives no error.
    EXPECT_EQ(store.load().value(), 0u);

    // Saving an empty store still creates the folders and writes the heading. The temporary file
    // must be gone afterwards.
    ASSERT_TRUE(store.save());
    EXPECT_EQ(read_file(store.index_file()), kHeader);
    EXPECT_FALSE(fs::exists(dir.path() / ".kestro" / "index" / "objects.idx.tmp"));

    auto again = open_store(dir);
    EXPECT_EQ(again.load().value(), 0u);
    EXPECT_EQ(again.entry_count(), 0u);
}

TEST(ObjectStore, SaveAndLoadRoundTrip) {
    TempDir dir;
    auto store = open_store(dir);
    auto a = entry(0xA1, {1, 2, 3}, "报告.pdf");
    a.landing_path = (dir.path() / "文档" / "报告.pdf").string();
    auto b = entry(0xB2, {2, 2, 4}, "b.txt");  // a chunk digest twice in one file
    auto empty = entry(0xC3, {}, "empty.txt");
    // Nothing exists at this path, and insert takes the entry all the same. With no file to read a
    // time from, the entry gets no landing time, so it still equals the caller's copy after the
    // reload.
    empty.landing_path = "/data/其他/empty.txt";
    ASSERT_TRUE(store.insert(a));
    ASSERT_TRUE(store.insert(b));
    ASSERT_TRUE(store.insert(empty));
    ASSERT_TRUE(store.save());

    std::string text = read_file(store.index_file());
    EXPECT_EQ(text.rfind(kHeader, 0), 0u);
    // An empty file has size 0, count 0 and two empty lists. The line ends after the seventh
    // field, because the time field is left out when the entry has no landing time.
    EXPECT_NE(text.find(hex_of(0xC3) + "|0|0|empty.txt|/data/其他/empty.txt||\n"), std::string::npos);
    EXPECT_NE(text.find(hex_of(0xB2) + "|3008|3|b.txt||1002,1002,1004|" + hex_of(2) + "," + hex_of(2) +
                        "," + hex_of(4) + "\n"),
              std::string::npos);

    auto loaded = open_store(dir);
    EXPECT_EQ(loaded.load().value(), 3u);
    for (const auto* e : {&a, &b, &empty}) {
        ASSERT_NE(loaded.lookup(e->digest), nullptr);
        EXPECT_EQ(*loaded.lookup(e->digest), *e);
    }
    EXPECT_EQ(loaded.chunk_refs(digest_of(1)), 1u);
    EXPECT_EQ(loaded.chunk_refs(digest_of(2)), 3u);  // once in a, twice in b
    EXPECT_EQ(loaded.chunk_refs(digest_of(4)), 1u);
    // Counts distinct digests, not references: a holds 1, 2, 3 and b holds 2, 2, 4, which makes
    // four.
    EXPECT_EQ(loaded.chunk_digest_count(), 4u);
}

TEST(ObjectStore, OlderLayoutLoadsWithoutPathOrLengths) {
    TempDir dir;
    auto store = open_store(dir);
    // The older layout has five fields: digest, size, count, name and chunk digests. Load has to
    // tell it from the current one by the number of fields, since the fifth field is a landing
    // path in the current layout.
    write_file(store.index_file(), "# old\n" + hex_of(0x11) + "|20|2|old name.doc|" + hex_of(5) + "," +
                                       hex_of(6) + "\n");
    EXPECT_EQ(store.load().value(), 1u);
    const ObjectEntry* e = store.lookup(digest_of(0x11));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "old name.doc");
    EXPECT_EQ(e->size, 20u);
    EXPECT_FALSE(e->landing_path);
    EXPECT_TRUE(e->chunk_lengths.empty());
    EXPECT_EQ(e->chunk_digests, (std::vector<Digest32>{digest_of(5), digest_of(6)}));
    // Without a landing path there is no copy to check, so the entry is known but cannot answer an
    // instant transfer.
    EXPECT_EQ(store.instant_transfer(digest_of(0x11)), nullptr);

    // Saved again, it takes the current layout and still loads the same.
    ASSERT_TRUE(store.save());
    auto again = open_store(dir);
    EXPECT_EQ(again.load().value(), 1u);
    EXPECT_EQ(*again.lookup(digest_of(0x11)), *e);
}

// Load drops a bad line by itself and goes on, so one damaged line costs one entry and not the
// whole index. The table sets out which deviations are tolerated and which lose the line.
TEST(ObjectStore, MalformedLinesAreSkippedAndTheNextLineStillLoads) {
    const std::string d1 = hex_of(1), d2 = hex_of(2);
    // The fields after the name in a valid line: the lengths 7 and 8 add up to the size 15 used in
    // the table, and there are two digests for the count of 2.
    const std::string good_tail = "|/p/x|7,8|" + d1 + "," + d2;
    struct Case {
        const char* what;
        std::string line;
        // Whether the line yields an entry. List pieces that cannot be parsed are dropped first
        // and the rest is then held against the count: "7,4294967296" keeps one length for two
        // chunks and is refused, while ",7,,8," keeps two and loads. An empty lengths field is
        // accepted even with chunks present.
        bool loads;
    } cases[] = {
        {"one digest fewer than the count", hex_of(0x50) + "|15|3|x|/p/x|5,5,5|" + d1 + "," + d2, false},
        {"four fields", hex_of(0x51) + "|15|2|x", false},
        {"six fields", hex_of(0x52) + "|15|2|x|/p/x|" + d1 + "," + d2, false},
        {"three fields", hex_of(0x53) + "|15|2", false},
        {"only separators", "|||||||", false},
        {"short whole digest", hex_of(0x54).substr(1) + "|15|2|x" + good_tail, false},
        {"non-hex whole digest", "g" + hex_of(0x55).substr(1) + "|15|2|x" + good_tail, false},
        {"negative size", hex_of(0x56) + "|-1|2|x" + good_tail, false},
        {"blank in size", hex_of(0x57) + "| 15|2|x" + good_tail, false},
        {"size beyond 64 bits", hex_of(0x58) + "|18446744073709551616|2|x" + good_tail, false},
        {"lengths count differs", hex_of(0x59) + "|15|2|x|/p/x|7|" + d1 + "," + d2, false},
        {"length beyond 32 bits is dropped", hex_of(0x5A) + "|15|2|x|/p/x|7,4294967296|" + d1 + "," + d2,
         false},
        {"zero count with lengths", hex_of(0x5B) + "|0|0|x|/p/x|7|", false},
        {"plus signs and empty pieces", hex_of(0x60) + "|+15|+2|x|/p/x|,7,,8,|," + d1 + ",," + d2 + ",", true},
        {"trailing blanks and CR", hex_of(0x61) + "|15|2|x" + good_tail + " \t\r", true},
        {"upper-case hex", hex_of(0x62) + "|15|2|x|/p/x|7,8|" + std::string(64, 'A') + "," + d2, true},
        {"empty lengths field, chunks present", hex_of(0x63) + "|15|2|x|/p/x||" + d1 + "," + d2, true},
        {"bad digest piece dropped, count still met", hex_of(0x64) + "|15|1|x|||zz," + d1, true},
        {"fields beyond seven ignored", hex_of(0x65) + "|15|2|x" + good_tail + "|extra|more", true},
        {"empty file, no chunks", hex_of(0x66) + "|0|0|x|||", true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto store = open_store(dir);
        std::string next_good = hex_of(0x99) + "|15|2|next" + good_tail;
        // The good line comes after the case line, so a parser that lost its place in the bad one
        // would miss it. The blank line at the end must not count as an entry.
        write_file(store.index_file(), kHeader + c.line + "\n" + next_good + "\n\n");
        auto n = store.load();
        ASSERT_TRUE(n) << c.what;
        // Two entries when the case line loads, otherwise just the good line after it.
        EXPECT_EQ(*n, c.loads ? 2u : 1u) << c.what;
        EXPECT_NE(store.lookup(digest_of(0x99)), nullptr) << c.what;
    }
}

TEST(ObjectStore, LoadNeverReadsPastALineOrFails) {
    TempDir dir;
    auto store = open_store(dir);
    // Random bytes, separators and line ends in every mix, and a good last
    // line without its line feed.
    std::mt19937 rng(4);
    // The last three bytes form one UTF-8 character but are drawn separately, so the junk also
    // holds broken sequences. The generator has a fixed seed, so a failure can be repeated.
    const char alphabet[] = "|,\n\r 0123456789abcdef+#-\xE6\x96\x87";
    std::string junk;
    // One is taken off the size to leave out the terminating null byte.
    for (int i = 0; i < 200000; ++i) junk += alphabet[rng() % (sizeof alphabet - 1)];
    // The line feed before the good line ends whatever junk line is still open; without it the
    // good line would be read as the tail of that junk.
    write_file(store.index_file(), junk + "\n" + hex_of(0x42) + "|0|0|last|||");
    auto n = store.load();
    ASSERT_TRUE(n);
    EXPECT_NE(store.lookup(digest_of(0x42)), nullptr);
}

TEST(ObjectStore, DuplicateDigestLinesKeepOneEntryAndConsistentCounts) {
    TempDir dir;
    auto store = open_store(dir);
    // Two seven-field lines with the same whole-file digest but different chunks, and with the
    // path and lengths left empty.
    write_file(store.index_file(), hex_of(0x70) + "|1|1|first|||" + hex_of(1) + "\n" + hex_of(0x70) +
                                       "|2|1|second|||" + hex_of(2) + "\n");
    // Load returns the number of entries kept, not of lines accepted. The later line wins, and the
    // chunk references of the first must be released with it, or chunk 1 would stay counted with
    // no entry to own it.
    EXPECT_EQ(store.load().value(), 1u);
    EXPECT_EQ(store.lookup(digest_of(0x70))->name, "second");
    // The counts describe the entry that was kept.
    EXPECT_EQ(store.chunk_refs(digest_of(1)), 0u);
    EXPECT_EQ(store.chunk_refs(digest_of(2)), 1u);
    EXPECT_EQ(store.remove(digest_of(0x70)), 1u);
    EXPECT_EQ(store.chunk_digest_count(), 0u);
}

TEST(ObjectStore, FieldsAreEscapedLossily) {
    // A separator inside a name would shift the fields after it, and a line end would cut the line
    // in two. Each such character is replaced by one other, so a carriage return followed by a
    // line feed becomes two blanks. Nothing records the change, so it cannot be undone on load.
    EXPECT_EQ(field_escape("a|b\nc\rd"), "a_b c d");
    EXPECT_EQ(field_escape("普通名字.txt"), "普通名字.txt");

    TempDir dir;
    auto store = open_store(dir);
    auto e = entry(0x33, {9}, "季度|报告\r\n终稿.xlsx");
    // The landing path goes through the same escaping as the name.
    e.landing_path = "/data/a|b/x.xlsx";
    ASSERT_TRUE(store.insert(e));
    ASSERT_TRUE(store.save());
    auto loaded = open_store(dir);
    EXPECT_EQ(loaded.load().value(), 1u);
    const ObjectEntry* got = loaded.lookup(digest_of(0x33));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->name, "季度_报告  终稿.xlsx");
    EXPECT_EQ(got->landing_path, "/data/a_b/x.xlsx");
    EXPECT_EQ(got->chunk_digests, e.chunk_digests);
}

// References are counted per occurrence: a lists chunk 2 twice and b once, which gives 3, and
// removing a takes off two of them. What remove returns is the number of chunk digests that
// nothing refers to any more.
TEST(ObjectStore, InsertRemoveAndReferenceCounts) {
    TempDir dir;
    auto store = open_store(dir);
    auto a = entry(0xA0, {1, 2, 2});
    auto b = entry(0xB0, {2, 3});
    EXPECT_TRUE(store.insert(a));
    EXPECT_FALSE(store.insert(entry(0xA0, {7, 8}, "other")));  // same digest: discarded
    EXPECT_EQ(store.lookup(digest_of(0xA0))->name, "f.bin");
    EXPECT_EQ(store.chunk_refs(digest_of(2)), 2u);
    // A refused insert must leave the counts alone. Neither entry has a landed copy here; a second
    // entry with a copy on disk can replace the first, as
    // InsertReindexesAContentWhoseCopyIsGoneOrChanged shows.
    EXPECT_EQ(store.chunk_refs(digest_of(7)), 0u);
    EXPECT_TRUE(store.insert(b));
    EXPECT_EQ(store.chunk_refs(digest_of(2)), 3u);

    EXPECT_EQ(store.remove(digest_of(0xA0)), 1u);  // chunk 1 only; 2 is still in b
    EXPECT_EQ(store.chunk_refs(digest_of(1)), 0u);
    EXPECT_EQ(store.chunk_refs(digest_of(2)), 1u);
    // Removing a digest that is not in the store is no error: it frees nothing and returns 0.
    EXPECT_EQ(store.remove(digest_of(0xA0)), 0u);
    EXPECT_EQ(store.remove(digest_of(0xB0)), 2u);
    EXPECT_EQ(store.chunk_digest_count(), 0u);
    EXPECT_EQ(store.entry_count(), 0u);
}

TEST(ObjectStore, InstantTransferNeedsTheLandedFile) {
    TempDir dir;
    auto store = open_store(dir);
    fs::path landed = dir.path() / "图片" / "photo.jpg";
    auto e = entry(0xD0, {1});
    // These bytes do not hash to the entry's made-up digest, so the hit below shows that the check
    // goes by the file's size and time and does not hash its content.
    write_file(landed, std::string(e.size, 'j'));  // the entry's size
    e.landing_path = landed.string();
    // Two entries that cannot be answered for: this one has no landing path, and the next has a
    // path that leads to a folder.
    auto no_path = entry(0xD1, {2});
    auto folder = entry(0xD2, {3});
    folder.landing_path = (dir.path() / "图片").string();
    ASSERT_TRUE(store.insert(e));
    ASSERT_TRUE(store.insert(no_path));
    ASSERT_TRUE(store.insert(folder));

    // The result is a pointer to the stored entry itself, the same one that lookup gives.
    EXPECT_EQ(store.instant_transfer(digest_of(0xD0)), store.lookup(digest_of(0xD0)));
    // The insert recorded the landed file's time; the caller's copy has none.
    EXPECT_TRUE(store.lookup(digest_of(0xD0))->is_on_disk());
    EXPECT_EQ(store.lookup(digest_of(0xD0))->landed_mtime_ns, platform::stamp_of(landed)->mtime_ns);
    EXPECT_FALSE(e.is_on_disk());
    EXPECT_EQ(store.instant_transfer(digest_of(0xD1)), nullptr);
    EXPECT_EQ(store.instant_transfer(digest_of(0xD2)), nullptr);  // not a regular file
    EXPECT_EQ(store.instant_transfer(digest_of(0xEE)), nullptr);

    // Losing the copy does not drop the entry: lookup still finds it, and its chunk references
    // stay.
    fs::remove(landed);
    EXPECT_EQ(store.instant_transfer(digest_of(0xD0)), nullptr);
    EXPECT_NE(store.lookup(digest_of(0xD0)), nullptr);
}

// "Held" must mean the bytes are still there: a landed copy that was edited,
// replaced or cut after it was indexed is no longer the indexed content,
// whatever its name, and answering "held" for it would tell the sender the
// file was delivered while the receiver keeps other bytes.
TEST(ObjectStore, InstantTransferRefusesALandedCopyThatChanged) {
    const std::string original(70000, 'a');
    struct Edit {
        const char* what;
        // A plain function pointer is enough because the edits capture nothing; the path comes in
        // as the argument.
        void (*apply)(const fs::path&);
    } edits[] = {
        {"same size, written later",
         [](const fs::path& p) {
             // The old time is read before the write and then moved on by two seconds. The size is
             // unchanged, so the time is all that gives this edit away, and the clock alone might
             // not move far enough between two quick writes.
             auto t = fs::last_write_time(p);
             write_file(p, std::string(70000, 'b'));
             fs::last_write_time(p, t + std::chrono::seconds(2));
         }},
        {"grown", [](const fs::path& p) { write_file(p, std::string(70001, 'a')); }},
        {"cut short", [](const fs::path& p) { fs::resize_file(p, 100); }},
        {"replaced by a folder",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directories(p);
         }},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.what);
        TempDir dir;
        fs::path landed = dir.path() / "文档" / "a.txt";
        write_file(landed, original);
        // Builds the entry from the real file, with the digests of its content and its current
        // time, so the untouched copy counts as held at first.
        auto built = entry_for_landed_file("a.txt", landed);
        ASSERT_TRUE(built);
        {
            // The first store is saved and closed so that the check below works with the size and
            // time read back from the index file.
            auto store = open_store(dir);
            ASSERT_TRUE(store.insert(*built));
            ASSERT_TRUE(store.save());
        }
        auto store = open_store(dir);
        ASSERT_EQ(store.load().value(), 1u);
        // Proves that the entry was held before the edit; otherwise the refusal afterwards could
        // have another cause.
        ASSERT_NE(store.instant_transfer(built->digest), nullptr) << "untouched copy is held";
        edit.apply(landed);
        EXPECT_EQ(store.instant_transfer(built->digest), nullptr);
        EXPECT_FALSE(store.lookup(built->digest)->is_on_disk());
        EXPECT_NE(store.lookup(built->digest), nullptr);
    }
}

// A content received again after its first copy went away (or changed) is
// indexed at its new place, so it is instant again from then on; a copy that
// is still whole keeps its entry.
TEST(ObjectStore, InsertReindexesAContentWhoseCopyIsGoneOrChanged) {
    TempDir dir;
    const std::string content(50000, 'z');
    fs::path first = dir.path() / "其他" / "x.bin";
    fs::path second = dir.path() / "其他" / "x (1).bin";
    fs::path third = dir.path() / "其他" / "x (2).bin";
    write_file(first, content);
    auto a = entry_for_landed_file("x.bin", first).value();
    auto store = open_store(dir);
    ASSERT_TRUE(store.insert(a));
    ASSERT_TRUE(store.save());

    write_file(second, content);
    auto b = entry_for_landed_file("x.bin", second).value();
    // The content is the same, so both entries have the same digest, and the entry whose copy is
    // still intact wins.
    EXPECT_FALSE(store.insert(b)) << "the first copy is still whole";
    EXPECT_EQ(store.lookup(a.digest)->landing_path, first.string());

    fs::remove(first);
    ASSERT_EQ(store.instant_transfer(a.digest), nullptr);
    // The very entry refused above is now accepted; what changed in between is that the first copy
    // was deleted.
    EXPECT_TRUE(store.insert(b));
    ASSERT_NE(store.instant_transfer(a.digest), nullptr);
    EXPECT_EQ(store.instant_transfer(a.digest)->landing_path, second.string());
    EXPECT_EQ(store.entry_count(), 1u);
    // Replacing the entry has to release the old references before it adds the new ones, or each
    // chunk would now be counted twice.
    for (const auto& c : a.chunk_digests) EXPECT_EQ(store.chunk_refs(c), 1u);
    ASSERT_TRUE(store.save());

    // Edited in place this time, then received once more.
    {
        auto loaded = open_store(dir);
        ASSERT_EQ(loaded.load().value(), 1u);
        ASSERT_NE(loaded.instant_transfer(a.digest), nullptr);
        // The new content has the same length as the old, so the moved time is what shows the
        // edit.
        write_file(second, std::string(50000, 'y'));
        fs::last_write_time(second, fs::last_write_time(second) + std::chrono::seconds(2));
        write_file(third, content);
        // No instant transfer is asked for between the edit and this insert, so insert has to look
        // at the recorded copy by itself.
        EXPECT_TRUE(loaded.insert(entry_for_landed_file("x.bin", third).value()));
        ASSERT_TRUE(loaded.save());
    }
    auto last = open_store(dir);
    ASSERT_EQ(last.load().value(), 1u);
    ASSERT_NE(last.instant_transfer(a.digest), nullptr);
    EXPECT_EQ(last.instant_transfer(a.digest)->landing_path, third.string());
    for (const auto& c : a.chunk_digests) EXPECT_EQ(last.chunk_refs(c), 1u);
}

// A protocol-2 sender names streamed content by its content identity, while
// the index keys most entries by the SHA-256 the receiver took: every entry
// is found by either, through a reload, a re-landing that replaces it, and
// until it is removed.
TEST(ObjectStore, AnEntryIsFoundByItsContentIdentityAsByItsSha256) {
    TempDir dir;
    std::mt19937 rng(7);
    std::string content(300000, '\0');
    // Random bytes give the chunker places to cut; the test needs more than one chunk.
    for (auto& ch : content) ch = static_cast<char>(rng());
    const fs::path first = dir.path() / "其他" / "a.bin";
    const fs::path second = dir.path() / "其他" / "a (1).bin";
    write_file(first, content);
    const ObjectEntry a = entry_for_landed_file("a.bin", first).value();
    ASSERT_GT(a.chunk_count(), 1u);
    // The identity is worked out from the size and the chunk digests alone, so the store can
    // derive it from an entry without reading the file.
    const Digest32 identity = content_identity(a.size, a.chunk_digests);
    ASSERT_NE(identity, a.digest);

    auto store = open_store(dir);
    ASSERT_TRUE(store.insert(a));
    EXPECT_EQ(store.instant_transfer(identity), store.lookup(a.digest));
    EXPECT_EQ(store.lookup(identity), nullptr) << "the identity is a way to the entry, not a key of its own";
    ASSERT_TRUE(store.save());
    {
        auto loaded = open_store(dir);
        // The index line has no field for the identity, so the way to the entry has to be built
        // again while loading.
        ASSERT_EQ(loaded.load().value(), 1u);
        ASSERT_NE(loaded.instant_transfer(identity), nullptr);
        EXPECT_EQ(loaded.instant_transfer(identity)->landing_path, first.string());
    }

    // The copy goes, the content lands again: the replacing entry is found.
    fs::remove(first);
    // Finding the entry by its identity does not get round the check on the landed copy.
    EXPECT_EQ(store.instant_transfer(identity), nullptr);
    write_file(second, content);
    ASSERT_TRUE(store.insert(entry_for_landed_file("a.bin", second).value()));
    ASSERT_NE(store.instant_transfer(identity), nullptr);
    EXPECT_EQ(store.instant_transfer(identity)->landing_path, second.string());

    // Removal has to drop both ways to the entry; an identity left behind would lead to an entry
    // that is gone.
    store.remove(a.digest);
    EXPECT_EQ(store.instant_transfer(identity), nullptr);
    EXPECT_EQ(store.instant_transfer(a.digest), nullptr);
}

// An index written before the landed file's time was kept cannot tell an
// edited copy from the original: such an entry is not trusted for an
// instant answer, and the next landing of that content records the time.
TEST(ObjectStore, EntryWithoutALandingTimeIsNotHeldUntilReceivedAgain) {
    TempDir dir;
    fs::path landed = dir.path() / "其他" / "old.bin";
    write_file(landed, "old bytes");
    auto e = entry_for_landed_file("old.bin", landed).value();
    auto store = open_store(dir);
    std::string lengths = std::to_string(e.chunk_lengths[0]);
    // A seven-field line written by hand: "old bytes" is 9 bytes long and makes one chunk. The
    // copy it names is on disk and unchanged, so the missing time is the reason it is not held.
    write_file(store.index_file(), kHeader + digest_hex(e.digest) + "|9|1|old.bin|" + landed.string() + "|" +
                                       lengths + "|" + digest_hex(e.chunk_digests[0]) + "\n");
    ASSERT_EQ(store.load().value(), 1u);
    EXPECT_EQ(store.lookup(e.digest)->landing_path, landed.string());
    EXPECT_EQ(store.instant_transfer(e.digest), nullptr);

    // An eighth field that is not a time: the line loads, the entry is not held.
    const std::string line7 = digest_hex(e.digest) + "|9|1|old.bin|" + landed.string() + "|" + lengths + "|" +
                              digest_hex(e.chunk_digests[0]);
    // None of these yields a time: empty, letters, a minus sign, a number beyond 64 bits, and a
    // list. The time is optional, so a bad one costs the instant answer but not the entry.
    for (const char* bad : {"", "abc", "-5", "99999999999999999999", "1,2"}) {
        SCOPED_TRACE(bad);
        write_file(store.index_file(), kHeader + line7 + "|" + bad + "\n");
        auto s = open_store(dir);
        ASSERT_EQ(s.load().value(), 1u);
        EXPECT_FALSE(s.lookup(e.digest)->landed_mtime_ns.has_value());
        EXPECT_EQ(s.instant_transfer(e.digest), nullptr);
    }

    fs::path again = dir.path() / "其他" / "old (1).bin";
    write_file(again, "old bytes");
    // This store still has the entry loaded without a time. Its copy is intact, but that cannot be
    // shown, so the new landing replaces it instead of being refused.
    EXPECT_TRUE(store.insert(entry_for_landed_file("old.bin", again).value()));
    ASSERT_TRUE(store.save());
    // The time is an eighth field, which readers of the seven-field layout ignore.
    const std::string time_field = "|" + std::to_string(platform::stamp_of(again)->mtime_ns) + "\n";
    const std::string text = read_file(store.index_file());
    EXPECT_EQ(text.substr(text.size() - time_field.size()), time_field);
    auto loaded = open_store(dir);
    ASSERT_EQ(loaded.load().value(), 1u);
    ASSERT_NE(loaded.instant_transfer(e.digest), nullptr);
    EXPECT_EQ(loaded.instant_transfer(e.digest)->landing_path, again.string());
}

TEST(ObjectStore, PlanAgainstHeldChunks) {
    TempDir dir;
    auto store = open_store(dir);
    ASSERT_TRUE(store.insert(entry(0xA0, {1, 2})));
    auto offered = entry(0xF0, {2, 5, 1, 6});
    // Chunks 1 and 2 are held. Of the offered 2, 5, 1, 6 the positions 1 and 3 are missing. The
    // needed list holds positions in the offered entry, not digests, and the two present chunks
    // come to 1002 + 1001 = 2003 bytes.
    auto v = store.plan_against(offered).value();
    EXPECT_EQ(v.needed, (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(v.present_chunks, 2u);
    EXPECT_EQ(v.present_bytes, 1002u + 1001u);
    EXPECT_FALSE(v.complete);
    // A chunk offered twice is covered by a single held copy.
    EXPECT_TRUE(store.plan_against(entry(0xF1, {1, 1, 2})).value().complete);

    // The plan reports how many bytes are present, which needs a length for each chunk, so an
    // entry without lengths is refused.
    auto no_lengths = offered;
    no_lengths.chunk_lengths.clear();
    EXPECT_EQ(store.plan_against(no_lengths).error(),
              KestroError::invalid_argument("对端条目的块长度表缺失或与块数不符，无法进行块级去重判定"));
    // An empty file has no chunks to ask for, so it is complete whatever the store holds.
    EXPECT_TRUE(store.plan_against(entry(0xF2, {})).value().complete);

    // The bitmap describes the entry's own chunks and does not ask the store: all four are set,
    // although the plan above found two of them missing.
    auto bitmap = offered.presence_bitmap();
    EXPECT_EQ(bitmap.total(), 4u);
    EXPECT_TRUE(bitmap.is_complete());
}

TEST(ObjectStore, SaveFailureKeepsThePreviousIndex) {
    TempDir dir;
    auto store = open_store(dir);
    ASSERT_TRUE(store.insert(entry(0xA0, {1})));
    ASSERT_TRUE(store.save());
    std::string before = read_file(store.index_file());

    // Something that is not a file sits where the temporary file goes, and
    // a store that never loaded the index writes it whole.
    fs::create_directories(dir.path() / ".kestro" / "index" / "objects.idx.tmp");
    auto whole = open_store(dir);
    ASSERT_TRUE(whole.insert(entry(0xB0, {2})));
    auto saved = whole.save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, ErrorKind::Io);
    EXPECT_EQ(read_file(store.index_file()), before);

    // The index folder cannot be created below a regular file.
    TempDir other;
    write_file(other.path() / ".kestro", "a file, not a folder");
    auto blocked = open_store(other);
    auto r = blocked.save();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
}

// A store that loaded the index and only gained entries appends their lines;
// anything else about the file or the store makes the next save rewrite it.
TEST(ObjectStore, SaveAppendsOnlyToTheFileItLoaded) {
    // Writes an index from a store that never loaded one, so whatever index was there is replaced
    // as a whole. Returns the text of the file.
    auto index_with = [](const TempDir& dir, std::initializer_list<ObjectEntry> entries) {
        auto s = open_store(dir);
        for (const auto& e : entries) EXPECT_TRUE(s.insert(e));
        EXPECT_TRUE(s.save());
        return read_file(s.index_file());
    };
    // Reads the index through a fresh store and reports which of the four test entries it holds,
    // in the fixed order of the list.
    auto digests_in = [](const TempDir& dir) {
        auto s = open_store(dir);
        EXPECT_TRUE(s.load());
        std::vector<std::uint8_t> found;
        for (std::uint8_t f : {0xA0, 0xB0, 0xC0, 0xD0})
            if (s.lookup(digest_of(f))) found.push_back(f);
        return found;
    };
    using Fills = std::vector<std::uint8_t>;
    {
        SCOPED_TRACE("appended");
        TempDir dir;
        std::string before = index_with(dir, {entry(0xA0, {1, 2})});
        auto s = open_store(dir);
        ASSERT_EQ(s.load().value(), 1u);
        ASSERT_TRUE(s.insert(entry(0xB0, {3})));
        ASSERT_TRUE(s.save());
        // The second save follows the store's own append. The store has to recognise the file as
        // the one it left behind.
        ASSERT_TRUE(s.insert(entry(0xC0, {})));
        ASSERT_TRUE(s.save());
        std::string after = read_file(s.index_file());
        EXPECT_EQ(after.rfind(before, 0), 0u);  // earlier lines untouched
        // Two heading lines and one line for each of A0, B0 and C0. A heading written again by an
        // append would show up here.
        EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 5);
        EXPECT_EQ(digests_in(dir), (Fills{0xA0, 0xB0, 0xC0}));
    }
    {
        SCOPED_TRACE("torn last line");
        TempDir dir, other;
        std::string line = index_with(other, {entry(0xB0, {2, 3})}).substr(kHeader.size());
        // The line ends in a 64-digit digest and a line feed, so taking off 30 characters leaves
        // 35 digits of the last digest. One valid digest against a count of 2 makes load skip the
        // line.
        line.resize(line.size() - 30);  // the line lost its end and its line feed
        write_file(dir.path() / ".kestro" / "index" / "objects.idx", index_with(dir, {entry(0xA0, {1})}) + line);
        auto s = open_store(dir);
        ASSERT_EQ(s.load().value(), 1u);
        ASSERT_TRUE(s.insert(entry(0xC0, {4})));
        // Appending here would join the new line to the torn one, and C0 would be lost with it, so
        // the save has to rewrite the file.
        ASSERT_TRUE(s.save());
        EXPECT_EQ(digests_in(dir), (Fills{0xA0, 0xC0}));
    }
    {
        SCOPED_TRACE("changed by someone else");
        TempDir dir;
        index_with(dir, {entry(0xA0, {1})});
        auto s = open_store(dir);
        ASSERT_TRUE(s.load());
        // Another store replaces the index after s has loaded it. The save then writes what s
        // holds, so D0 is gone from the file and A0 is back.
        index_with(dir, {entry(0xD0, {5})});  // replaced in the meantime
        ASSERT_TRUE(s.insert(entry(0xB0, {2})));
        ASSERT_TRUE(s.save());
        EXPECT_EQ(digests_in(dir), (Fills{0xA0, 0xB0}));
    }
    {
        SCOPED_TRACE("entry removed");
        TempDir dir;
        index_with(dir, {entry(0xA0, {1}), entry(0xB0, {2})});
        auto s = open_store(dir);
        ASSERT_TRUE(s.load());
        // An appended line can add an entry but not take one away, so A0 would come back on the
        // next load unless the file is rewritten.
        ASSERT_EQ(s.remove(digest_of(0xA0)), 1u);
        ASSERT_TRUE(s.insert(entry(0xC0, {3})));
        ASSERT_TRUE(s.save());
        EXPECT_EQ(digests_in(dir), (Fills{0xB0, 0xC0}));
    }
}

// A file of many gigabytes has an index line of megabytes, written out in
// pieces by both forms of save.
TEST(ObjectStore, LinesLongerThanTheWriteBlockRoundTrip) {
    TempDir dir;
    // The chunk number in the first four bytes keeps the digests of one entry apart, and the fill
    // in the last byte keeps the two entries apart. The size is summed along with the lengths and
    // comes to 527,670,000.
    auto long_entry = [](std::uint8_t whole) {
        ObjectEntry e = entry(whole, {});
        for (std::uint32_t i = 0; i < 20000; ++i) {  // about 1.4 MB of line
            Digest32 d{};
            std::memcpy(d.data(), &i, sizeof i);
            d[31] = whole;
            e.chunk_digests.push_back(d);
            e.chunk_lengths.push_back(16384 + i);
            e.size += 16384 + i;
        }
        return e;
    };
    auto a = long_entry(0xA0), b = long_entry(0xB0);
    auto whole = open_store(dir);
    ASSERT_TRUE(whole.insert(a));
    ASSERT_TRUE(whole.save());  // rewritten
    auto s = open_store(dir);
    ASSERT_EQ(s.load().value(), 1u);
    ASSERT_TRUE(s.insert(b));
    ASSERT_TRUE(s.save());  // appended
    auto loaded = open_store(dir);
    ASSERT_EQ(loaded.load().value(), 2u);
    EXPECT_EQ(*loaded.lookup(a.digest), a);
    EXPECT_EQ(*loaded.lookup(b.digest), b);
}

// An append cut short anywhere leaves the earlier entries and never a wrong
// one: a line with chunks loads only when it is whole.
TEST(ObjectStore, TornAppendedLineIsSkipped) {
    TempDir dir;
    auto whole = open_store(dir);
    ASSERT_TRUE(whole.insert(entry(0xA0, {1})));
    ASSERT_TRUE(whole.save());
    const std::string base = read_file(whole.index_file());
    auto added = entry(0xB0, {2, 3}, "b.bin");
    added.landing_path = "/data/其他/b.bin";
    ASSERT_TRUE(whole.insert(added));
    ASSERT_TRUE(whole.save());
    // Takes the second save's line alone, which relies on that save leaving the earlier text in
    // place as a prefix.
    const std::string line = read_file(whole.index_file()).substr(base.size());
    ASSERT_EQ(line.back(), '\n');
    // Runs from nothing added at all up to a line that lacks just its line feed. Some cuts fall
    // inside a multi-byte character of the path.
    for (std::size_t cut = 0; cut < line.size(); ++cut) {
        SCOPED_TRACE(cut);
        write_file(whole.index_file(), base + line.substr(0, cut));
        auto s = open_store(dir);
        auto n = s.load();
        ASSERT_TRUE(n);
        ASSERT_NE(s.lookup(digest_of(0xA0)), nullptr);
        // Either outcome is allowed, since a line that lost no more than its line feed is still
        // whole. What must not happen is an entry that loads with a shortened path, list or
        // digest.
        if (const ObjectEntry* b = s.lookup(digest_of(0xB0))) {
            EXPECT_EQ(*b, added);
        } else {
            EXPECT_EQ(*n, 1u);
        }
    }
}

TEST(ObjectStore, UnreadableIndexIsAnIoError) {
    TempDir dir;
    auto store = open_store(dir);
    fs::create_directories(store.index_file());  // a folder cannot be read as text
    auto r = store.load();
    ASSERT_FALSE(r);
#if defined(_WIN32)
    // Windows refuses to open a folder as a file as it refuses a file
    // without permission.
    const KestroError why = KestroError::from_errno(EACCES);
#else
    // Here a folder can be opened for reading, and it is the read that fails, hence the different
    // error code.
    const KestroError why = KestroError::from_errno(EISDIR);
#endif
    EXPECT_EQ(r.error(), KestroError::io("读取去重索引失败：" + why.detail));
}

TEST(DigestText, HexFormsAndParsing) {
    Digest32 d;
    // Each byte is i * 9 + 1 modulo 256, so the values differ and any swap or lost leading zero
    // shows: the first is 01 and the last is 280 - 256 = 24, hex 18.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 9 + 1);
    std::string hex = digest_hex(d);
    EXPECT_EQ(hex, "010a131c252e374049525b646d767f88919aa3acb5bec7d0d9e2ebf4fd060f18");
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(parse_digest_hex(upper), d);
    // digest_from_hex puts up with white space around the text.
    EXPECT_EQ(digest_from_hex(" \t" + hex + "\n"), d);
    // One digit short, one too many, a letter that is not hex, nothing at all, and a blank in the
    // middle that keeps the length at 64.
    for (std::string bad : {hex.substr(1), hex + "0", hex.substr(0, 63) + "g", std::string(),
                            hex.substr(0, 32) + " " + hex.substr(33)}) {
        EXPECT_FALSE(parse_digest_hex(bad)) << bad;
    }
}

TEST(DigestFunctions, FileAndStreamMatchSha256) {
    TempDir dir;
    write_file(dir.path() / "abc", "abc");
    // The published SHA-256 value for "abc" ties the result to the standard; the later checks
    // compare the library with itself.
    EXPECT_EQ(digest_hex(digest_file(dir.path() / "abc", sha256()).value()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Several blocks and a partial one.
    std::string big(600001, '\0');
    std::mt19937 rng(8);
    for (char& c : big) c = static_cast<char>(rng());
    write_file(dir.path() / "big", big);
    Digest32 expected = sha256().digest(as_bytes(big));
    EXPECT_EQ(digest_file(dir.path() / "big", sha256()).value(), expected);

    std::size_t pos = 0;
    // Hands out as much as fits in the buffer and returns the count. At the end of the data the
    // minimum is 0, which tells digest_stream to stop. The position is kept outside the lambda, so
    // the reader serves one pass.
    auto read = [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::error_code> {
        std::size_t n = std::min(buf.size(), big.size() - pos);
        std::memcpy(buf.data(), big.data() + pos, n);
        pos += n;
        return n;
    };
    EXPECT_EQ(digest_stream(read).value(), expected);

    auto missing = digest_file(dir.path() / "nope", sha256());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().detail,
              "打开文件失败（" + (dir.path() / "nope").string() + "）：文件或文件夹不存在（错误码 2）");

    // A read error has to come back as an error, not as the digest of what was read so far.
    auto failing = [](std::span<std::uint8_t>) -> std::expected<std::size_t, std::error_code> {
        return std::unexpected(std::error_code(EIO, std::generic_category()));
    };
    EXPECT_EQ(digest_stream(failing).error(), KestroError::io("读取内容失败：磁盘读写出错（错误码 5）"));
}

TEST(Indexing, BytesInMemoryAndALandedFileGiveTheSameEntry) {
    std::string content(700000, '\0');
    std::mt19937 rng(21);
    for (char& c : content) c = static_cast<char>(rng());
    auto cfg = ChunkerConfig::standard();
    ObjectEntry e = ObjectStore::index_bytes("data.bin", as_bytes(content), sha256(), cfg);

    auto ranges = split(as_bytes(content), cfg);
    // At least three chunks, so that one of them has a cut on both sides.
    ASSERT_GT(ranges.size(), 2u);
    ASSERT_EQ(e.chunk_digests.size(), ranges.size());
    ASSERT_EQ(e.chunk_lengths.size(), ranges.size());
    // Checks the entry against the chunker and the hash called directly, so a wrong offset or
    // length in the indexing cannot hide.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(e.chunk_lengths[i], ranges[i].len);
        EXPECT_EQ(e.chunk_digests[i], sha256().digest(as_bytes(content).subspan(ranges[i].offset, ranges[i].len)));
    }
    EXPECT_EQ(e.digest, sha256().digest(as_bytes(content)));
    EXPECT_EQ(e.size, content.size());
    EXPECT_FALSE(e.landing_path);
    EXPECT_EQ(e.name, "data.bin");

    TempDir dir;
    fs::path landed = dir.path() / "其他" / "data.bin";
    write_file(landed, content);
    auto from_disk = entry_for_landed_file("data.bin", landed);
    ASSERT_TRUE(from_disk) << from_disk.error().display();
    ObjectEntry expected = e;
    expected.landing_path = landed.string();
    // The path and the time are what an entry built from a landed file has beyond one built from
    // memory; everything else has to match.
    expected.landed_mtime_ns = platform::stamp_of(landed)->mtime_ns;
    EXPECT_EQ(*from_disk, expected);
    EXPECT_TRUE(from_disk->is_on_disk());
    // The builder leaves the time to the insert, which reads it after the commit.
    expected.landed_mtime_ns.reset();

    // Fed in pieces of any size, the builder cuts the same chunks and gives
    // the same digests; it is reused from one file to the next.
    EntryBuilder builder;
    // The sizes put the ends of the pieces in different places from the chunk ends. With 262144
    // the last piece is 175712 bytes and with 300000 it is 100000, hence the minimum below.
    for (std::size_t piece : {std::size_t{1000}, std::size_t{262144}, std::size_t{300000}, content.size()}) {
        SCOPED_TRACE(piece);
        for (std::size_t at = 0; at < content.size(); at += piece) {
            builder.feed(as_bytes(content).subspan(at, std::min(piece, content.size() - at)));
        }
        // The digest is read before finish, and reading it must not disturb the entry that finish
        // then returns. The next round feeds the same builder, so finish also has to leave it
        // empty.
        EXPECT_EQ(builder.digest(), e.digest);
        EXPECT_EQ(builder.finish("data.bin", landed.string()), expected);
    }
    // With nothing fed, the builder still gives a valid entry: no chunks, size 0, and the digest
    // of empty input.
    EXPECT_EQ(EntryBuilder().finish("empty", "/x/empty"),
              (ObjectEntry{"empty", {}, {}, "/x/empty", sha256().digest({}), 0, std::nullopt}));

    auto missing = entry_for_landed_file("x", dir.path() / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}
