// An engine's life on its data root: identity, crypto suite, display name, refused roots.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/hex.h"
#include "engine_harness.h"

using namespace kestro::test;

namespace {

// Cuts the name out of the identity JSON between its opening marker, 8 characters long, and the
// `fingerprint` key, so `fingerprint` must come directly after `name`. The text is returned as it
// stands in the JSON, with no unescaping, which is enough for names without quotes or backslashes.
std::string self_name(KestroGuiEngine* h) {
    std::string j = take_string(kestro_gui_identity_json(h));
    auto p = j.find("\"name\":\"");
    auto e = j.find("\",\"fingerprint\"");
    return j.substr(p + 8, e - p - 8);
}

}  // namespace

TEST(EngineLifecycle, RefusedRootsCreateNothing) {
    struct Case {
        const char* root;
        const char* message;
    } cases[] = {
        {"C:\\Data", "策略拒绝：Kestro 禁止将数据目录或去重索引放在系统盘（C:）。请在首次运行时另选数据目录。"},
        {"relative/data", "策略拒绝：数据目录必须使用绝对路径，且不得位于系统盘。"},
        {"\xff", "数据目录不是合法的 UTF-8 路径"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestro_gui_engine_new(c.root), nullptr);
        EXPECT_EQ(last_error(), c.message);
    }
    EXPECT_EQ(kestro_gui_engine_new(nullptr), nullptr);
    EXPECT_EQ(last_error(), "数据目录不能为空");
    // A relative root would have been made under the test's working directory.
    EXPECT_FALSE(fs::exists("relative"));
}

