#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "core/dataroot.h"

using namespace kestro;

namespace {

const char* kSystemDrive =
    "策略拒绝：Kestro 禁止将数据目录或去重索引放在系统盘（C:）。请在首次运行时另选数据目录。";
const char* kNotAbsolute = "策略拒绝：数据目录必须使用绝对路径，且不得位于系统盘。";

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("kestro-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A legacy root beside `dir`: identity plus one history file.
fs::path make_legacy(const fs::path& dir) {
    fs::path legacy = dir / "LodraData";
    write_file(legacy / ".lodra" / "identity.txt", "legacy-identity\n");
    write_file(legacy / "文档" / "report.pdf", "pdf-bytes");
    return legacy;
}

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

TEST(SystemDriveRule, NativePosixRule) {
    EXPECT_TRUE(ensure_not_system_drive("/home/user/KestroData").has_value());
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
    EXPECT_EQ(read_file(root / "文档" / "report.pdf"), "pdf-bytes");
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
    EXPECT_FALSE(fs::exists(root / "文档"));
    EXPECT_TRUE(fs::exists(legacy / "文档" / "report.pdf"));
    EXPECT_TRUE(fs::exists(legacy / ".lodra" / "identity.txt"));
}

TEST(Resolve, FailedIdentityCopyKeepsLegacy) {
    TempDir t;
    fs::path legacy = make_legacy(t.path());
    // A FIFO cannot be copied as a file: the copy fails part-way.
    ASSERT_EQ(mkfifo((legacy / ".lodra" / "pipe").c_str(), 0600), 0);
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
    EXPECT_EQ(read_file(legacy / "文档" / "report.pdf"), "pdf-bytes");
}

TEST(CopyTree, CopiesNestedAndReplacesFiles) {
    TempDir t;
    write_file(t.path() / "a" / "x.txt", "new");
    write_file(t.path() / "a" / "sub" / "y.txt", "y");
    write_file(t.path() / "b" / "x.txt", "old");
    ASSERT_TRUE(copy_tree(t.path() / "a", t.path() / "b").has_value());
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
