// Two or more kestro-cli processes on their own data roots over 127.0.0.1.
// They run inside the private namespace of scripts/netns-run: pairing,
// batches, instant resends, texts, the friend list, the chat log,
// unfriending, the questions on the terminal, the progress bar and a clean
// stop by signal.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>

#include "cli/friend_list.h"
#include "cli/json.h"
#include "cli_process.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

using namespace kestro::test;
using kestro::Event;
using kestro::cli::JsonValue;
using kestro::cli::parse_json;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The events a --json process has printed so far (complete lines only).
std::vector<Event> events_of(const std::string& out) {
    std::vector<Event> evs;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto v = parse_json(std::string_view(out).substr(start, nl - start));
        if (!v || !v->is_object()) continue;
        evs.push_back(Event{static_cast<std::uint32_t>(v->integer("kind")), v->integer("value1"), v->integer("value2"),
                            v->text("text"), v->text("detail")});
    }
    return evs;
}

std::vector<Event> of_kind(const std::vector<Event>& evs, std::uint32_t kind) {
    std::vector<Event> out;
    for (const auto& e : evs) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        ASSERT_EQ(cli("a", {"name", "甲机"}).code, 0);
        ASSERT_EQ(cli("b", {"name", "乙机"}).code, 0);
        id_a_ = device_id("a");
        id_b_ = device_id("b");
        ASSERT_EQ(id_a_.size(), 32u);
    }
    void TearDown() override {
        listener_.reset();
    }

    std::string root(const std::string& who) const { return (dir_ / who).string(); }

    // One command on `who`'s data root, run to its end.
    CliResult cli(const std::string& who, std::vector<std::string> args, const std::string& input = "",
                  CliOptions o = {}) {
        args.insert(args.begin(), {"--data-root", root(who)});
        return run_cli(args, o, input);
    }

    std::string device_id(const std::string& who) {
        auto r = cli(who, {"id", "--json"});
        auto v = parse_json(r.out);
        return v ? v->text("device_id") : "";
    }

    // Starts `listen --port 0` for `who` and learns the port from its first line.
    std::unique_ptr<CliProcess> listen(const std::string& who, std::vector<std::string> extra, bool json,
                                       uint16_t& port) {
        std::vector<std::string> args{"--data-root", root(who), "listen", "--port", "0"};
        if (json) args.push_back("--json");
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<CliProcess>(args);
        if (json) {
            p->wait_until([](const std::string& out, const std::string&) {
                return !of_kind(events_of(out), KESTRO_EVENT_LISTENING).empty();
            });
            auto ev = of_kind(events_of(p->out()), KESTRO_EVENT_LISTENING);
            port = ev.empty() ? 0 : static_cast<uint16_t>(ev[0].value1);
        } else {
            auto line = p->wait_line("正在监听：");
            port = line ? static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1))) : 0;
        }
        EXPECT_NE(port, 0) << p->out() << p->err();
        return p;
    }

    // B listens with --yes and JSON output.
    void listen_b() { listener_ = listen("b", {"--yes"}, true, port_b_); }
    std::string addr_b() const { return "127.0.0.1:" + std::to_string(port_b_); }

    // Waits until the listener has printed at least `n` events of `kind`.
    std::vector<Event> wait_kind(CliProcess& p, std::uint32_t kind, std::size_t n) {
        p.wait_until([&](const std::string& out, const std::string&) {
            return of_kind(events_of(out), kind).size() >= n;
        });
        return of_kind(events_of(p.out()), kind);
    }

    // A stop signal ends `listen` cleanly: the engine's stop notice, exit 0.
    void stop(CliProcess& p, int sig) {
        p.signal(sig);
        EXPECT_EQ(p.wait_exit(30s), 0) << p.err();
        EXPECT_TRUE(contains(p.out(), "已停止")) << p.out();
    }

    void pair_a_with_b() {
        auto r = cli("a", {"pair", addr_b(), "--yes"});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        ASSERT_EQ(wait_kind(*listener_, KESTRO_EVENT_FRIEND_ADDED, 1).size(), 1u);
    }

    // Declared before the processes, so removed only after they are gone.
    TempDir tmp_;
    const fs::path dir_ = tmp_.path();
    std::string id_a_, id_b_;
    std::unique_ptr<CliProcess> listener_;
    uint16_t port_b_ = 0;
};

}  // namespace

