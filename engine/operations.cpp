// The background operations of the C interface: their up-front checks, and
// the worker bodies for texts, file sends and pairing.
#include <string>
#include <vector>

#include "core/text.h"
#include "engine/gui.h"
#include "engine/json.h"
#include "engine/last_error.h"
#include "engine/pairing_ops.h"
#include "engine/sender.h"

using namespace kestro;
using namespace kestro::engine;
using platform::SocketAddr;

namespace {

int32_t refuse(const std::string& message) {
    capi::set_error(message);
    return -1;
}

std::optional<SocketAddr> parse_trimmed(std::string_view text) {
    return SocketAddr::parse(trim_unicode_space(text));
}

// Checks every path: present, UTF-8, an existing regular file.
bool read_paths(const char* const* paths, int32_t count, std::vector<std::string>& out) {
    for (int32_t i = 0; i < count; ++i) {
        if (paths[i] == nullptr) return refuse("文件路径为空"), false;
        auto arg = capi::read_c_text(paths[i]);
        if (!arg.ok) return refuse("文件路径不是合法文本"), false;
        std::error_code ec;
        if (!fs::is_regular_file(fs::path(std::string(arg.text)), ec)) {
            return refuse("不是可读取的文件：" + std::string(arg.text)), false;
        }
        out.emplace_back(arg.text);
    }
    return true;
}

std::string not_receiving_text(const Friend& f) {
    return "「" + f.name + "」当前没有开启接收（对方可能已退出程序，或关掉了接收）";
}

Status send_text_to(Shared& shared, const Friend& f, const std::string& text) {
    auto address = SocketAddr::parse(f.addr);
    if (!address) {
        if (!f.addr.empty()) return fail(KestroError::invalid_argument("好友地址不可用：" + f.addr));
        return fail(KestroError::policy(not_receiving_text(f)));
    }
    auto out = begin_outgoing(shared, *address);
    if (!out) return fail(out.error());
    SecureSession& session = out->opened.session;
    if (out->peer.device_id != f.device_id) {
        return fail(KestroError::policy(address->to_string() + " 上的设备不是所选好友（对方是「" + out->peer.name +
                                        "」，本机记录的是「" + f.name +
                                        "」）。可能是好友换了 IP，请在联系人里重新添加。"));
    }
    if (auto r = key_confirm_as_initiator(shared, session, out->opened.outcome, out->peer); !r) return r;
    (void)session.set_read_timeout(kExchangeTimeout);
    if (auto r = session.send(FrameKind::SessionText, kControlStream, as_bytes(text)); !r) return r;
    (void)session.recv();  // the receiver answers with Close; what comes does not matter
    session.close();
    return {};
}

void send_text_worker(Shared& shared, const Friend& f, const std::string& text) {
    if (auto r = send_text_to(shared, f, text); !r) {
        push_chat(shared, f.device_id, ChatSide::Me, ChatKind::Text, text, "failed");
        shared.emit(EventKind::Refresh);
        shared.emit(EventKind::Error, r.error().display());
        return;
    }
    push_chat(shared, f.device_id, ChatSide::Me, ChatKind::Text, text, "sent");
    shared.emit(EventKind::Refresh);
}

void send_to_address_worker(Shared& shared, const std::vector<std::string>& paths, const SocketAddr& address) {
    std::string addr = address.to_string();
    auto f = find_friend_by_addr(shared, addr);
    if (!f) {
        shared.emit(EventKind::Notice, addr + " 还不是你的好友，先完成配对…");
        if (auto r = add_friend_at(shared, address); !r) return shared.fail_err(r.error());
        f = find_friend_by_addr(shared, addr);
        if (!f) return shared.fail_err(KestroError::policy(addr + " 没有同意配对，文件未发送"));
    }
    if (auto r = send_files_to(shared, paths, address, *f); !r) shared.fail_err(r.error());
}

}  // namespace

