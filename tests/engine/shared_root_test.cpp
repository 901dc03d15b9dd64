// Two processes on one data root, both adding friends and chat entries at once.
// Neither loses the other's, and each sees the other's new friends when it
// looks one up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/chunk.h"
#include "crypto/registry.h"
#include "dedup/store.h"
#include "engine/connect.h"
#include "engine/engine.h"
#include "engine/pairing_ops.h"
#include "engine_harness.h"
#include "tests/support/child_process.h"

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

// One process's share of the dedup index: an entry per round, each saved
// at once as a landed file's is.
int index_files(const char* root, unsigned base) {
    auto store = ObjectStore::open(root);
    if (!store || !store->load()) return 20;
    CryptoProvider sha = provider_for(CryptoSuiteId::International);
    for (unsigned i = 0; i < kRounds; ++i) {
        std::string content = "content " + std::to_string(base + i);
        store->insert(ObjectStore::index_bytes("f" + std::to_string(base + i), as_bytes(content), *sha.digest,
                                               ChunkerConfig::standard()));
        if (!store->save_shared()) return 21;
    }
    return 0;
}

const bool kIsSharedRootChild = [] {
    if (const char* root = std::getenv("KESTRO_SHARED_ROOT_CHILD")) std::_Exit(add_friends_and_texts(root, 0x1000));
    if (const char* root = std::getenv("KESTRO_SHARED_INDEX_CHILD")) std::_Exit(index_files(root, 0x1000));
    return false;
}();

}  // namespace

TEST(SharedDataRoot, TwoProcessesKeepEachOthersFriendsAndTexts) {
    ASSERT_FALSE(kIsSharedRootChild);
    TempDir t;
    { TestEngine first(t.path()); }
    TestEngine mine(t.path());
    engine::Shared& shared = engine::engine_of(mine.h())->shared();

    ChildProcess child = spawn_self("KESTRO_SHARED_ROOT_CHILD=" + t.path().string());
    ASSERT_GT(child, 0);
    for (unsigned i = 0; i < kRounds; ++i) {
        std::string id = id_of(0x2000 + i);
        Friend f{id, "mine " + std::to_string(i), "10.0.0.2:47811", std::string(64, 'b'), 1};
        ASSERT_TRUE(engine::remember_friend(shared, f));
        engine::push_chat(shared, id, ChatSide::Peer, ChatKind::Text, "mine " + std::to_string(i), "delivered");
    }
    ASSERT_EQ(exit_code_of(child), 0);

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

TEST(SharedDataRoot, TwoProcessesKeepEachOthersDedupEntries) {
    ASSERT_FALSE(kIsSharedRootChild);
    TempDir t;
    ChildProcess child = spawn_self("KESTRO_SHARED_INDEX_CHILD=" + t.path().string());
    ASSERT_GT(child, 0);
    EXPECT_EQ(index_files(t.path().string().c_str(), 0x2000), 0);
    ASSERT_EQ(exit_code_of(child), 0);
    auto store = ObjectStore::open(t.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->load());
    EXPECT_EQ(store->entry_count(), 2u * kRounds);
}
