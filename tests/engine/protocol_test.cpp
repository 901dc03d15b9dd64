// Engine protocol versions between old and new engines, and impostors.
// An engine that speaks only protocol 1 still pairs, texts and sends files
// with one that speaks 2; a friend confirmed over 2 is never served over 1
// again; a reflecting impostor gets nothing.
#include <gtest/gtest.h>

#include <thread>

#include "engine/engine.h"
#include "scripted_peer.h"
#include "tests/support/netns.h"

using namespace kestro;
using namespace kestro::test;
using platform::SocketAddr;
using platform::TcpListener;

namespace {

// Awaited by the impersonation test when the impostor offers protocol 2: the version is then
// acceptable, so the refusal has to come from the failed proof of the key.
const char* kImpersonation = "好友身份确认失败：对方无法证明持有该身份密钥（疑似中间人），已中止";

// `name` is what the refusing engine calls the friend, so the same text serves whether that engine
// dialled or was dialled.
std::string downgrade_text(const std::string& name) {
    return "「" + name + "」已使用协议 2，这次连接的对方却只提供协议 1：可能是冒充者，已中止，未发送任何内容";
}

// Writes straight into the engine's shared state, so a running engine can turn from old to new and
// back without a restart, keeping its friends and chats.
void set_protocol(TestEngine& e, std::uint8_t v) { engine::engine_of(e.h())->shared().protocol = v; }

// Both engines listen, so either side can open the connection; the tests use this to let the old
// engine dial in one case and answer in another.
class ProtocolVersions : public NamedPair {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        NamedPair::SetUp();
        // A fatal failure inside the base SetUp only returns from that function; without this
        // check the lines below could use engines that were never made.
        if (HasFatalFailure()) return;
        port_a = a->listen();
        port_b = b->listen();
    }

    // `to_port` must be the port `to` listens on. Both sides must show the code before either
    // confirms, and the dialled side also has to accept the friend request. Waiting for both to be
    // idle at the end keeps the pairing session from overlapping with what the test does next.
    void pair(TestEngine& from, TestEngine& to, uint16_t to_port) {
        ASSERT_EQ(kestro_gui_add_friend(from.h(), loopback_address(to_port).c_str()), 0) << last_error();
        ASSERT_TRUE(from.wait_for(KESTRO_EVENT_SAS_CODE));
        ASSERT_TRUE(to.wait_for(KESTRO_EVENT_SAS_CODE));
        ASSERT_EQ(kestro_gui_confirm(to.h(), true), 0);
        ASSERT_EQ(kestro_gui_confirm(from.h(), true), 0);
        ASSERT_TRUE(to.wait_for(KESTRO_EVENT_INCOMING_FRIEND_REQUEST));
        ASSERT_EQ(kestro_gui_answer_friend_request(to.h(), true), 0);
        ASSERT_TRUE(from.wait_for(KESTRO_EVENT_FRIEND_ADDED));
        ASSERT_TRUE(to.wait_for(KESTRO_EVENT_FRIEND_ADDED));
        ASSERT_TRUE(from.wait_idle());
        ASSERT_TRUE(to.wait_idle());
    }

    // A result of 0 from the send only means the text was taken on; delivery is seen by polling
    // the receiver for up to 20 seconds. `msg` must not occur in an earlier text to the same
    // engine, or the wait ends at once on the old event.
    void text(TestEngine& from, TestEngine& to, const std::string& msg) {
        ASSERT_EQ(kestro_gui_send_text(from.h(), to.device_id().c_str(), msg.c_str()), 0) << last_error();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!received(to, msg) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(received(to, msg)) << msg;
        ASSERT_TRUE(from.wait_idle());
    }

    // Looks through the whole event history for a substring and waits for nothing, so a false
    // result means something only once the engines are idle.
    bool received(TestEngine& e, const std::string& msg) {
        for (const auto& ev : e.all_events()) {
            if (ev.kind == KESTRO_EVENT_MESSAGE_RECEIVED && ev.text.find(msg) != std::string::npos) return true;
        }
        return false;
    }

