// The calls a window makes on its GUI thread return promptly in every state.
// What they interrupt ends cleanly: stop and free in the middle of a batch,
// a pairing, a connect; a re-listen that fails; a sender that reads a large
// file before it speaks.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "engine/engine.h"
#include "scripted_peer.h"
#include "tests/support/netns.h"

using namespace kestro;
using namespace kestro::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kBound = std::chrono::seconds(1);

template <class Fn>
Clock::duration timed(Fn&& fn) {
    auto t0 = Clock::now();
    fn();
    return Clock::now() - t0;
}

template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<fs::path> part_files(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& p : landed_files(root)) {
        if (p.extension() == ".kestropart") out.push_back(p);
    }
    return out;
}

// A real engine that receives, and a scripted friend of it that sends.
class IncomingBatch : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        root = t.path() / "b";
        { TestEngine first(root); }
        peer.write_into_book(root, "");
        b = std::make_unique<TestEngine>(root);
        peer.trust(b->device_id(), root, "");
        port = b->listen();
    }

    // Connects, announces two files, sends the first whole and the second
    // only in part, then stays silent with the connection open.
    void start_stalled_batch() {
        sender = std::thread([this] {
            auto opened = connect_as_friend(peer, port);
            ASSERT_TRUE(opened) << opened.error().display();
            session.emplace(std::move(*opened));
            ASSERT_TRUE(send_batch_start(session->session, 2));
            ASSERT_TRUE(send_file_part(session->session, "one.txt", first));
            ASSERT_TRUE(send_file_part(session->session, "big.bin", second, 3));
            stalled = true;
        });
        ASSERT_TRUE(eventually([&] { return stalled.load(); }));
        sender.join();
        // The three chunks sit in the part file (each at least 16 KiB).
        ASSERT_TRUE(eventually([&] {
            auto parts = part_files(root);
            std::error_code ec;
            return parts.size() == 1 && fs::file_size(root / parts[0], ec) >= 3 * 16384;
        })) << ::testing::PrintToString(landed_files(root));
    }

    // The batch's first file landed whole; nothing else, no part file.
    void expect_only_first_file_landed() {
        EXPECT_TRUE(part_files(root).empty());
        EXPECT_EQ(landed_files(root), std::vector<fs::path>{fs::path("文档") / "one.txt"});
        EXPECT_EQ(read_file(root / "文档" / "one.txt"), first);
    }

    TempDir t;
    fs::path root;
    ScriptedPeer peer{"脚本机"};
    std::unique_ptr<TestEngine> b;
    uint16_t port = 0;
    std::thread sender;
    std::atomic<bool> stalled{false};
    std::optional<engine::OpenedSession> session;
    const std::string first = "first file, complete";
    const std::string second = random_bytes(2 * 1024 * 1024, 21);
};

}  // namespace

TEST_F(IncomingBatch, StopEndsItAtOnceKeepingOnlyWholeFiles) {
    start_stalled_batch();
    auto took = timed([&] { EXPECT_EQ(kestro_gui_stop(b->h()), 0); });
    EXPECT_LT(took, kBound);
    auto err = b->wait_for(KESTRO_EVENT_ERROR);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "策略拒绝：已被用户取消");
    EXPECT_TRUE(b->wait_idle());
    expect_only_first_file_landed();
    for (const auto& e : b->all_events()) EXPECT_NE(e.kind, (uint32_t)KESTRO_EVENT_BATCH_DONE);
    // The sender learns that the connection is gone.
    EXPECT_FALSE(session->session.recv().has_value());
}

TEST_F(IncomingBatch, FreeEndsItAtOnceAndNothingOfTheOldEngineWritesAfterwards) {
    start_stalled_batch();
    auto took = timed([&] { b->close(); });
    EXPECT_LT(took, kBound);
    // A new engine on the same root; the old sender goes on as if nothing
    // happened, which must reach nobody.
    TestEngine again(root);
    const fs::path chat = root / ".kestro" / "social" / "chat.log";
    const fs::path book = root / ".kestro" / "social" / "friends.txt";
    const std::string chat_before = read_file(chat), book_before = read_file(book);
    ChunkPayload payload;
    auto area = payload.chunk_area(16384);
    std::fill(area.begin(), area.end(), 0);
    (void)send_chunk(session->session, 3, payload);
    (void)send_file_complete(session->session);
    (void)session->session.recv();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(chat), chat_before);
    EXPECT_EQ(read_file(book), book_before);
    expect_only_first_file_landed();
}

