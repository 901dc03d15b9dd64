// Two engines in one process over 127.0.0.1: pairing, texts, identity checks.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "engine/engine.h"
#include "engine_harness.h"
#include "platform/socket.h"
#include "tests/support/netns.h"

using namespace kestro::test;

namespace {

// Expected on the side whose own person said no, also when both say no.
const char* kMismatch = "策略拒绝：已在本机取消：比对码不一致，疑似中间人，连接已中止";

// Two engines, 甲机 (A) and 乙机 (B), of which B listens from the start. A listens only where a test
// starts it, so after a plain pairing A knows an address for B but B has none for A.
class PairingTest : public NamedPair {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        NamedPair::SetUp();
        // A fatal failure in the base set-up returns only from that function, so without this
        // check `b` could be used before it exists.
        if (HasFatalFailure()) return;
        port_b = b->listen();
    }

    // A adds B; both codes are compared and the answers given.
    void pair(bool a_says, bool b_says, bool b_accepts) {
        ASSERT_EQ(kestro_gui_add_friend(a->h(), loopback_address(port_b).c_str()), 0) << last_error();
        auto sa = a->wait_for(KESTRO_EVENT_SAS_CODE);
        auto sb = b->wait_for(KESTRO_EVENT_SAS_CODE);
        // Both codes must have arrived before either is read or answered; they are shown on both
        // sides before anyone confirms.
        ASSERT_TRUE(sa && sb);
        EXPECT_EQ(sa->text, sb->text);
        EXPECT_TRUE(std::regex_match(sa->text, std::regex("[0-9]{3} [0-9]{3}")));
        ASSERT_EQ(kestro_gui_confirm(b->h(), b_says), 0);
        ASSERT_EQ(kestro_gui_confirm(a->h(), a_says), 0);
        // One no is enough to end the pairing before the friend request, so waiting for that
        // request would only time out.
        if (!a_says || !b_says) return;
        auto req = b->wait_for(KESTRO_EVENT_INCOMING_FRIEND_REQUEST);
        ASSERT_TRUE(req);
        EXPECT_NE(req->text.find("\"name\":\"甲机\""), std::string::npos);
        ASSERT_EQ(kestro_gui_answer_friend_request(b->h(), b_accepts), 0);
    }

    // Pairs and then waits until both engines are idle. An engine runs one background operation of
    // its user at a time, so a send started earlier could be refused as busy.
    void pair_ok() {
        pair(true, true, true);
        ASSERT_TRUE(a->wait_for(KESTRO_EVENT_FRIEND_ADDED));
        ASSERT_TRUE(b->wait_for(KESTRO_EVENT_FRIEND_ADDED));
        ASSERT_TRUE(a->wait_idle());
        ASSERT_TRUE(b->wait_for(KESTRO_EVENT_REFRESH));
        ASSERT_TRUE(b->wait_idle());
    }

    std::string friends(TestEngine& e) { return take_string(kestro_gui_friends_json(e.h())); }
    std::string chat(TestEngine& e, const std::string& id) { return take_string(kestro_gui_chat_json(e.h(), id.c_str())); }

    // The port B took in `SetUp`; the address A dials is built from it.
    uint16_t port_b = 0;
};

}  // namespace

