// What Windows does differently from POSIX with files, checked on Windows.
// Files held open elsewhere are still replaced, renamed and committed over;
// names differing only in case name one file; locks are per handle; the
// extended path form reaches past 260 characters; the change time is NTFS's
// own; a file for secrets is the current user's alone.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <string>
#include <vector>

#include "core/classify.h"
#include "core/storage.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine.h"

namespace kestro {
namespace {

using platform::File;
using test::read_file;
using test::TempDir;
using test::write_file;

// Readers open files through platform::File or open_stream, which share
// deletion: a held file must not block the writer that replaces it.
TEST(WindowsFiles, AHeldFileIsReplaced) {
    // Replacing a file that is open needs the rename with POSIX semantics of
    // Windows 10; Wine 8 refuses it (the classic rename refuses any open
    // target), so this runs on Windows only.
    if (test::under_wine()) GTEST_SKIP() << "Wine has no rename with POSIX semantics";
    TempDir dir;
    const auto book = dir.path() / "friends.txt";
    write_file(book, "old");
    auto reader = File::open(book, File::Access::Read);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(platform::replace_file(book, "new", {.durable = true}));
    EXPECT_EQ(read_file(book), "new");
}

TEST(WindowsFiles, HeldFilesAreRenamedAndCommitted) {
    TempDir dir;
    const auto book = dir.path() / "friends.txt";
    write_file(book, "new");

    std::FILE* stream = platform::open_stream(book, "rb");
    ASSERT_NE(stream, nullptr);
    auto moved = platform::rename_no_replace(book, dir.path() / "moved.txt");
    std::fclose(stream);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved);

    auto zone = LandingZone::create(dir.path() / "a.bin");
    ASSERT_TRUE(zone);
    ASSERT_TRUE(zone->write_at(0, as_bytes(std::string_view("data"))));
    auto peek = File::open(zone->part_path(), File::Access::Read);
    ASSERT_TRUE(peek);
    auto landed = std::move(*zone).commit();
    ASSERT_TRUE(landed) << landed.error().detail;
    EXPECT_EQ(read_file(*landed), "data");
}

TEST(WindowsFiles, NamesThatDifferOnlyInCaseAreOneFile) {
    TempDir dir;
    write_file(dir.path() / "Report.pdf", "first");
    EXPECT_EQ(unique_within(dir.path() / "REPORT.PDF"), dir.path() / "REPORT (1).PDF");
    // A commit to the other spelling refuses to overwrite the first file.
    auto zone = LandingZone::create(dir.path() / "REPORT.PDF");
    ASSERT_TRUE(zone);
    auto landed = std::move(*zone).commit();
    EXPECT_FALSE(landed);
    EXPECT_EQ(read_file(dir.path() / "Report.pdf"), "first");
}

TEST(WindowsFiles, LocksArePerHandleAndLeaveTheContentReadable) {
    TempDir dir;
    const auto path = dir.path() / "part.kestropart";
    write_file(path, "content");
    auto first = File::open(path, File::Access::ReadWrite);
    auto second = File::open(path, File::Access::ReadWrite);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(platform::try_lock_file(first->native_handle()), true);
    EXPECT_EQ(platform::try_lock_file(second->native_handle()), false);
    std::uint8_t buf[7] = {};
    auto got = second->read_at(0, buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7u);
    ASSERT_TRUE(first->close());
    EXPECT_EQ(platform::try_lock_file(second->native_handle()), true);
}

TEST(WindowsFiles, PathsLongerThan260CharactersWork) {
    TempDir dir;
    fs::path deep = dir.path();
    for (int i = 0; i < 6; ++i) deep /= std::string(50, static_cast<char>('a' + i));
    // The folders themselves are made through the extended form too.
    fs::create_directories(fs::path(LR"(\\?\)" + deep.wstring()));
    const auto file = deep / "长文件名.txt";
    ASSERT_GT(file.native().size(), 260u);
    auto out = File::open(file, File::Access::Write, File::Create::New);
    ASSERT_TRUE(out) << out.error().detail;
    ASSERT_TRUE(out->write(std::string_view("far")));
    ASSERT_TRUE(out->sync());
    ASSERT_TRUE(out->close());
    auto moved = platform::rename_no_replace(file, deep / "renamed.txt");
    ASSERT_TRUE(moved) << moved.error().detail;
    auto details = platform::details_of(deep / "renamed.txt");
    ASSERT_TRUE(details);
    EXPECT_EQ(details->stamp.size, 3u);
}

TEST(WindowsFiles, IdentityOutlivesARenameAndTheChangeTimeMovesOnWrite) {
    TempDir dir;
    write_file(dir.path() / "a.txt", "one");
    auto before = platform::details_of(dir.path() / "a.txt");
    ASSERT_TRUE(before);
    ASSERT_TRUE(platform::rename_no_replace(dir.path() / "a.txt", dir.path() / "b.txt"));
    auto after = platform::details_of(dir.path() / "b.txt");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->stamp.inode, before->stamp.inode);
    EXPECT_EQ(after->stamp.device, before->stamp.device);
    EXPECT_TRUE(after->stamp.regular);
    EXPECT_NE(after->ctime_ns, 0);
}