TEST_F(TwoProcesses, PairSendResendMessageChatAndUnfriend) {
    listen_b();

    // Pairing with --yes on both sides.
    auto pair = cli("a", {"pair", addr_b(), "--yes"});
    ASSERT_EQ(pair.code, 0) << pair.out << pair.err;
    EXPECT_TRUE(contains(pair.out, "已成为好友：「乙机」（" + id_b_.substr(0, 4) + "-" + id_b_.substr(4, 4) + "） " +
                                       addr_b()))
        << pair.out;
    auto added = wait_kind(*listener_, KESTRO_EVENT_FRIEND_ADDED, 1);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(parse_json(added[0].text)->text("name"), "甲机");
    // Both screens showed the same comparison code.
    auto codes_b = of_kind(events_of(listener_->out()), KESTRO_EVENT_SAS_CODE);
    ASSERT_EQ(codes_b.size(), 1u);
    EXPECT_TRUE(contains(pair.out, "比对码：" + codes_b[0].text + "\n")) << pair.out;

    auto friends = cli("a", {"friends"});
    ASSERT_EQ(friends.code, 0);
    EXPECT_TRUE(contains(friends.out, "「乙机」 ")) << friends.out;
    EXPECT_TRUE(contains(friends.out, id_b_));
    // Pairing again with a friend is a success that changes nothing.
    auto again_pair = cli("a", {"pair", addr_b(), "--yes"});
    EXPECT_EQ(again_pair.code, 0) << again_pair.err;
    EXPECT_TRUE(contains(again_pair.out, "「乙机」已经是你的好友了")) << again_pair.out;

    // A batch of three files to the friend by name.
    const fs::path src = dir_ / "src";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"big.bin", random_bytes(5 * 1024 * 1024 + 123, 1)},
        {"note.txt", "第一行\nsecond line\n"},
        {"photo.jpg", random_bytes(100 * 1024, 2)},
    };
    std::vector<std::string> send_args{"send", "乙机"};
    for (const auto& [name, content] : files) {
        write_file(src / name, content);
        send_args.push_back((src / name).string());
    }
    auto sent = cli("a", send_args);
    ASSERT_EQ(sent.code, 0) << sent.out << sent.err;
    EXPECT_TRUE(contains(sent.out, "本批完成：3 个文件")) << sent.out;
    EXPECT_TRUE(contains(sent.out, "已发送：big.bin（5.0 MiB）")) << sent.out;
    // Not a terminal: no progress bar.
    EXPECT_FALSE(contains(sent.out, "剩余"));
    EXPECT_FALSE(contains(sent.out, "\033"));
    auto received = wait_kind(*listener_, KESTRO_EVENT_FILE_DONE, 3);
    ASSERT_EQ(received.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(received[i].text, files[i].first);
        EXPECT_EQ(received[i].value2, 0);
        EXPECT_TRUE(received[i].detail.starts_with(root("b") + "/")) << received[i].detail;
        EXPECT_EQ(read_file(received[i].detail), files[i].second) << received[i].detail;
    }
    EXPECT_EQ(wait_kind(*listener_, KESTRO_EVENT_BATCH_DONE, 1)[0].value1, 3);

    // The same batch again, to the friend's fingerprint, as JSON: every file
    // is an instant transfer on both sides.
    send_args[1] = id_b_.substr(0, 4) + "-" + id_b_.substr(4, 4);
    send_args.push_back("--json");
    auto resent = cli("a", send_args);
    ASSERT_EQ(resent.code, 0) << resent.out << resent.err;
    auto sent_done = of_kind(events_of(resent.out), KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(sent_done.size(), 3u);
    for (const auto& e : sent_done) {
        EXPECT_EQ(e.value2, 1) << e.text;
        EXPECT_EQ(e.value1, 0) << e.text;
    }
    EXPECT_EQ(of_kind(events_of(resent.out), KESTRO_EVENT_BATCH_DONE).size(), 1u);
    auto again = wait_kind(*listener_, KESTRO_EVENT_FILE_DONE, 6);
    ASSERT_EQ(again.size(), 6u);
    for (std::size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(again[i].value2, 1) << again[i].text;
        EXPECT_EQ(again[i].detail, received[i - 3].detail);  // the copy already held
    }

    // A text message; its words arrive as one text.
    auto msg = cli("a", {"msg", "乙机", "你好，乙机", "--", "-再见"});
    ASSERT_EQ(msg.code, 0) << msg.out << msg.err;
    EXPECT_TRUE(contains(msg.out, "消息已发送给「乙机」"));
    auto texts = wait_kind(*listener_, KESTRO_EVENT_MESSAGE_RECEIVED, 1);
    ASSERT_EQ(texts.size(), 1u);
    auto m = parse_json(texts[0].text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text("content"), "你好，乙机 -再见");
    EXPECT_EQ(m->text("name"), "甲机");
    EXPECT_EQ(m->text("device_id"), id_a_);

    // The sender's conversation: notice, six files, the text.
    auto chat = cli("a", {"chat", "乙机"});
    ASSERT_EQ(chat.code, 0);
    EXPECT_TRUE(contains(chat.out, "—— 你们已成为好友 ——"));
    EXPECT_TRUE(contains(chat.out, "我 发送了文件：photo.jpg"));
    EXPECT_TRUE(contains(chat.out, "] 我：你好，乙机 -再见\n")) << chat.out;
    auto chat_json = parse_json(cli("a", {"chat", id_b_, "--json"}).out);
    ASSERT_TRUE(chat_json && chat_json->is_array());
    ASSERT_EQ(chat_json->array().size(), 8u);
    EXPECT_EQ(chat_json->array()[4].text("state"), "delivered");  // the instant resend of big.bin
    EXPECT_EQ(chat_json->array()[7].text("text"), "你好，乙机 -再见");

    // B stops cleanly; its own log shows the text from the peer side.
    stop(*listener_, SIGINT);
    auto chat_b = cli("b", {"chat", "甲机"});
    EXPECT_EQ(chat_b.code, 0);
    EXPECT_TRUE(contains(chat_b.out, "「甲机」：你好，乙机 -再见")) << chat_b.out;
    EXPECT_TRUE(contains(chat_b.out, "「甲机」 发来文件：big.bin"));

    // With B gone a text fails: exit 1, the reason on stderr, "failed" in the log.
    auto offline = cli("a", {"msg", "乙机", "离线消息"});
    EXPECT_EQ(offline.code, 1);
    EXPECT_TRUE(contains(offline.err, "连接失败（" + addr_b() + "）")) << offline.err;
    EXPECT_TRUE(contains(cli("a", {"chat", "乙机"}).out, "我：离线消息（发送失败）\n"));

    // Unfriend: gone from the list, and a second attempt fails.
    auto un = cli("a", {"unfriend", "乙机"});
    EXPECT_EQ(un.code, 0) << un.err;
    EXPECT_TRUE(contains(un.out, "已删除好友「乙机」"));
    EXPECT_EQ(cli("a", {"friends"}).out, "还没有好友\n");
    auto un2 = cli("a", {"unfriend", "乙机"});
    EXPECT_EQ(un2.code, 1);
    EXPECT_TRUE(contains(un2.err, "找不到这位好友：乙机"));
    EXPECT_EQ(cli("a", {"msg", id_b_, "hi"}).code, 1);
}

