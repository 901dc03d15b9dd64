// File batches between two engines over 127.0.0.1.
// Landing, dedup, instant transfer, pairing before sending, and
// cancellation.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/classify.h"
#include "engine_harness.h"
#include "tests/support/netns.h"

using namespace kestro::test;

namespace {

// Names in these tests are UTF-8 text, as the engine takes and gives them. A
// narrow literal would become a path through the ANSI code page on Windows,
// which cannot hold Chinese names.
fs::path u8(std::string_view text) { return kestro::path_from_utf8(text); }

uint64_t indexed_objects(const fs::path& root) {
    KestroEngine* probe = kestro_engine_new(root.string().c_str(), nullptr, 0);
    uint64_t n = kestro_engine_indexed_objects(probe);
    kestro_engine_free(probe);
    return n;
}

// Named sender (发送方) and receiver (接收方): a notice a test expects names the receiver.
class FilesTest : public NamedPair {
protected:
    FilesTest() : NamedPair("发送方", "接收方") {}

    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        NamedPair::SetUp();
        if (HasFatalFailure()) return;
        port_b = b->listen();
        id_b = b->device_id();
        src = ra.path() / "src";
    }

    std::string addr_b() const { return "127.0.0.1:" + std::to_string(port_b); }

    // Answers both comparison questions and the friend request with yes.
    void answer_pairing(bool accept = true) {
        ASSERT_TRUE(a->wait_for(KESTRO_EVENT_SAS_CODE));
        ASSERT_TRUE(b->wait_for(KESTRO_EVENT_SAS_CODE));
        kestro_gui_confirm(a->h(), 1);
        kestro_gui_confirm(b->h(), 1);
        ASSERT_TRUE(b->wait_for(KESTRO_EVENT_INCOMING_FRIEND_REQUEST));
        kestro_gui_answer_friend_request(b->h(), accept ? 1 : 0);
    }

    void pair() {
        ASSERT_EQ(kestro_gui_add_friend(a->h(), addr_b().c_str()), 0);
        answer_pairing();
        ASSERT_TRUE(a->wait_for(KESTRO_EVENT_FRIEND_ADDED));
        ASSERT_TRUE(a->wait_idle());
        ASSERT_TRUE(b->wait_idle());
    }

    // Sends and waits for the sender's batch end (kind 6) or failure.
    std::optional<Event> send(const std::vector<fs::path>& files) {
        std::vector<std::string> paths;
        for (const auto& f : files) paths.push_back(kestro::path_to_utf8(f));
        std::vector<const char*> ptrs;
        for (const auto& p : paths) ptrs.push_back(p.c_str());
        EXPECT_EQ(kestro_gui_send_files(a->h(), id_b.c_str(), ptrs.data(), static_cast<int32_t>(ptrs.size())), 0)
            << last_error();
        auto end = a->wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED},
                                   std::chrono::seconds(60));
        EXPECT_TRUE(a->wait_idle());
        EXPECT_TRUE(b->wait_idle(std::chrono::seconds(60)));
        return end;
    }

    std::vector<Event> of_kind(TestEngine& e, uint32_t kind) {
        std::vector<Event> out;
        for (const auto& ev : e.all_events()) {
            if (ev.kind == kind) out.push_back(ev);
        }
        return out;
    }

    uint16_t port_b = 0;
    std::string id_b;
    fs::path src;
};

}  // namespace

