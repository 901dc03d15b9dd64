// Strangers who connect and then trickle, idle or leave a friend request unanswered.
// A friend's text still gets through while they hold on, and a stranger that
// never finishes setting up is cut at the setup deadline.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <thread>

#include "engine/engine.h"
#include "scripted_peer.h"
#include "tests/support/netns.h"

using namespace kestro;
using namespace kestro::test;
using Clock = std::chrono::steady_clock;

namespace {

// Open as long as the engine has not closed or reset it (whatever the
// engine sent before is read and dropped).
bool still_open(const platform::TcpStream& s) {
    char buf[4096];
    while (true) {
        ssize_t r = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) continue;
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

bool eventually_closed(const platform::TcpStream& s) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (still_open(s)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

platform::TcpStream raw_connect(uint16_t port) {
    auto s = platform::TcpStream::connect(*platform::SocketAddr::parse("127.0.0.1:" + std::to_string(port)));
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
}

class Strangers : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        root = t.path() / "b";
        { TestEngine first(root); }
        pal.write_into_book(root, "");
        b = std::make_unique<TestEngine>(root);
        pal.trust(b->device_id(), root, "");
        port = b->listen();
    }
    void TearDown() override {
        quit = true;
        for (auto& th : threads) th.join();
    }

    // The friend connects and sends one text; the engine must show it.
    void friend_says(const std::string& text) {
        threads.emplace_back([this, text] {
            auto opened = connect_as_friend(pal, port);
            ASSERT_TRUE(opened) << opened.error().display();
            ASSERT_TRUE(opened->session.send(FrameKind::SessionText, kControlStream, as_bytes(text)));
            auto close = opened->session.recv();
            EXPECT_TRUE(close && close->kind == FrameKind::Close);
        });
    }

    // Connects, announces the longest handshake key there may be and then
    // sends it one byte at a time: every read of the engine gets something.
    // The stream lives as long as the fixture, beyond the thread.
    platform::TcpStream& trickler() {
        platform::TcpStream& s = held.emplace_back(raw_connect(port));
        const std::uint8_t len[2] = {0x00, 0xff};
        EXPECT_TRUE(s.write_all(ByteView(len, 2)));
        threads.emplace_back([this, &s] {
            for (int i = 0; i < 255 && !quit; ++i) {
                if (!s.write_all(as_bytes("x"))) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        return s;
    }

    bool text_arrived(const std::string& text) {
        auto ev = b->wait_for(KESTRO_EVENT_MESSAGE_RECEIVED, std::chrono::seconds(10));
        return ev && ev->text.find(text) != std::string::npos;
    }

    TempDir t;
    fs::path root;
    ScriptedPeer pal{"好友"};
    std::unique_ptr<TestEngine> b;
    uint16_t port = 0;
    std::atomic<bool> quit{false};
    std::deque<platform::TcpStream> held;
    std::vector<std::thread> threads;
};

}  // namespace

TEST_F(Strangers, ATricklingStrangerDoesNotHoldUpAFriend) {
    platform::TcpStream& trickling = trickler();
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_PEER_CONNECTED));
    friend_says("先到先得");
    EXPECT_TRUE(text_arrived("先到先得"));
    EXPECT_TRUE(still_open(trickling));
}

TEST_F(Strangers, IdleStrangersQueuedFirstDoNotHoldUpAFriend) {
    std::vector<platform::TcpStream> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(raw_connect(port));
    friend_says("排在后面");
    EXPECT_TRUE(text_arrived("排在后面"));
    for (auto& s : idle) EXPECT_TRUE(still_open(s));
}

TEST_F(Strangers, AFriendRequestAwaitingTheUserDoesNotHoldUpAFriend) {
    ScriptedPeer stranger{"陌生人"};
    auto stream = raw_connect(port);
    auto opened = engine::open_session(stranger.shared().identity().suite, std::move(stream), true);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(engine::exchange_intro(stranger.shared(), opened->session));
    ASSERT_TRUE(opened->session.send(FrameKind::FriendRequest, kControlStream, as_bytes("陌生人 请求添加你为好友")));
    // The comparison code is on the screen; nobody answers it, and the
    // stranger says nothing more.
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_SAS_CODE));
    friend_says("照常送达");
    EXPECT_TRUE(text_arrived("照常送达"));
    auto held = opened->session.stream().try_clone();
    ASSERT_TRUE(held);
    EXPECT_TRUE(still_open(*held));
    // The question is still open for the user and is answered as before.
    EXPECT_EQ(kestro_gui_confirm(b->h(), false), 0) << last_error();
}

TEST_F(Strangers, OneThatNeverFinishesSettingUpIsCutAtTheDeadline) {
    engine::engine_of(b->h())->shared().setup_deadline = std::chrono::seconds(1);
    platform::TcpStream& trickling = trickler();
    EXPECT_TRUE(b->wait_for_text(KESTRO_EVENT_ERROR, "策略拒绝：对端未在 1 秒内完成握手与身份确认，已断开"))
        ;
    EXPECT_TRUE(eventually_closed(trickling));
    // The engine is free again and a friend gets through.
    friend_says("之后也行");
    EXPECT_TRUE(text_arrived("之后也行"));
}

TEST_F(Strangers, StopAndFreeEndEveryConnectionPromptly) {
    std::vector<platform::TcpStream> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(raw_connect(port));
    ScriptedPeer stranger{"陌生人"};
    auto opened = engine::open_session(stranger.shared().identity().suite, raw_connect(port), true);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(engine::exchange_intro(stranger.shared(), opened->session));
    ASSERT_TRUE(opened->session.send(FrameKind::FriendRequest, kControlStream, as_bytes("hello")));
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_SAS_CODE));
    auto t0 = Clock::now();
    EXPECT_EQ(kestro_gui_stop(b->h()), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE(kestro_gui_is_busy(b->h()));
    for (auto& s : idle) EXPECT_TRUE(eventually_closed(s));
    port = b->listen();
    idle.push_back(raw_connect(port));
    t0 = Clock::now();
    b->close();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
}
