// Where a received file lands: categories, sanitised names, destinations, free siblings.
#include <gtest/gtest.h>

#include <string>

#include "core/classify.h"
#include "tests/support/symlinks.h"
#include "tests/support/temp_dir.h"

using namespace kestro;
using kestro::test::TempDir;
using kestro::test::write_file;
using kestro::test::kNoSymlinks;
using kestro::test::symlinks_available;

namespace {

// Every component below `base` must be a plain name: no climbing, no
// separators, no drive colons, no control characters.
::testing::AssertionResult stays_under(const fs::path& base, const fs::path& target) {
    // Walking component by component, not comparing text, keeps a sibling such as /database from
    // passing as a child of /data.
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (t == target.end() || *t != *b) return ::testing::AssertionFailure() << target << " is not under " << base;
    }
    // Equality with the base is refused too, because a destination needs a file name of its own.
    if (t == target.end()) return ::testing::AssertionFailure() << target << " is the base itself";
    for (; t != target.end(); ++t) {
        std::string c = t->string();
        if (c.empty() || c == "." || c == "..") return ::testing::AssertionFailure() << "component '" << c << "'";
        // The unsigned type matters: as a signed char, a UTF-8 byte of 0x80 or above would be
        // negative and count as a control character.
        for (unsigned char ch : c) {
            if (ch < 0x20 || ch == '/' || ch == '\\' || ch == ':') {
                return ::testing::AssertionFailure() << "component '" << c << "' holds a reserved character";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Category, OfFileName) {
    // The rows show that only the last component counts, with both slash kinds as separators, and
    // that the last extension decides, whatever its case. A leading dot does not start an
    // extension, so .bashrc is Other, yet ..hidden.png is still an Image.
    struct Case {
        const char* name;
        Category::Kind kind;
    } cases[] = {
        {"dir\\Photo.JPG", Category::Image},   {"archive.tar.gz", Category::Archive},
        {"clip.TS", Category::Video},          {".bashrc", Category::Other},
        {"README", Category::Other},           {"notes.", Category::Other},
        {"a/b.c/Report.PdF", Category::Document}, {"x.tar/y", Category::Other},
        {"main.cpp", Category::Program},       {"song.FLAC", Category::Audio},
        {"..hidden.png", Category::Image},     {"file.unknownext", Category::Other},
        {"setup.EXE", Category::Program},      {"data.7z", Category::Archive},
        {"", Category::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(Category::of_file_name(c.name), Category(c.kind)) << c.name;
}

TEST(Category, ExtensionOfAndFolderNames) {
    EXPECT_EQ(Category::extension_of("dir\\Photo.JPG"), "jpg");
    EXPECT_EQ(Category::extension_of("archive.tar.GZ"), "gz");
    // A leading dot, a trailing dot and a dot in a folder name all give an empty extension.
    EXPECT_EQ(Category::extension_of(".profile"), "");
    EXPECT_EQ(Category::extension_of("notes."), "");
    EXPECT_EQ(Category::extension_of("a.b/README"), "");
    // Only ASCII letters are lowered; other bytes stay as they are.
    EXPECT_EQ(Category::extension_of("文件.ÄB"), "Äb");

    // The order must match Category::all(), since the loop below pairs the two by index, and this
    // array needs at least as many entries.
    const char* folders[] = {"文档", "图片", "视频", "音频", "压缩包", "程序", "其他"};
    auto all = Category::all();
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(Category(all[i]).folder_name(), folders[i]);
}

TEST(Sanitize, Component) {
    // Reserved and control characters become one underscore each, and this happens before
    // trimming: the final newline turns into an underscore instead of vanishing. Trimming is not
    // repeated until nothing changes, so "name. ." keeps its first dot. Device names get a leading
    // underscore in either case and with any extension, but COM0 and COM10 are not device names.
    // Each invalid UTF-8 byte becomes one replacement character.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a?b:c", "a_b_c"},
        {" name.. ", "name"},
        {"name. .", "name."},
        {"...", ""},
        {".", ""},
        {"..", ""},
        {"   ", ""},
        {"AUX", "_AUX"},
        {"aux.tar.gz", "_aux.tar.gz"},
        {"con.txt", "_con.txt"},
        {"Lpt9", "_Lpt9"},
        {"COM10", "COM10"},
        {"COM0", "COM0"},
        {"LPT0.txt", "LPT0.txt"},
        {"console", "console"},
        {"a\"b*c<d>e|f", "a_b_c_d_e_f"},
        {std::string("x\x01y\x1fz\tq\n", 9), "x_y_z_q__"},  // NUL included
        {"报告　", "报告"},  // ideographic space is white space
        {"\xff\xfe" "a", "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},
        // Bidirectional overrides and isolates go: the name reads as it is.
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"\u2066a\u2069\u202Ab\u202C", "ab"},
        {"\u200F\u05D0.txt", "\u200F\u05D0.txt"},  // a right-to-left mark is ordinary text
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_component(c.in), c.out) << "input '" << c.in << "'";
}

TEST(Sanitize, RelativePath) {
    // Empty, "." and ".." parts are dropped, not resolved, so ".." never removes the folder before
    // it.
    EXPECT_EQ(sanitize_relative_path("..\\\\a//b\\.\\c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(sanitize_relative_path("项目/图纸/a.PDF"), (std::vector<std::string>{"项目", "图纸", "a.PDF"}));
    EXPECT_TRUE(sanitize_relative_path("").empty());
    // A path with nothing usable gives an empty list; plan_destination then falls back to
    // received.bin, as its own cases show.
    EXPECT_TRUE(sanitize_relative_path("/../..\\./").empty());
}

TEST(PlanDestination, Examples) {
    const fs::path base = "/data";
    // Names as UTF-8, as the engine holds them; a narrow literal would be
    // read in the system's code page on Windows.
    auto u = [](std::string_view name) { return path_from_utf8(name); };
    // Take "C:\\x" with both flags set: it splits into "C:" and "x", the colon becomes an
    // underscore, and the missing extension selects 其他, giving /data/其他/C_/x. Clearing by_category
    // drops the category folder; clearing keep_folders drops the sender's folders and leaves the
    // file name.
    struct Case {
        std::string relative;
        bool by_category;
        bool keep_folders;
        fs::path expected;
    } cases[] = {
        {"项目/图纸/a.PDF", true, true, base / u("文档") / u("项目") / u("图纸") / u("a.PDF")},
        {"../../x.exe", true, true, base / u("程序") / u("x.exe")},
        {"", true, true, base / u("received.bin")},
        {"....", true, true, base / u("received.bin")},
        {"./../.", true, true, base / u("received.bin")},
        {"项目/图纸/a.PDF", false, true, base / u("项目") / u("图纸") / u("a.PDF")},
        {"项目/图纸/a.PDF", true, false, base / u("文档") / u("a.PDF")},
        {"项目/图纸/a.PDF", false, false, base / u("a.PDF")},
        {"C:\\x", true, true, base / u("其他") / u("C_") / u("x")},
        {"dir/con", true, true, base / u("其他") / u("dir") / u("_con")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan_destination(base, c.relative, c.by_category, c.keep_folders), c.expected) << c.relative;
    }
}

TEST(PlanDestination, HostileNamesNeverLeaveTheBase) {
    TempDir dir;
    const fs::path base = dir.path() / "root";
    // The names mix climbing, absolute, drive, device and share forms with extreme lengths. The
    // one with an embedded NUL is built with an explicit length of 9, as the constructor would
    // otherwise stop at the NUL.
    const std::string hostile[] = {
        "../../x",
        "/etc/passwd",
        "C:\\x",
        "C:x",
        "\\\\?\\..",
        "\\\\?\\C:\\Windows\\system32\\evil.dll",
        "\\\\server\\share\\..\\..\\x",
        "a/../../b/../../../c",
        "..",
        "...",
        ". . .",
        "....\\....",
        std::string("\x01\x02/\x1f..\x1f/\n"),
        std::string("ev\0il.txt", 9),
        "~/.ssh/authorized_keys",
        std::string(5000, 'a') + ".txt",
        std::string(300, '.') + "/" + std::string(300, '.'),
        std::string(2000, '/'),
    };
    for (const auto& name : hostile) {
        fs::path target = plan_destination(base, name, true, true);
        EXPECT_TRUE(stays_under(base, target)) << "name of " << name.size() << " bytes";
        // The renaming step is checked as well, because its result is the path that would be
        // written to.
        EXPECT_TRUE(stays_under(base, unique_within(target)));
    }
}

TEST(UniqueWithin, PicksTheFirstFreeSibling) {
    TempDir dir;
    const fs::path r = dir.path();
    EXPECT_EQ(unique_within(r / "fresh.txt"), r / "fresh.txt");

    write_file(r / "a.txt", "1");
    write_file(r / "a (1).txt", "2");
    // Numbers are tried from 1 upwards; " (1)" is taken, so the answer is " (2)".
    EXPECT_EQ(unique_within(r / "a.txt"), r / "a (2).txt");

    write_file(r / ".env", "x");
    // A name whose only dot comes first has no extension, so the number goes at the very end.
    EXPECT_EQ(unique_within(r / ".env"), r / ".env (1)");

    write_file(r / "archive.tar.gz", "x");
    // The number goes before the last extension only, which splits a double one such as .tar.gz.
    EXPECT_EQ(unique_within(r / "archive.tar.gz"), r / "archive.tar (1).gz");

    write_file(r / "README", "x");
    EXPECT_EQ(unique_within(r / "README"), r / "README (1)");

    // A folder or a dangling link occupies a name just as a file does.
    fs::create_directories(r / "photos");
    EXPECT_EQ(unique_within(r / "photos"), r / "photos (1)");
    // The skip stands after the checks that need no links, so those still run where links cannot
    // be created.
    if (!symlinks_available()) GTEST_SKIP() << kNoSymlinks;
    // The link's target does not exist, so a lookup that follows links would report the name as
    // free.
    fs::create_symlink(r / "nowhere", r / "link.bin");
    EXPECT_EQ(unique_within(r / "link.bin"), r / "link (1).bin");
}

TEST(UniqueWithin, FallsBackToATimeStampWhenAllNumbersAreTaken) {
    TempDir dir;
    const fs::path r = dir.path();
    write_file(r / "x.log", "");
    // The unnamed stream creates an empty file and closes it at once, so the loop never holds more
    // than one open. Together with x.log this uses up the plain name and every number up to 9999.
    for (int n = 1; n <= 9999; ++n) std::ofstream(r / ("x (" + std::to_string(n) + ").log"));
    std::string name = unique_within(r / "x.log").filename().string();
    // This has to be an ASSERT, since the slicing below relies on both the prefix and the suffix
    // being there.
    ASSERT_TRUE(name.starts_with("x (") && name.ends_with(").log")) << name;
    // The prefix "x (" takes 3 characters and the suffix ").log" takes 5, so a name of 21
    // characters leaves a stamp of 13.
    std::string stamp = name.substr(3, name.size() - 3 - 5);
    EXPECT_GE(stamp.size(), 13u) << name;  // milliseconds since 1970
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << name;
}