    // The source is written under `ra` whichever engine sends. The landed file is looked up by its
    // bare name, so the folder the receiver chose does not matter, but each call for one receiver
    // needs a name of its own.
    void file(TestEngine& from, TestEngine& to, const std::string& name, const std::string& content) {
        fs::path src = ra.path() / "src" / name;
        write_file(src, content);
        // Must stay a named variable: `paths` holds a pointer into it until the send call returns.
        std::string p = src.string();
        const char* paths[] = {p.c_str()};
        ASSERT_EQ(kestro_gui_send_files(from.h(), to.device_id().c_str(), paths, 1), 0) << last_error();
        ASSERT_TRUE(to.wait_for(KESTRO_EVENT_BATCH_DONE));
        ASSERT_TRUE(from.wait_for(KESTRO_EVENT_BATCH_DONE));
        ASSERT_TRUE(from.wait_idle());
        bool found = false;
        for (const auto& rel : landed_files(to.root())) {
            if (rel.filename() == name) found = read_file(to.root() / rel) == content;
        }
        EXPECT_TRUE(found) << name << " did not land intact";
    }

    std::string friends(TestEngine& e) { return take_string(kestro_gui_friends_json(e.h())); }

    uint16_t port_a = 0, port_b = 0;
};

// The stages build on each other: pairing over 1 leaves a friend that may still move up, the first
// session over 2 pins it, and only that pin makes the last return to 1 an error. Reordering them
// changes what is tested.
TEST_F(ProtocolVersions, ProtocolOneEngineExchangesEverythingAndUpgradesOnlyWhenBothSpeakTwo) {
    set_protocol(*b, 1);
    // The new engine dials the old one: it falls back to 1 on the old
    // engine's authentic protocol-1 answer.
    pair(*a, *b, port_b);
    EXPECT_TRUE(a->saw(KESTRO_EVENT_NOTICE, "对方只支持协议 1，改用协议 1 重新连接…"));
    EXPECT_NE(friends(*a).find("\"proto\":1"), std::string::npos) << friends(*a);
    EXPECT_NE(friends(*b).find("\"proto\":1"), std::string::npos) << friends(*b);

    // Only the first connection offered 2; after the old engine's answer
    // the new one dials it in 1 directly, so the old one refuses nothing
    // more.
    auto refusals = [&] {
        // Counts over all of b's events so far, so the number never says when a refusal happened;
        // the test compares a count taken after pairing with one taken after the transfers.
        std::size_t n = 0;
        for (const auto& e : b->all_events()) {
            if (e.kind == KESTRO_EVENT_ERROR && e.text.find("协议版本不匹配") != std::string::npos) ++n;
        }
        return n;
    };
    const std::size_t refused_while_pairing = refusals();
    // The one refusal is b turning down a's opening offer of 2; a's second dial, in 1, is the one
    // that paired.
    EXPECT_EQ(refused_while_pairing, 1u);
    text(*a, *b, "新到旧");
    text(*b, *a, "旧到新");
    file(*a, *b, "to-old.bin", random_bytes(300000, 1));
    file(*b, *a, "to-new.bin", random_bytes(200000, 2));
    // Still 1 after two texts and two files, sent in both directions: a further dial in 2 would
    // have raised it.
    EXPECT_EQ(refusals(), refused_while_pairing);
    EXPECT_EQ(friends(*a).find("\"proto\":2"), std::string::npos) << friends(*a);

    // The old engine is updated: the first session over 2 pins both sides.
    set_protocol(*b, 2);
    // A single ordinary text is enough to move both records from 1 to 2; no new pairing takes
    // place.
    text(*a, *b, "升级后");
    EXPECT_NE(friends(*a).find("\"proto\":2"), std::string::npos) << friends(*a);
    EXPECT_NE(friends(*b).find("\"proto\":2"), std::string::npos) << friends(*b);

    // Going back to 1 is now refused on both sides, before any content.
    set_protocol(*b, 1);
    // The send itself still succeeds, because the refusal only arises once the connection is made
    // and is reported as an event.
    ASSERT_EQ(kestro_gui_send_text(a->h(), b->device_id().c_str(), "不应送达"), 0);
    ASSERT_TRUE(a->wait_for_text(KESTRO_EVENT_ERROR, downgrade_text("乙机")));
    ASSERT_TRUE(a->wait_idle());
    // Both engines must have finished before the next check, since a text still on its way would
    // also look like one that was not received.
    ASSERT_TRUE(b->wait_idle());
    EXPECT_FALSE(received(*b, "不应送达"));
    // The refused text stays in the sender's chat, marked as failed, rather than vanishing.
    EXPECT_NE(take_string(kestro_gui_chat_json(a->h(), b->device_id().c_str())).find("\"failed\""),
              std::string::npos);
}

