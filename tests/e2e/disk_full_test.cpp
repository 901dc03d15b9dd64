// The receiver's disk fills up in the middle of a file.
// Its data root is a small tmpfs mounted in a private mount namespace, which
// only the test's own thread (and the engine threads it starts) can see.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "e2e_support.h"
#include "engine/engine.h"

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;

namespace {

// Runs `body` on a thread with a mount namespace of its own in which a tmpfs
// of `size` is mounted at `where`. Returns why that was impossible, or
// nothing after `body` ran.
std::optional<std::string> with_small_disk(const fs::path& where, const std::string& size,
                                           const std::function<void()>& body) {
    std::optional<std::string> why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        // Nothing mounted here may reach the namespace the rest of the machine sees.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("making mounts private: ") + std::strerror(errno);
            return;
        }
        const std::string opts = "size=" + size + ",mode=0700";
        if (::mount("kestro-small-disk", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            why = std::string("mounting tmpfs: ") + std::strerror(errno);
            return;
        }
        body();
        ::umount2(where.c_str(), MNT_DETACH);
    });
    t.join();
    return why;
}

}  // namespace

TEST(DiskFull, MidFileGivesAnIoErrorKeepsEarlierFilesAndTheEngineRuns) {
    KESTRO_REQUIRE_NETNS();
    TempDir t;
    const fs::path disk = t.path() / "disk";
    fs::create_directories(disk);
    const fs::path src = t.path() / "src";
    write_file(src / "first.pdf", random_bytes(300000, 1));
    write_file(src / "second.mp4", random_bytes(16u << 20, 2));
    write_file(src / "third.txt", "never sent");
    write_file(src / "later.txt", "after the disk filled up");

    bool ran = false;
    auto why = with_small_disk(disk, "8m", [&] {
        ran = true;
        const fs::path root_b = disk / "b";
        TestEngine a(t.path() / "a");
        TestEngine b(root_b);
        const std::uint16_t port_b = b.listen();
        pair_engines(a, b, port_b);
        const std::string id_b = b.device_id();

        auto end = send_and_wait(a, b, id_b, {src / "first.pdf", src / "second.mp4", src / "third.txt"});
        ASSERT_TRUE(end);
        EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_ERROR);
        auto err = b.wait_for(KESTRO_EVENT_ERROR);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, "I/O 错误：写盘失败：磁盘空间不足（错误码 28）");
        auto done = events_of(b, KESTRO_EVENT_FILE_DONE);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].text, "first.pdf");
        EXPECT_EQ(events_of(b, KESTRO_EVENT_FILE_STARTED).size(), 2u);
        EXPECT_TRUE(events_of(b, KESTRO_EVENT_BATCH_DONE).empty());

        // The earlier file stays, whole and indexed; the broken one left nothing.
        EXPECT_EQ(landed_files(root_b), std::vector<fs::path>{fs::path("文档") / "first.pdf"});
        EXPECT_EQ(read_file(root_b / "文档" / "first.pdf"), read_file(src / "first.pdf"));
        EXPECT_EQ(indexed_objects(root_b), 1u);

        // Still receiving: the space the part file held is free again.
        auto next = send_and_wait(a, b, id_b, {src / "later.txt"});
        ASSERT_TRUE(next);
        EXPECT_EQ(next->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << next->text;
        EXPECT_EQ(read_file(root_b / "文档" / "later.txt"), "after the disk filled up");
        EXPECT_EQ(indexed_objects(root_b), 2u);
    });
    if (why) GTEST_SKIP() << "needs a private mount namespace with a tmpfs, which this machine refused: " << *why;
    EXPECT_TRUE(ran);
    // Outside the namespace the mount point never held anything.
    EXPECT_TRUE(fs::is_empty(disk));
}

// The receiver's disk fills up during the last part of the only file. Over
// protocol 2 the sender hears the receiver's verdict and reports the
// failure with its reason; over protocol 1 (no verdict exists) the sender
// still reports the file sent, as it always did.
TEST(DiskFull, TheSenderReportsDeliveryOnlyOnTheReceiversVerdict) {
    KESTRO_REQUIRE_NETNS();
    struct Case {
        std::uint8_t protocol;  // the sender's; the session speaks it
        bool sender_sees_failure;
    } cases[] = {{2, true}, {1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.protocol));
        TempDir t;
        const fs::path disk = t.path() / "disk";
        fs::create_directories(disk);
        const fs::path src = t.path() / "src" / "movie.mp4";
        // A little more than the whole disk: the last chunks find no room.
        write_file(src, random_bytes(8u << 20, 7));

        bool ran = false;
        auto why = with_small_disk(disk, "8m", [&] {
            ran = true;
            const fs::path root_a = t.path() / "a";
            TestEngine a(root_a);
            TestEngine b(disk / "b");
            engine::engine_of(a.h())->shared().protocol = c.protocol;
            const std::uint16_t port_b = b.listen();
            pair_engines(a, b, port_b);

            auto end = send_and_wait(a, b, b.device_id(), {src});
            ASSERT_TRUE(end);
            auto err = b.wait_for(KESTRO_EVENT_ERROR);
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text, "I/O 错误：写盘失败：磁盘空间不足（错误码 28）");
            EXPECT_TRUE(events_of(b, KESTRO_EVENT_FILE_DONE).empty());

            const std::string chat = read_file(root_a / ".kestro" / "social" / "chat.log");
            if (c.sender_sees_failure) {
                EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_ERROR) << end->text;
                EXPECT_EQ(end->text, "I/O 错误：对端无法接收：I/O 错误：写盘失败：磁盘空间不足（错误码 28）");
                EXPECT_TRUE(events_of(a, KESTRO_EVENT_FILE_DONE).empty());
                EXPECT_NE(chat.find("failed"), std::string::npos) << chat;
                EXPECT_EQ(chat.find("sent"), std::string::npos) << chat;
            } else {
                // Protocol 1 cannot tell: the file is reported sent.
                EXPECT_EQ(events_of(a, KESTRO_EVENT_FILE_DONE).size(), 1u);
                EXPECT_NE(chat.find("sent"), std::string::npos) << chat;
            }
        });
        if (why) GTEST_SKIP() << "needs a private mount namespace with a tmpfs, which this machine refused: " << *why;
        EXPECT_TRUE(ran);
    }
}