TEST(EngineLifecycle, IdentityPersistsAndIsOwnerOnly) {
    TempDir t;
    fs::path root = t.path() / "data";
    std::string first;
    {
        // The scope ends this engine before the next one opens the same root, so the second id
        // comes from disk and not from memory.
        TestEngine a(root);
        first = a.device_id();
        EXPECT_EQ(first.size(), 32u);
    }
    fs::path id_file = root / ".kestro" / "identity.txt";
    struct stat st {};
    ASSERT_EQ(stat(id_file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string content = read_file(id_file);
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
    {
        TestEngine again(root);
        EXPECT_EQ(again.device_id(), first);
    }
    // With the identity file gone, the same root yields a new identity rather than an error.
    fs::remove(id_file);
    TestEngine fresh(root);
    EXPECT_NE(fresh.device_id(), first);
}

// The suite is picked by the exact spellings `GM` and `gm`; mixed case falls back to the default
// like an unset variable. The suite shows in the length of the public key line: 130 hex digits are
// 65 bytes, 64 are 32 bytes.
TEST(EngineLifecycle, SuiteFollowsEnvironmentOnlyForNewIdentity) {
    struct Case {
        const char* env;
        std::size_t public_hex_len;
    } cases[] = {{"GM", 130}, {"gm", 130}, {"Gm", 64}, {"gM", 64}, {nullptr, 64}};
    for (const auto& c : cases) {
        TempDir t;
        if (c.env) setenv("KESTRO_CRYPTO_SUITE", c.env, 1); else unsetenv("KESTRO_CRYPTO_SUITE");
        std::string suite;
        {
            TestEngine e(t.path());
            suite = take_string(kestro_gui_crypto_suite(e.h()));
        }
        // `rfind` with position 0 matches only at the start, so this is a prefix test.
        EXPECT_EQ(suite.rfind(c.public_hex_len == 130 ? "SM2 + SM3 + SM4-GCM（SM3" : "X25519 + HKDF", 0), 0u) << suite;
        std::string content = read_file(t.path() / ".kestro" / "identity.txt");
        auto nl = content.find('\n');
        // `nl` is also the length of the first line; the 2 stands for the two newlines. With a
        // 64-character first line and a 64-character key the file has 130 bytes, and 130 - 64 - 2
        // = 64.
        EXPECT_EQ(content.size() - nl - 2, c.public_hex_len) << (c.env ? c.env : "unset");
        // An existing identity keeps its suite whatever the variable says.
        setenv("KESTRO_CRYPTO_SUITE", c.public_hex_len == 64 ? "GM" : "x", 1);
        std::string before = content;
        { TestEngine e(t.path()); }
        EXPECT_EQ(read_file(t.path() / ".kestro" / "identity.txt"), before);
    }
    // The environment belongs to the whole process, so a leftover value would choose the suite of
    // engines in later tests.
    unsetenv("KESTRO_CRYPTO_SUITE");
}

TEST(EngineLifecycle, ADamagedPublicKeyLineIsRecoveredFromTheSecret) {
    TempDir t;
    // A public key line of 33 bytes is no key of either suite; the secret
    // line still gives the identity, and the file is left as it was.
    const std::string content = std::string(64, 'a') + "\n" + std::string(66, 'b') + "\n";
    write_file(t.path() / ".kestro" / "identity.txt", content);
    std::string first;
    {
        TestEngine e(t.path());
        first = e.device_id();
    }
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(read_file(t.path() / ".kestro" / "identity.txt"), content);
    TestEngine again(t.path());
    // Equal ids on both openings show that the id is derived from the stored secret, not drawn
    // anew when the public line is unusable.
    EXPECT_EQ(again.device_id(), first);
}

// Names are stored as hex of their UTF-8 bytes. A blank or empty name gives the default, a value
// that is not hex does not hide a good line after it, a trailing carriage return is ignored, and
// spaces around a stored name are kept.
TEST(EngineLifecycle, DisplayNameLoading) {
    struct Case {
        std::string settings;
        const char* expected;  // nullptr: the default name
    } cases[] = {
        {"name=" + kestro::to_hex(kestro::as_bytes("   ")) + "\n", nullptr},
        {"name=zz\nname=" + kestro::to_hex(kestro::as_bytes("小王")) + "\r\n", "小王"},
        {"other=1\nname=\n", nullptr},
        {"name=" + kestro::to_hex(kestro::as_bytes(" 带空格 ")) + "\n", " 带空格 "},
    };
    // The padding checks that the default name is trimmed, unlike a name loaded from the settings
    // file.
    setenv("COMPUTERNAME", "  WORKSTATION-7 ", 1);
    for (const auto& c : cases) {
        TempDir t;
        write_file(t.path() / ".kestro" / "settings.txt", c.settings);
        TestEngine e(t.path());
        EXPECT_EQ(self_name(e.h()), c.expected ? c.expected : "WORKSTATION-7");
    }
    unsetenv("COMPUTERNAME");
}

TEST(EngineLifecycle, SetNameChecksAndPersists) {
    TempDir t;
    std::string name32, name33;
    // The limit counts characters, not bytes: 32 of these take 96 bytes and must pass, while one
    // more character must fail.
    for (int i = 0; i < 32; ++i) name32 += "汉";
    name33 = name32 + "字";
    {
        TestEngine e(t.path());
        struct Case {
            const char* name;
            const char* message;
        } bad[] = {{nullptr, "名称不能为空"}, {"\xc3", "名称不是合法文本"}, {" \t ", "名称不能为空白"},
                   {name33.c_str(), "名称过长（最多 32 个字符）"}};
        for (const auto& c : bad) {
            EXPECT_EQ(kestro_gui_set_name(e.h(), c.name), -1);
            EXPECT_EQ(last_error(), c.message);
        }
        // This failure comes last on purpose: its message is the one that must still stand after
        // the two successful calls below.
        EXPECT_EQ(kestro_gui_set_name(nullptr, "x"), -1);
        EXPECT_EQ(last_error(), "引擎句柄为空");
        EXPECT_EQ(kestro_gui_set_name(e.h(), name32.c_str()), 0);
        EXPECT_EQ(kestro_gui_set_name(e.h(), "  小李  "), 0);
        // Success leaves an older failure in place.
        EXPECT_EQ(last_error(), "引擎句柄为空");
        EXPECT_EQ(self_name(e.h()), "小李");
    }
    // The file holds one line with the trimmed name; the 32-character name set just before has
    // been replaced, not kept beside it.
    EXPECT_EQ(read_file(t.path() / ".kestro" / "settings.txt"), "name=" + kestro::to_hex(kestro::as_bytes("小李")) + "\n");
    TestEngine again(t.path());
    EXPECT_EQ(self_name(again.h()), "小李");
    // The returned string belongs to the caller, so it is compared before it is given back to
    // `kestro_string_free`.
    char* root = kestro_gui_data_root(again.h());
    EXPECT_EQ(std::string(root), t.path().string());
    kestro_string_free(root);
}

TEST(EngineLifecycle, NullHandles) {
    KestroEvent ev;
    EXPECT_EQ(kestro_gui_poll(nullptr, &ev), 0);
    EXPECT_FALSE(kestro_gui_is_busy(nullptr));
    EXPECT_EQ(kestro_gui_data_root(nullptr), nullptr);
    EXPECT_EQ(kestro_gui_friends_json(nullptr), nullptr);
    EXPECT_EQ(kestro_gui_stop(nullptr), -1);
    EXPECT_EQ(last_error(), "引擎句柄为空");
    kestro_gui_engine_free(nullptr);
    TempDir t;
    TestEngine e(t.path());
    EXPECT_EQ(kestro_gui_poll(e.h(), nullptr), 0);
    // A value no empty poll would leave behind: the check that follows shows that a poll with
    // nothing queued resets the kind to 0.
    ev.kind = 99;
    EXPECT_EQ(kestro_gui_poll(e.h(), &ev), 0);
    EXPECT_EQ(ev.kind, 0u);
    // Answers that name their question check the name first.
    EXPECT_EQ(kestro_gui_confirm_code(nullptr, "123 456", 1), -1);
    EXPECT_EQ(last_error(), "引擎句柄为空");
    EXPECT_EQ(kestro_gui_confirm_code(e.h(), nullptr, 1), -1);
    EXPECT_EQ(last_error(), "缺少比对码");
    // The first byte opens a two-byte UTF-8 sequence, but the second is no continuation byte, so
    // the text is invalid.
    EXPECT_EQ(kestro_gui_answer_friend_request_from(e.h(), "\xc3\x28", 1), -1);
    EXPECT_EQ(last_error(), "好友申请方的标识不是合法文本");
    EXPECT_EQ(kestro_gui_confirm_code(e.h(), "123 456", 1), -1);
    EXPECT_EQ(last_error(), "当前没有待确认的比对请求");
}