TEST_F(PairingTest, BothConfirmAndAcceptMakesFriendsOnBothSides) {
    pair(true, true, true);
    auto added_a = a->wait_for(KESTRO_EVENT_FRIEND_ADDED);
    auto added_b = b->wait_for(KESTRO_EVENT_FRIEND_ADDED);
    ASSERT_TRUE(added_a && added_b);
    EXPECT_EQ(added_a->value1, 1);
    EXPECT_EQ(added_b->value1, 1);
    EXPECT_TRUE(a->wait_for(KESTRO_EVENT_REFRESH));
    EXPECT_TRUE(b->wait_for(KESTRO_EVENT_REFRESH));
    std::string id_a = a->device_id(), id_b = b->device_id();
    // The fingerprint is the first eight characters of the device id in two groups: an id starting
    // `0123abcd` gives `0123-abcd`.
    EXPECT_EQ(added_a->text, "{\"device_id\":\"" + id_b + "\",\"name\":\"乙机\",\"addr\":\"" + loopback_address(port_b) +
                                 "\",\"fingerprint\":\"" + id_b.substr(0, 4) + "-" + id_b.substr(4, 4) + "\"}");
    // A was not listening: B stores it with an empty address.
    EXPECT_NE(added_b->text.find("\"addr\":\"\""), std::string::npos);
    ASSERT_TRUE(a->wait_idle());
    EXPECT_NE(friends(*a).find("\"device_id\":\"" + id_b + "\""), std::string::npos);
    EXPECT_NE(friends(*b).find("\"device_id\":\"" + id_a + "\""), std::string::npos);
    // The pinned key is the identity key: the second line of identity.txt.
    std::string id_file = read_file(rb.path() / "b" / ".kestro" / "identity.txt");
    // Takes 64 hex digits after the first newline, a 32-byte key. That fits the default suite; a
    // GM identity has a line of 130 digits here.
    std::string pub_b = id_file.substr(id_file.find('\n') + 1, 64);
    EXPECT_NE(read_file(ra.path() / "a" / ".kestro" / "social" / "friends.txt").find(pub_b), std::string::npos);
    // Each side writes its own line into the conversation, and the wording differs between the one
    // who asked and the one who accepted.
    EXPECT_NE(chat(*a, id_b).find("你们已成为好友"), std::string::npos);
    EXPECT_NE(chat(*b, id_a).find("已成为好友（"), std::string::npos);
}

TEST_F(PairingTest, EitherSideSayingTheCodesDifferStoresNothing) {
    // The side that says no aborts with the mismatch; the other side, whose
    // peer left without its confirmation token, with the dropped connection
    // (closed, or reset when the leaving side had unread data).
    const std::string dropped = "dropped";
    auto matches = [&](const std::string& got, const std::string& want) {
        if (want != dropped) return got == want;
        // 104 is Linux's number for a connection reset, so this text is tied to that platform.
        return got == "I/O 错误：连接已被对端关闭" || got == "I/O 错误：连接被对方重置（错误码 104）";
    };
    // With A saying no and B yes, A reports the mismatch and B the lost connection; the second row
    // mirrors it, and with two noes each side reports its own mismatch.
    struct Case {
        bool a_says, b_says;
        std::string a_error, b_error;
    } cases[] = {
        {false, true, kMismatch, dropped},
        {true, false, dropped, kMismatch},
        {false, false, kMismatch, kMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "A says " << c.a_says << ", B says " << c.b_says);
        pair(c.a_says, c.b_says, true);
        auto err_a = a->wait_for(KESTRO_EVENT_ERROR);
        auto err_b = b->wait_for(KESTRO_EVENT_ERROR);
        ASSERT_TRUE(err_a && err_b);
        EXPECT_TRUE(matches(err_a->text, c.a_error)) << err_a->text;
        EXPECT_TRUE(matches(err_b->text, c.b_error)) << err_b->text;
        // The same two engines serve every row, so both must be idle before the next round, or A's
        // next `kestro_gui_add_friend` would be refused as busy.
        ASSERT_TRUE(a->wait_idle());
        ASSERT_TRUE(b->wait_idle());
        EXPECT_EQ(friends(*a), "[]");
        EXPECT_EQ(friends(*b), "[]");
        // A no at the comparison must keep B's person from ever being asked about friendship.
        for (const auto& e : b->all_events()) EXPECT_NE(e.kind, (uint32_t)KESTRO_EVENT_INCOMING_FRIEND_REQUEST);
    }
}

// The codes match and both sides confirm, so the refusal comes at the second question. Each side
// is told in its own words, and neither book gains an entry.
TEST_F(PairingTest, RefusedFriendRequest) {
    pair(true, true, false);
    ASSERT_TRUE(a->wait_for(KESTRO_EVENT_REFRESH));
    ASSERT_TRUE(a->wait_idle());
    EXPECT_TRUE(a->saw(KESTRO_EVENT_NOTICE, "「乙机」拒绝了好友申请"));
    EXPECT_TRUE(b->wait_for_text(KESTRO_EVENT_NOTICE, "已拒绝对方的好友申请"));
    ASSERT_TRUE(b->wait_idle());
    EXPECT_EQ(friends(*a), "[]");
    EXPECT_EQ(friends(*b), "[]");
    for (const auto& e : b->all_events()) EXPECT_NE(e.kind, (uint32_t)KESTRO_EVENT_FRIEND_ADDED);
}

