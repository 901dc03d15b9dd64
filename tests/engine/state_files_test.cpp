// Starting on damaged state files.
// identity.txt is recovered whenever its secret can be read and never
// replaced when it cannot; a friend book or chat log that cannot be read
// stops the start with a clear error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/dataroot.h"
#include "core/hex.h"
#include "engine/shared_state.h"
#include "engine_harness.h"

using namespace kestro;
using namespace kestro::test;

namespace {

// Both lines of an identity file as hex, without their line feeds; the tests build their damaged
// files from these.
struct KeyLines {
    std::string secret;
    std::string pub;
};

// A fresh identity of `suite` as its two hex lines, made by an engine.
KeyLines fresh_identity(const char* suite) {
    TempDir t;
    // The environment belongs to the whole process, so the variable is set only while the engine
    // makes its identity; left in place it would reach the next engine.
    setenv("KESTRO_CRYPTO_SUITE", suite, 1);
    { TestEngine e(t.path()); }
    unsetenv("KESTRO_CRYPTO_SUITE");
    std::string text = read_file(identity_file(t.path()));
    auto nl = text.find('\n');
    // With a 64-digit secret, nl is 64: the second line starts at 65, and if its line feed is at
    // 129 its length is 129 - 64 - 1 = 64.
    return {text.substr(0, nl), text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1)};
}

// Works the id out from the public line alone, so that a recovered identity can be compared with
// the first one. Both results are dereferenced unchecked: pass it the intact line only.
std::string device_id_for(const std::string& pub_hex, bool gm) {
    auto key = PublicKey::from_bytes(gm ? CryptoSuiteId::Gm : CryptoSuiteId::International, *from_hex(pub_hex));
    return engine::device_id_of(*key);
}

}  // namespace

TEST(IdentityFile, RecoveredWheneverTheSecretCanBeRead) {
    for (bool gm : {false, true}) {
        KeyLines k = fresh_identity(gm ? "gm" : "");
        const std::string want = device_id_for(k.pub, gm);
        std::string damaged_pub = k.pub.substr(0, k.pub.size() - 2);  // one byte short
        struct Case {
            const char* what;
            std::string content;
        } cases[] = {
            {"byte-order mark", "\xEF\xBB\xBF" + k.secret + "\n" + k.pub + "\n"},
            {"lines swapped", k.pub + "\n" + k.secret + "\n"},
            {"blank first line", "\n" + k.secret + "\n" + k.pub + "\n"},
            {"CRLF and spaces", "  " + k.secret + " \r\n\r\n" + k.pub + "\r\n"},
            {"secret line only, no line feed", k.secret},
            {"public line damaged", k.secret + "\n" + damaged_pub + "\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(gm ? "gm: " : "intl: ") + c.what);
            // The secret alone does not say its suite; the configured one is
            // taken, as when the identity was made.
            if (gm) setenv("KESTRO_CRYPTO_SUITE", "gm", 1);
            TempDir t;
            write_file(identity_file(t.path()), c.content);
            {
                TestEngine e(t.path());
                // A newly made identity would have another id, so equality shows that the secret
                // was kept.
                EXPECT_EQ(e.device_id(), want);
            }
            unsetenv("KESTRO_CRYPTO_SUITE");
        }
    }
}

TEST(IdentityFile, AnUnreadableSecretStopsTheStartAndKeepsTheFile) {
    // b has the same suite as a, so its secret is well formed and yet belongs to another public
    // key.
    KeyLines a = fresh_identity("");
    KeyLines b = fresh_identity("");
    KeyLines g = fresh_identity("gm");
    std::string flipped = a.secret;
    // The digit is sure to change and stays hex: a leading 0 becomes 1, a leading 7 becomes 0.
    // Length and format are kept, so only the match with a.pub is broken.
    flipped[0] = flipped[0] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"not hex", "this is not a key\nnor is this\n"},
        {"secret does not fit the public key", flipped + "\n" + a.pub + "\n"},
        {"two secret-sized lines, neither fits", b.secret + "\n" + a.pub + "x\n" + a.secret.substr(2) + "00\n"},
        {"SM2 public key only", g.pub + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        fs::path file = identity_file(t.path());
        write_file(file, c.content);
        auto opened = EngineHandle::open(t.path().string());
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().find("初始化本机身份失败"), std::string::npos) << opened.error();
        EXPECT_NE(opened.error().find("identity.txt"), std::string::npos) << opened.error();
        EXPECT_EQ(read_file(file), c.content);
        // A default-made iterator is the end, so the distance counts entries. The one is
        // identity.txt itself; a backup or a temporary file would make it two.
        EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
            << "nothing beside it";
    }
}

TEST(IdentityFile, OneThatCannotBeOpenedIsAnErrorNotANewIdentity) {
    TempDir t;
    // Permission bits would not stop a test run as root; a folder cannot be read as a file by any
    // user.
    fs::create_directories(identity_file(t.path()));  // a folder where the file belongs
    auto opened = EngineHandle::open(t.path().string());
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("身份文件无法读取"), std::string::npos) << opened.error();
    EXPECT_TRUE(fs::is_directory(identity_file(t.path())));
}

TEST(StateFiles, AnUnreadableFriendBookOrChatLogStopsTheStart) {
    for (const auto& [file, word] : {std::pair{&engine::friends_file, "好友簿"}, {&engine::chat_file, "聊天记录"}}) {
        SCOPED_TRACE(word);
        TempDir t;
        { TestEngine first(t.path()); }
        fs::path path = (*file)(t.path());
        fs::remove(path);
        // The folder inside keeps the path from being removed like a file or an empty folder, and
        // the last check can tell whether the start cleared it away.
        fs::create_directories(path / "in-the-way");
        auto opened = EngineHandle::open(t.path().string());
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().find(word), std::string::npos) << opened.error();
        EXPECT_TRUE(fs::exists(path / "in-the-way"));
    }
}