TEST_F(ProtocolVersions, OldEngineDiallingPairsOverOne) {
    set_protocol(*b, 1);
    // With the old engine dialling, the offer is 1 from the start, so the new engine has to accept
    // it as the answering side. The later text from a then makes the new engine the sender to a
    // friend known over 1.
    pair(*b, *a, port_a);
    EXPECT_NE(friends(*a).find("\"proto\":1"), std::string::npos) << friends(*a);
    text(*b, *a, "旧机先开口");
    text(*a, *b, "新机回话");
}

TEST_F(ProtocolVersions, PairingBetweenNewEnginesPinsTwoAtOnce) {
    pair(*a, *b, port_b);
    EXPECT_NE(friends(*a).find("\"proto\":2"), std::string::npos) << friends(*a);
    EXPECT_NE(friends(*b).find("\"proto\":2"), std::string::npos) << friends(*b);
    // No fallback notice may appear, which shows that 2 was agreed directly and not after a detour
    // through 1.
    EXPECT_FALSE(a->saw(KESTRO_EVENT_NOTICE, "对方只支持协议 1，改用协议 1 重新连接…"));
    file(*a, *b, "new.bin", random_bytes(100000, 3));
}

// A machine at a friend's address that knows the friend's id and public
// key (both are announced in the clear of every introduction) but not its
// secret.
struct Impostor {
    // Takes over the friend's whole identity and swaps in a stranger's secret, so id and public
    // key match what the victim has stored while any proof of the key must fail. Its friend book
    // and chat log start empty.
    explicit Impostor(ScriptedPeer& victim_friend) {
        ScriptedPeer stranger("冒充者");
        engine::LocalIdentity id = victim_friend.shared().identity();
        id.secret = stranger.shared().identity().secret;
        engine::Social social{FriendBook{}, ChatLog{}, engine::friends_file(root.path()),
                              engine::chat_file(root.path())};
        shared = std::make_shared<engine::Shared>(std::move(id), "真好友", std::move(social));
    }
    // Declared before `shared` so that the folder exists when the constructor builds the paths,
    // and is removed only after this object's hold on `shared` is gone.
    TempDir root;
    std::shared_ptr<engine::Shared> shared;
};

