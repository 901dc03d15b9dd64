// A man in the middle between two engines.
// A relay runs a handshake of its own with each side and passes every frame
// on. During pairing the two users see different comparison codes, and even
// if they confirm anyway the confirmation tokens do not match; between known
// friends the key confirmation fails with its warning and nothing is
// delivered.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "e2e_support.h"

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;

namespace {

const char* kTagWarning = "好友身份确认失败：对方无法证明持有该身份密钥（疑似中间人），已中止";

// Listens on a port of its own and forwards each connection to `target`:
// byte for byte while transparent, or as a man in the middle once
// `intercept` is set.
class Relay {
public:
    Relay(std::uint16_t target, CryptoSuiteId suite) : target_(target), suite_(suite) {
        auto l = platform::TcpListener::bind(loopback(0));
        EXPECT_TRUE(l);
        port_ = l->local_addr()->port;
        accept_thread_ = std::thread([this, listener = std::move(*l)]() mutable { accept_loop(listener); });
    }
    ~Relay() {
        stop_ = true;
        accept_thread_.join();
        for (auto& t : workers_) t.join();
    }

    std::uint16_t port() const { return port_; }
    std::atomic<bool> intercept{false};
    std::atomic<int> intercepted{0};
    // The next connection is answered by the relay itself as a protocol-1
    // engine would answer; the ones after it pass through untouched.
    std::atomic<bool> downgrade_next{false};

private:
    void accept_loop(platform::TcpListener& listener) {
        while (!stop_) {
            auto c = listener.accept_wait(50ms);
            if (!c || !*c) continue;
            workers_.emplace_back([this, s = std::move(**c)]() mutable { serve(std::move(s)); });
        }
    }

    void serve(platform::TcpStream from_a) {
        if (downgrade_next.exchange(false)) {
            answer_as_protocol_one(std::move(from_a));
            return;
        }
        auto to_b = platform::TcpStream::connect(loopback(target_));
        if (!to_b) return;
        (void)from_a.set_read_timeout(60s);
        (void)to_b->set_read_timeout(60s);
        if (intercept) {
            intercept_pair(std::move(from_a), std::move(*to_b));
        } else {
            pipe_pair(from_a, *to_b);
        }
    }

    // Byte-for-byte forwarding in both directions until both sides close.
    static void pipe_pair(platform::TcpStream& x, platform::TcpStream& y) {
        auto pump = [](platform::TcpStream& in, platform::TcpStream& out) {
            std::uint8_t buf[65536];
            for (;;) {
                auto n = in.read_some(buf);
                if (!n || *n == 0 || !out.write_all(ByteView(buf, *n))) break;
            }
            ::shutdown(out.native_handle(), SHUT_WR);
        };
        std::thread back([&] { pump(y, x); });
        pump(x, y);
        back.join();
    }

    // A handshake of its own, then a protocol-1 introduction sealed under
    // its keys: an authentic protocol-1 answer as far as the dialler can
    // tell, which makes it try again in 1.
    void answer_as_protocol_one(platform::TcpStream from_a) {
        auto kx = key_exchange_for(suite_).value();
        CryptoProvider p = provider_for(suite_);
        auto with_a = handshake(from_a, *kx, *p.kdf, false);
        if (!with_a) return;
        ++intercepted;
        SecureSession sa = SecureSession::negotiated(std::move(from_a), provider_for(suite_), suite_,
                                                     ChannelKind::LanDirect, *with_a, false, Frame::kVersion1);
        Bytes intro(16, 0x5a);
        const ByteView key = with_a->local_public.raw();
        const std::string name = "乙机";
        intro.push_back(0);
        intro.push_back(static_cast<std::uint8_t>(key.size()));
        intro.insert(intro.end(), key.begin(), key.end());
        intro.push_back(0);
        intro.push_back(static_cast<std::uint8_t>(name.size()));
        intro.insert(intro.end(), name.begin(), name.end());
        (void)sa.send(FrameKind::PeerIntro, kControlStream, intro);
        (void)sa.recv();
    }

