// Protocol 2 keeps several files of a batch in flight: the sender offers the
// next file before the last one's verdict, and the receiver commits small
// files in groups, answering them together. "Delivered" still comes only
// with the verdict, and verdicts stay in file order.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/classify.h"
#include "engine/engine.h"
#include "platform/socket.h"
#include "scripted_peer.h"
#include "tests/support/netns.h"
#include "transport/transfer.h"

using namespace kestro;
using namespace kestro::test;

namespace {

std::vector<Event> of_kind(TestEngine& e, std::uint32_t kind) {
    std::vector<Event> out;
    for (const auto& ev : e.all_events()) {
        if (ev.kind == kind) out.push_back(ev);
    }
    return out;
}

}  // namespace

// A scripted receiver takes five small files without answering any, then
// sends the verdicts: the sender never waited for them, and reports a file
// delivered only on its verdict. A refusal among them ends the batch there.
// The sender announced the four after the first before it read an answer.
TEST(FilesInFlight, TheNextFileGoesOutBeforeTheVerdictAndDeliveredWaitsForIt) {
    KESTRO_REQUIRE_NETNS();
    struct Case {
        const char* label;
        int refused_at;  // -1: every file is taken
    };
    for (const Case c : {Case{"all taken", -1}, Case{"the third refused", 2}}) {
        SCOPED_TRACE(c.label);
        TempDir t;
        ScriptedPeer peer("收件机");
        const fs::path root = t.path() / "a";
        auto sending = engine_sending_to(peer, root);
        ASSERT_TRUE(sending) << sending.error().display();
        TestEngine& a = *sending->engine;
        std::vector<std::string> paths;
        for (int i = 0; i < 5; ++i) {
            const fs::path file = t.path() / "src" / ("note" + std::to_string(i) + ".txt");
            write_file(file, "note " + std::to_string(i) + std::string(100 + i, 'x'));
            paths.push_back(file.string());
        }

        std::promise<void> all_in, answer;
        bool closed_after = false;
        std::thread receiver([&] {
            auto opened = accept_as_friend(peer, sending->listener);
            ASSERT_TRUE(opened) << opened.error().display();
            SecureSession& s = opened->session;
            ASSERT_EQ(s.version(), Frame::kVersion2);
            auto start = s.recv();
            ASSERT_TRUE(start && start->kind == FrameKind::BatchStart);
            ScriptedFiles files(s);
            for (int i = 0; i < 5; ++i) {
                auto m = files.next();
                ASSERT_TRUE(m) << "file " << i << ": " << m.error().display();
                EXPECT_EQ(m->name, "note" + std::to_string(i) + ".txt");
                EXPECT_EQ(m->sums.size(), m->chunk_count());
            }
            // The first file's answer was awaited with the other four
            // already announced: the receiver prepares them meanwhile.
            EXPECT_EQ(files.ahead(), 4u);
            all_in.set_value();
            answer.get_future().wait();
            for (int i = 0; i < 5; ++i) {
                if (i == c.refused_at) {
                    ASSERT_TRUE(send_file_verdict(s, fail(KestroError::io("磁盘已满"))));
                    break;
                }
                ASSERT_TRUE(send_file_verdict(s, {}));
            }
            auto next = s.recv();
            closed_after = !next || next->kind == FrameKind::Close;
        });
        std::vector<const char*> ptrs;
        for (const auto& p : paths) ptrs.push_back(p.c_str());
        const std::string id = peer.device_id();
        ASSERT_EQ(kestro_gui_send_files(a.h(), id.c_str(), ptrs.data(), 5), 0) << last_error();
        const bool received = all_in.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        // Every file is out, none answered: none may count as delivered.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(of_kind(a, KESTRO_EVENT_FILE_DONE).empty());
        answer.set_value();
        ASSERT_TRUE(received);
        auto end = a.wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED},
                                  std::chrono::seconds(60));
        ASSERT_TRUE(a.wait_idle());
        receiver.join();
        ASSERT_TRUE(end);
        EXPECT_TRUE(closed_after);
        auto done = of_kind(a, KESTRO_EVENT_FILE_DONE);
        const std::size_t delivered = c.refused_at < 0 ? 5 : static_cast<std::size_t>(c.refused_at);
        ASSERT_EQ(done.size(), delivered);
        for (std::size_t i = 0; i < delivered; ++i) EXPECT_EQ(done[i].text, "note" + std::to_string(i) + ".txt");
        if (c.refused_at < 0) {
            EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
        } else {
            EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_ERROR);
            EXPECT_EQ(end->text, "I/O 错误：对端无法接收：I/O 错误：磁盘已满") << end->text;
        }
    }
}

// A real receiver holds small files until the sender waits (a KeepAlive
// before the next manifest) or the batch's last file is in, then commits
// them and sends their verdicts together, in order.
TEST(FilesInFlight, TheReceiverAnswersHeldFilesWhenTheSenderWaitsAndAtTheEnd) {
    KESTRO_REQUIRE_NETNS();
    TempDir t;
    const fs::path root = t.path() / "b";
    ScriptedPeer peer{"发送方"};
    { TestEngine first(root); }
    peer.write_into_book(root, "");
    TestEngine b(root);
    peer.trust(b.device_id(), root, "");
    auto opened = connect_as_friend(peer, b.listen());
    ASSERT_TRUE(opened) << opened.error().display();
    SecureSession& s = opened->session;
    ASSERT_EQ(s.version(), Frame::kVersion2);
    ASSERT_TRUE(send_batch_start(s, 4));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send_file_part(s, "a" + std::to_string(i) + ".txt", "held " + std::to_string(i), SIZE_MAX, true,
                                   false));
    }
    // Nothing is answered yet: the three files wait for a flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(s.stream().has_unread());
    EXPECT_TRUE(of_kind(b, KESTRO_EVENT_FILE_DONE).empty());
    ASSERT_TRUE(send_keep_alive(s));
    ASSERT_TRUE(s.set_read_timeout(std::chrono::seconds(30)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(recv_file_verdict(s)) << "verdict " << i;
    auto landed = of_kind(b, KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(landed.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(landed[i].text, "a" + std::to_string(i) + ".txt");
        EXPECT_EQ(read_file(path_from_utf8(landed[i].detail)), "held " + std::to_string(i));
    }
    // The batch's last file is answered without being asked.
    ASSERT_TRUE(send_file_part(s, "last.txt", "the last one", SIZE_MAX, true, true));
    EXPECT_TRUE(b.wait_for(KESTRO_EVENT_BATCH_DONE));
}
