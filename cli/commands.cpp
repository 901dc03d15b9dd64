// id, name, listen, pair, send, msg, friends, chat, unfriend and scan over the
// engine's C interface.
#include "cli/commands.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "cli/default_root.h"
#include "cli/json.h"
#include "platform/console.h"

namespace kestro::cli {

namespace {

struct Context {
    const Options& opt;
    EngineHandle& engine;
    Printer& printer;
    EventLoop& events;

    KestroGuiEngine* h() const { return engine.get(); }
    // A line for a person; JSON output stays pure JSON lines.
    void say(const std::string& line) const {
        if (!opt.json) printer.out(line);
    }
    int fail(const std::string& message) const {
        printer.err(message.empty() ? "操作失败" : message);
        return 1;
    }
    // A failure an event reported: a readable line already went to stderr;
    // with --json the line went to stdout, so stderr gets the text too.
    int failed_by(const Event& ev) const {
        if (opt.json) printer.err(ev.text);
        return 1;
    }
    std::expected<Friend, std::string> friend_named(const std::string& key) const {
        auto list = friends_of(engine);
        if (!list) return std::unexpected(list.error());
        return find_friend(*list, key);
    }
};

JsonValue identity(const Context& c) {
    auto v = parse_json(take_string(kestro_gui_identity_json(c.h())));
    return v ? *v : JsonValue();
}

int cmd_id(const Context& c) {
    JsonValue me = identity(c);
    std::string root = take_string(kestro_gui_data_root(c.h()));
    std::string suite = take_string(kestro_gui_crypto_suite(c.h()));
    if (c.opt.json) {
        c.printer.out("{\"device_id\":" + json_quote(me.text("device_id")) + ",\"name\":" + json_quote(me.text("name")) +
                      ",\"fingerprint\":" + json_quote(me.text("fingerprint")) + ",\"data_root\":" + json_quote(root) +
                      ",\"suite\":" + json_quote(suite) + "}");
        return 0;
    }
    c.printer.out("设备 ID：" + me.text("device_id"));
    c.printer.out("指纹：" + me.text("fingerprint"));
    c.printer.out("显示名：" + me.text("name"));
    c.printer.out("数据目录：" + root);
    c.printer.out("加密套件：" + suite);
    c.printer.out(std::string("引擎版本：") + kestro_version() + "（协议版本 " +
                  std::to_string(kestro_protocol_version()) + "）");
    return 0;
}

int cmd_name(const Context& c) {
    if (kestro_gui_set_name(c.h(), c.opt.operands[0].c_str()) != 0) return c.fail(last_error());
    if (c.opt.json) {
        c.printer.out(take_string(kestro_gui_identity_json(c.h())));
    } else {
        c.say("显示名已改为：" + identity(c).text("name"));
    }
    return 0;
}

int cmd_listen(const Context& c) {
    JsonValue me = identity(c);
    c.say("本机：「" + me.text("name") + "」（" + me.text("fingerprint") + "），设备 ID " + me.text("device_id"));
    if (kestro_gui_listen(c.h(), c.opt.port) != 0) return c.fail(last_error());
    while (true) {
        c.events.pump();
        if (c.events.pause()) break;
    }
    // A connection being served is finished first; a second Ctrl+C does not wait.
    c.say("正在停止…（再按一次 Ctrl+C 立即退出）");
    c.events.release_signals();
    kestro_gui_stop(c.h());
    c.events.pump();
    return 0;
}

int cmd_pair(const Context& c) {
    if (kestro_gui_add_friend(c.h(), c.opt.operands[0].c_str()) != 0) return c.fail(last_error());
    bool refreshed = false;
    std::string last_notice;
    return c.events.wait_operation(
        [&](const Event& ev) -> std::optional<int> {
            if (ev.kind == KESTRO_EVENT_FRIEND_ADDED) return 0;
            if (ev.kind == KESTRO_EVENT_ERROR) return c.failed_by(ev);
            if (ev.kind == KESTRO_EVENT_REFRESH) refreshed = true;
            if (ev.kind == KESTRO_EVENT_NOTICE) last_notice = ev.text;
            return std::nullopt;
        },
        [&] {
            // Ended without a new friend or an error: either the peer refused
            // (the friend list was refreshed) or it already is a friend.
            if (refreshed) return c.fail("配对未完成：" + last_notice);
            return 0;
        });
}

int cmd_send(const Context& c) {
    const std::string& target = c.opt.operands[0];
    std::vector<const char*> paths;
    for (std::size_t i = 1; i < c.opt.operands.size(); ++i) paths.push_back(c.opt.operands[i].c_str());
    const auto count = static_cast<int32_t>(paths.size());

    auto to = c.friend_named(target);
    int32_t status = 0;
    if (to) {
        status = kestro_gui_send_files(c.h(), to->device_id.c_str(), paths.data(), count);
    } else if (char* peer = kestro_peer_from_address(target.c_str()); peer != nullptr) {
        kestro_string_free(peer);
        status = kestro_gui_send(c.h(), target.c_str(), paths.data(), count);
    } else {
        return c.fail(to.error());
    }
    if (status != 0) return c.fail(last_error());
    return c.events.wait_operation(
        [&](const Event& ev) -> std::optional<int> {
            if (ev.kind == KESTRO_EVENT_BATCH_DONE) return 0;
            if (ev.kind == KESTRO_EVENT_ERROR || ev.kind == KESTRO_EVENT_POLICY_REFUSED) return c.failed_by(ev);
            return std::nullopt;
        },
        [&] { return c.fail("发送没有完成"); });
}

int cmd_msg(const Context& c) {
    auto to = c.friend_named(c.opt.operands[0]);
    if (!to) return c.fail(to.error());
    std::string text = c.opt.operands[1];
    for (std::size_t i = 2; i < c.opt.operands.size(); ++i) text += " " + c.opt.operands[i];
    if (kestro_gui_send_text(c.h(), to->device_id.c_str(), text.c_str()) != 0) return c.fail(last_error());
    return c.events.wait_operation(
        [&](const Event& ev) -> std::optional<int> {
            if (ev.kind == KESTRO_EVENT_ERROR) return c.failed_by(ev);
            return std::nullopt;
        },
        [&] {
            c.say("消息已发送给「" + to->name + "」");
            return 0;
        });
}

int cmd_friends(const Context& c) {
    if (c.opt.json) {
        c.printer.out(take_string(kestro_gui_friends_json(c.h())));
        return 0;
    }
    auto list = friends_of(c.engine);
    if (!list) return c.fail(list.error());
    if (list->empty()) c.say("还没有好友");
    for (const auto& f : *list) {
        c.say("「" + f.name + "」 " + f.fingerprint + " " + (f.addr.empty() ? "（地址未知）" : f.addr) + " " +
              f.device_id + " 协议 " + std::to_string(f.proto));
        if (!f.last_text.empty()) c.say("    最近：[" + local_time(f.last_ts) + "] " + f.last_text);
    }
    return 0;
}

std::string chat_line(const JsonValue& m, const std::string& peer_name) {
    const bool mine = m.text("side") == "me";
    const std::string who = mine ? "我" : "「" + peer_name + "」";
    const std::string kind = m.text("kind");
    std::string body;
    if (kind == "notice") body = "—— " + m.text("text") + " ——";
    else if (kind == "file") body = who + (mine ? " 发送了文件：" : " 发来文件：") + m.text("text");
    else body = who + "：" + m.text("text");
    if (m.text("state") == "failed") body += "（发送失败）";
    return "[" + local_time(m.integer("ts")) + "] " + body;
}

int cmd_chat(const Context& c) {
    auto who = c.friend_named(c.opt.operands[0]);
    if (!who) return c.fail(who.error());
    std::string raw = take_string(kestro_gui_chat_json(c.h(), who->device_id.c_str()));
    if (c.opt.json) {
        c.printer.out(raw);
        return 0;
    }
    auto log = parse_json(raw);
    if (!log) return c.fail(log.error());
    if (log->array().empty()) c.say("（没有会话记录）");
    for (const auto& m : log->array()) c.say(chat_line(m, who->name));
    return 0;
}

int cmd_unfriend(const Context& c) {
    auto who = c.friend_named(c.opt.operands[0]);
    if (!who) return c.fail(who.error());
    if (kestro_gui_remove_friend(c.h(), who->device_id.c_str()) != 0) return c.fail(last_error());
    c.say("已删除好友「" + who->name + "」（" + who->fingerprint + "）");
    return 0;
}

int cmd_scan(const Context& c) {
    // The engine reports a device again every few seconds; a person sees it once.
    std::set<std::string> shown, found;
    auto device_of = [](const Event& ev) {
        auto v = parse_json(ev.text);
        return v ? v->text("device_id") : ev.text;
    };
    c.events.set_filter([&](const Event& ev) {
        return ev.kind != KESTRO_EVENT_PEER_FOUND || shown.insert(device_of(ev)).second;
    });
    if (kestro_gui_scan(c.h(), 1) != 0) return c.fail(last_error());
    c.say("正在扫描局域网（" + std::to_string(c.opt.seconds) + " 秒）…");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.opt.seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& ev : c.events.pump()) {
            if (ev.kind == KESTRO_EVENT_PEER_FOUND) found.insert(device_of(ev));
        }
        if (c.events.pause()) break;
    }
    kestro_gui_scan(c.h(), 0);
    c.events.pump();
    c.say("共发现 " + std::to_string(found.size()) + " 台设备");
    return 0;
}

}  // namespace

