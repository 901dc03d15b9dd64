// The sender's remembered digests: what counts as unchanged, their file and their bound.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "engine/digest_cache.h"
#include "engine_harness.h"

using namespace kestro::test;
using kestro::engine::DigestCache;
using kestro::engine::DigestKey;
using kestro::engine::RememberedDigest;
using kestro::engine::digest_cache_file;
using kestro::engine::digest_key_of;
using kestro::engine::kSettledNs;
using kestro::engine::realtime_ns;
using kestro::engine::settled_at;

namespace {

// Takes the key from an open descriptor. An empty result means either that the file could not be
// opened or that digest_key_of refused it.
std::optional<DigestKey> key_of(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    auto key = digest_key_of(fd);
    ::close(fd);
    return key;
}

// Cuts size into lengths of 65536 with the remainder last, so they add up to size: 100000 gives
// 65536 and 34464, and 0 gives no lengths. The digest is one digit repeated 64 times, enough to
// tell entries apart.
RememberedDigest value_for(std::uint64_t size, char digit = 'a') {
    RememberedDigest v{std::string(64, digit), {}};
    while (size > 0) {
        std::uint32_t len = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 65536));
        v.lens.push_back(len);
        size -= len;
    }
    return v;
}

// Only inode and size vary, so equal arguments give equal keys and no real file is needed.
DigestKey fake_key(std::uint64_t inode, std::uint64_t size = 100000) {
    return DigestKey{7, inode, size, 1'700'000'000'000'000'000, 1'700'000'000'000'000'000};
}

// Each case remembers a digest under the file's key, applies one change and takes the key afresh.
// The lookup succeeds only if the change left the key as it was.
TEST(DigestCache, OnlyTheUnchangedFileIsFoundAgain) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        bool found;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const fs::path&) {}, true},
        {"opened and read", [](const fs::path& p) { (void)read_file(p); }, true},
        {"same-size edit", [](const fs::path& p) {
             // Overwrites one byte in place, so inode and size stay the same and only the file's
             // times can show the edit.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(10);
             f.put('#');
         }, false},
        {"touched", [](const fs::path& p) {
             // UTIME_NOW moves both times to the present while the bytes stay untouched; the entry
             // is lost all the same, because the key is judged and not the content.
             timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }, false},
        {"edited, then its modification time set back", [](const fs::path& p) {
             struct stat st {};
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             { std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary); f.put('#'); }
             // The stream above is closed by its own block, so its write is on the file before the
             // old times are put back. Setting them moves the change time, which utimensat cannot
             // restore, and that is what gives the edit away.
             timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         }, false},
        {"replaced by rename with the same bytes", [](const fs::path& p) {
             // The copy is made while the original still exists, so it has another inode although
             // bytes and size match.
             fs::path other = p.string() + ".new";
             write_file(other, read_file(p));
             fs::rename(other, p);
         }, false},
        {"permissions changed", [](const fs::path& p) {
             // The mode ends as it began, but changing it moves the change time. The read bit must
             // be back before key_of opens the file again.
             fs::permissions(p, fs::perms::owner_read, fs::perm_options::remove);
             fs::permissions(p, fs::perms::owner_read, fs::perm_options::add);
         }, false},
    };
    TempDir root;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path file = root.path() / "file.bin";
        write_file(file, random_bytes(100000, 3));
        auto before = key_of(file);
        ASSERT_TRUE(before);
        DigestCache cache(root.path() / "digests.txt");
        cache.remember(*before, value_for(100000));
        // Some file systems keep times in coarse steps; a change must still
        // show when it comes a little later.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.change(file);
        auto after = key_of(file);
        ASSERT_TRUE(after);
        EXPECT_EQ(cache.find(*after).has_value(), c.found);
        fs::remove(file);
    }
}

TEST(DigestCache, AFileIsSettledOnlyWellAfterItsLastChange) {
    TempDir root;
    fs::path file = root.path() / "fresh.bin";
    write_file(file, "fresh");
    auto key = key_of(file);
    ASSERT_TRUE(key);
    EXPECT_FALSE(settled_at(*key, realtime_ns()));
    // The margin itself is excluded: exactly kSettledNs after the last change is still too early,
    // and one nanosecond more is enough.
    EXPECT_FALSE(settled_at(*key, key->ctime_ns + kSettledNs));
    EXPECT_TRUE(settled_at(*key, key->ctime_ns + kSettledNs + 1));
    // Not a regular file: never keyed.
    int fd = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY);
    // The descriptor must be valid, so that the refusal below is for the directory and not for a
    // failed open.
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(digest_key_of(fd));
    ::close(fd);
}

TEST(DigestCache, KeepsWhatItRemembersAcrossRuns) {
    TempDir root;
    const fs::path file = digest_cache_file(root.path());
    {
        DigestCache cache(file);
        cache.load_once();
        cache.remember(fake_key(1), value_for(100000, 'b'));
        // An empty file is a proper entry too: size 0 with no lengths, which must not be taken for
        // a missing value on loading.
        cache.remember(fake_key(2, 0), value_for(0, 'c'));
        // A streamed file is remembered by its content identity.
        RememberedDigest streamed = value_for(100000, 'd');
        streamed.by_identity = true;
        cache.remember(fake_key(3), streamed);
        ASSERT_TRUE(cache.save());
    }
    // The saved text marks a digest kept by identity with "id:", which is how the flag comes back
    // on loading.
    EXPECT_NE(read_file(file).find(" id:" + std::string(64, 'd') + " "), std::string::npos);
    DigestCache again(file);
    again.load_once();
    EXPECT_EQ(again.entries(), 3u);
    auto one = again.find(fake_key(1));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->digest_hex, std::string(64, 'b'));
    EXPECT_EQ(one->lens, value_for(100000).lens);
    EXPECT_FALSE(one->by_identity);
    auto named = again.find(fake_key(3));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->digest_hex, std::string(64, 'd'));
    EXPECT_TRUE(named->by_identity);
    auto empty = again.find(fake_key(2, 0));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->lens.empty());
    EXPECT_FALSE(again.find(fake_key(4)));
}

