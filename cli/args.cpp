// Parsing of the command word, its operands and the options.
#include "cli/args.h"

#include <charconv>
#include <string_view>

namespace kestro::cli {

namespace {

struct CommandSpec {
    std::string_view word;
    Command command;
    std::size_t min_operands;
    std::size_t max_operands;  // SIZE_MAX: any number
};

constexpr std::size_t kMany = static_cast<std::size_t>(-1);

constexpr CommandSpec kCommands[] = {
    {"help", Command::Help, 0, 0},        {"version", Command::Version, 0, 0},
    {"id", Command::Id, 0, 0},            {"name", Command::Name, 1, 1},
    {"listen", Command::Listen, 0, 0},    {"pair", Command::Pair, 1, 1},
    {"send", Command::Send, 2, kMany},    {"msg", Command::Msg, 2, kMany},
    {"friends", Command::Friends, 0, 0},  {"chat", Command::Chat, 1, 1},
    {"unfriend", Command::Unfriend, 1, 1}, {"scan", Command::Scan, 0, 0},
};

std::optional<long> to_number(std::string_view s) {
    long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::unexpected<std::string> usage(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<Options, std::string> parse_args(const std::vector<std::string>& args) {
    Options opt;
    std::vector<std::string> words;
    std::optional<std::string> port_text, seconds_text;
    bool only_operands = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (only_operands || a.size() < 2 || a[0] != '-') {
            words.emplace_back(a);
            continue;
        }
        if (a == "--") {
            only_operands = true;
            continue;
        }
        // "--opt=value" or "--opt value" for the options that take a value.
        std::string_view name = a;
        std::optional<std::string> inline_value;
        if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
            name = a.substr(0, eq);
            inline_value = std::string(a.substr(eq + 1));
        }
        auto take_value = [&]() -> std::expected<std::string, std::string> {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) return usage("选项 " + std::string(name) + " 需要一个值");
            return args[++i];
        };
        if (name == "--yes" || name == "-y") {
            opt.yes = true;
        } else if (name == "--json") {
            opt.json = true;
        } else if (name == "--help" || name == "-h") {
            return Options{};  // help wins over everything else
        } else if (name == "--version") {
            opt.command = Command::Version;
            return opt;
        } else if (name == "--data-root" || name == "--port" || name == "--seconds") {
            auto v = take_value();
            if (!v) return std::unexpected(v.error());
            if (name == "--data-root") opt.data_root = *v;
            else if (name == "--port") port_text = *v;
            else seconds_text = *v;
        } else {
            return usage("未知选项：" + std::string(a));
        }
        if (inline_value && (name == "--yes" || name == "-y" || name == "--json")) {
            return usage("选项 " + std::string(name) + " 不带值");
        }
    }

    if (words.empty()) return usage("缺少命令");
    const CommandSpec* spec = nullptr;
    for (const auto& c : kCommands) {
        if (c.word == words[0]) spec = &c;
    }
    if (spec == nullptr) return usage("未知命令：" + words[0]);
    opt.command = spec->command;
    opt.operands.assign(words.begin() + 1, words.end());
    if (opt.operands.size() < spec->min_operands) return usage("命令 " + words[0] + " 缺少参数");
    if (opt.operands.size() > spec->max_operands) return usage("命令 " + words[0] + " 的参数过多");

    if (port_text) {
        if (opt.command != Command::Listen) return usage("--port 只用于 listen");
        auto p = to_number(*port_text);
        if (!p || *p < 0 || *p > 65535) return usage("端口应为 0 到 65535 之间的整数：" + *port_text);
        opt.port = static_cast<std::uint16_t>(*p);
    }
    if (seconds_text) {
        if (opt.command != Command::Scan) return usage("--seconds 只用于 scan");
        auto s = to_number(*seconds_text);
        if (!s || *s < 1 || *s > 3600) return usage("秒数应为 1 到 3600 之间的整数：" + *seconds_text);
        opt.seconds = static_cast<int>(*s);
    }
    if (opt.data_root && opt.data_root->empty()) return usage("--data-root 不能为空");
    return opt;
}

std::string help_text() {
    return R"(用法：kestro-cli [选项] 命令 [参数…]

命令：
  id                      显示本机设备 ID、指纹、显示名和数据目录
  name 新名称             修改显示名（最多 32 个字符）
  listen [--port 47811]   接收文件和消息，直到按 Ctrl+C（--port 0 由系统选择端口）
  pair IP:端口            向对方申请添加好友（对方需正在 listen）
  send 目标 文件…         发送文件；目标是好友（设备 ID、指纹或唯一的名称）或 IP:端口
                          （还不是好友时先配对）
  msg 好友 文字…          给好友发一条消息
  friends                 列出好友
  chat 好友               显示与好友的会话记录
  unfriend 好友           删除好友及其会话记录
  scan [--seconds 10]     在局域网内扫描其他设备
  help, version

选项：
  --data-root 目录        数据目录；否则用环境变量 KESTRO_DATA_ROOT，再否则用默认目录
  --yes, -y               对比对码和好友申请一律回答“是”，不再询问。
                          这会放弃比对码提供的保护：若有人在网络中间冒充对方
                          （中间人攻击），你将无法察觉，并会把对方当作好友钉住。
                          只在你确信网络可信时（脚本、测试）使用。
  --json                  每个事件输出为一行 JSON（kind、name、value1、value2、text、detail）
  -h, --help              显示本帮助

退出码：0 成功，1 失败（原因写在标准错误输出），2 用法错误。
)";
}

}  // namespace kestro::cli