// An empty result from accept means nobody has connected yet, so it tries 500 times, 20 ms apart,
// about 10 seconds in all. The limit lets the scripted thread end even if the engine never dials.
Result<platform::TcpStream> accept_one(TcpListener& listener) {
    for (int i = 0; i < 500; ++i) {
        auto got = listener.accept();
        if (!got) return fail(got.error());
        if (*got) return std::move(**got);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail(KestroError::io("nobody connected"));
}

class Impersonation : public ::testing::Test {
protected:
    void SetUp() override { KESTRO_REQUIRE_NETNS(); }
};

TEST_F(Impersonation, ReflectingImpostorGetsNothingOverTwoAndOneIsRefused) {
    for (std::uint8_t offered : {2, 1}) {
        SCOPED_TRACE(int(offered));
        TempDir t;
        ScriptedPeer real("真好友");
        Impostor impostor(real);
        // An impostor does not say that it speaks 2.
        impostor.shared->protocol = 1;
        // Port 0 lets the system pick a free one; the listener must be bound before the friend is
        // stored, because the record carries its address.
        auto listener = TcpListener::bind(*SocketAddr::parse("127.0.0.1:0"));
        ASSERT_TRUE(listener);
        std::string addr = loopback_address(listener->local_addr()->port);
        fs::path root = t.path() / "a";
        { TestEngine first(root); }
        // The short-lived first engine has set up the root and is gone by now. The friend is
        // written to disk before the second engine starts, so that it loads a friend already
        // confirmed over 2.
        FriendBook book = FriendBook::load(engine::friends_file(root));
        book.upsert(Friend{real.device_id(), "真好友", addr, real.public_hex(), 1, 2});
        ASSERT_TRUE(book.save(engine::friends_file(root)));
        TestEngine a(root);

        // Filled by the scripted thread and read only after the join, so it needs no lock.
        std::vector<FrameKind> got_after_intro;
        std::thread scripted([&] {
            // Two rounds, because the first connection may end at the introduction; the second is
            // the dialler's retry.
            for (int attempt = 0; attempt < 2; ++attempt) {
                auto stream = accept_one(*listener);
                if (!stream) return;
                auto opened = engine::open_session(CryptoSuiteId::International, std::move(*stream), false, offered);
                if (!opened) return;
                auto ident = engine::exchange_intro(*impostor.shared, opened->session);
                if (!ident) continue;  // the dialler's protocol-2 introduction; it retries
                // Runs until receiving fails, which is how the thread notices that the engine has
                // hung up.
                while (true) {
                    auto f = opened->session.recv();
                    if (!f) return;
                    got_after_intro.push_back(f->kind);
                    // Echo the dialler's own tag: under protocol 1 that passes.
                    if (f->kind == FrameKind::KeyConfirm) {
                        (void)opened->session.send(FrameKind::KeyConfirm, kControlStream, f->payload);
                    }
                }
            }
        });
        ASSERT_EQ(kestro_gui_send_text(a.h(), real.device_id().c_str(), "机密"), 0) << last_error();
        // Offered 2, the session gets as far as the key proof and fails there on the echoed tag;
        // offered 1, it is stopped earlier because of the friend's pin.
        const std::string want = offered == 2 ? kImpersonation : downgrade_text("真好友");
        EXPECT_TRUE(a.wait_for_text(KESTRO_EVENT_ERROR, want));
        ASSERT_TRUE(a.wait_idle());
        scripted.join();
        for (FrameKind k : got_after_intro) EXPECT_NE(k, FrameKind::SessionText);
        if (offered == 1) {
            EXPECT_TRUE(got_after_intro.empty()) << "the old protocol must not even see a tag";
        }
        EXPECT_NE(take_string(kestro_gui_chat_json(a.h(), real.device_id().c_str())).find("\"failed\""),
                  std::string::npos);
    }
}

// The same pin seen from the answering side: here the impostor dials and the engine under test
// listens, so the stored friend needs no address.
TEST_F(Impersonation, FriendPinnedAtTwoDiallingInOverOneIsRefused) {
    TempDir t;
    ScriptedPeer peer("来客");
    fs::path root = t.path() / "a";
    { TestEngine first(root); }
    FriendBook book = FriendBook::load(engine::friends_file(root));
    book.upsert(Friend{peer.device_id(), "来客", "", peer.public_hex(), 1, 2});
    ASSERT_TRUE(book.save(engine::friends_file(root)));
    TestEngine a(root);
    uint16_t port = a.listen();
    peer.trust(a.device_id(), root, "");
    // An impostor does not say that it speaks 2.
    peer.shared().protocol = 1;

    auto stream = platform::TcpStream::connect(*SocketAddr::parse(loopback_address(port)));
    ASSERT_TRUE(stream);
    // The `true` marks this end as the one that dials, where the accepting script above passes
    // `false`; the 1 is the version offered.
    auto opened = engine::open_session(CryptoSuiteId::International, std::move(*stream), true, 1);
    ASSERT_TRUE(opened);
    auto ident = engine::exchange_intro(peer.shared(), opened->session);
    // The introduction itself must succeed: the refusal is expected only at the key confirmation
    // that follows, once the engine knows which friend is claimed.
    ASSERT_TRUE(ident) << ident.error().display();
    auto confirmed = engine::key_confirm_as_initiator(peer.shared(), opened->session, opened->outcome, *ident);
    EXPECT_FALSE(confirmed);
    EXPECT_TRUE(a.wait_for_text(KESTRO_EVENT_ERROR, downgrade_text("来客")));
}

}  // namespace
