// The background operations: their up-front checks, and the worker bodies
// for texts, file sends and pairing.
#include <string>
#include <vector>

#include "core/text.h"
#include "core/classify.h"
#include "engine/engine.h"
#include "engine/json.h"
#include "engine/pairing_ops.h"
#include "engine/sender.h"

namespace kestro::engine {

using platform::SocketAddr;

namespace {

// Checks a send, text or pairing request on the calling thread and, when it passes, hands copies
// of its arguments to spawn_worker. A refused request comes back as a Status, while a failure
// inside a worker is reported through Shared. Sending to a bare address pairs first when no friend
// is found there; sending to a chosen friend uses the address in that friend's record.
std::optional<SocketAddr> parse_trimmed(std::string_view text) {
    return SocketAddr::parse(trim_unicode_space(text));
}

Status any_files(const std::vector<std::string>& paths) {
    if (paths.empty()) return fail(refusal("没有选择任何文件"));
    return {};
}

// Every path names an existing regular file or a folder (sent as the files
// inside it, found on the worker thread: a large folder takes a while).
Status check_paths(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        std::error_code ec;
        const fs::file_status st = fs::status(path_from_utf8(p), ec);
        // The error_code overload reports a missing path through the file type instead of
        // throwing, so a path that does not exist fails both tests and is refused here without a
        // look at ec.
        if (!fs::is_regular_file(st) && !fs::is_directory(st)) return fail(refusal("不是可读取的文件：" + p));
    }
    return {};
}

std::string not_receiving_text(const Friend& f) {
    return "「" + f.name + "」当前没有开启接收（对方可能已退出程序，或关掉了接收）";
}

Status send_text_to(Shared& shared, const Friend& f, const std::string& text) {
    auto address = SocketAddr::parse(f.addr);
    if (!address) {
        // An address that is present but unparsable is a bad record; an empty one is taken to mean
        // that the friend is not receiving at the moment.
        if (!f.addr.empty()) return fail(KestroError::invalid_argument("好友地址不可用：" + f.addr));
        return fail(KestroError::policy(not_receiving_text(f)));
    }
    auto out = begin_outgoing(shared, *address);
    if (!out) return fail(out.error());
    SecureSession& session = out->opened.session;
    // The stored address only says where to connect, and another device may answer there by now.
    // Comparing ids before the key confirmation and before the text is sent keeps the message from
    // going to someone else.
    if (out->peer.device_id != f.device_id) {
        return fail(KestroError::policy(address->to_string() + " 上的设备不是所选好友（对方是「" + out->peer.name +
                                        "」，本机记录的是「" + f.name +
                                        "」）。可能是好友换了 IP，请在联系人里重新添加。"));
    }
    if (auto r = key_confirm_as_initiator(shared, session, out->opened.outcome, out->peer); !r) return r;
    (void)session.set_read_timeout(shared.exchange_timeout);
    if (auto r = session.send(FrameKind::SessionText, kControlStream, as_bytes(text)); !r) return r;
    (void)session.recv();  // the receiver answers with Close; what comes does not matter
    session.close();
    return {};
}

void send_text_worker(Shared& shared, const Friend& f, const std::string& text) {
    if (auto r = send_text_to(shared, f, text); !r) {
        // The entry is recorded before Refresh is emitted, so a host that reloads the conversation
        // on that event finds it, on the failure path as well as on success.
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
        // A friend now at this address is found by its key once connected;
        // only a device that is not one hears of a pairing.
        if (auto r = add_friend_at(shared, address, addr + " 还不是你的好友，先完成配对…"); !r) {
            return shared.fail_err(r.error());
        }
        // Looked up again because add_friend_at can succeed without leaving a friend at this
        // address; the send then ends here, before any file goes out.
        f = find_friend_by_addr(shared, addr);
        if (!f) return shared.fail_err(KestroError::policy(addr + " 没有同意配对，文件未发送"));
    }
    if (auto r = send_files_to(shared, paths, address, *f); !r) shared.fail_err(r.error());
}

}  // namespace

Status Engine::send(std::string_view address, const std::vector<std::string>& paths) {
    // The empty list is tested before the idle check, the reverse of send_files: with no paths
    // during a running operation, this call complains about the missing files and send_files about
    // the running work.
    if (auto r = any_files(paths); !r) return r;
    if (auto r = idle_or(kSendRunning); !r) return r;
    auto target = parse_trimmed(address);
    if (!target) return fail(refusal("对端地址格式不正确：" + std::string(address)));
    if (auto r = check_paths(paths); !r) return r;
    // The lambda owns its copies, since the caller's vector may be gone while the worker still
    // reads the paths.
    return spawn_worker([files = paths, target = *target](Shared& shared) {
        send_to_address_worker(shared, files, target);
    });
}

Status Engine::send_files(std::string_view device_id, const std::vector<std::string>& paths) {
    if (auto r = idle_or(kWorkerRunning); !r) return r;
    if (auto r = any_files(paths); !r) return r;
    auto f = friend_by_id(*shared_, std::string(device_id));
    if (!f) return fail(refusal("找不到这位好友"));
    auto target = SocketAddr::parse(f->addr);
    if (!target) {
        if (!f->addr.empty()) return fail(refusal("该好友的地址不可用：" + f->addr));
        return fail(refusal(not_receiving_text(*f) + "。请让对方打开 Kestro 后再发。"));
    }
    if (auto r = check_paths(paths); !r) return r;
    // The worker keeps its own copy of the friend, so a later change to the friend book does not
    // alter the name, id or address this send works with.
    return spawn_worker([files = paths, target = *target, f = *f](Shared& shared) {
        if (auto r = send_files_to(shared, files, target, f); !r) shared.fail_err(r.error());
    });
}

Status Engine::send_text(std::string_view device_id, std::string_view text) {
    if (auto r = idle_or(kWorkerRunning); !r) return r;
    // Trimming serves only this test; the message itself goes out as typed. A text of three blanks
    // is refused, while " hi " keeps its outer blanks.
    if (trim_unicode_space(text).empty()) return fail(refusal("消息不能为空"));
    auto f = friend_by_id(*shared_, std::string(device_id));
    if (!f) return fail(refusal("找不到这位好友"));
    return spawn_worker([f = *f, message = std::string(text)](Shared& shared) {
        send_text_worker(shared, f, message);
    });
}

Status Engine::add_friend(std::string_view address) {
    if (auto r = idle_or(kWorkerRunning); !r) return r;
    auto target = parse_trimmed(address);
    if (!target) return fail(refusal("地址格式不正确（应为 IP:端口，例如 192.168.1.20:47811）：" + std::string(address)));
    return spawn_worker([target = *target](Shared& shared) {
        // The returned Status covers only the checks and the start of the worker, so a pairing
        // that fails later reaches the host as an Error event.
        if (auto r = add_friend_at(shared, target); !r) shared.emit(EventKind::Error, r.error().display());
    });
}

}  // namespace kestro::engine
