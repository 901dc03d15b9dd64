// Landing zones and their part files: writes at offsets, commits, drops, failure texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "core/classify.h"
#include "core/storage.h"
#include "tests/support/symlinks.h"
#include "tests/support/temp_dir.h"

using namespace kestro;
using kestro::test::read_file;
using kestro::test::TempDir;
using kestro::test::write_file;
using kestro::test::kNoSymlinks;
using kestro::test::symlinks_available;

namespace {

ByteView bytes_of(const std::string& s) { return as_bytes(s); }

}  // namespace

TEST(PartPath, AppendsToTheLastComponent) {
    EXPECT_EQ(part_path_for("/r/a.txt"), fs::path("/r/a.txt.kestropart"));
    EXPECT_EQ(part_path_for("/r/README"), fs::path("/r/README.kestropart"));
}

TEST(LandingZone, WritesAtOffsetsReadsBackAndCommits) {
    TempDir dir;
    fs::path final_path = dir.path() / "图片" / "photo.jpg";
    fs::create_directories(final_path.parent_path());

    auto zone = LandingZone::create(final_path);
    ASSERT_TRUE(zone) << zone.error().display();
    EXPECT_EQ(zone->part_path(), part_path_for(final_path));
    EXPECT_TRUE(fs::exists(zone->part_path()));

    // Chunks may arrive out of order; each lands at its own offset.
    ASSERT_TRUE(zone->write_at(5, bytes_of("world")));
    ASSERT_TRUE(zone->write_at(0, bytes_of("hello")));
    std::uint8_t buf[16];
    auto n = zone->read_at(0, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "helloworld");
    auto tail = zone->read_at(8, buf);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, 2u);

    fs::path part = zone->part_path();
    auto landed = std::move(*zone).commit();
    ASSERT_TRUE(landed) << landed.error().display();
    EXPECT_EQ(*landed, final_path);
    EXPECT_EQ(read_file(final_path), "helloworld");
    EXPECT_FALSE(fs::exists(part));
}

// The final name may be taken after the landing was planned (another
// program, a second copy arriving): the commit's rename itself refuses to
// replace whatever is there, and the received data is dropped.
TEST(LandingZone, CommitNeverOverwritesAndDropsThePartFile) {
    struct Case {
        const char* what;
        void (*occupy)(const fs::path&);
        bool (*intact)(const fs::path&);
    } cases[] = {
        {"a file", [](const fs::path& p) { write_file(p, "precious"); },
         [](const fs::path& p) { return read_file(p) == "precious"; }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inner"); },
         [](const fs::path& p) { return fs::is_directory(p / "inner"); }},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); },
         [](const fs::path& p) { return fs::is_symlink(p) && !fs::exists(p.parent_path() / "nowhere"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string_view(c.what) == "a dangling link" && !symlinks_available()) {
            std::cout << "skipped: " << c.what << ": " << kNoSymlinks << "\n";
            continue;
        }
        TempDir dir;
        fs::path final_path = dir.path() / "a.txt";
        auto zone = LandingZone::create(final_path);
        ASSERT_TRUE(zone);
        ASSERT_TRUE(zone->write_at(0, bytes_of("new data")));
        fs::path part = zone->part_path();

        c.occupy(final_path);  // appeared while the data arrived
        auto landed = std::move(*zone).commit();
        ASSERT_FALSE(landed);
        EXPECT_EQ(landed.error().kind, ErrorKind::Io);
        EXPECT_EQ(landed.error().detail, "目标文件已存在，拒绝覆盖：" + final_path.string());
        EXPECT_TRUE(c.intact(final_path));
        EXPECT_FALSE(fs::exists(part));
    }
}

TEST(LandingZone, DroppedOrMovedLandings) {
    TempDir dir;
    fs::path part;
    {
        auto zone = LandingZone::create(dir.path() / "x.bin");
        ASSERT_TRUE(zone);
        part = zone->part_path();
        ASSERT_TRUE(fs::exists(part));
    }
    EXPECT_FALSE(fs::exists(part)) << "an abandoned landing removes its part file";

    auto zone = LandingZone::create(dir.path() / "y.bin");
    ASSERT_TRUE(zone);
    part = zone->part_path();
    std::optional<LandingZone> moved;
    {
        LandingZone taken = std::move(*zone);
        EXPECT_TRUE(fs::exists(part)) << "moving hands the part file on";
        moved.emplace(std::move(taken));
    }
    EXPECT_TRUE(fs::exists(part)) << "a moved-from landing owns nothing";
    EXPECT_TRUE(moved->write_at(0, bytes_of("ok")));
    moved.reset();
    EXPECT_FALSE(fs::exists(part));
}

// Two receptions (two programs on one data root) that chose the same free
// name: the first to create the part file has it, the second is refused
// and leaves the first's data alone; an open part is continued by nobody else.
TEST(LandingZone, ANameGoesToWhoeverCreatesItsPartFirst) {
    TempDir dir;
    auto first = LandingZone::create(dir.path() / "a.bin");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->write_at(0, bytes_of("first")));
    auto second = LandingZone::create(dir.path() / "a.bin");
    EXPECT_FALSE(second);
    EXPECT_EQ(read_file(first->part_path()), "first");

    auto taken = LandingZone::reopen(dir.path() / "b.bin", first->part_path());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().detail,
              "打开续传文件失败（" + first->part_path().string() + "）：正被另一次接收使用");
    EXPECT_EQ(read_file(first->part_path()), "first");
    EXPECT_FALSE(fs::exists(dir.path() / "b.bin.kestropart"));

    // Once the first lets it go, another reception continues it under its
    // own name.
    const fs::path kept = first->part_path();
    first->keep();
    auto resumed = LandingZone::reopen(dir.path() / "b.bin", kept);
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(resumed->part_path(), dir.path() / "b.bin.kestropart");
    EXPECT_FALSE(fs::exists(kept));
    auto landed = std::move(*resumed).commit();
    ASSERT_TRUE(landed) << landed.error().display();
    EXPECT_EQ(read_file(dir.path() / "b.bin"), "first");
}

TEST(LandingZone, AdoptedPartFileIsOpenedAtCommit) {
    TempDir dir;
    fs::path final_path = dir.path() / "doc.pdf";
    write_file(part_path_for(final_path), "pdf bytes");
    LandingZone zone(final_path, part_path_for(final_path));
    EXPECT_FALSE(zone.committed());
    auto landed = std::move(zone).commit();
    ASSERT_TRUE(landed) << landed.error().display();
    EXPECT_EQ(read_file(final_path), "pdf bytes");
}

TEST(LandingZone, FailureTexts) {
    TempDir dir;
    const fs::path r = dir.path();
    const std::string enoent = KestroError::from_errno(ENOENT).detail;

    auto created = LandingZone::create(r / "missing-folder" / "a.txt");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().detail,
              "创建落盘文件失败（" + (r / "missing-folder" / "a.txt.kestropart").string() + "）：" + enoent);

    LandingZone no_part(r / "b.txt", r / "b.txt.kestropart");
    auto opened = std::move(no_part).commit();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().detail, "打开临时落盘文件失败（" + (r / "b.txt.kestropart").string() + "）：" + enoent);

    // The target folder vanished: the rename fails and the data is not kept.
    fs::path part = r / "c.txt.kestropart";
    write_file(part, "data");
    LandingZone misplaced(r / "gone" / "c.txt", part);
    auto renamed = std::move(misplaced).commit();
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().detail,
              "落盘改名失败（" + part.string() + " → " + (r / "gone" / "c.txt").string() + "）：" + enoent);
    EXPECT_FALSE(fs::exists(part));
}