std::string choose_data_root(const Options& opt) {
    if (opt.data_root) return *opt.data_root;
    const char* env = std::getenv("KESTRO_DATA_ROOT");
    if (env != nullptr && *env != '\0') return env;
    return default_data_root();
}

int run_command(const Options& opt, Signals& signals) {
    if (opt.command == Command::Help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (opt.command == Command::Version) {
        std::printf("kestro-cli %s（协议版本 %u）\n", kestro_version(), static_cast<unsigned>(kestro_protocol_version()));
        return 0;
    }
    const Role role = opt.command == Command::Listen ? Role::Receiver : Role::Sender;
    Printer printer(opt.json, platform::console::stdout_is_terminal(), role);
    auto engine = EngineHandle::open(choose_data_root(opt));
    if (!engine) {
        printer.err(engine.error());
        return 1;
    }
    EventLoop events(*engine, printer, signals, opt.yes);
    Context c{opt, *engine, printer, events};
    int code = 1;
    switch (opt.command) {
        case Command::Id: code = cmd_id(c); break;
        case Command::Name: code = cmd_name(c); break;
        case Command::Listen: code = cmd_listen(c); break;
        case Command::Pair: code = cmd_pair(c); break;
        case Command::Send: code = cmd_send(c); break;
        case Command::Msg: code = cmd_msg(c); break;
        case Command::Friends: code = cmd_friends(c); break;
        case Command::Chat: code = cmd_chat(c); break;
        case Command::Unfriend: code = cmd_unfriend(c); break;
        case Command::Scan: code = cmd_scan(c); break;
        case Command::Help:
        case Command::Version: break;
    }
    // Events that arrived after the outcome (a last refresh) are still shown.
    events.pump();
    engine->reset();
    return code;
}

}  // namespace kestro::cli