TEST_F(PairingTest, StopEndsAnUnansweredComparisonAtOnce) {
    ASSERT_EQ(kestro_gui_add_friend(a->h(), loopback_address(port_b).c_str()), 0);
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_SAS_CODE));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kestro_gui_stop(b->h()), 0);
    // Measures the stop call alone: it must not sit out the comparison's own waiting time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    auto err = b->wait_for(KESTRO_EVENT_ERROR);
    ASSERT_TRUE(err);
    // A stopped comparison ends with the same error text as one that ran out of time; the separate
    // notice below tells the two apart.
    EXPECT_EQ(err->text, "策略拒绝：等待比对确认超时，连接已中止（不会传输任何数据）");
    EXPECT_TRUE(b->saw(KESTRO_EVENT_NOTICE, "已停止"));
    // A's own wait ends when its engine goes.
    a->close();
    EXPECT_EQ(friends(*b), "[]");
}

TEST_F(PairingTest, ConfirmTwiceAndAnswerWithoutQuestion) {
    ASSERT_EQ(kestro_gui_add_friend(a->h(), loopback_address(port_b).c_str()), 0);
    ASSERT_TRUE(a->wait_for(KESTRO_EVENT_SAS_CODE));
    EXPECT_EQ(kestro_gui_confirm(a->h(), 1), 0);
    // The first yes uses up the question, so a second is refused even though the pairing itself is
    // still running.
    EXPECT_EQ(kestro_gui_confirm(a->h(), 1), -1);
    EXPECT_EQ(last_error(), "当前没有待确认的比对请求");
    // One background operation at a time, and no listening while it runs.
    EXPECT_EQ(kestro_gui_add_friend(a->h(), loopback_address(port_b).c_str()), -1);
    EXPECT_EQ(last_error(), "上一次操作还没结束，请稍候再试");
    EXPECT_EQ(kestro_gui_listen(a->h(), 0), -1);
    EXPECT_EQ(last_error(), "上一次发送还没结束，请稍候再试");
    // A file normally present on Linux, so that an unreadable path is not what gets the send
    // refused.
    const char* one[] = {"/etc/hostname"};
    EXPECT_EQ(kestro_gui_send(a->h(), loopback_address(port_b).c_str(), one, 1), -1);
    EXPECT_EQ(last_error(), "上一次发送还没结束，请稍候再试");
    // `x` is no friend of A, yet the answer is the busy message: that check comes before the
    // friend is looked up.
    EXPECT_EQ(kestro_gui_send_text(a->h(), "x", "y"), -1);
    EXPECT_EQ(last_error(), "上一次操作还没结束，请稍候再试");
    // The engine itself refuses, whoever calls it: a second send would
    // otherwise wait for the running operation on the caller's thread.
    auto direct = kestro::engine::engine_of(a->h())->send_files("x", {"/etc/hostname"});
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().detail, "上一次操作还没结束，请稍候再试");
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_SAS_CODE));
    ASSERT_EQ(kestro_gui_confirm(b->h(), 1), 0);
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_INCOMING_FRIEND_REQUEST));
    ASSERT_EQ(kestro_gui_answer_friend_request(b->h(), 1), 0);
    // Like the code comparison, a friend request takes one answer; accepting it again finds
    // nothing open.
    EXPECT_EQ(kestro_gui_answer_friend_request(b->h(), 1), -1);
    EXPECT_EQ(last_error(), "当前没有待处理的好友申请");
    ASSERT_TRUE(a->wait_for(KESTRO_EVENT_FRIEND_ADDED));
}