extern "C" {

int32_t kestro_gui_send(KestroGuiEngine* engine, const char* address, const char* const* paths, int32_t count) {
    if (engine == nullptr) return refuse("引擎句柄为空");
    if (paths == nullptr || count <= 0) return refuse("没有选择任何文件");
    if (*engine->working) return refuse("上一次发送还没结束，请稍候再试");
    auto addr_arg = capi::read_c_text(address == nullptr ? "" : address);
    if (!addr_arg.ok) return refuse("对端地址不是合法文本");
    auto target = parse_trimmed(addr_arg.text);
    if (!target) return refuse("对端地址格式不正确：" + std::string(addr_arg.text));
    std::vector<std::string> files;
    if (!read_paths(paths, count, files)) return -1;
    engine->shared->reset_sas_answer();
    spawn_worker(*engine, [files = std::move(files), target = *target](Shared& shared) {
        send_to_address_worker(shared, files, target);
    });
    return 0;
}

int32_t kestro_gui_send_files(KestroGuiEngine* engine, const char* device_id, const char* const* paths,
                              int32_t count) {
    if (engine == nullptr) return refuse("引擎句柄为空");
    if (*engine->working) return refuse("上一次操作还没结束，请稍候再试");
    if (paths == nullptr || count <= 0) return refuse("没有选择任何文件");
    if (device_id == nullptr) return refuse("缺少好友标识");
    auto id = capi::read_c_text(device_id);
    if (!id.ok) return refuse("好友标识不是合法文本");
    auto f = friend_by_id(*engine->shared, std::string(id.text));
    if (!f) return refuse("找不到这位好友");
    auto target = SocketAddr::parse(f->addr);
    if (!target) {
        if (!f->addr.empty()) return refuse("该好友的地址不可用：" + f->addr);
        return refuse(not_receiving_text(*f) + "。请让对方打开 Kestro 后再发。");
    }
    std::vector<std::string> files;
    if (!read_paths(paths, count, files)) return -1;
    spawn_worker(*engine, [files = std::move(files), target = *target, f = *f](Shared& shared) {
        if (auto r = send_files_to(shared, files, target, f); !r) shared.fail_err(r.error());
    });
    return 0;
}

int32_t kestro_gui_send_text(KestroGuiEngine* engine, const char* device_id, const char* text) {
    if (engine == nullptr) return refuse("引擎句柄为空");
    if (*engine->working) return refuse("上一次操作还没结束，请稍候再试");
    if (device_id == nullptr || text == nullptr) return refuse("缺少好友标识或消息内容");
    auto id = capi::read_c_text(device_id);
    auto body = capi::read_c_text(text);
    if (!id.ok || !body.ok) return refuse("参数不是合法文本");
    if (trim_unicode_space(body.text).empty()) return refuse("消息不能为空");
    auto f = friend_by_id(*engine->shared, std::string(id.text));
    if (!f) return refuse("找不到这位好友");
    spawn_worker(*engine, [f = *f, message = std::string(body.text)](Shared& shared) {
        send_text_worker(shared, f, message);
    });
    return 0;
}

int32_t kestro_gui_add_friend(KestroGuiEngine* engine, const char* address) {
    if (engine == nullptr) return refuse("引擎句柄为空");
    if (*engine->working) return refuse("上一次操作还没结束，请稍候再试");
    if (address == nullptr) return refuse("请填写对方地址");
    auto arg = capi::read_c_text(address);
    if (!arg.ok) return refuse("地址不是合法文本");
    auto target = parse_trimmed(arg.text);
    if (!target) return refuse("地址格式不正确（应为 IP:端口，例如 192.168.1.20:47811）：" + std::string(arg.text));
    engine->shared->reset_sas_answer();
    spawn_worker(*engine, [target = *target](Shared& shared) {
        if (auto r = add_friend_at(shared, target); !r) shared.emit(EventKind::Error, r.error().display());
    });
    return 0;
}

}  // extern "C"
