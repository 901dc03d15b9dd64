// Damaged records at the engine's door.
// A peer that has done a real handshake then sends a tampered, replayed, cut
// or oversized record, or stops in the middle of one. The receive loop
// reports each with its message, drops the connection and serves the next
// friend.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_support.h"

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;

namespace {

// Three of the cases below expect this same text, because a failed tag does not tell a changed
// payload from a changed header or a wrong key. Every suite other than Gm gets the AES-256-GCM
// wording.
std::string auth_text(CryptoSuiteId suite) {
    return suite == CryptoSuiteId::Gm ? "协议错误：SM4-GCM 解密或认证失败（数据被篡改或密钥不符）"
                                      : "协议错误：AES-256-GCM 解密或认证失败（数据被篡改或密钥不符）";
}

// Overwrites four bytes in place, most significant first, so `b` must already hold at least `at +
// 4` bytes. 33554433 becomes 02 00 00 01.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// Engine `b` is the receiver under test and `a` its paired friend; `fake` can finish a handshake
// but is never paired. The engines are declared after the temporary directories, so they are
// destroyed before them.
class DamagedRecords : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        a = std::make_unique<TestEngine>(ra.path() / "a");
        b = std::make_unique<TestEngine>(rb.path() / "b");
        port_b = b->listen();
        pair_engines(*a, *b, port_b);
        id_b = b->device_id();
    }

    // The next error the receiver reports, then its return to waiting.
    std::string next_error() {
        auto err = b->wait_for(KESTRO_EVENT_ERROR, 60s);
        // Waiting for idle keeps one case's connection from running into the next. It is an EXPECT
        // because gtest's ASSERT macros need a function returning void.
        EXPECT_TRUE(b->wait_idle(60s));
        return err ? err->text : "<no error event>";
    }

    // A friend's text still gets through afterwards.
    void friend_is_served(const std::string& text) {
        ASSERT_EQ(kestro_gui_send_text(a->h(), id_b.c_str(), text.c_str()), 0) << last_error();
        auto msg = b->wait_for(KESTRO_EVENT_MESSAGE_RECEIVED, 90s);
        ASSERT_TRUE(msg) << "the receiver no longer serves its friends";
        EXPECT_NE(msg->text.find(text), std::string::npos);
        ASSERT_TRUE(a->wait_idle(60s));
    }

    TempDir ra, rb;
    std::unique_ptr<TestEngine> a, b;
    std::uint16_t port_b = 0;
    std::string id_b;
    DialingPeer fake;
};

}  // namespace