// A stranger's friend request is open on B when B's own pairing with A
// shows its code. B's person compares A's code and says yes: the yes goes to
// that comparison, never to the stranger's older one, and an answer that
// names no code is refused while both are open.
TEST_F(PairingTest, AYesReachesOnlyTheComparisonWhoseCodeWasShown) {
    // Declared before the engine that lives in it, so the directory is removed only after that
    // engine is destroyed.
    TempDir rs;
    TestEngine stranger(rs.path() / "s");
    // The stranger carries the same name as A, so the name cannot tell the two apart; only the
    // code and the device id can.
    ASSERT_EQ(kestro_gui_set_name(stranger.h(), "甲机"), 0);
    const uint16_t port_a = a->listen();
    ASSERT_EQ(kestro_gui_add_friend(stranger.h(), loopback_address(port_b).c_str()), 0) << last_error();
    auto stranger_code = b->wait_for(KESTRO_EVENT_SAS_CODE);
    ASSERT_TRUE(stranger_code);
    // B may start its own pairing although the stranger's comparison is open: an incoming
    // connection does not count as B's running operation.
    ASSERT_EQ(kestro_gui_add_friend(b->h(), loopback_address(port_a).c_str()), 0) << last_error();
    // This wait must yield the second code, for B's own pairing; the stranger's was taken by the
    // wait before it.
    auto shown = b->wait_for(KESTRO_EVENT_SAS_CODE);
    auto on_a = a->wait_for(KESTRO_EVENT_SAS_CODE);
    ASSERT_TRUE(shown && on_a);
    ASSERT_EQ(shown->text, on_a->text);
    // Six digits allow a million codes, so a clash is rare but possible, and then a code could not
    // say which comparison is meant.
    if (shown->text == stranger_code->text) GTEST_SKIP() << "both comparisons drew the same code";

    // With two questions open, an answer without a code is refused rather than given to the older
    // or the newer one.
    EXPECT_EQ(kestro_gui_confirm(b->h(), 1), -1);
    EXPECT_EQ(last_error(), "有多个比对码在等待确认，请指明回答的是哪一个");
    ASSERT_EQ(kestro_gui_confirm_code(b->h(), shown->text.c_str(), 1), 0) << last_error();
    ASSERT_EQ(kestro_gui_confirm_code(a->h(), on_a->text.c_str(), 1), 0) << last_error();
    auto req = a->wait_for(KESTRO_EVENT_INCOMING_FRIEND_REQUEST);
    ASSERT_TRUE(req);
    // The request is answered by the asker's device id, the counterpart to answering a comparison
    // by its code.
    ASSERT_EQ(kestro_gui_answer_friend_request_from(a->h(), b->device_id().c_str(), 1), 0) << last_error();
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_FRIEND_ADDED));
    ASSERT_TRUE(a->wait_for(KESTRO_EVENT_FRIEND_ADDED));

    // The stranger's comparison is still open, unanswered; its own side
    // confirms, and still nothing comes of it until B's person answers it.
    ASSERT_TRUE(stranger.wait_for(KESTRO_EVENT_SAS_CODE));
    ASSERT_EQ(kestro_gui_confirm(stranger.h(), 1), 0);
    // Checks that nothing happens, so it must wait out its full time; 300 ms keeps the test short.
    EXPECT_FALSE(b->wait_for(KESTRO_EVENT_INCOMING_FRIEND_REQUEST, std::chrono::milliseconds(300)));
    // Saying no by code closes the stranger's comparison and lets both engines become idle for the
    // checks that follow.
    ASSERT_EQ(kestro_gui_confirm_code(b->h(), stranger_code->text.c_str(), 0), 0) << last_error();
    ASSERT_TRUE(stranger.wait_idle());
    ASSERT_TRUE(b->wait_idle());
    const std::string book = friends(*b);
    EXPECT_NE(book.find(a->device_id()), std::string::npos) << book;
    EXPECT_EQ(book.find(stranger.device_id()), std::string::npos) << book;
    // The no was final: the same code can no longer be turned into a yes.
    EXPECT_EQ(kestro_gui_confirm_code(b->h(), stranger_code->text.c_str(), 1), -1);
}

