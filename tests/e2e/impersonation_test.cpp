// Someone who can take over a friend's address but does not hold the
// friend's identity secret. The friend's public key is no secret (every
// introduction carries it), so the impostor announces it; what it cannot do
// is answer the key confirmation, not even by sending back the tag it was
// just given.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e_support.h"

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;

namespace {

// What the impostor saw after the key confirmation.
struct Haul {
    std::vector<FrameKind> kinds;
    std::string text;
};

// Accepts one connection at the friend's address and plays the friend:
// its device id and public key, a secret of its own, and the initiator's
// own tag sent back as the answer.
Haul impostor_at(platform::TcpListener& listener, const engine::LocalIdentity& real) {
    Haul haul;
    auto accepted = listener.accept_wait(30s);
    if (!accepted || !*accepted) return haul;
    engine::LocalIdentity fake;
    fake.suite = real.suite;
    fake.public_key = real.public_key;
    fake.device_id = real.device_id;
    fake.secret = std::make_shared<const SecretBytes>(Bytes(32, 0x42));
    engine::Shared shared(std::move(fake), "真机", engine::Social{});
    auto opened = engine::open_session(real.suite, std::move(**accepted), false);
    if (!opened) return haul;
    auto peer = engine::exchange_intro(shared, opened->session);
    if (!peer) return haul;
    auto confirm = opened->session.recv();
    if (!confirm || confirm->kind != FrameKind::KeyConfirm) return haul;
    if (!opened->session.send(FrameKind::KeyConfirm, kControlStream, confirm->payload)) return haul;
    for (;;) {
        auto f = opened->session.recv();
        if (!f) break;
        haul.kinds.push_back(f->kind);
        if (f->kind == FrameKind::SessionText) haul.text = std::string(as_text(f->payload));
    }
    return haul;
}

}  // namespace

TEST(Impersonation, EchoingTheInitiatorsTagDoesNotPassForTheFriend) {
    KESTRO_REQUIRE_NETNS();
    auto listener = platform::TcpListener::bind(loopback(0));
    ASSERT_TRUE(listener);
    const std::uint16_t port = listener->local_addr()->port;
    FakePeer friend_b("真机");
    TempRoot ra;
    const fs::path root_a = ra.path() / "a";
    // A knows B as a friend at the address the impostor now holds.
    friend_b.pin_with(root_a, 0, addr_of(port));
    TestEngine a(root_a);

    Haul haul;
    std::thread impostor([&] { haul = impostor_at(*listener, friend_b.shared().identity()); });
    ASSERT_EQ(kestro_gui_send_text(a.h(), friend_b.device_id().c_str(), "只给真机看的内容"), 0) << last_error();
    auto warn = a.wait_for(KESTRO_EVENT_ERROR, 30s);
    impostor.join();
    ASSERT_TRUE(warn) << "the sender accepted the impostor";
    EXPECT_EQ(warn->text, "好友身份确认失败：对方无法证明持有该身份密钥（疑似中间人），已中止");
    auto err = a.wait_for(KESTRO_EVENT_ERROR, 30s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "协议错误：对端身份标签不符");
    ASSERT_TRUE(a.wait_idle());
    EXPECT_TRUE(haul.kinds.empty()) << "the impostor received " << haul.kinds.size() << " frames: " << haul.text;
    EXPECT_FALSE(a.saw(KESTRO_EVENT_NOTICE, "身份确认通过，开始发送…"));
}
