// The file helpers of platform/files.h on POSIX.
// Whole-file replacement (mode, exchange, failures that must leave the old
// file whole), positional reads and writes, stamps and change times.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using platform::File;
using platform::ReplaceOptions;
using test::read_file;
using test::TempDir;
using test::write_file;

std::uint32_t mode_bits(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(ReplaceFile, SetsTheExactModeWhateverTheUmaskAndTheOldFile) {
    TempDir dir;
    fs::path secret = dir.path() / "meta" / "identity.txt";
    write_file(secret, "old");
    ::chmod(secret.c_str(), 0666);
    mode_t old_mask = ::umask(0);
    auto written = platform::replace_file(secret, "new", {.mode = 0600, .durable = true});
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().detail;
    EXPECT_EQ(read_file(secret), "new");
    EXPECT_EQ(mode_bits(secret), 0600u);
    EXPECT_FALSE(fs::exists(platform::replace_sibling(secret)));
}

TEST(ReplaceFile, KeepPreviousLeavesTheOldVersionInTheSiblingAndReusesIt) {
    TempDir dir;
    fs::path log = dir.path() / "chat.log";
    ReplaceOptions keep{.keep_previous = true};
    ASSERT_TRUE(platform::replace_file(log, "first version, long\n", keep));
    EXPECT_EQ(read_file(log), "first version, long\n");
    ASSERT_TRUE(platform::replace_file(log, "second\n", keep));
    EXPECT_EQ(read_file(log), "second\n");
    EXPECT_EQ(read_file(platform::replace_sibling(log)), "first version, long\n");
    // The sibling is written over in place: a shorter version is cut to its length.
    ASSERT_TRUE(platform::replace_file(log, "3\n", keep));
    EXPECT_EQ(read_file(log), "3\n");
    EXPECT_EQ(read_file(platform::replace_sibling(log)), "second\n");

    // Without the exchange the previous version is gone, sibling and all.
    ASSERT_TRUE(platform::replace_file(log, "4\n"));
    EXPECT_EQ(read_file(log), "4\n");
    EXPECT_FALSE(fs::exists(platform::replace_sibling(log)));
}

TEST(ReplaceFile, FailuresLeaveTheOldFileWholeAndNoSibling) {
    TempDir dir;
    fs::path path = dir.path() / "book.txt";
    write_file(path, "old content");

    // The composer fails half-way.
    auto broken = platform::replace_file(path, {}, [](File& f) -> Status {
        if (auto w = f.write(std::string_view("half")); !w) return w;
        return fail(KestroError::io("disk gone"));
    });
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().detail, "disk gone");
    EXPECT_EQ(read_file(path), "old content");
    EXPECT_FALSE(fs::exists(platform::replace_sibling(path)));

    // The parent is a file: its folder cannot be made.
    write_file(dir.path() / "blocker", "x");
    auto blocked = platform::replace_file(dir.path() / "blocker" / "f.txt", "x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ErrorKind::Io);

    // A folder holds the name: the rename fails, with and without exchange.
    for (bool keep : {false, true}) {
        fs::path target = dir.path() / "target";
        fs::create_directories(target / "inner");
        auto refused = platform::replace_file(target, "new", {.keep_previous = keep});
        if (keep) {
            // The exchange may swap a file with a folder; what matters is
            // that nothing was lost: the folder is at one of the two names.
            EXPECT_TRUE(fs::is_directory(target / "inner") ||
                        fs::is_directory(platform::replace_sibling(target) / "inner"));
        } else {
            ASSERT_FALSE(refused);
            EXPECT_TRUE(fs::is_directory(target / "inner"));
            EXPECT_FALSE(fs::exists(platform::replace_sibling(target)));
        }
        std::error_code ec;
        fs::remove_all(target, ec);
        fs::remove_all(platform::replace_sibling(target), ec);
    }
}

TEST(ReplaceFile, ReplacesByRenameAndReportsFailures) {
    TempDir dir;
    fs::path path = dir.path() / "a" / "b" / "file.txt";
    ASSERT_TRUE(platform::replace_file(path, "one"));
    ASSERT_TRUE(platform::replace_file(path, "two"));
    EXPECT_EQ(read_file(path), "two");
    EXPECT_FALSE(fs::exists(fs::path(path) += ".tmp"));

    // The parent is a file: folders cannot be created.
    write_file(dir.path() / "blocker", "x");
    auto blocked = platform::replace_file(dir.path() / "blocker" / "f.txt", "x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ErrorKind::Io);

    // A folder in the way of the rename: the old content stays whole.
    fs::create_directories(dir.path() / "target");
    write_file(dir.path() / "target" / "keep", "x");
    auto refused = platform::replace_file(dir.path() / "target", "new");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Io);
    EXPECT_TRUE(fs::is_directory(dir.path() / "target"));
    EXPECT_FALSE(fs::exists(dir.path() / "target.tmp"));
}

TEST(FileIo, PositionalReadsAndWritesAndTheStamp) {
    TempDir dir;
    fs::path path = dir.path() / "data.bin";
    auto f = File::open(path, File::Access::ReadWrite, File::Create::Truncate);
    ASSERT_TRUE(f);
    const Bytes tail{7, 8, 9};
    ASSERT_TRUE(f->write_at(10, tail));  // a hole before it reads as zeros
    ASSERT_TRUE(f->write_at(0, Bytes{1, 2}));
    auto before = f->stamp();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size, 13u);
    EXPECT_TRUE(before->regular);

    Bytes all(32, 0xFF);
    auto n = f->read_at(0, all);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 13u);  // short only at the end
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 13), (Bytes{1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9}));
    Bytes past(4);
    EXPECT_EQ(f->read_at(100, past).value(), 0u);
    ASSERT_TRUE(f->close());

    // The stamp of the path matches the open file's, and a change shows.
    auto by_path = platform::stamp_of(path);
    ASSERT_TRUE(by_path);
    EXPECT_EQ(*by_path, *before);
    {
        auto again = File::open(path, File::Access::Append);
        ASSERT_TRUE(again);
        ASSERT_TRUE(again->write(std::string_view("x")));
    }
    auto after = platform::stamp_of(path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size, 14u);
    EXPECT_NE(*after, *before);
    EXPECT_FALSE(platform::stamp_of(dir.path() / "missing"));
    EXPECT_FALSE(platform::stamp_of(dir.path())->regular);

    // A closed or missing file reports Io rather than touching descriptor -1.
    File closed;
    EXPECT_EQ(closed.write(std::string_view("x")).error().kind, ErrorKind::Io);
    EXPECT_EQ(File::open(dir.path() / "nope", File::Access::Read).error().kind, ErrorKind::Io);
}

#if defined(__linux__)
TEST(ChangeTime, TrustedOnlyWhereEveryWriteMovesIt) {
    struct Case {
        const char* what;
        std::uint64_t fs_type;
        bool kept;
    };
    const Case cases[] = {
        {"ext4", 0xEF53, true},         {"XFS", 0x58465342, true},     {"Btrfs", 0x9123683E, true},
        {"tmpfs", 0x01021994, true},    {"overlay", 0x794C7630, true}, {"vfat", 0x4D44, false},
        {"exFAT", 0x2011BAB0, false},   {"ntfs3", 0x7366746E, false},  {"FUSE", 0x65735546, false},
        {"NFS", 0x6969, false},         {"CIFS", 0xFF534D42, false},   {"SMB2", 0xFE534D42, false},
        {"Btrfs, sign-extended", 0xFFFFFFFF9123683Eull, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::change_time_kept_by(c.fs_type), c.kept) << c.what;
    }
    EXPECT_FALSE(platform::keeps_change_time("/proc/self/status")) << "procfs is not a file system of user files";
    TempDir dir;
    EXPECT_FALSE(platform::keeps_change_time(dir.path() / "missing" / "file"));
}
#endif

}  // namespace
}  // namespace kestro