TEST_F(TwoProcesses, SendToAnAddressPairsFirstThenUsesTheFriend) {
    listener_ = listen("b", {"--yes"}, false, port_b_);
    write_file(dir_ / "src" / "report.pdf", random_bytes(300 * 1024, 3));
    const std::string file = (dir_ / "src" / "report.pdf").string();

    auto first = cli("c", {"send", addr_b(), file, "--yes"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "还不是你的好友，先完成配对")) << first.out;
    EXPECT_TRUE(contains(first.out, "已自动确认比对码（--yes）"));
    EXPECT_TRUE(contains(first.out, "已成为好友：「乙机」"));
    EXPECT_TRUE(contains(first.out, "本批完成：1 个文件"));
    ASSERT_TRUE(listener_->wait_line("本次接收完成，共 1 个文件"));
    auto landed = listener_->wait_line("已接收：report.pdf → ");
    ASSERT_TRUE(landed);
    EXPECT_EQ(read_file(landed->substr(landed->find("→ ") + 4)), read_file(file));
    EXPECT_TRUE(contains(listener_->out(), "已自动同意好友申请（--yes）"));

    // The address now belongs to a friend: no second pairing, an instant transfer.
    auto second = cli("c", {"send", addr_b(), file});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_FALSE(contains(second.out, "比对码"));
    EXPECT_TRUE(contains(second.out, "已发送：report.pdf（秒传，对方已有相同内容）")) << second.out;
    ASSERT_TRUE(listener_->wait_line("已接收：report.pdf（秒传，本机已有："));
    stop(*listener_, SIGTERM);
}