TEST_F(DamagedRecords, EachDamagedRecordIsRefusedWithItsMessage) {
    const CryptoSuiteId suite = fake.suite();
    // The records below are protocol-1 records, so the peer introduces
    // itself as a protocol-1 engine would.
    fake.shared().protocol = 1;
    const Bytes intro = engine::encode_intro(engine::own_intro(fake.shared()));
    struct Case {
        const char* what;
        // A failed ASSERT inside one of these lambdas leaves only the lambda; the loop still goes
        // on to wait for the error.
        std::function<void(RecordMaker&, platform::TcpStream&)> send;
        std::string message;
    };
    const Case cases[] = {
        {"a flipped bit in the payload",
         [&](RecordMaker& m, platform::TcpStream& s) {
             Bytes rec = m.record(FrameKind::PeerIntro, kControlStream, intro);
             // Index 55: past the 4-byte length prefix and the 48-byte header, the fourth byte of
             // the payload.
             rec[4 + 48 + 3] ^= 0x01;
             ASSERT_TRUE(s.write_all(rec));
         },
         auth_text(suite)},
        {"a changed sequence number",
         [&](RecordMaker& m, platform::TcpStream& s) {
             Bytes rec = m.record(FrameKind::PeerIntro, kControlStream, intro);
             // This byte lies in the header, yet the expected message is the authentication
             // failure and not the replay one: the header is covered by the authentication too.
             rec[4 + 27] ^= 0x01;
             ASSERT_TRUE(s.write_all(rec));
         },
         auth_text(suite)},
        {"the introduction sent twice",
         [&](RecordMaker& m, platform::TcpStream& s) {
             Bytes rec = m.record(FrameKind::PeerIntro, kControlStream, intro);
             ASSERT_TRUE(s.write_all(rec));
             // The same bytes again, not a second call to `record`, so both copies carry sequence
             // number 0. The second would still authenticate; it is refused because 0 is not
             // greater than 0.
             ASSERT_TRUE(s.write_all(rec));
         },
         "协议错误：流 1 上的帧序号 0 不大于已收到的 0（重放或乱序）"},
        {"a record cut short",
         [&](RecordMaker& m, platform::TcpStream& s) {
             Bytes rec = m.record(FrameKind::PeerIntro, kControlStream, intro);
             ASSERT_TRUE(s.write_all(ByteView(rec).first(rec.size() / 2)));
             (void)s.shutdown();
         },
         "I/O 错误：连接已被对端关闭"},
        {"a record longer than any allowed",
         [&](RecordMaker& m, platform::TcpStream& s) {
             Bytes rec = m.record(FrameKind::PeerIntro, kControlStream, intro);
             // Only the prefix changes, and far fewer bytes follow than it announces. The length
             // has to be refused before the receiver waits for the body.
             put_u32(rec, 0, kMaxRecordLen + 1);
             ASSERT_TRUE(s.write_all(rec));
         },
         "协议错误：帧长度 33554433 非法（允许范围 64 ~ 33554432）"},
        {"a record shorter than a header",
         [&](RecordMaker&, platform::TcpStream& s) {
             // Ten bytes really follow the prefix, so the refusal is about the length 10 being
             // under 64 and not about missing data.
             Bytes rec(4 + 10, 0);
             put_u32(rec, 0, 10);
             ASSERT_TRUE(s.write_all(rec));
         },
         "协议错误：帧长度 10 非法（允许范围 64 ~ 33554432）"},
        {"a payload of another session's key",
         [&](RecordMaker&, platform::TcpStream& s) {
             SessionKey other{};
             other.fill(0x5A);
             // Well formed and of the right suite, but sealed under a key the receiver does not
             // hold; the maker passed in goes unused.
             RecordMaker stranger(suite, other);
             ASSERT_TRUE(s.write_all(stranger.record(FrameKind::PeerIntro, kControlStream, intro)));
         },
         auth_text(suite)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto opened = fake.open_raw(port_b);
        ASSERT_TRUE(opened) << opened.error().display();
        // Keyed with the session key just agreed, so each record would be valid but for its
        // damage. A new maker per connection starts the sequence at 0 again.
        RecordMaker maker(suite, opened->outcome.session_key);
        c.send(maker, opened->session.stream());
        // `opened` is still in scope here, so except in the cut-short case the error comes from
        // the record and not from this side hanging up.
        EXPECT_EQ(next_error(), c.message);
    }
    friend_is_served("after the damaged records");
    // None of them reached the conversation.
    std::string chat = take_string(kestro_gui_chat_json(b->h(), fake.device_id().c_str()));
    EXPECT_EQ(chat, "[]");
}

TEST_F(DamagedRecords, APeerThatStopsMidRecordIsDroppedAtTheSetupDeadline) {
    // Stops halfway through its introduction and keeps the connection open.
    // Setting up has a deadline of 20 s in all, whatever the socket timeouts.
    auto opened = fake.open_raw(port_b);
    ASSERT_TRUE(opened) << opened.error().display();
    RecordMaker maker(fake.suite(), opened->outcome.session_key);
    Bytes rec = maker.record(FrameKind::PeerIntro, kControlStream, engine::encode_intro(engine::own_intro(fake.shared())));
    // The receiver has the length and all but the last seven bytes, so it can neither finish the
    // record nor refuse it.
    ASSERT_TRUE(opened->session.stream().write_all(ByteView(rec).first(rec.size() - 7)));
    const auto stalled_at = std::chrono::steady_clock::now();
    // A friend comes along while the stalled peer still holds its connection,
    // and is served beside it.
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(kestro_gui_send_text(a->h(), id_b.c_str(), "排队的消息"), 0) << last_error();
    auto msg = b->wait_for(KESTRO_EVENT_MESSAGE_RECEIVED, 60s);
    ASSERT_TRUE(msg) << "the friend was held up by the stalled peer";
    EXPECT_NE(msg->text.find("排队的消息"), std::string::npos);
    // Under 15 s, the two seconds of sleep included, means the message arrived before the 20 s
    // deadline could have freed the receiver.
    EXPECT_LT(std::chrono::steady_clock::now() - stalled_at, 15s);
    auto err = b->wait_for(KESTRO_EVENT_ERROR, 60s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "策略拒绝：对端未在 20 秒内完成握手与身份确认，已断开");
    // The deadline began before `stalled_at` was taken, so the bound is looser than 20 s. An error
    // for some other reason would show up sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, 15s);
    ASSERT_TRUE(a->wait_idle(60s));
}

TEST(SuiteMismatch, EnginesOfDifferentSuitesFailInTheHandshake) {
    KESTRO_REQUIRE_NETNS();
    TempDir ra, rb;
    ::setenv("KESTRO_CRYPTO_SUITE", "GM", 1);
    // Must be built while the variable is set, and `intl` only after it is cleared: that is what
    // gives the two engines different suites in one process.
    TestEngine gm(ra.path() / "gm");
    ::unsetenv("KESTRO_CRYPTO_SUITE");
    TestEngine intl(rb.path() / "intl");
    // The new identity follows the environment: an SM2 point of 65 bytes.
    const std::string id_file = read_file(identity_file(ra.path() / "gm"));
    // Measures the second line of the file: 65 bytes written as two characters each make 130.
    ASSERT_EQ(id_file.substr(id_file.find('\n') + 1).find('\n'), 130u) << id_file;
    const std::uint16_t port = intl.listen();
    // Returning 0 only means the request was taken; the failure arrives later as an event on both
    // sides.
    ASSERT_EQ(kestro_gui_add_friend(gm.h(), addr_of(port).c_str()), 0);
    auto err_gm = gm.wait_for(KESTRO_EVENT_ERROR, 30s);
    auto err_intl = intl.wait_for(KESTRO_EVENT_ERROR, 30s);
    ASSERT_TRUE(err_gm && err_intl);
    // Each side complains about the key it received: `gm` got 32 bytes and `intl` got 65.
    EXPECT_EQ(err_gm->text, "参数非法：SM2 公钥长度应为 65 字节，实际 32");
    EXPECT_EQ(err_intl->text, "参数非法：X25519 公钥长度应为 32 字节，实际 65");
    ASSERT_TRUE(gm.wait_idle());
    ASSERT_TRUE(intl.wait_idle());
    // The handshake fails before there is a code to compare, so neither user is ever asked to
    // confirm.
    for (const auto& e : gm.all_events()) EXPECT_NE(e.kind, (std::uint32_t)KESTRO_EVENT_SAS_CODE);
    for (const auto& e : intl.all_events()) EXPECT_NE(e.kind, (std::uint32_t)KESTRO_EVENT_SAS_CODE);
    EXPECT_EQ(take_string(kestro_gui_friends_json(gm.h())), "[]");
    EXPECT_EQ(take_string(kestro_gui_friends_json(intl.h())), "[]");
}
