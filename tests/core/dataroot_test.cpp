// The data root: the system-drive rule, its file names and the move from a legacy root.
#include <gtest/gtest.h>

#include <optional>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "core/classify.h"
#include "core/dataroot.h"
#include "tests/support/temp_dir.h"

using namespace kestro;
using kestro::test::read_file;
using kestro::test::TempDir;
using kestro::test::write_file;

namespace {

const char* kSystemDrive =
    "策略拒绝：Kestro 禁止将数据目录或去重索引放在系统盘（C:）。请在首次运行时另选数据目录。";
const char* kNotAbsolute = "策略拒绝：数据目录必须使用绝对路径，且不得位于系统盘。";

// A legacy root beside `dir`: identity plus one history file.
fs::path make_legacy(const fs::path& dir) {
    fs::path legacy = dir / "LodraData";
    write_file(legacy / ".lodra" / "identity.txt", "legacy-identity\n");
    write_file(legacy / path_from_utf8("文档") / "report.pdf", "pdf-bytes");
    return legacy;
}

// A file that cannot be copied while this lives, so that a copy of its
// folder fails part-way: a named pipe on POSIX, a file held open with no
// sharing on Windows.
class Uncopyable {
public:
    explicit Uncopyable(const fs::path& path) {
#if defined(_WIN32)
        handle_ = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        ok_ = handle_ != INVALID_HANDLE_VALUE;
#else
        ok_ = ::mkfifo(path.c_str(), 0600) == 0;
#endif
    }
    ~Uncopyable() {
#if defined(_WIN32)
        if (ok_) ::CloseHandle(handle_);
#endif
    }
    Uncopyable(const Uncopyable&) = delete;
    Uncopyable& operator=(const Uncopyable&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
#if defined(_WIN32)
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

}  // namespace

TEST(SystemDriveRule, WindowsTextCases) {
    struct Case {
        const char* path;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"c:\\x", kSystemDrive},        {"C:", kSystemDrive},
        {"C:relative", kSystemDrive},   {"\\\\?\\c:\\x", kSystemDrive},
        {"c:/x", kSystemDrive},         {"data\\x", kNotAbsolute},
        {"D:x", kNotAbsolute},          {"\\folder", kNotAbsolute},
        {"", kNotAbsolute},             {"D:", kNotAbsolute},
        {"D:\\x", nullptr},             {"d:/KestroData", nullptr},
        {"\\\\server\\share\\x", nullptr}, {"\\\\?\\D:\\x", nullptr},
        // The same drive C: through the device namespace, the local
        // machine's administrative share, or both.
        {"\\\\.\\C:\\x", kSystemDrive},
        {"\\\\.\\c:", kSystemDrive},
        {"//./C:/x", kSystemDrive},
        {"\\\\localhost\\C$\\x", kSystemDrive},
        {"\\\\LOCALHOST\\c$", kSystemDrive},
        {"\\\\127.0.0.1\\c$\\x", kSystemDrive},
        {"//localhost/c$/x", kSystemDrive},
        {"\\\\?\\UNC\\localhost\\c$\\x", kSystemDrive},
        {"\\\\.\\UNC\\127.0.0.1\\C$\\x", kSystemDrive},
        // Other drives and other machines' shares stay allowed.
        {"\\\\.\\D:\\x", nullptr},
        {"\\\\localhost\\D$\\x", nullptr},
        {"\\\\localhost\\share\\x", nullptr},
        {"\\\\fileserver\\C$\\x", nullptr},
        {"\\\\?\\UNC\\fileserver\\c$\\x", nullptr},
        {"\\\\localhost\\C$x\\y", nullptr},
    };
    for (const auto& c : cases) {
        auto r = ensure_not_system_drive_text(c.path, PathStyle::Windows);
        if (c.message == nullptr) {
            EXPECT_TRUE(r.has_value()) << c.path;
        } else {
            ASSERT_FALSE(r.has_value()) << c.path;
            EXPECT_EQ(r.error().display(), c.message) << c.path;
        }
    }
}

TEST(SystemDriveRule, NativeRule) {
#if defined(_WIN32)
    EXPECT_TRUE(ensure_not_system_drive("D:\\KestroData").has_value());
    EXPECT_EQ(ensure_not_system_drive("/home/user/KestroData").error().display(), kNotAbsolute);
#else
    EXPECT_TRUE(ensure_not_system_drive("/home/user/KestroData").has_value());
#endif
    EXPECT_EQ(ensure_not_system_drive("data/x").error().display(), kNotAbsolute);
    EXPECT_EQ(ensure_not_system_drive("").error().display(), kNotAbsolute);
    // The drive letter rule holds on every platform.
    EXPECT_EQ(ensure_not_system_drive("C:\\x").error().display(), kSystemDrive);
    EXPECT_EQ(ensure_not_system_drive("c:/x").error().display(), kSystemDrive);
}

TEST(DataRoot, FileNames) {
    EXPECT_EQ(identity_file("/r"), fs::path("/r/.kestro/identity.txt"));
    EXPECT_EQ(legacy_identity_file("/r"), fs::path("/r/.lodra/identity.txt"));
}

TEST(Resolve, ExistingIdentityWinsOverLegacy) {
    TempDir t;
    fs::path root = t.path() / "Data";
    write_file(identity_file(root), "current\n");
    make_legacy(t.path());
    auto r = resolve(root);
    EXPECT_EQ(r.path, root);
    EXPECT_FALSE(r.migrated);
    EXPECT_FALSE(r.notice);
    EXPECT_TRUE(fs::exists(t.path() / "LodraData" / ".lodra" / "identity.txt"));
}

TEST(Resolve, LegacyRootItselfIsKept) {
    TempDir t;
    fs::path legacy = make_legacy(t.path());
    for (fs::path chosen : {legacy, fs::path(legacy.string() + "/")}) {
        auto r = resolve(chosen);
        EXPECT_EQ(r.path, chosen);
        EXPECT_FALSE(r.migrated);
        EXPECT_FALSE(r.notice);
    }
    EXPECT_TRUE(fs::exists(legacy / ".lodra" / "identity.txt"));
}

TEST(Resolve, NothingToMigrate) {
    TempDir t;
    fs::path root = t.path() / "Data";
    auto r = resolve(root);
    EXPECT_EQ(r.path, root);
    EXPECT_FALSE(r.migrated);
    EXPECT_FALSE(r.notice);
    EXPECT_FALSE(fs::exists(root));
}

TEST(Resolve, MissingRootTakesLegacyByRename) {
    TempDir t;
    fs::path legacy = make_legacy(t.path());
    fs::path root = t.path() / "Data";
    auto r = resolve(root);
    EXPECT_EQ(r.path, root);
    EXPECT_TRUE(r.migrated);
    EXPECT_FALSE(r.notice);
    EXPECT_EQ(read_file(identity_file(root)), "legacy-identity\n");
    EXPECT_EQ(read_file(root / path_from_utf8("文档") / "report.pdf"), "pdf-bytes");
    EXPECT_FALSE(fs::exists(root / ".lodra"));
    EXPECT_FALSE(fs::exists(legacy));  // moved, not copied
    // A second start finds the identity and does nothing.
    auto again = resolve(root);
    EXPECT_FALSE(again.migrated);
}

TEST(Resolve, EmptyRootIsReplacedByLegacy) {
    TempDir t;
    make_legacy(t.path());
    fs::path root = t.path() / "Data";
    fs::create_directories(root);
    auto r = resolve(root);
    EXPECT_TRUE(r.migrated);
    EXPECT_FALSE(r.notice);
    EXPECT_TRUE(fs::exists(identity_file(root)));
}

TEST(Resolve, NonEmptyRootGetsOnlyIdentity) {
    TempDir t;
    fs::path legacy = make_legacy(t.path());
    fs::path root = t.path() / "Data";
    write_file(root / "mine.txt", "x");
    auto r = resolve(root);
    EXPECT_EQ(r.path, root);
    EXPECT_TRUE(r.migrated);
    ASSERT_TRUE(r.notice);
    EXPECT_EQ(*r.notice, root.string() + " 已有文件，仅迁移了身份数据；原目录 " + legacy.string() +
                             " 中的历史文件未移动");
    EXPECT_EQ(read_file(identity_file(root)), "legacy-identity\n");
    EXPECT_FALSE(fs::exists(root / path_from_utf8("文档")));
    EXPECT_TRUE(fs::exists(legacy / path_from_utf8("文档") / "report.pdf"));
    EXPECT_TRUE(fs::exists(legacy / ".lodra" / "identity.txt"));
}

TEST(Resolve, FailedIdentityCopyKeepsLegacy) {
    TempDir t;
    fs::path legacy = make_legacy(t.path());
    Uncopyable pipe(legacy / ".lodra" / "pipe");
    ASSERT_TRUE(pipe.ok());
    fs::path root = t.path() / "Data";
    write_file(root / "mine.txt", "x");
    auto r = resolve(root);
    EXPECT_EQ(r.path, legacy);
    EXPECT_FALSE(r.migrated);
    EXPECT_EQ(r.notice, "身份数据迁移失败，继续使用原目录 " + legacy.string());
    EXPECT_EQ(read_file(legacy / ".lodra" / "identity.txt"), "legacy-identity\n");
}

TEST(Resolve, FailedWholeMoveKeepsLegacy) {
    TempDir t;
    fs::path legacy = make_legacy(t.path());
    // A plain file where the root should be: it cannot be listed, removed as a
    // folder, renamed over, or copied into.
    fs::path root = t.path() / "Data";
    write_file(root, "not a folder");
    auto r = resolve(root);
    EXPECT_EQ(r.path, legacy);
    EXPECT_FALSE(r.migrated);
    EXPECT_EQ(r.notice, "数据根迁移未完成，继续使用原目录 " + legacy.string() + "（身份密钥未受影响）");
    EXPECT_EQ(read_file(legacy / ".lodra" / "identity.txt"), "legacy-identity\n");
    EXPECT_EQ(read_file(legacy / path_from_utf8("文档") / "report.pdf"), "pdf-bytes");
}

// A legacy root that also holds the new metadata folder (without an
// identity in it) moves by one rename; its identity must come along to the
// place the engine reads, and the path returned must exist.
TEST(Resolve, LegacyRootHoldingBothMetaFoldersKeepsItsIdentity) {
    TempDir t;
    fs::path legacy = make_legacy(t.path());
    write_file(legacy / ".kestro" / "social" / "friends.txt", "friends\n");
    fs::path root = t.path() / "Data";
    auto r = resolve(root);
    EXPECT_EQ(r.path, root);
    EXPECT_TRUE(r.migrated);
    EXPECT_TRUE(fs::is_directory(r.path));
    EXPECT_EQ(read_file(identity_file(r.path)), "legacy-identity\n");
#if !defined(_WIN32)
    // Placed as a secret, whatever the older file's bits were.
    EXPECT_EQ(fs::status(identity_file(r.path)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(read_file(root / ".kestro" / "social" / "friends.txt"), "friends\n");
    EXPECT_EQ(read_file(root / path_from_utf8("文档") / "report.pdf"), "pdf-bytes");
    // The older identity file is not deleted.
    EXPECT_EQ(read_file(legacy_identity_file(root)), "legacy-identity\n");
    auto again = resolve(root);
    EXPECT_EQ(again.path, root);
    EXPECT_FALSE(again.migrated);
}

// Whatever the outcome, the returned root holds the identity where the
// engine looks for it; otherwise the engine would make a new one and every
// pairing would be lost.
TEST(Resolve, EveryOutcomeLeavesTheIdentityWhereTheEngineReadsIt) {
    struct Case {
        const char* what;
        void (*prepare)(const fs::path& dir, const fs::path& legacy, std::optional<Uncopyable>& held);
    } cases[] = {
        {"missing root", [](const fs::path&, const fs::path&, std::optional<Uncopyable>&) {}},
        {"both meta folders", [](const fs::path&, const fs::path& legacy, std::optional<Uncopyable>&) {
             write_file(legacy / ".kestro" / "settings.txt", "name=x\n");
         }},
        {"non-empty root", [](const fs::path& dir, const fs::path&, std::optional<Uncopyable>&) {
             write_file(dir / "Data" / "mine.txt", "x");
         }},
        {"identity copy fails", [](const fs::path& dir, const fs::path& legacy, std::optional<Uncopyable>& held) {
             write_file(dir / "Data" / "mine.txt", "x");
             held.emplace(legacy / ".lodra" / "pipe");
             ASSERT_TRUE(held->ok());
         }},
        {"root is a file", [](const fs::path& dir, const fs::path&, std::optional<Uncopyable>&) {
             write_file(dir / "Data", "not a folder");
         }},
        {"root is a file, legacy holds both", [](const fs::path& dir, const fs::path& legacy, std::optional<Uncopyable>&) {
             write_file(dir / "Data", "not a folder");
             write_file(legacy / ".kestro" / "settings.txt", "name=x\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        fs::path legacy = make_legacy(t.path());
        std::optional<Uncopyable> held;
        c.prepare(t.path(), legacy, held);
        auto r = resolve(t.path() / "Data");
        ASSERT_TRUE(fs::is_directory(r.path)) << r.path;
        EXPECT_EQ(read_file(identity_file(r.path)), "legacy-identity\n");
        // A later start that finds the chosen root usable still migrates:
        // the older identity was copied, not moved, wherever the data stayed.
        if (r.path == legacy) {
            EXPECT_EQ(read_file(legacy_identity_file(legacy)), "legacy-identity\n");
        }
    }
}

TEST(CopyTree, CopiesNestedAndReplacesFiles) {
    TempDir t;
    write_file(t.path() / "a" / "x.txt", "new");
    write_file(t.path() / "a" / "sub" / "y.txt", "y");
    write_file(t.path() / "b" / "x.txt", "old");
    auto copied = copy_tree(t.path() / "a", t.path() / "b");
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(read_file(t.path() / "b" / "x.txt"), "new");
    EXPECT_EQ(read_file(t.path() / "b" / "sub" / "y.txt"), "y");
    auto missing = copy_tree(t.path() / "nope", t.path() / "c");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

TEST(PromoteMetaDir, OnlyWhenTargetMissing) {
    TempDir t;
    write_file(t.path() / ".lodra" / "identity.txt", "a");
    write_file(t.path() / ".kestro" / "identity.txt", "b");
    ASSERT_TRUE(promote_meta_dir(t.path()).has_value());
    EXPECT_TRUE(fs::exists(t.path() / ".lodra"));
    fs::remove_all(t.path() / ".kestro");
    ASSERT_TRUE(promote_meta_dir(t.path()).has_value());
    EXPECT_FALSE(fs::exists(t.path() / ".lodra"));
    EXPECT_TRUE(fs::exists(t.path() / ".kestro" / "identity.txt"));
}
