// A sender or a receiver killed with SIGKILL in the middle of a large file.
// Nothing lands under the final name, the part file is kept with its record,
// and the same file sent again moves only what had not arrived. The killed
// side runs in a process of its own: this test program started again with
// KESTRO_E2E_SENDER or KESTRO_E2E_RECEIVER set, driving an engine through
// the C interface only.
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

// The receiver process: KESTRO_E2E_RECEIVER="<data root>\n<port>\n<ready
// file>". It listens, says so by creating the ready file, and receives until
// it is killed.
int receiver_main(const std::string& spec) {
    const auto first = spec.find('\n');
    const auto second = spec.find('\n', first + 1);
    const std::string root = spec.substr(0, first);
    const int port = std::stoi(spec.substr(first + 1, second - first - 1));
    const std::string ready = spec.substr(second + 1);
    KestroGuiEngine* engine = kestro_gui_engine_new(root.c_str());
    if (engine == nullptr || kestro_gui_listen(engine, static_cast<uint16_t>(port)) != 0) return 20;
    KestroEvent ev;
    for (bool told = false;;) {
        while (kestro_gui_poll(engine, &ev) == 1) {
            if (ev.kind == KESTRO_EVENT_LISTENING && !told) {
                std::ofstream(ready) << "ok";
                told = true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Runs before the test framework when this program was started as the
// sender or the receiver.
const bool kIsChild = [] {
    if (const char* spec = std::getenv("KESTRO_E2E_SENDER")) std::_Exit(sender_main(spec));
    if (const char* spec = std::getenv("KESTRO_E2E_RECEIVER")) std::_Exit(receiver_main(spec));
    return false;
}();

pid_t start_child(const std::string& variable, const std::string& spec) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(variable + "=" + spec);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
}

void kill_now(pid_t child) {
    // Frozen at once, then killed: no chance to finish or to say goodbye.
    ::kill(child, SIGSTOP);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself (status " << status << ") before it could be killed";
}

// The first progress event at or beyond `bytes`.
std::optional<Event> progress_past(TestEngine& e, std::int64_t bytes) {
    for (;;) {
        auto ev = e.wait_for(KESTRO_EVENT_PROGRESS, 120s);
        if (!ev || ev->value1 >= bytes) return ev;
    }
}

// Records of kept parts. A claim (".lock") that a killed receiver left
// behind is no record: it holds nothing, and the next sweep removes it.
std::size_t records_in(const fs::path& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root / ".kestro" / "partial", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".lock") ++n;
    }
    return n;
}

constexpr std::int64_t kBig = 128 << 20;

}  // namespace