TEST_F(IncomingBatch, ASilentSenderIsStillDropped) {
    engine::engine_of(b->h())->shared().exchange_timeout = std::chrono::milliseconds(300);
    start_stalled_batch();
    auto err = b->wait_for(KESTRO_EVENT_ERROR, std::chrono::seconds(10));
    ASSERT_TRUE(err);
    EXPECT_NE(err->text, "策略拒绝：已被用户取消");
    EXPECT_TRUE(b->wait_idle());
    expect_only_first_file_landed();
}

namespace {

// Two real engines that are friends: A sends, B receives.
class TwoFriends : public NamedPair {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        NamedPair::SetUp();
        if (HasFatalFailure()) return;
        port_b = b->listen();
        id_b = b->device_id();
    }

    void show_codes() {
        ASSERT_EQ(kestro_gui_add_friend(a->h(), loopback_address(port_b).c_str()), 0) << last_error();
        ASSERT_TRUE(a->wait_for(KESTRO_EVENT_SAS_CODE));
        ASSERT_TRUE(b->wait_for(KESTRO_EVENT_SAS_CODE));
    }

    void pair() {
        show_codes();
        ASSERT_EQ(kestro_gui_confirm(a->h(), 1), 0);
        ASSERT_EQ(kestro_gui_confirm(b->h(), 1), 0);
        ASSERT_TRUE(b->wait_for(KESTRO_EVENT_INCOMING_FRIEND_REQUEST));
        ASSERT_EQ(kestro_gui_answer_friend_request(b->h(), 1), 0);
        ASSERT_TRUE(a->wait_for(KESTRO_EVENT_FRIEND_ADDED));
        ASSERT_TRUE(a->wait_idle());
        ASSERT_TRUE(b->wait_idle());
    }

    uint16_t port_b = 0;
    std::string id_b;
};

}  // namespace

TEST_F(TwoFriends, FreeDuringComparisonReturnsAtOnceOnEitherSide) {
    show_codes();
    EXPECT_LT(timed([&] { a->close(); }), kBound);
    // B's user still has the code on screen; B sees A gone and takes the
    // question away.
    EXPECT_TRUE(b->wait_for(KESTRO_EVENT_QUESTION_CLOSED, std::chrono::seconds(5)));
    EXPECT_TRUE(b->wait_for(KESTRO_EVENT_ERROR, std::chrono::seconds(5)));
    EXPECT_TRUE(b->wait_idle(std::chrono::seconds(5)));
    a = std::make_unique<TestEngine>(ra.path() / "a");
    show_codes();
    EXPECT_LT(timed([&] { b->close(); }), kBound);
    EXPECT_TRUE(a->wait_for(KESTRO_EVENT_QUESTION_CLOSED, std::chrono::seconds(5)));
    EXPECT_TRUE(a->wait_for(KESTRO_EVENT_ERROR, std::chrono::seconds(5)));
    EXPECT_TRUE(a->wait_idle(std::chrono::seconds(5)));
}

TEST_F(TwoFriends, StopDuringComparisonReturnsAtOnceAndAConfirmAnswersOneCode) {
    // Before any code is shown there is nothing to confirm.
    EXPECT_EQ(kestro_gui_confirm(b->h(), 1), -1);
    EXPECT_EQ(last_error(), "当前没有待确认的比对请求");
    show_codes();
    EXPECT_LT(timed([&] { EXPECT_EQ(kestro_gui_stop(b->h()), 0); }), kBound);
    auto err = b->wait_for(KESTRO_EVENT_ERROR);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "策略拒绝：等待比对确认超时，连接已中止（不会传输任何数据）");
}