    // Its own handshake with each side, then every frame decrypted and
    // sealed again for the other side.
    void intercept_pair(platform::TcpStream from_a, platform::TcpStream to_b) {
        auto kx = key_exchange_for(suite_).value();
        CryptoProvider p = provider_for(suite_);
        auto with_a = handshake(from_a, *kx, *p.kdf, false);
        auto with_b = handshake(to_b, *kx, *p.kdf, true);
        if (!with_a || !with_b) return;
        ++intercepted;
        // It speaks the engines' own protocol to each side.
        SecureSession sa = SecureSession::negotiated(std::move(from_a), provider_for(suite_), suite_,
                                                     ChannelKind::LanDirect, *with_a, false, Frame::kVersion);
        SecureSession sb = SecureSession::negotiated(std::move(to_b), provider_for(suite_), suite_,
                                                     ChannelKind::LanDirect, *with_b, true, Frame::kVersion);
        auto pump = [](SecureSession& in, SecureSession& out) {
            for (;;) {
                auto f = in.recv();
                if (!f || !out.send_permitting_empty(f->kind, f->stream_id, f->payload)) break;
            }
            ::shutdown(out.stream().native_handle(), SHUT_WR);
        };
        std::thread back([&] { pump(sb, sa); });
        pump(sa, sb);
        back.join();
    }

    std::uint16_t target_;
    CryptoSuiteId suite_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    std::vector<std::thread> workers_;
};

class ManInTheMiddle : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        a = std::make_unique<TestEngine>(ra.path() / "a");
        b = std::make_unique<TestEngine>(rb.path() / "b");
        ASSERT_EQ(kestro_gui_set_name(a->h(), "甲机"), 0);
        ASSERT_EQ(kestro_gui_set_name(b->h(), "乙机"), 0);
        port_b = b->listen();
        relay = std::make_unique<Relay>(port_b, CryptoSuiteId::International);
    }
    void TearDown() override {
        // The engines go first so that the relay's connections end.
        a.reset();
        b.reset();
        relay.reset();
    }

    TempDir ra, rb;
    std::unique_ptr<TestEngine> a, b;
    std::unique_ptr<Relay> relay;
    std::uint16_t port_b = 0;
};

}  // namespace

TEST_F(ManInTheMiddle, PairingShowsDifferentCodesAndConfirmingAnywayStoresNothing) {
    relay->intercept = true;
    ASSERT_EQ(kestro_gui_add_friend(a->h(), addr_of(relay->port()).c_str()), 0);
    auto sas_a = a->wait_for(KESTRO_EVENT_SAS_CODE);
    auto sas_b = b->wait_for(KESTRO_EVENT_SAS_CODE);
    ASSERT_TRUE(sas_a && sas_b);
    EXPECT_EQ(relay->intercepted.load(), 1);
    EXPECT_NE(sas_a->text, sas_b->text) << "both users would see the same code through a man in the middle";
    // Careless users who confirm anyway: this relay passes the confirmation
    // tokens on unchanged, and tokens bound to two different sessions give it
    // away. (A relay that knows the protocol can compute both tokens itself:
    // comparing the codes is what protects a pairing.)
    ASSERT_EQ(kestro_gui_confirm(a->h(), 1), 0);
    ASSERT_EQ(kestro_gui_confirm(b->h(), 1), 0);
    auto err_a = a->wait_for(KESTRO_EVENT_ERROR, 30s);
    auto err_b = b->wait_for(KESTRO_EVENT_ERROR, 30s);
    ASSERT_TRUE(err_a && err_b);
    // B sends its token first; A finds it does not match and hangs up, so B
    // sees either the mismatch or the connection ending.
    EXPECT_EQ(err_a->text, "协议错误：对端确认令牌不符，可能存在中间人，已中止");
    EXPECT_TRUE(err_b->text == "协议错误：对端确认令牌不符，可能存在中间人，已中止" ||
                err_b->text == "I/O 错误：连接已被对端关闭")
        << err_b->text;
    ASSERT_TRUE(a->wait_idle());
    ASSERT_TRUE(b->wait_idle());
    EXPECT_TRUE(events_of(*b, KESTRO_EVENT_INCOMING_FRIEND_REQUEST).empty());
    EXPECT_EQ(take_string(kestro_gui_friends_json(a->h())), "[]");
    EXPECT_EQ(take_string(kestro_gui_friends_json(b->h())), "[]");
}