// The peer leaving while its code is on screen takes the question away:
// the host hears why, and a late answer is refused.
TEST_F(PairingTest, AComparisonWhosePeerLeftIsClosedAndTakesNoAnswer) {
    ASSERT_EQ(kestro_gui_add_friend(a->h(), loopback_address(port_b).c_str()), 0) << last_error();
    auto code = b->wait_for(KESTRO_EVENT_SAS_CODE);
    ASSERT_TRUE(code);
    ASSERT_TRUE(a->wait_for(KESTRO_EVENT_SAS_CODE));
    a->close();
    auto closed = b->wait_for(KESTRO_EVENT_QUESTION_CLOSED);
    ASSERT_TRUE(closed);
    // The event repeats the code of the question it closes, so a host showing several can take
    // away the right one.
    EXPECT_EQ(closed->text, code->text);
    EXPECT_EQ(closed->detail, "对方已断开，已取消");
    EXPECT_EQ(closed->value1, 0);
    EXPECT_EQ(kestro_gui_confirm_code(b->h(), code->text.c_str(), 1), -1);
    // The same refusal as when no question was ever asked; the closed one leaves no trace for a
    // late answer.
    EXPECT_EQ(last_error(), "当前没有待确认的比对请求");
    EXPECT_EQ(friends(*b), "[]");

    // A peer whose person confirmed (its token already sent, unread here)
    // and that then left is noticed as gone all the same.
    a = std::make_unique<TestEngine>(ra.path() / "a2");
    ASSERT_EQ(kestro_gui_add_friend(a->h(), loopback_address(port_b).c_str()), 0) << last_error();
    auto on_a = a->wait_for(KESTRO_EVENT_SAS_CODE);
    auto on_b = b->wait_for(KESTRO_EVENT_SAS_CODE);
    ASSERT_TRUE(on_a && on_b);
    // Only B answers. A's question stays open, so B's token lies unread in A's connection, in
    // front of the end of the stream.
    ASSERT_EQ(kestro_gui_confirm_code(b->h(), on_b->text.c_str(), 1), 0) << last_error();
    // B's connection thread takes the answer within its 200 ms slice and sends its
    // token; only then does B go.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    b->close();
    auto gone = a->wait_for(KESTRO_EVENT_QUESTION_CLOSED);
    // A look at the next incoming bytes would find B's token and take the connection for alive, so
    // the end must be noticed behind unread data.
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->text, on_a->text);
    EXPECT_EQ(gone->detail, "对方已断开，已取消");
}

// Busy means something of the user's runs: a stranger who connects and
// leaves while the user's own pairing waits must not clear it.
TEST_F(PairingTest, AStrangerLeavingDoesNotEndTheUsersOwnBusyState) {
    // Listening has to start before the pairing, because `kestro_gui_listen` is refused while an
    // operation runs.
    const uint16_t port_a = a->listen();
    ASSERT_EQ(kestro_gui_add_friend(a->h(), loopback_address(port_b).c_str()), 0) << last_error();
    ASSERT_TRUE(a->wait_for(KESTRO_EVENT_SAS_CODE));
    {
        // The stream lives only to the end of this block; leaving it closes the connection without
        // a byte sent.
        auto stranger = kestro::platform::TcpStream::connect(*kestro::platform::SocketAddr::parse(loopback_address(port_a)));
        ASSERT_TRUE(stranger) << stranger.error().display();
    }
    // This notice shows that A has dealt with the stranger's departure. Checking the busy state
    // earlier could pass before anything had a chance to clear it.
    ASSERT_TRUE(a->wait_for_text(KESTRO_EVENT_NOTICE, "已回到等待状态"));
    EXPECT_TRUE(kestro_gui_is_busy(a->h()));
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_SAS_CODE));
    // A no ends A's own pairing, and only that may bring the engine back to idle.
    ASSERT_EQ(kestro_gui_confirm(a->h(), 0), 0);
    ASSERT_TRUE(a->wait_idle());
}

TEST_F(PairingTest, AddingAnExistingFriendOnlySaysSo) {
    pair_ok();
    // Marks where the first pairing's events end, so that the scan below looks only at what the
    // second attempt produced.
    std::size_t seen = a->all_events().size();
    ASSERT_EQ(kestro_gui_add_friend(a->h(), loopback_address(port_b).c_str()), 0);
    ASSERT_TRUE(a->wait_idle());
    auto notice = a->wait_for(KESTRO_EVENT_NOTICE);
    while (notice && notice->text.rfind("「", 0) != 0) notice = a->wait_for(KESTRO_EVENT_NOTICE);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "「乙机」已经是你的好友了");
    const auto& all = a->all_events();
    for (std::size_t i = seen; i < all.size(); ++i) {
        EXPECT_NE(all[i].kind, 3u);
        EXPECT_NE(all[i].kind, 13u);
    }
}