TEST(DigestCache, ADamagedFileIsIgnoredAndRebuilt) {
    TempDir root;
    const fs::path file = digest_cache_file(root.path());
    {
        DigestCache cache(file);
        cache.remember(fake_key(1), value_for(100000));
        cache.remember(fake_key(2), value_for(100000, 'd'));
        ASSERT_TRUE(cache.save());
    }
    const std::string good = read_file(file);
    // The replacements below search for this pair, the lengths value_for gives for 100000, so the
    // saved text must contain it.
    ASSERT_NE(good.find("65536,34464"), std::string::npos);

    // Edits the first match in a fresh copy of the good text. The text searched for must occur,
    // since replace throws when given the npos of a failed find.
    auto replace_first = [&](std::string from, std::string to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() / 2)},
        {"last line cut", good.substr(0, good.size() - 1)},
        // Lengths that still add up to the size: only the checksum sees it.
        {"lengths swapped", replace_first("65536,34464", "34464,65536")},
        {"another chunker", replace_first("16384/65536/262144", "16384/65536/524288")},
        {"count off", replace_first("end 2 ", "end 1 ")},
        {"garbage", std::string(5000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.text);
        DigestCache cache(file);
        cache.load_once();
        EXPECT_EQ(cache.entries(), 0u);
        EXPECT_FALSE(cache.find(fake_key(1)));
        // Rebuilt with what is remembered next.
        cache.remember(fake_key(5), value_for(100000, 'e'));
        ASSERT_TRUE(cache.save());
        DigestCache again(file);
        again.load_once();
        // One entry, not more: nothing from the damaged text is carried into the rebuilt file.
        EXPECT_EQ(again.entries(), 1u);
        EXPECT_TRUE(again.find(fake_key(5)));
    }
    // The unchanged text still loads: the cases above failed for their damage.
    write_file(file, good);
    DigestCache cache(file);
    cache.load_once();
    EXPECT_EQ(cache.entries(), 2u);
}

TEST(DigestCache, RefusesValuesThatCannotBeRight) {
    // Nothing is loaded or saved here, so the path need not exist.
    DigestCache cache("/nonexistent/digests.txt");
    RememberedDigest short_lens = value_for(100000);
    // Leaves 65536 alone for a size of 100000, so the lengths no longer add up.
    short_lens.lens.pop_back();
    cache.remember(fake_key(1), short_lens);
    RememberedDigest bad_hex = value_for(100000);
    // The right number of characters, but G is not a hexadecimal digit.
    bad_hex.digest_hex = std::string(64, 'G');
    cache.remember(fake_key(2), bad_hex);
    RememberedDigest zero_len = value_for(100000);
    // The sum is still 100000, so only the zero length itself can be the ground for refusal.
    zero_len.lens.push_back(0);
    cache.remember(fake_key(3), zero_len);
    EXPECT_EQ(cache.entries(), 0u);
}

TEST(DigestCache, StaysWithinItsBoundDroppingTheLeastRecentlyUsed) {
    TempDir root;
    const fs::path file = digest_cache_file(root.path());
    DigestCache cache(file, 3, 8);  // 3 files, 8 chunk lengths
    for (std::uint64_t i = 1; i <= 3; ++i) cache.remember(fake_key(i), value_for(100000));  // 2 lengths each
    ASSERT_TRUE(cache.find(fake_key(1)));  // used again: 2 is now the oldest
    // Four files of 2 lengths would just fit the 8 lengths, so it is the limit of 3 files that
    // forces one out.
    cache.remember(fake_key(4), value_for(100000));
    EXPECT_EQ(cache.entries(), 3u);
    EXPECT_FALSE(cache.find(fake_key(2)));
    // This lookup counts as a use as well, which leaves 3 and then 4 as the oldest entries.
    EXPECT_TRUE(cache.find(fake_key(1)));
    // One large file pushes out as many as needed for its lengths.
    cache.remember(fake_key(5, 6 * 65536), value_for(6 * 65536));
    // The 6 new lengths leave room for 2 others, so 3 and 4 are dropped; entry 1 with 2 lengths
    // and entry 5 with 6 make exactly 8.
    EXPECT_LE(cache.lens_held(), 8u);
    EXPECT_TRUE(cache.find(fake_key(5, 6 * 65536)));
    EXPECT_EQ(cache.entries(), 2u);
    // A file beyond the whole bound is not remembered at all.
    cache.remember(fake_key(6, 9 * 65536), value_for(9 * 65536));
    // Nine lengths could not fit even in an empty cache, so the value is turned away before
    // anything else is dropped for it, and entry 5 stays.
    EXPECT_FALSE(cache.find(fake_key(6, 9 * 65536)));
    EXPECT_TRUE(cache.find(fake_key(5, 6 * 65536)));

    ASSERT_TRUE(cache.save());
    DigestCache again(file, 3, 8);
    again.load_once();
    // Loading under the same bounds must drop nothing, as the saved entries already fitted them.
    EXPECT_EQ(again.entries(), cache.entries());
    EXPECT_LE(again.lens_held(), 8u);
}

}  // namespace