// Two engines that both speak 2 pair through a relay that answers the first
// attempt as a protocol-1 engine and then passes the retry on untouched:
// both would see the same code and pin each other at 1. Each side's
// introduction says it speaks 2, so neither goes on, and nothing is paired.
TEST_F(ManInTheMiddle, ADowngradedFirstAttemptEndsThePairingOnBothSides) {
    relay->downgrade_next = true;
    ASSERT_EQ(kestro_gui_add_friend(a->h(), addr_of(relay->port()).c_str()), 0) << last_error();
    EXPECT_TRUE(a->wait_for_text(KESTRO_EVENT_ERROR,
                                 "「乙机」支持协议 2，这次连接却被降为协议 1：可能有人冒充或在中间篡改，已中止，未发送任何内容"));
    ASSERT_TRUE(a->wait_idle());
    ASSERT_TRUE(b->wait_idle());
    EXPECT_EQ(relay->intercepted.load(), 1);
    EXPECT_TRUE(a->saw(KESTRO_EVENT_NOTICE, "对方只支持协议 1，改用协议 1 重新连接…"));
    EXPECT_TRUE(events_of(*a, KESTRO_EVENT_SAS_CODE).empty());
    EXPECT_TRUE(events_of(*b, KESTRO_EVENT_SAS_CODE).empty());
    EXPECT_EQ(take_string(kestro_gui_friends_json(a->h())), "[]");
    EXPECT_EQ(take_string(kestro_gui_friends_json(b->h())), "[]");

    // The next attempt, without the relay's trick, pairs over 2.
    pair_engines(*a, *b, relay->port());
    EXPECT_NE(take_string(kestro_gui_friends_json(a->h())).find("\"proto\":2"), std::string::npos);
}

TEST_F(ManInTheMiddle, KnownFriendsRefuseTheRelayInTheKeyConfirmation) {
    // Paired through the relay while it only passes bytes along: the codes
    // match and A stores the relay's address for B.
    pair_engines(*a, *b, relay->port());
    EXPECT_EQ(relay->intercepted.load(), 0);
    const std::string id_a = a->device_id(), id_b = b->device_id();

    relay->intercept = true;
    ASSERT_EQ(kestro_gui_send_text(a->h(), id_b.c_str(), "机密内容"), 0) << last_error();
    auto warn_b = b->wait_for(KESTRO_EVENT_ERROR, 30s);
    ASSERT_TRUE(warn_b);
    EXPECT_EQ(warn_b->text, kTagWarning);
    auto err_b = b->wait_for(KESTRO_EVENT_ERROR, 30s);
    ASSERT_TRUE(err_b);
    EXPECT_EQ(err_b->text, "协议错误：对端身份标签不符");
    auto warn_a = a->wait_for(KESTRO_EVENT_ERROR, 30s);
    ASSERT_TRUE(warn_a);
    EXPECT_EQ(warn_a->text, kTagWarning);
    ASSERT_TRUE(a->wait_idle());
    ASSERT_TRUE(b->wait_idle());
    EXPECT_EQ(relay->intercepted.load(), 1);

    EXPECT_TRUE(events_of(*b, KESTRO_EVENT_MESSAGE_RECEIVED).empty());
    EXPECT_EQ(take_string(kestro_gui_chat_json(b->h(), id_a.c_str())).find("机密内容"), std::string::npos);
    EXPECT_NE(take_string(kestro_gui_chat_json(a->h(), id_b.c_str())).find("\"text\":\"机密内容\",\"state\":\"failed\""),
              std::string::npos);
    // Files are refused the same way and nothing lands.
    const fs::path src = ra.path() / "secret.pdf";
    write_file(src, random_bytes(100000, 3));
    auto end = send_and_wait(*a, *b, id_b, {src});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_ERROR);
    EXPECT_TRUE(landed_files(rb.path() / "b").empty());

    // The same friends without the relay in between still talk.
    relay->intercept = false;
    ASSERT_EQ(kestro_gui_send_text(a->h(), id_b.c_str(), "直连正常"), 0);
    auto msg = b->wait_for(KESTRO_EVENT_MESSAGE_RECEIVED, 30s);
    ASSERT_TRUE(msg);
    EXPECT_NE(msg->text.find("直连正常"), std::string::npos);
}