TEST(SenderKilled, MidFileKeepsThePartAndTheResendMovesOnlyTheRest) {
    KESTRO_REQUIRE_NETNS();
    (void)kIsChild;
    TempDir ra, rb;
    const fs::path root_a = ra.path() / "a", root_b = rb.path() / "b";
    auto b = std::make_unique<TestEngine>(root_b);
    const std::uint16_t port_b = b->listen();
    std::string id_b = b->device_id();
    {
        TestEngine a(root_a);
        pair_engines(a, *b, port_b);
    }
    const fs::path big = ra.path() / "src" / "big.bin";
    write_file(big, random_bytes(kBig, 21));

    const pid_t sender = start_child("KESTRO_E2E_SENDER", root_a.string() + "\n" + id_b + "\n" + big.string());
    ASSERT_GT(sender, 0);
    auto progress = progress_past(*b, kBig / 2);
    kill_now(sender);
    ASSERT_TRUE(progress) << "the receiver saw no progress before the kill";
    EXPECT_LT(progress->value1, progress->value2);

    auto err = b->wait_for(KESTRO_EVENT_ERROR, 60s);
    ASSERT_TRUE(err);
    // A sender killed while the receiver's answers to its last offers sit
    // unread in its socket leaves a reset rather than an orderly close:
    // either is a cut connection.
    EXPECT_TRUE(err->text == "I/O 错误：连接已被对端关闭" || err->text == "I/O 错误：连接被对方重置（错误码 104）")
        << err->text;
    ASSERT_TRUE(b->wait_idle());
    EXPECT_TRUE(events_of(*b, KESTRO_EVENT_FILE_DONE).empty());
    EXPECT_TRUE(events_of(*b, KESTRO_EVENT_BATCH_DONE).empty());
    // Only the part, which is not a received file: not indexed, and kept
    // with its record.
    EXPECT_EQ(landed_files(root_b), part_files(root_b));
    EXPECT_EQ(part_files(root_b).size(), 1u);
    EXPECT_EQ(records_in(root_b), 1u);
    EXPECT_EQ(indexed_objects(root_b), 0u);

    // The same sender, back again: the same file, then a small batch.
    TestEngine a(root_a);
    auto end = send_and_wait(a, *b, id_b, {big});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    auto sent = events_of(a, KESTRO_EVENT_FILE_DONE);
    auto received = events_of(*b, KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(received.size(), 1u);
    // What the receiver had written before the kill stays where it is.
    EXPECT_LE(received[0].value1, kBig - progress->value1);
    EXPECT_EQ(sent[0].value1, received[0].value1);
    EXPECT_EQ(read_file(received[0].detail), read_file(big));
    EXPECT_TRUE(part_files(root_b).empty());
    EXPECT_EQ(records_in(root_b), 0u);
    EXPECT_EQ(indexed_objects(root_b), 1u);

    const fs::path small = ra.path() / "src" / "next.pdf";
    write_file(small, random_bytes(150000, 5));
    end = send_and_wait(a, *b, id_b, {small});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    EXPECT_EQ(read_file(root_b / "文档" / "next.pdf"), read_file(small));
    EXPECT_EQ(indexed_objects(root_b), 2u);
}

TEST(ReceiverKilled, MidFileTheRestartedReceiverContinuesFromItsRecord) {
    KESTRO_REQUIRE_NETNS();
    TempDir ra, rb;
    const fs::path root_a = ra.path() / "a", root_b = rb.path() / "b";
    std::uint16_t port_b = 0;
    std::string id_b;
    {
        TestEngine b(root_b);
        port_b = b.listen();
        id_b = b.device_id();
        TestEngine a(root_a);
        pair_engines(a, b, port_b);
    }
    auto start_receiver = [&](int n) {
        const fs::path ready = rb.path() / ("ready" + std::to_string(n));
        const pid_t pid = start_child("KESTRO_E2E_RECEIVER",
                                      root_b.string() + "\n" + std::to_string(port_b) + "\n" + ready.string());
        for (int i = 0; i < 2000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(fs::exists(ready)) << "the receiver process did not start listening";
        return pid;
    };
    const fs::path big = ra.path() / "src" / "big.bin";
    write_file(big, random_bytes(kBig, 22));
    TestEngine a(root_a);
    const std::string path = big.string();
    const char* paths[] = {path.c_str()};

    const pid_t first = start_receiver(1);
    ASSERT_EQ(kestro_gui_send_files(a.h(), id_b.c_str(), paths, 1), 0) << last_error();
    auto progress = progress_past(a, kBig / 2);
    kill_now(first);
    ASSERT_TRUE(progress);
    EXPECT_LT(progress->value1, progress->value2);
    ASSERT_TRUE(a.wait_for(KESTRO_EVENT_ERROR, 60s));
    ASSERT_TRUE(a.wait_idle(60s));
    EXPECT_TRUE(events_of(a, KESTRO_EVENT_FILE_DONE).empty());

    const pid_t second = start_receiver(2);
    ASSERT_EQ(kestro_gui_send_files(a.h(), id_b.c_str(), paths, 1), 0) << last_error();
    auto end = a.wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR}, 120s);
    kill_now(second);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    auto sent = events_of(a, KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(sent.size(), 1u);
    // The killed receiver had recorded its part up to its last 8 MiB step;
    // what sat in the socket buffers then never reached it.
    EXPECT_LE(sent[0].value1, kBig - progress->value1 + (24 << 20));
    const auto landed = landed_files(root_b);
    ASSERT_EQ(landed.size(), 1u) << ::testing::PrintToString(landed);
    EXPECT_EQ(read_file(root_b / landed[0]), read_file(big));
    EXPECT_EQ(records_in(root_b), 0u);
}