TEST_F(FilesTest, BatchLandsInCategoryFoldersWithUniqueNamesAndIsIndexed) {
    pair();
    const std::string big = random_bytes(5 * 1024 * 1024 + 123, 1);
    write_file(src / u8("报告.pdf"), random_bytes(70000, 2));
    write_file(src / "photo.JPG", random_bytes(300000, 3));
    write_file(src / "sub" / "dir" / "notes.txt", "plain text\n");
    write_file(src / "empty.xyz", "");
    write_file(src / "x" / "same.txt", "first");
    write_file(src / "y" / "same.txt", "second");
    write_file(src / "big.mp4", big);
    std::vector<fs::path> files = {src / u8("报告.pdf"),      src / "photo.JPG",       src / "sub" / "dir" / "notes.txt",
                                   src / "empty.xyz",     src / "x" / "same.txt",  src / "y" / "same.txt",
                                   src / "big.mp4"};
    auto end = send(files);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, (uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    EXPECT_EQ(end->value1, 7);

    fs::path root = rb.path() / "b";
    struct Landed {
        fs::path rel;
        fs::path source;
    } expected[] = {
        {u8("文档") / u8("报告.pdf"), src / u8("报告.pdf")},
        {u8("图片") / "photo.JPG", src / "photo.JPG"},
        {u8("文档") / "notes.txt", src / "sub" / "dir" / "notes.txt"},
        {u8("其他") / "empty.xyz", src / "empty.xyz"},
        {u8("文档") / "same.txt", src / "x" / "same.txt"},
        {u8("文档") / "same (1).txt", src / "y" / "same.txt"},
        {u8("视频") / "big.mp4", src / "big.mp4"},
    };
    for (const auto& e : expected) {
        ASSERT_TRUE(fs::exists(root / e.rel)) << e.rel << " missing; landed: " << ::testing::PrintToString(landed_files(root));
        EXPECT_TRUE(read_file(root / e.rel) == read_file(e.source)) << e.rel;
    }
    EXPECT_EQ(landed_files(root).size(), 7u);  // no part files left behind
    EXPECT_EQ(indexed_objects(root), 7u);

    auto started = of_kind(*b, KESTRO_EVENT_FILE_STARTED);
    auto done = of_kind(*b, KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(started.size(), 7u);
    ASSERT_EQ(done.size(), 7u);
    EXPECT_EQ(started[6].text, "big.mp4");
    EXPECT_EQ(started[6].value2, static_cast<int64_t>(big.size()));
    EXPECT_EQ(done[6].detail, kestro::path_to_utf8(root / u8("视频") / "big.mp4"));
    EXPECT_EQ(done[6].value1, static_cast<int64_t>(big.size()));
    EXPECT_EQ(done[6].value2, 0);
    auto progress = of_kind(*b, KESTRO_EVENT_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().value1, static_cast<int64_t>(big.size()));
    auto batch_b = of_kind(*b, KESTRO_EVENT_BATCH_DONE);
    ASSERT_EQ(batch_b.size(), 1u);
    EXPECT_EQ(batch_b[0].value1, 7);
    EXPECT_TRUE(b->saw(KESTRO_EVENT_NOTICE, "本次接收完成，共 7 个文件"));
    auto sent = of_kind(*a, KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[3].value2, 1);  // a zero-byte file sends no chunk
    EXPECT_EQ(sent[6].value1, static_cast<int64_t>(big.size()));
    std::string chat_b = take_string(kestro_gui_chat_json(b->h(), a->device_id().c_str()));
    EXPECT_NE(chat_b.find("\"kind\":\"file\",\"text\":\"big.mp4\",\"state\":\"delivered\""), std::string::npos);
}

TEST_F(FilesTest, SameContentAgainIsInstantUntilTheLandedCopyIsGone) {
    pair();
    write_file(src / "data.zip", random_bytes(400000, 7));
    write_file(src / "fresh.txt", "new");
    ASSERT_TRUE(send({src / "data.zip"}));
    fs::path root = rb.path() / "b";
    auto before = landed_files(root);
    std::size_t mark_a = of_kind(*a, KESTRO_EVENT_FILE_DONE).size();
    std::size_t mark_b = of_kind(*b, KESTRO_EVENT_FILE_DONE).size();

    auto end = send({src / "data.zip", src / "fresh.txt"});
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, (uint32_t)KESTRO_EVENT_BATCH_DONE);
    auto done_a = of_kind(*a, KESTRO_EVENT_FILE_DONE);
    auto done_b = of_kind(*b, KESTRO_EVENT_FILE_DONE);
    EXPECT_EQ(done_a[mark_a].value2, 1);
    EXPECT_EQ(done_a[mark_a].value1, 0);  // no chunk bytes crossed
    EXPECT_EQ(done_b[mark_b].value2, 1);
    EXPECT_EQ(done_b[mark_b].value1, 400000);
    EXPECT_EQ(done_b[mark_b].detail, kestro::path_to_utf8(root / u8("压缩包") / "data.zip"));
    EXPECT_EQ(done_a[mark_a + 1].value2, 0);
    auto after = landed_files(root);
    EXPECT_EQ(after.size(), before.size() + 1);  // only fresh.txt is new
    std::string chat_a = take_string(kestro_gui_chat_json(a->h(), id_b.c_str()));
    EXPECT_NE(chat_a.find("\"text\":\"data.zip\",\"state\":\"delivered\""), std::string::npos);
    EXPECT_NE(chat_a.find("\"text\":\"fresh.txt\",\"state\":\"sent\""), std::string::npos);

    fs::remove(root / u8("压缩包") / "data.zip");
    ASSERT_TRUE(send({src / "data.zip"}));
    done_b = of_kind(*b, KESTRO_EVENT_FILE_DONE);
    EXPECT_EQ(done_b.back().value2, 0);
    EXPECT_TRUE(read_file(root / u8("压缩包") / "data.zip") == read_file(src / "data.zip"));
}

// The receiver's user edits a received file; the original content is then
// no longer held there, so sending it again must land it again. Chunks the
// edit left alone may be copied from the edited file, but only those whose
// bytes still hash to the offered digests: the edited chunk crosses the
// wire.
TEST_F(FilesTest, AnEditedLandedCopyIsNeverReportedAsHeld) {
    pair();
    const std::string original = random_bytes(300000, 9);
    write_file(src / "data.zip", original);
    fs::path root = rb.path() / "b";
    fs::path landed = root / u8("压缩包") / "data.zip";
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> edit;
        bool changes_a_chunk;
    } cases[] = {
        {"same size, bytes changed",
         [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(150000);
             f << "edited by the user";
         },
         true},
        {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& p : landed_files(root)) fs::remove(root / p);
        ASSERT_TRUE(send({src / "data.zip"}));
        ASSERT_EQ(read_file(landed), original);
        c.edit(landed);
        const std::string edited = read_file(landed);
        ASSERT_NE(edited, original);

        auto end = send({src / "data.zip"});
        ASSERT_TRUE(end);
        ASSERT_EQ(end->kind, (uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
        auto sent = of_kind(*a, KESTRO_EVENT_FILE_DONE).back();
        auto received = of_kind(*b, KESTRO_EVENT_FILE_DONE).back();
        // Chunks are at most 256 KiB: the edit touches one or two of them.
        if (c.changes_a_chunk) {
            EXPECT_GT(sent.value1, 0);
            EXPECT_LE(sent.value1, 2 * 262144);
        } else {
            EXPECT_EQ(sent.value1, 0);
        }
        EXPECT_EQ(received.value1, sent.value1);
        EXPECT_EQ(received.value2, 0);
        // The original bytes are on the receiver again, and the user's
        // edited file is left as the user made it.
        EXPECT_EQ(read_file(u8(received.detail)), original);
        EXPECT_NE(u8(received.detail), landed);
        EXPECT_EQ(read_file(landed), edited);
    }
}

TEST_F(FilesTest, SendToAnAddressPairsFirst) {
    write_file(src / "hello.txt", "hi there");
    std::string p = (src / "hello.txt").string();
    const char* paths[] = {p.c_str()};
    ASSERT_EQ(kestro_gui_send(a->h(), addr_b().c_str(), paths, 1), 0) << last_error();
    answer_pairing();
    auto end = a->wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, (uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    EXPECT_TRUE(a->saw(KESTRO_EVENT_NOTICE, addr_b() + " 还不是你的好友，先完成配对…"));
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_BATCH_DONE));
    EXPECT_EQ(read_file(rb.path() / "b" / u8("文档") / "hello.txt"), "hi there");
}

// A friend now listening elsewhere (another port, a new address from the
// router): a send to where it is now reaches it once it proves its pinned
// key there, and the friend book follows it. No second pairing is asked.
TEST_F(FilesTest, SendToAFriendsNewAddressSendsAndRemembersIt) {
    pair();
    port_b = b->listen();
    ASSERT_NE(addr_b(), "127.0.0.1:0");
    write_file(src / "moved.txt", "found you");
    std::string p = kestro::path_to_utf8(src / "moved.txt");
    const char* paths[] = {p.c_str()};
    const std::size_t codes = of_kind(*a, KESTRO_EVENT_SAS_CODE).size();
    ASSERT_EQ(kestro_gui_send(a->h(), addr_b().c_str(), paths, 1), 0) << last_error();
    auto end = a->wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, (uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    EXPECT_EQ(of_kind(*a, KESTRO_EVENT_SAS_CODE).size(), codes);
    EXPECT_FALSE(a->saw(KESTRO_EVENT_NOTICE, addr_b() + " 还不是你的好友，先完成配对…"));
    ASSERT_TRUE(b->wait_idle());
    EXPECT_EQ(read_file(rb.path() / "b" / u8("文档") / "moved.txt"), "found you");
    EXPECT_NE(take_string(kestro_gui_friends_json(a->h())).find("\"" + addr_b() + "\""), std::string::npos);
}

// A folder goes as the files inside it, each landing under the folder's
// name in its category folder; an empty folder is refused, naming it.
TEST_F(FilesTest, AFolderSendsItsFilesUnderItsName) {
    pair();
    const fs::path folder = src / u8("项目");
    write_file(folder / "plan.txt", "the plan");
    write_file(folder / u8("图纸") / "site.png", "a picture");
    write_file(folder / "deep" / "er" / "notes.txt", "deep notes");
    write_file(src / "single.txt", "on its own");
    auto end = send({folder, src / "single.txt"});
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, (uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    EXPECT_EQ(end->value1, 4);
    const fs::path root = rb.path() / "b";
    EXPECT_EQ(read_file(root / u8("文档") / u8("项目") / "plan.txt"), "the plan");
    EXPECT_EQ(read_file(root / u8("图片") / u8("项目") / u8("图纸") / "site.png"), "a picture");
    EXPECT_EQ(read_file(root / u8("文档") / u8("项目") / "deep" / "er" / "notes.txt"), "deep notes");
    EXPECT_EQ(read_file(root / u8("文档") / "single.txt"), "on its own");
    EXPECT_EQ(landed_files(root).size(), 4u);

    fs::create_directories(src / "empty" / "inside");
    end = send({src / "empty"});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, (uint32_t)KESTRO_EVENT_POLICY_REFUSED);
    EXPECT_EQ(end->text, "策略拒绝：文件夹里没有可发送的文件：" + kestro::path_to_utf8(src / "empty"));
    EXPECT_EQ(landed_files(root).size(), 4u);
}

TEST_F(FilesTest, RefusedPairingSendsNothing) {
    write_file(src / "hello.txt", "hi there");
    std::string p = (src / "hello.txt").string();
    const char* paths[] = {p.c_str()};
    ASSERT_EQ(kestro_gui_send(a->h(), addr_b().c_str(), paths, 1), 0);
    answer_pairing(false);
    auto end = a->wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, (uint32_t)KESTRO_EVENT_POLICY_REFUSED);
    EXPECT_EQ(end->text, "策略拒绝：" + addr_b() + " 没有同意配对，文件未发送");
    EXPECT_TRUE(a->saw(KESTRO_EVENT_NOTICE, "「接收方」拒绝了好友申请"));
    EXPECT_TRUE(landed_files(rb.path() / "b").empty());
}

TEST_F(FilesTest, StopLetsTheCurrentFileFinishThenCancels) {
    pair();
    write_file(src / "one.bin", random_bytes(64 * 1024 * 1024, 11));
    write_file(src / "two.bin", "2");
    write_file(src / "three.bin", "3");
    std::vector<std::string> paths = {(src / "one.bin").string(), (src / "two.bin").string(),
                                      (src / "three.bin").string()};
    const char* ptrs[] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};
    ASSERT_EQ(kestro_gui_send_files(a->h(), id_b.c_str(), ptrs, 3), 0);
    ASSERT_TRUE(a->wait_for(KESTRO_EVENT_FILE_STARTED));
    ASSERT_EQ(kestro_gui_stop(a->h()), 0);
    auto end = a->wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED},
                               std::chrono::seconds(60));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, (uint32_t)KESTRO_EVENT_POLICY_REFUSED);
    EXPECT_EQ(end->text, "策略拒绝：已被用户取消");
    auto done = of_kind(*a, KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].text, "one.bin");
    ASSERT_TRUE(b->wait_idle(std::chrono::seconds(60)));
    EXPECT_TRUE(read_file(rb.path() / "b" / u8("程序") / "one.bin") == read_file(src / "one.bin"));
    EXPECT_TRUE(of_kind(*a, KESTRO_EVENT_BATCH_DONE).empty());
    EXPECT_TRUE(of_kind(*b, KESTRO_EVENT_BATCH_DONE).empty());
}