TEST_F(TwoProcesses, ComparisonCodeAnsweredOnTheTerminal) {
    listen_b();
    auto r = cli("a", {"pair", addr_b()}, "y\n");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto codes = wait_kind(*listener_, KESTRO_EVENT_SAS_CODE, 1);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_TRUE(contains(r.err, "比对码 " + codes[0].text + " 与对方屏幕一致吗？[y/N]")) << r.err;
    EXPECT_TRUE(contains(cli("a", {"friends"}).out, "「乙机」"));
}

TEST_F(TwoProcesses, NoOrNoAnswerToTheComparisonPairsNobody) {
    listen_b();
    // "n", and input that ends without an answer, both count as no.
    for (const std::string input : {"n\n", ""}) {
        auto r = cli("a", {"pair", addr_b()}, input);
        EXPECT_EQ(r.code, 1) << input;
        EXPECT_TRUE(contains(r.err, "已在本机取消：比对码不一致，疑似中间人，连接已中止")) << r.err;
    }
    // B fails while it waits for the confirmation token, and stays listening.
    EXPECT_EQ(wait_kind(*listener_, KESTRO_EVENT_ERROR, 2).size(), 2u);
    EXPECT_EQ(cli("a", {"friends"}).out, "还没有好友\n");
    stop(*listener_, SIGINT);
    EXPECT_EQ(cli("b", {"friends"}).out, "还没有好友\n");
}

TEST_F(TwoProcesses, FriendRequestRefusedOnTheTerminal) {
    uint16_t port = 0;
    auto b = listen("b", {}, false, port);
    b->write_stdin("y\nn\n");  // yes to the code, no to the friend request
    auto r = cli("a", {"pair", "127.0.0.1:" + std::to_string(port), "--yes"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "配对未完成：「乙机」拒绝了好友申请")) << r.out << r.err;
    ASSERT_TRUE(b->wait_line("已拒绝对方的好友申请"));
    EXPECT_TRUE(contains(b->err(), "与对方屏幕一致吗？[y/N]"));
    EXPECT_TRUE(contains(b->err(), "「甲机」（" + id_a_.substr(0, 4) + "-" + id_a_.substr(4, 4) +
                                       "） 请求添加你为好友，同意吗？[y/N]"))
        << b->err();
    stop(*b, SIGINT);
    EXPECT_EQ(cli("a", {"friends"}).out, "还没有好友\n");
    EXPECT_EQ(cli("b", {"friends"}).out, "还没有好友\n");
}

