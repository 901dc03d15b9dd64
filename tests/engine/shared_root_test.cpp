// Two processes on one data root, both adding friends and chat entries at
// the same time: neither loses the other's, and each sees the other's new
// friends when it looks one up.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/connect.h"
#include "engine/engine.h"
#include "engine/pairing_ops.h"
#include "engine_harness.h"

extern char** environ;

using namespace kestro;
using namespace kestro::test;

namespace {

constexpr int kRounds = 40;

std::string id_of(unsigned n) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return buf;
}

// One process's share: a friend and a message from it per round.
int add_friends_and_texts(const char* root, unsigned base) {
    KestroGuiEngine* h = kestro_gui_engine_new(root);
    if (h == nullptr) return 10;
    engine::Shared& shared = engine::engine_of(h)->shared();
    for (unsigned i = 0; i < kRounds; ++i) {
        std::string id = id_of(base + i);
        Friend f{id, "friend " + std::to_string(base + i), "10.0.0.1:47811", std::string(64, 'a'), 1};
        if (!engine::remember_friend(shared, f)) return 11;
        engine::push_chat(shared, id, ChatSide::Peer, ChatKind::Text, "hello " + std::to_string(base + i),
                          "delivered");
    }
    kestro_gui_engine_free(h);
    return 0;
}

const bool kIsSharedRootChild = [] {
    if (const char* root = std::getenv("KESTRO_SHARED_ROOT_CHILD")) std::_Exit(add_friends_and_texts(root, 0x1000));
    return false;
}();

}  // namespace

TEST(SharedDataRoot, TwoProcessesKeepEachOthersFriendsAndTexts) {
    ASSERT_FALSE(kIsSharedRootChild);
    TempRoot t;
    { TestEngine first(t.path()); }
    TestEngine mine(t.path());
    engine::Shared& shared = engine::engine_of(mine.h())->shared();

    std::string env = "KESTRO_SHARED_ROOT_CHILD=" + t.path().string();
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);

    for (unsigned i = 0; i < kRounds; ++i) {
        std::string id = id_of(0x2000 + i);
        Friend f{id, "mine " + std::to_string(i), "10.0.0.2:47811", std::string(64, 'b'), 1};
        ASSERT_TRUE(engine::remember_friend(shared, f));
        engine::push_chat(shared, id, ChatSide::Peer, ChatKind::Text, "mine " + std::to_string(i), "delivered");
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The files hold both processes' work.
    auto book = FriendBook::load_checked(engine::friends_file(t.path()));
    ASSERT_TRUE(book);
    auto log = ChatLog::load_checked(engine::chat_file(t.path()));
    ASSERT_TRUE(log);
    for (unsigned base : {0x1000u, 0x2000u}) {
        for (unsigned i = 0; i < kRounds; ++i) {
            EXPECT_TRUE(book->get(id_of(base + i))) << std::hex << base + i;
            EXPECT_EQ(log->with_peer(id_of(base + i)).size(), 1u) << std::hex << base + i;
        }
    }
    // This process knows the other's friends without a restart.
    EXPECT_EQ(engine::pinned_pub_hex(shared, id_of(0x1000 + kRounds - 1)), std::string(64, 'a'));
    EXPECT_NE(take_string(kestro_gui_friends_json(mine.h())).find(id_of(0x1000)), std::string::npos);
    // And a save of its own afterwards keeps them.
    engine::push_chat(shared, id_of(0x2000), ChatSide::Me, ChatKind::Text, "last", "sent");
    auto again = ChatLog::load_checked(engine::chat_file(t.path()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 2u * kRounds + 1);
}
