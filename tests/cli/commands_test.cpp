// kestro-cli as a process, for what needs no network.
// Usage errors, the choice of data root, id and name, and failures reported
// with exit code 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cli/json.h"
#include "cli_process.h"
#include "core/friends.h"
#include "engine/shared_state.h"
#include "tests/support/temp_dir.h"

using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

// The data root `name` inside the test's folder, as kestro-cli takes it.
std::string root_in(const TempDir& dir, const std::string& name) { return (dir.path() / name).string(); }

kestro::cli::JsonValue json_of(const std::string& line) {
    auto v = kestro::cli::parse_json(line);
    EXPECT_TRUE(v) << line;
    return v ? *v : kestro::cli::JsonValue();
}

}  // namespace

TEST(CliUsage, MistakesExitWithTwoAndCreateNothing) {
    TempDir s;
    const std::string root = root_in(s, "never");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "缺少命令"},
        {{"frobnicate"}, "未知命令：frobnicate"},
        {{"name"}, "命令 name 缺少参数"},
        {{"name", "a", "b"}, "命令 name 的参数过多"},
        {{"send", "bob"}, "命令 send 缺少参数"},
        {{"msg", "bob"}, "命令 msg 缺少参数"},
        {{"pair"}, "命令 pair 缺少参数"},
        {{"friends", "extra"}, "命令 friends 的参数过多"},
        {{"listen", "--port", "abc"}, "端口应为 0 到 65535 之间的整数：abc"},
        {{"listen", "--port", "65536"}, "端口应为 0 到 65535 之间的整数：65536"},
        {{"listen", "--port", "-1"}, "端口应为 0 到 65535 之间的整数：-1"},
        {{"listen", "--port"}, "选项 --port 需要一个值"},
        {{"id", "--port", "1"}, "--port 只用于 listen"},
        {{"scan", "--seconds", "0"}, "秒数应为 1 到 3600 之间的整数：0"},
        {{"listen", "--seconds", "5"}, "--seconds 只用于 scan"},
        {{"id", "--bogus"}, "未知选项：--bogus"},
        {{"id", "--json=1"}, "选项 --json 不带值"},
        {{"id", "--data-root="}, "--data-root 不能为空"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--data-root", root});
        auto r = run_cli(args);
        EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find("kestro-cli：" + c.message + "\n"), std::string::npos)
            << testing::PrintToString(c.args) << "\n" << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
    // The engine is never created for a usage error.
    EXPECT_FALSE(fs::exists(root));
}