TEST_F(TwoFriends, FreeMidFileReturnsAtOnceAndTheReceiverKeepsOnlyAResumablePart) {
    pair();
    fs::path file = ra.path() / "src" / "big.bin";
    write_file(file, random_bytes(96 * 1024 * 1024, 5));
    std::string p = file.string();
    const char* paths[] = {p.c_str()};
    ASSERT_EQ(kestro_gui_send_files(a->h(), id_b.c_str(), paths, 1), 0) << last_error();
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_FILE_STARTED, std::chrono::seconds(60)));
    EXPECT_LT(timed([&] { a->close(); }), kBound);
    ASSERT_TRUE(b->wait_for(KESTRO_EVENT_ERROR, std::chrono::seconds(10)));
    ASSERT_TRUE(b->wait_idle());
    // Nothing under a final name; a part that already holds chunks stays,
    // with the record that lets the same file continue later.
    const fs::path root = rb.path() / "b";
    std::size_t parts = 0;
    for (const auto& f : landed_files(root)) {
        EXPECT_EQ(f.extension(), ".kestropart") << f;
        ++parts;
    }
    std::size_t records = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root / ".kestro" / "partial", ec), end; !ec && it != end; it.increment(ec)) {
        ++records;
    }
    EXPECT_EQ(records, parts);
}

TEST(EngineBounds, FreeWhileTheWorkerWaitsOnTheNetwork) {
    KESTRO_REQUIRE_NETNS();
    // A host whose listener never accepts: the first connections complete
    // in its queue and then wait for a handshake that never comes; once the
    // queue is full, a connect itself waits for an answer that never comes.
    auto silent = platform::TcpListener::bind(*platform::SocketAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(silent);
    const std::string silent_addr = loopback_address(silent->local_addr()->port);
    for (bool fill_queue : {false, true}) {
        SCOPED_TRACE(fill_queue ? "connecting" : "handshaking");
        std::vector<platform::TcpStream> filler;
        while (fill_queue) {
            auto s = platform::TcpStream::connect_timeout(*platform::SocketAddr::parse(silent_addr),
                                                          std::chrono::milliseconds(300));
            if (!s) break;  // the queue is full: connects now hang
            filler.push_back(std::move(*s));
            ASSERT_LT(filler.size(), 4096u);
        }
        TempDir t;
        fs::path root = t.path() / "a";
        { TestEngine first(root); }
        ScriptedPeer peer("不应答");
        peer.write_into_book(root, silent_addr);
        TestEngine a(root);
        ASSERT_EQ(kestro_gui_send_text(a.h(), peer.device_id().c_str(), "hello"), 0) << last_error();
        ASSERT_TRUE(a.wait_for(KESTRO_EVENT_NOTICE));  // "正在连接 …"
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(kestro_gui_is_busy(a.h()));
        // Connected (and handshaking) only when the queue had room.
        EXPECT_EQ(a.saw(KESTRO_EVENT_PEER_CONNECTED, silent_addr), !fill_queue);
        EXPECT_LT(timed([&] { a.close(); }), kBound);
    }
}

TEST(EngineBounds, AFailedRelistenKeepsTheRunningLoop) {
    KESTRO_REQUIRE_NETNS();
    TempDir t;
    TestEngine e(t.path());
    uint16_t port = e.listen();
    auto taken = platform::TcpListener::bind(*platform::SocketAddr::parse("0.0.0.0:0"));
    ASSERT_TRUE(taken);
    uint16_t other = taken->local_addr()->port;
    EXPECT_EQ(kestro_gui_listen(e.h(), other), -1);
    EXPECT_EQ(last_error().rfind("无法监听端口 " + std::to_string(other) + "：", 0), 0u);
    EXPECT_NE(take_string(kestro_gui_self_json(e.h())).find("\"listening\":true"), std::string::npos);
    EXPECT_EQ(engine::engine_of(e.h())->port(), port);
    // The old loop still serves its port.
    auto s = platform::TcpStream::connect(*platform::SocketAddr::parse(loopback_address(port)));
    ASSERT_TRUE(s);
    EXPECT_TRUE(e.wait_for(KESTRO_EVENT_PEER_CONNECTED));
    // Listening again on the port already held restarts the loop on it.
    EXPECT_EQ(kestro_gui_listen(e.h(), port), 0) << last_error();
    auto ev = e.wait_for(KESTRO_EVENT_LISTENING);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->value1, port);
    EXPECT_EQ(kestro_gui_stop(e.h()), 0);
    EXPECT_NE(take_string(kestro_gui_self_json(e.h())).find("\"listening\":false"), std::string::npos);
}