TEST_F(TwoProcesses, ProgressBarOnATerminal) {
    listen_b();
    pair_a_with_b();
    write_file(dir_ / "src" / "movie.mkv", random_bytes(9 * 1024 * 1024, 4));
    CliOptions tty;
    tty.stdout_kind = StdoutKind::Terminal;
    auto r = cli("a", {"send", "乙机", (dir_ / "src" / "movie.mkv").string()}, "", tty);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\r\033[Kmovie.mkv ")) << r.out;
    EXPECT_TRUE(contains(r.out, "% [")) << r.out;
    EXPECT_TRUE(contains(r.out, "/s 剩余 ")) << r.out;
    EXPECT_TRUE(contains(r.out, "本批完成：1 个文件"));
}

// Each scan runs in a namespace of its own, the two joined by a veth pair:
// one machine has one discovery port, as on a real LAN.
TEST_F(TwoProcesses, ScansOnALanFindEachOther) {
    struct Side {
        std::string who, dev, ip;
        bool json;
        bool configured = false;
        CliResult result;
    };
    Side sides[2] = {{"a", "kca", "10.74.0.1", false, false, {}}, {"b", "kcb", "10.74.0.2", true, false, {}}};
    auto body = [&](Side& s) {
        return [&] {
            s.configured = configure_veth_end(s.dev, s.ip + "/24");
            std::vector<std::string> args{"--data-root", root(s.who), "scan", "--seconds", "4"};
            if (s.json) args.push_back("--json");
            s.result = run_cli(args, {}, "", 30s);
        };
    };
    NamespaceThread east(body(sides[0]));
    NamespaceThread west(body(sides[1]));
    int tid_a = east.tid(), tid_b = west.tid();
    if (tid_a < 0 || tid_b < 0) GTEST_SKIP() << "cannot create network namespaces here";
    ASSERT_TRUE(run_quiet("ip link add kca netns " + std::to_string(tid_a) + " type veth peer name kcb netns " +
                          std::to_string(tid_b)));
    east.start();
    west.start();
    east.join();
    west.join();
    ASSERT_TRUE(sides[0].configured && sides[1].configured);
    const CliResult& a = sides[0].result;
    const CliResult& b = sides[1].result;
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(b.code, 0) << b.err;
    // The readable list shows the other device once, never itself.
    const std::string line = "发现设备：「乙机」（" + id_b_.substr(0, 4) + "-" + id_b_.substr(4, 4) + "） 10.74.0.2";
    EXPECT_TRUE(contains(a.out, line)) << a.out << a.err;
    EXPECT_EQ(a.out.find(line), a.out.rfind(line));
    EXPECT_FALSE(contains(a.out, "「甲机」"));
    EXPECT_TRUE(contains(a.out, "扫描结束\n共发现 1 台设备\n")) << a.out;
    auto found = of_kind(events_of(b.out), KESTRO_EVENT_PEER_FOUND);
    ASSERT_FALSE(found.empty()) << b.out;
    for (const auto& f : found) EXPECT_EQ(parse_json(f.text)->text("device_id"), id_a_);
    EXPECT_EQ(of_kind(events_of(b.out), KESTRO_EVENT_SCAN_ENDED).size(), 1u);
    EXPECT_FALSE(contains(b.out, "共发现"));  // JSON output stays JSON
}

// A stop signal during a batch cancels it at the next file boundary: the
// refusal arrives, the exit code is 1 and the reason is on stderr even
// with JSON output.
TEST_F(TwoProcesses, InterruptedSendEndsBeforeTheNextFile) {
    listen_b();
    pair_a_with_b();
    std::vector<std::string> args{"--data-root", root("a"), "send", "乙机", "--json"};
    for (int i = 0; i < 4; ++i) {
        const fs::path f = dir_ / "src" / ("part" + std::to_string(i) + ".bin");
        write_file(f, random_bytes(16 * 1024 * 1024, 10 + i));
        args.push_back(f.string());
    }
    CliProcess a(args);
    ASSERT_TRUE(a.wait_line("\"name\":\"FileStarted\"")) << a.out() << a.err();
    a.signal(SIGINT);
    EXPECT_EQ(a.wait_exit(60s), 1);
    auto refused = of_kind(events_of(a.out()), KESTRO_EVENT_POLICY_REFUSED);
    ASSERT_EQ(refused.size(), 1u) << a.out();
    EXPECT_TRUE(contains(refused[0].text, "已被用户取消"));
    EXPECT_TRUE(contains(a.err(), refused[0].text + "\n")) << a.err();
    EXPECT_TRUE(of_kind(events_of(a.out()), KESTRO_EVENT_BATCH_DONE).empty());
    EXPECT_LT(of_kind(events_of(a.out()), KESTRO_EVENT_FILE_STARTED).size(), 4u);
    stop(*listener_, SIGTERM);
}

// A changed version of a file moves only its changed chunks, and both sides
// say how much crossed the network out of the whole.
TEST_F(TwoProcesses, AChangedVersionSaysHowMuchCrossedTheNetwork) {
    listener_ = listen("b", {"--yes"}, false, port_b_);
    std::string content = random_bytes(6 << 20, 4);
    const fs::path file = dir_ / "src" / "v.bin";
    write_file(file, content);
    auto first = cli("c", {"send", addr_b(), file.string(), "--yes"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "已发送：v.bin（6.0 MiB）")) << first.out;
    ASSERT_TRUE(listener_->wait_line("已接收：v.bin → "));

    for (int i = 0; i < 16; ++i) content[(3 << 20) + i] ^= 0x33;
    write_file(file, content);
    auto second = cli("c", {"send", addr_b(), file.string()});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_TRUE(contains(second.out, "已发送：v.bin（经网络 ")) << second.out;
    EXPECT_TRUE(contains(second.out, "，共 6.0 MiB）")) << second.out;
    ASSERT_TRUE(listener_->wait_line("「v.bin」本机已有其他文件中的相同数据块"));
    // Only the second landing moved less than its size.
    auto landed = listener_->wait_line("，共 6.0 MiB）");
    ASSERT_TRUE(landed);
    ASSERT_TRUE(landed->starts_with("已接收：v.bin → ")) << *landed;
    const std::string path = landed->substr(landed->find("→ ") + 4, landed->rfind("（经网络 ") - landed->find("→ ") - 4);
    EXPECT_EQ(read_file(path), content);
    stop(*listener_, SIGTERM);
}

// Two listeners on one data root, each receiving the same file from the same
// friend at once, while a part of that file kept from a cut-off reception
// waits there: one of them continues the part, the other lands its own copy
// under another name. Neither writes into the other's part file, and both
// copies land whole.
TEST_F(TwoProcesses, TwoListenersOnOneRootReceiveTheSameNameAtOnce) {
    listen_b();
    pair_a_with_b();
    const std::string content = random_bytes(64 << 20, 51);
    const fs::path file = dir_ / "src" / "movie.mkv";
    write_file(file, content);

    // A reception cut off by the sender's sudden end leaves a kept part.
    {
        CliProcess cut({"--data-root", root("a"), "send", "乙机", file.string(), "--json"});
        wait_kind(*listener_, KESTRO_EVENT_PROGRESS, 1);
        cut.signal(SIGSTOP);
        cut.signal(SIGKILL);
        cut.wait_exit(30s);
        ASSERT_EQ(wait_kind(*listener_, KESTRO_EVENT_ERROR, 1).size(), 1u) << listener_->out();
    }
    std::size_t parts = 0;
    for (const auto& e : fs::recursive_directory_iterator(root("b"))) parts += e.path().extension() == ".kestropart";
    ASSERT_EQ(parts, 1u);

    // A second listener on the same root, and a second sender process with
    // the same identity that knows the friend at the second port.
    uint16_t port2 = 0;
    auto second = listen("b", {"--yes"}, true, port2);
    fs::copy(root("a"), root("a2"), fs::copy_options::recursive);
    const fs::path book = fs::path(root("a2")) / ".kestro" / "social" / "friends.txt";
    auto hex = [](const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            out += "0123456789abcdef"[c >> 4];
            out += "0123456789abcdef"[c & 15];
        }
        return out;
    };
    std::string text = read_file(book);
    const auto at = text.find(hex(addr_b()));
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, hex(addr_b()).size(), hex("127.0.0.1:" + std::to_string(port2)));
    write_file(book, text);

    CliProcess one({"--data-root", root("a"), "send", "乙机", file.string()});
    CliProcess two({"--data-root", root("a2"), "send", "乙机", file.string()});
    EXPECT_EQ(one.wait_exit(120s), 0) << one.out() << one.err();
    EXPECT_EQ(two.wait_exit(120s), 0) << two.out() << two.err();
    auto landed_one = wait_kind(*listener_, KESTRO_EVENT_FILE_DONE, 1);
    auto landed_two = wait_kind(*second, KESTRO_EVENT_FILE_DONE, 1);
    ASSERT_EQ(landed_one.size(), 1u) << listener_->out();
    ASSERT_EQ(landed_two.size(), 1u) << second->out();
    EXPECT_NE(landed_one[0].detail, landed_two[0].detail);
    // Exactly one of them continued the kept part.
    EXPECT_NE(contains(listener_->out(), "上次中断留下"), contains(second->out(), "上次中断留下"))
        << listener_->out() << second->out();
    EXPECT_EQ(read_file(landed_one[0].detail), content) << landed_one[0].detail;
    EXPECT_EQ(read_file(landed_two[0].detail), content) << landed_two[0].detail;
    for (const auto& e : fs::recursive_directory_iterator(root("b"))) {
        EXPECT_NE(e.path().extension(), ".kestropart") << e.path();
    }
    stop(*second, SIGTERM);
    stop(*listener_, SIGTERM);
}