TEST_F(PairingTest, TextReachesFriendAndBothLogsHoldIt) {
    pair_ok();
    std::string id_a = a->device_id(), id_b = b->device_id();
    // The tab and the quotes need escaping in JSON, so both the event and the logs are tested on
    // it.
    ASSERT_EQ(kestro_gui_send_text(a->h(), id_b.c_str(), "你好\t\"世界\""), 0) << last_error();
    auto msg = b->wait_for(KESTRO_EVENT_MESSAGE_RECEIVED);
    ASSERT_TRUE(msg);
    // Escaping is layered here: four backslashes and a `t` in the source are two and a `t` in the
    // pattern, which match one backslash and a `t` in the JSON.
    EXPECT_TRUE(std::regex_match(msg->text, std::regex("\\{\"device_id\":\"" + id_a +
                                                       "\",\"name\":\"甲机\",\"content\":\"你好\\\\t\\\\\"世界\\\\\"\",\"ts\":[0-9]+\\}")))
        << msg->text;
    // Both engines must be idle before the logs are read, since the operation may still be
    // recording the message after the event arrives.
    ASSERT_TRUE(a->wait_idle());
    ASSERT_TRUE(b->wait_idle());
    // The same message is `sent` in the sender's log and `delivered` in the receiver's.
    EXPECT_NE(chat(*a, id_b).find("\"side\":\"me\",\"kind\":\"text\",\"text\":\"你好\\t\\\"世界\\\"\",\"state\":\"sent\""),
              std::string::npos)
        << chat(*a, id_b);
    EXPECT_NE(chat(*b, id_a).find("\"side\":\"peer\",\"kind\":\"text\",\"text\":\"你好\\t\\\"世界\\\"\",\"state\":\"delivered\""),
              std::string::npos);
    // friends_json's "last" follows the newest entry.
    EXPECT_NE(friends(*a).find("\"last\":{\"text\":\"你好\\t\\\"世界\\\"\""), std::string::npos);
}

TEST_F(PairingTest, ALongMessageArrivesAsWholeJsonAndWholeInTheLog) {
    pair_ok();
    std::string id_b = b->device_id();
    std::string text;
    for (int i = 0; i < 160; ++i) text += "中";  // 480 bytes: more than the event's text field holds in JSON
    ASSERT_EQ(kestro_gui_send_text(a->h(), id_b.c_str(), text.c_str()), 0) << last_error();
    auto msg = b->wait_for(KESTRO_EVENT_MESSAGE_RECEIVED);
    ASSERT_TRUE(msg);
    // The shortened text must end on a whole character with an ellipsis, and the JSON must still
    // be closed. The group around 中 is needed because `std::regex` works on bytes here: without
    // it, `+` would repeat only the last of the character's three bytes.
    EXPECT_TRUE(std::regex_match(msg->text, std::regex("\\{\"device_id\":\"" + a->device_id() +
                                                       "\",\"name\":\"甲机\",\"content\":\"(中)+…\",\"ts\":[0-9]+\\}")))
        << msg->text;
    ASSERT_TRUE(b->wait_idle());
    // The conversation keeps the whole message.
    EXPECT_NE(chat(*b, a->device_id()).find("\"text\":\"" + text + "\""), std::string::npos);
}

TEST_F(PairingTest, TextToFriendWithoutAddressFails) {
    pair_ok();
    std::string id_a = a->device_id();
    // The call itself succeeds, because the missing address is reported later, as an error event.
    ASSERT_EQ(kestro_gui_send_text(b->h(), id_a.c_str(), "在吗"), 0);
    auto err = b->wait_for(KESTRO_EVENT_ERROR);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "策略拒绝：「甲机」当前没有开启接收（对方可能已退出程序，或关掉了接收）");
    ASSERT_TRUE(b->wait_idle());
    // The message that could not go out stays in the conversation, marked as failed.
    EXPECT_NE(chat(*b, id_a).find("\"text\":\"在吗\",\"state\":\"failed\""), std::string::npos);
}

