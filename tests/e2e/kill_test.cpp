// A sender killed with SIGKILL in the middle of a large file: the receiver
// reports the broken connection, keeps neither a part file nor anything
// under the final name, and takes the next batch as usual. The sender runs
// in a process of its own: this test program started again with
// KESTRO_E2E_SENDER set, driving an engine through the C interface only.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "e2e_support.h"

extern char** environ;

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;

namespace {

// The sender process: KESTRO_E2E_SENDER="<data root>\n<friend id>\n<file>".
// It starts the batch and then only waits to be killed.
int sender_main(const std::string& spec) {
    const auto first = spec.find('\n');
    const auto second = spec.find('\n', first + 1);
    const std::string root = spec.substr(0, first);
    const std::string peer = spec.substr(first + 1, second - first - 1);
    const std::string file = spec.substr(second + 1);
    KestroGuiEngine* engine = kestro_gui_engine_new(root.c_str());
    if (engine == nullptr) return 10;
    const char* paths[] = {file.c_str()};
    if (kestro_gui_send_files(engine, peer.c_str(), paths, 1) != 0) return 11;
    KestroEvent ev;
    for (;;) {
        while (kestro_gui_poll(engine, &ev) == 1) {
            // Finishing before the kill would make the test meaningless.
            if (ev.kind == KESTRO_EVENT_BATCH_DONE || ev.kind == KESTRO_EVENT_ERROR) return 12;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Runs before the test framework when this program was started as the sender.
const bool kIsSender = [] {
    if (const char* spec = std::getenv("KESTRO_E2E_SENDER")) std::_Exit(sender_main(spec));
    return false;
}();

pid_t start_sender(const std::string& spec) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back("KESTRO_E2E_SENDER=" + spec);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
}

}  // namespace

TEST(SenderKilled, MidFileLeavesNothingAndTheNextBatchArrives) {
    KESTRO_REQUIRE_NETNS();
    (void)kIsSender;
    TempRoot ra, rb;
    const fs::path root_a = ra.path() / "a", root_b = rb.path() / "b";
    auto b = std::make_unique<TestEngine>(root_b);
    const std::uint16_t port_b = b->listen();
    std::string id_b = b->device_id();
    {
        TestEngine a(root_a);
        pair_engines(a, *b, port_b);
    }
    // 256 MiB that cost no disk: a sparse file reads back as zeros.
    const fs::path big = ra.path() / "src" / "big.bin";
    fs::create_directories(big.parent_path());
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, 256u << 20);

    const pid_t sender = start_sender(root_a.string() + "\n" + id_b + "\n" + big.string());
    ASSERT_GT(sender, 0);
    auto progress = b->wait_for(KESTRO_EVENT_PROGRESS, 120s);
    // Frozen at once, then killed: no chance to finish or to say goodbye.
    ::kill(sender, SIGSTOP);
    ::kill(sender, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(sender, &status, 0), sender);
    ASSERT_TRUE(progress) << "the receiver saw no progress before the kill";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the sender ended by itself (status " << status << ") before it could be killed";
    EXPECT_LT(progress->value1, progress->value2);

    auto err = b->wait_for(KESTRO_EVENT_ERROR, 60s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "I/O 错误：连接已被对端关闭");
    ASSERT_TRUE(b->wait_idle());
    EXPECT_TRUE(events_of(*b, KESTRO_EVENT_FILE_DONE).empty());
    EXPECT_TRUE(events_of(*b, KESTRO_EVENT_BATCH_DONE).empty());
    EXPECT_TRUE(landed_files(root_b).empty()) << ::testing::PrintToString(landed_files(root_b));
    EXPECT_EQ(indexed_objects(root_b), 0u);

    // The same sender, back again, with a small batch.
    TestEngine a(root_a);
    const fs::path small = ra.path() / "src" / "next.pdf";
    write_file(small, random_bytes(150000, 5));
    auto end = send_and_wait(a, *b, id_b, {small});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    auto done = b->wait_for(KESTRO_EVENT_BATCH_DONE);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->value1, 1);
    EXPECT_EQ(read_file(root_b / "文档" / "next.pdf"), read_file(small));
    EXPECT_EQ(landed_files(root_b), std::vector<fs::path>{fs::path("文档") / "next.pdf"});
    EXPECT_EQ(indexed_objects(root_b), 1u);
}