namespace {

// The child's side of the next test, run in a fresh process (started again
// from this program) so that no thread stack of earlier tests is cached for
// reuse: with its address space capped just above what it uses, no new
// thread stack fits.
int thread_cap_child(const char* root) {
    KestroGuiEngine* h = kestro_gui_engine_new(root);
    if (h == nullptr) return 10;
    long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    if (pages == 0) return 11;
    rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2u << 20);
    rlimit lim{cap, cap};
    if (setrlimit(RLIMIT_AS, &lim) != 0) return 12;
    if (kestro_gui_listen(h, 0) != -1) return 13;
    if (last_error().rfind("无法启动接收线程：", 0) != 0) return 14;
    if (engine::engine_of(h)->port() != 0) return 15;
    if (kestro_gui_scan(h, 1) != -1) return 16;
    if (last_error().rfind("无法启动扫描线程：", 0) != 0) return 17;
    kestro_gui_engine_free(h);
    return 0;
}

const bool kIsThreadCapChild = [] {
    if (const char* root = std::getenv("KESTRO_THREAD_CAP_ROOT")) std::_Exit(thread_cap_child(root));
    return false;
}();

}  // namespace

// A system that refuses a new thread gives an error result, not an abort.
TEST(EngineBounds, AThreadThatCannotStartIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
#endif
    KESTRO_REQUIRE_NETNS();
    ASSERT_FALSE(kIsThreadCapChild);
    TempDir t;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("KESTRO_THREAD_CAP_ROOT", t.path().c_str(), 1);
        execl("/proc/self/exe", "bounds-child", static_cast<char*>(nullptr));
        _exit(9);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended abnormally (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The receiver drops a sender that stays silent beyond its limit; reading a
// large file is not silence. The receiver's limit is shortened here so that
// a file the machine reads in about a second is "large".
TEST_F(TwoFriends, ASenderReadingALargeFileIsNotDropped) {
    pair();
    const auto limit = std::chrono::milliseconds(400);
    engine::engine_of(b->h())->shared().exchange_timeout = limit;
    // Sparse, so that writing it costs nothing; reading it still costs the
    // chunker's and the digest's pass over every byte.
    fs::path file = ra.path() / "src" / "large.bin";
    fs::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::binary); }
    fs::resize_file(file, 512ull * 1024 * 1024);
    std::string p = file.string();
    const char* paths[] = {p.c_str()};
    auto t0 = Clock::now();
    ASSERT_EQ(kestro_gui_send_files(a->h(), id_b.c_str(), paths, 1), 0) << last_error();
    // The worker's first notice ("正在连接 …") follows its reading of the file.
    ASSERT_TRUE(a->wait_for(KESTRO_EVENT_NOTICE, std::chrono::seconds(120)));
    const auto reading = Clock::now() - t0;
    auto end = a->wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED},
                               std::chrono::seconds(120));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, (uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    ASSERT_TRUE(b->wait_idle(std::chrono::seconds(120)));
    for (const auto& e : b->all_events()) EXPECT_NE(e.kind, (uint32_t)KESTRO_EVENT_ERROR) << e.text;
    EXPECT_EQ(fs::file_size(rb.path() / "b" / "程序" / "large.bin"), 512ull * 1024 * 1024);
    if (reading < limit) GTEST_SKIP() << "this machine read the file faster than the limit: nothing was shown";
}