TEST_F(PairingTest, ChangedPinnedKeyIsRefusedWithReinstallWarning) {
    pair_ok();
    std::string id_b = b->device_id();
    fs::path book = ra.path() / "a" / ".kestro" / "social" / "friends.txt";
    // The engine must be closed before its book is edited, so that the new one reads the changed
    // file from disk.
    a->close();
    // Pin another key for B's device id, as if B had been reinstalled.
    std::string content = read_file(book);
    std::string id_file = read_file(rb.path() / "b" / ".kestro" / "identity.txt");
    std::string pub_b = id_file.substr(id_file.find('\n') + 1, 64);
    // Swaps the key for one of equal length and leaves the rest of the entry alone. If the key
    // were not in the book, `replace` would throw instead of passing silently.
    content.replace(content.find(pub_b), 64, std::string(64, '7'));
    // The temporary stream is flushed and closed at the end of this statement, before the next
    // line opens the root.
    std::ofstream(book, std::ios::binary) << content;
    // The same root keeps A's identity, so B still knows A; only A's record of B's key is wrong.
    a = std::make_unique<TestEngine>(ra.path() / "a");
    ASSERT_EQ(kestro_gui_send_text(a->h(), id_b.c_str(), "secret"), 0);
    // Two errors arrive in this order: first the warning written for the user, then the protocol
    // error that ended the connection.
    auto warn = a->wait_for(KESTRO_EVENT_ERROR);
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->text,
              "对端身份公钥与好友簿记录不一致：可能是中间人，也可能是对方重装了系统。请删除该好友后重新添加并比对。");
    auto err = a->wait_for(KESTRO_EVENT_ERROR);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "协议错误：对端身份公钥不匹配");
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_ERROR));  // B sees the dropped connection
    for (const auto& e : b->all_events()) EXPECT_NE(e.kind, 14u);
}

TEST_F(PairingTest, KeyConfirmFromUnknownDeviceIsImpersonation) {
    pair_ok();
    std::string id_a = a->device_id(), id_b = b->device_id();
    // Only B forgets A. A still has B in its book and therefore connects as a friend, which B can
    // no longer confirm.
    ASSERT_EQ(kestro_gui_remove_friend(b->h(), id_a.c_str()), 0);
    EXPECT_EQ(kestro_gui_remove_friend(b->h(), id_a.c_str()), -1);
    EXPECT_EQ(last_error(), "本机没有这位好友");
    ASSERT_EQ(kestro_gui_send_text(a->h(), id_b.c_str(), "hi"), 0);
    auto err = b->wait_for(KESTRO_EVENT_ERROR);
    ASSERT_TRUE(err);
    // The message names the caller by its fingerprint, the first eight characters of A's id split
    // four and four.
    EXPECT_EQ(err->text, "策略拒绝：对方声称是已知好友，但本机好友簿里没有它（" + id_a.substr(0, 4) + "-" +
                             id_a.substr(4, 4) + "）—— 可能是冒充，已中止");
    ASSERT_TRUE(a->wait_for(KESTRO_EVENT_ERROR));
    for (const auto& e : b->all_events()) EXPECT_NE(e.kind, 14u);
}

TEST_F(PairingTest, SilentClientDoesNotBlockAFriendForever) {
    pair_ok();
    // Connects and says nothing: the loop must drop it after its timeout.
    auto silent = kestro::platform::TcpStream::connect(
        *kestro::platform::SocketAddr::parse(loopback_address(port_b)));
    ASSERT_TRUE(silent.has_value());
    std::string id_b = b->device_id();
    ASSERT_EQ(kestro_gui_send_text(a->h(), id_b.c_str(), "still there?"), 0);
    // The long limit leaves room for B to give up on the silent client before it serves A.
    auto msg = b->wait_for(KESTRO_EVENT_MESSAGE_RECEIVED, std::chrono::seconds(90));
    // The lambda runs only when the assertion fails; it then lists A's events to show how far the
    // send got.
    ASSERT_TRUE(msg) << "A's events: " << [&] {
        std::string all;
        for (const auto& e : a->all_events()) all += std::to_string(e.kind) + " " + e.text + "\n";
        return all;
    }();
    EXPECT_NE(msg->text.find("still there?"), std::string::npos);
}

