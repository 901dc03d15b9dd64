// A receiver that cannot take a file tells the sender why.
// The sender would otherwise see only a closed connection.
#include <gtest/gtest.h>

#include "core/classify.h"
#include "scripted_peer.h"
#include "tests/support/netns.h"

using namespace kestro;
using namespace kestro::test;

TEST(ReceiverFailure, ReachesTheSenderWithItsReason) {
    KESTRO_REQUIRE_NETNS();
    TempDir t;
    fs::path root = t.path() / "b";
    ScriptedPeer peer{"发送方"};
    { TestEngine first(root); }
    peer.write_into_book(root, "");
    // A file where the documents folder belongs: no document can land.
    write_file(root / path_from_utf8("文档"), "not a folder");
    TestEngine b(root);
    peer.trust(b.device_id(), root, "");
    uint16_t port = b.listen();

    auto opened = connect_as_friend(peer, port);
    ASSERT_TRUE(opened) << opened.error().display();
    Manifest m = manifest_of("报告.txt", "content");
    ASSERT_TRUE(send_batch_start(opened->session, 1));
    ASSERT_TRUE(send_manifest(opened->session, m));
    auto reply = recv_resume_reply(opened->session, m.chunk_count());
    ASSERT_FALSE(reply);
    const std::string why = reply.error().display();
    EXPECT_NE(why.find("对端无法接收："), std::string::npos) << why;
    EXPECT_NE(why.find("创建目录失败"), std::string::npos) << why;
    // The receiver reports the same failure to its own user.
    EXPECT_TRUE(b.wait_for(KESTRO_EVENT_ERROR));
}