// A stop among many small files: the files whose manifests already went
// out ahead are sent and delivered (the receiver is under way with them),
// nothing after them; the receiver sees nothing but the sender hanging up,
// and every file reported delivered landed whole, and nothing else.
TEST_F(FilesTest, AStopAmongSmallFilesSendsThoseAnnouncedAndNothingAfter) {
    pair();
    std::vector<std::string> paths;
    for (int i = 0; i < 300; ++i) {
        const fs::path file = src / "many" / ("n" + std::to_string(i) + ".txt");
        write_file(file, "note " + std::to_string(i) + random_bytes(20000, 100 + i));
        paths.push_back(file.string());
    }
    std::vector<const char*> ptrs;
    for (const auto& p : paths) ptrs.push_back(p.c_str());
    ASSERT_EQ(kestro_gui_send_files(a->h(), id_b.c_str(), ptrs.data(), static_cast<int>(ptrs.size())), 0);
    ASSERT_TRUE(a->wait_for(KESTRO_EVENT_FILE_DONE, std::chrono::seconds(60)));
    ASSERT_EQ(kestro_gui_stop(a->h()), 0);
    auto end = a->wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED},
                               std::chrono::seconds(60));
    ASSERT_TRUE(end);
    EXPECT_NE(end->kind, (uint32_t)KESTRO_EVENT_ERROR) << end->text;
    ASSERT_TRUE(b->wait_idle(std::chrono::seconds(60)));
    // The sender hanging up (closed or reset) is all the receiver may see
    // of the stop: never a frame it did not expect.
    for (const auto& e : b->all_events()) {
        if (e.kind == (uint32_t)KESTRO_EVENT_ERROR) {
            EXPECT_EQ(e.text.rfind("I/O 错误：", 0), 0u) << e.text;
        }
    }
    const auto done = of_kind(*a, KESTRO_EVENT_FILE_DONE);
    if (end->kind == (uint32_t)KESTRO_EVENT_POLICY_REFUSED) {
        EXPECT_LT(done.size(), paths.size());
    }
    const fs::path landed = rb.path() / "b" / u8("文档");
    std::size_t count = 0;
    for (const auto& e : done) {
        const fs::path source = src / "many" / e.text;
        EXPECT_TRUE(read_file(landed / e.text) == read_file(source)) << e.text;
        ++count;
    }
    EXPECT_EQ(count, static_cast<std::size_t>(std::distance(fs::directory_iterator(landed), fs::directory_iterator())));
}

TEST_F(FilesTest, AFileNamedLikeAPartFileIsNeverTruncated) {
    pair();
    fs::path root = rb.path() / "b";
    // Received earlier: a file whose name is exactly the part name of the next one.
    write_file(root / u8("文档") / "notes.txt.kestropart", "received earlier");
    write_file(src / "notes.txt", "new notes");
    auto end = send({src / "notes.txt"});
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, (uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    EXPECT_EQ(read_file(root / u8("文档") / "notes.txt.kestropart"), "received earlier");
    auto done = of_kind(*b, KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(read_file(u8(done[0].detail)), "new notes");
    EXPECT_NE(u8(done[0].detail).filename(), "notes.txt.kestropart");
}