TEST_F(PairingTest, RestartKeepsIdentityFriendsAndChat) {
    pair_ok();
    std::string id_b = b->device_id();
    ASSERT_EQ(kestro_gui_send_text(a->h(), id_b.c_str(), "记住我"), 0);
    // B having the message and A being idle mean the entry is complete before the snapshots are
    // taken.
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_MESSAGE_RECEIVED));
    ASSERT_TRUE(a->wait_idle());
    std::string id_a = a->device_id(), before_friends = friends(*a), before_chat = chat(*a, id_b);
    a->close();
    TestEngine again(ra.path() / "a");
    EXPECT_EQ(again.device_id(), id_a);
    // The whole JSON is compared, so each friend's address and last message must survive the
    // restart too.
    EXPECT_EQ(take_string(kestro_gui_friends_json(again.h())), before_friends);
    EXPECT_EQ(take_string(kestro_gui_chat_json(again.h(), id_b.c_str())), before_chat);
}

TEST(EngineChecks, UpFrontMessages) {
    // The self description's address is checked for a host without LAN.
    KESTRO_REQUIRE_NETNS();
    TempDir t;
    TestEngine e(t.path());
    // The path does not exist, which shows the order of checks: a malformed address or an unknown
    // friend is reported before the file is looked at.
    const char* one[] = {"/definitely/not/here"};
    struct Case {
        // The calls are stored and run one by one in the loop, so that each message is read before
        // the next failure replaces it.
        std::function<int32_t()> call;
        const char* message;
    } cases[] = {
        {[&] { return kestro_gui_add_friend(e.h(), nullptr); }, "请填写对方地址"},
        {[&] { return kestro_gui_add_friend(e.h(), "\xff"); }, "地址不是合法文本"},
        {[&] { return kestro_gui_add_friend(e.h(), "192.168.1.20"); },
         "地址格式不正确（应为 IP:端口，例如 192.168.1.20:47811）：192.168.1.20"},
        {[&] { return kestro_gui_send(e.h(), "192.168.1.20:47811", nullptr, 1); }, "没有选择任何文件"},
        {[&] { return kestro_gui_send(e.h(), "192.168.1.20", one, 1); }, "对端地址格式不正确：192.168.1.20"},
        {[&] { return kestro_gui_send(e.h(), " 192.168.1.20:47811 ", one, 1); },
         "不是可读取的文件：/definitely/not/here"},
        {[&] { return kestro_gui_send_files(e.h(), nullptr, one, 1); }, "缺少好友标识"},
        {[&] { return kestro_gui_send_files(e.h(), "abc", one, 0); }, "没有选择任何文件"},
        {[&] { return kestro_gui_send_files(e.h(), "abc", one, 1); }, "找不到这位好友"},
        {[&] { return kestro_gui_send_text(e.h(), "abc", nullptr); }, "缺少好友标识或消息内容"},
        {[&] { return kestro_gui_send_text(e.h(), "abc", "\xc3"); }, "参数不是合法文本"},
        {[&] { return kestro_gui_send_text(e.h(), "abc", " \n "); }, "消息不能为空"},
        {[&] { return kestro_gui_send_text(e.h(), "abc", "hi"); }, "找不到这位好友"},
        {[&] { return kestro_gui_remove_friend(e.h(), nullptr); }, "缺少好友标识"},
        {[&] { return kestro_gui_remove_friend(e.h(), "\xff"); }, "好友标识不是合法文本"},
        {[&] { return kestro_gui_clear_chat(e.h(), nullptr); }, "缺少会话标识"},
        {[&] { return kestro_gui_clear_chat(e.h(), "\xff"); }, "会话标识不是合法文本"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.message;
        EXPECT_EQ(last_error(), c.message);
    }
    // A null id gives an empty list here, not a null string or an error.
    EXPECT_EQ(take_string(kestro_gui_chat_json(e.h(), nullptr)), "[]");
    // Clearing a conversation that does not exist counts as success, since nothing is left to
    // remove.
    EXPECT_EQ(kestro_gui_clear_chat(e.h(), "unknown"), 0);
    std::string self = take_string(kestro_gui_self_json(e.h()));
    EXPECT_NE(self.find("\"listening\":false"), std::string::npos);
    // Only loopback in the test namespace: no LAN address is known.
    EXPECT_NE(self.find("\"addr\":\"\""), std::string::npos);
    EXPECT_EQ(take_string(kestro_gui_local_address(e.h())), "本机地址未知");
}