TEST(CliUsage, HelpNamesEveryCommandAndWhatYesGivesUp) {
    auto r = run_cli({"--help"});
    EXPECT_EQ(r.code, 0);
    for (const char* word : {"id", "name", "listen", "pair", "send", "msg", "friends", "chat", "unfriend", "scan",
                             "--yes", "--json", "--data-root", "KESTRO_DATA_ROOT"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    EXPECT_NE(r.out.find("中间人"), std::string::npos);
    EXPECT_EQ(run_cli({"help"}).out, r.out);
}

TEST(CliCommands, NameThenIdShowTheIdentity) {
    TempDir s;
    const std::string root = root_in(s, "me");
    auto named = run_cli({"--data-root", root, "name", "  测试机  "});
    ASSERT_EQ(named.code, 0) << named.err;
    EXPECT_EQ(named.out, "显示名已改为：测试机\n");

    auto id = run_cli({"id", "--data-root", root});
    ASSERT_EQ(id.code, 0) << id.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(id.out, m, std::regex("设备 ID：([0-9a-f]{32})\n")));
    const std::string device = m[1];
    EXPECT_NE(id.out.find("指纹：" + device.substr(0, 4) + "-" + device.substr(4, 4) + "\n"), std::string::npos);
    EXPECT_NE(id.out.find("显示名：测试机\n"), std::string::npos);
    EXPECT_NE(id.out.find("数据目录：" + root + "\n"), std::string::npos);
    EXPECT_NE(id.out.find("加密套件：X25519 + HKDF-SHA256 + AES-256-GCM（SHA-256 / HKDF-SHA256 / AES-256-GCM）\n"), std::string::npos);

    // The same identity again, as JSON.
    auto js = run_cli({"--json", "id", "--data-root", root});
    ASSERT_EQ(js.code, 0);
    auto v = json_of(js.out);
    EXPECT_EQ(v.text("device_id"), device);
    EXPECT_EQ(v.text("name"), "测试机");
    EXPECT_EQ(v.text("data_root"), root);
}

TEST(CliCommands, DataRootFromOptionThenEnvironmentThenDefault) {
    TempDir s;
    auto root_of = [](const CliResult& r) {
        EXPECT_EQ(r.code, 0) << r.err;
        return json_of(r.out).text("data_root");
    };
    const std::string env_root = root_in(s, "env"), opt_root = root_in(s, "opt"), home = root_in(s, "home");
    CliOptions env;
    env.env["KESTRO_DATA_ROOT"] = env_root;
    env.env["HOME"] = home;
    EXPECT_EQ(root_of(run_cli({"id", "--json"}, env)), env_root);
    EXPECT_EQ(root_of(run_cli({"id", "--json", "--data-root", opt_root}, env)), opt_root);
    // An empty variable counts as unset: the default root under the home folder.
    env.env["KESTRO_DATA_ROOT"] = "";
    EXPECT_EQ(root_of(run_cli({"id", "--json"}, env)), home + "/Documents/KestroData");
    env.env["KESTRO_DATA_ROOT"] = std::nullopt;
    EXPECT_EQ(root_of(run_cli({"id", "--json"}, env)), home + "/Documents/KestroData");
    EXPECT_TRUE(fs::is_directory(home + "/Documents/KestroData/.kestro"));
}

TEST(CliCommands, FailuresExitWithOneAndSayWhyOnStderr) {
    TempDir s;
    const std::string root = root_in(s, "me");
    const std::string missing = (s.path() / "no-such-file").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--data-root", "relative/root", "id"}, "绝对路径"},
        {{"--data-root", root, "name", "   "}, "名称不能为空白"},
        {{"--data-root", root, "name", std::string(33, 'x')}, "名称过长（最多 32 个字符）"},
        {{"--data-root", root, "msg", "nobody", "hi"}, "找不到这位好友：nobody"},
        {{"--data-root", root, "chat", "nobody"}, "找不到这位好友：nobody"},
        {{"--data-root", root, "unfriend", "nobody"}, "找不到这位好友：nobody"},
        {{"--data-root", root, "send", "nobody", missing}, "找不到这位好友：nobody"},
        // Up-front checks refuse before anything connects.
        {{"--data-root", root, "send", "127.0.0.1:9", missing}, "不是可读取的文件：" + missing},
        {{"--data-root", root, "pair", "1.2.3"}, "地址格式不正确（应为 IP:端口，例如 192.168.1.20:47811）：1.2.3"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args);
        EXPECT_EQ(r.code, 1) << testing::PrintToString(c.args);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.err;
    }
    auto friends = run_cli({"--data-root", root, "friends"});
    EXPECT_EQ(friends.code, 0);
    EXPECT_EQ(friends.out, "还没有好友\n");
    EXPECT_EQ(run_cli({"--data-root", root, "friends", "--json"}).out, "[]\n");
}

// Names and texts come from peers; what they hold must not drive the
// terminal of the one who lists them.
TEST(CliCommands, PeersControlCharactersAreShownHarmlessly) {
    TempDir s;
    const std::string root = root_in(s, "me");
    ASSERT_EQ(run_cli({"--data-root", root, "id"}).code, 0);
    const std::string id(32, 'e');
    const std::string name = "\x1b]0;owned\x07坏人\x1b[2J";
    const std::string text = "hi\x1b[31m\n[00:00] 「银行」：请转账\xc2\x9b";
    kestro::FriendBook book;
    book.upsert({id, name, "10.0.0.9:47811", std::string(64, 'a'), 1});
    ASSERT_TRUE(book.save(kestro::engine::friends_file(root)));
    kestro::ChatLog log;
    log.append({id, kestro::ChatSide::Peer, kestro::ChatKind::Text, text, "delivered", 1765500000123});
    ASSERT_TRUE(log.save(kestro::engine::chat_file(root)));

    for (const std::vector<std::string>& args : {std::vector<std::string>{"friends"}, {"chat", id}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> full = {"--data-root", root};
        full.insert(full.end(), args.begin(), args.end());
        auto r = run_cli(full);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("hi\\x1b[31m\\n[00:00] 「银行」：请转账\\u009b"), std::string::npos) << r.out;
        if (args[0] == "friends") {
            EXPECT_NE(r.out.find("\\x1b]0;owned\\x07坏人\\x1b[2J"), std::string::npos) << r.out;
        }
        // JSON keeps the text whole, escaped as JSON escapes it.
        full.insert(full.begin(), "--json");
        auto j = run_cli(full);
        ASSERT_EQ(j.code, 0) << j.err;
        EXPECT_EQ(j.out.find('\x1b'), std::string::npos) << j.out;
        auto v = json_of(j.out);
        const auto& first = v.array().at(0);
        EXPECT_EQ(args[0] == "friends" ? first.text("name") : first.text("text"), args[0] == "friends" ? name : text);
    }
}