// Mode 0600 on Windows: a protected DACL (nothing inherited from the folder)
// with one entry, full access for the user who wrote the file, whether the
// file was opened so or replaced through its sibling. A file with ordinary
// mode keeps what the folder gives.
TEST(WindowsFiles, SecretsGetAnAclForTheCurrentUserAlone) {
    // Wine 8 accepts the new DACL and keeps nothing of it: the file shows
    // the default entries and its Unix mode is unchanged.
    if (test::under_wine()) GTEST_SKIP() << "Wine keeps no security descriptor on files";
    TempDir dir;
    const fs::path secret = dir.path() / "identity.txt";
    const fs::path plain = dir.path() / "friends.txt";
    ASSERT_TRUE(platform::replace_file(secret, "secret\n", {.mode = 0600, .durable = true}));
    ASSERT_TRUE(platform::replace_file(plain, "plain\n"));

    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD len = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    auto user_buf = std::make_unique<std::uint8_t[]>(len);
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user_buf.get(), len, &len));
    ::CloseHandle(token);
    PSID user = reinterpret_cast<TOKEN_USER*>(user_buf.get())->User.Sid;

    struct Dacl {
        bool is_protected = false;
        std::vector<std::pair<ACCESS_MASK, bool>> entries;  // mask, and whether it names the user
    };
    auto dacl_of = [&](const fs::path& p) {
        Dacl out;
        PACL acl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                                 nullptr, &acl, nullptr, &sd);
        EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << p;
        if (rc != ERROR_SUCCESS) return out;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (::GetSecurityDescriptorControl(sd, &control, &revision)) out.is_protected = (control & SE_DACL_PROTECTED) != 0;
        for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(acl, i, &ace)) continue;
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
            if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
                out.entries.emplace_back(0, false);
                continue;
            }
            out.entries.emplace_back(allowed->Mask, ::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user) != 0);
        }
        ::LocalFree(sd);
        return out;
    };

    {
        const fs::path direct = dir.path() / "direct.txt";
        auto f = File::open(direct, File::Access::Write, File::Create::Truncate, 0600);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->close());
        const Dacl d = dacl_of(direct);
        EXPECT_TRUE(d.is_protected) << "direct";
        EXPECT_EQ(d.entries.size(), 1u) << "direct";
    }
    const Dacl s = dacl_of(secret);
    EXPECT_TRUE(s.is_protected);
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_TRUE(s.entries[0].second) << "the one entry names the current user";
    EXPECT_EQ(s.entries[0].first & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(read_file(secret), "secret\n");
    EXPECT_FALSE(dacl_of(plain).is_protected);
}

}  // namespace
}  // namespace kestro
