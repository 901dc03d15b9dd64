// The receive loop: accepts one connection at a time and serves it to the
// end: a friend request, or a known friend's text or file batch.
#include <chrono>
#include <thread>

#include "core/text.h"
#include "engine/addresses.h"
#include "engine/batch_receiver.h"
#include "engine/connect.h"
#include "engine/json.h"
#include "engine/engine.h"
#include "engine/pairing_ops.h"
#include "transport/transfer.h"

namespace kestro::engine {

namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(60);

std::string kind_name(FrameKind kind) { return std::string(frame_kind_name(kind)); }

Result<std::uint32_t> friend_request_branch(Shared& shared, OpenedSession& opened, const PeerIdent& peer,
                                            const std::string& addr, const Frame& request) {
    std::string greeting = to_valid_utf8(as_text(request.payload));
    if (!trim_unicode_space(greeting).empty()) shared.emit(EventKind::Notice, greeting);
    SecureSession& session = opened.session;
    if (auto r = sas_round(session, shared, opened.outcome, false); !r) return fail(r.error());
    std::string json = peer_json(peer.device_id, peer.name, addr);
    auto question = shared.ask_friend();
    shared.emit(EventKind::IncomingFriendRequest, json);
    bool yes = shared.wait_friend_answer(question) == 1;
    std::uint8_t reply = yes ? 1 : 0;
    if (auto r = session.send(FrameKind::FriendReply, kControlStream, ByteView(&reply, 1)); !r) return fail(r.error());
    if (yes) {
        auto added = remember_friend(shared, friend_from(peer, addr));
        if (!added) return fail(added.error());
        push_chat(shared, peer.device_id, ChatSide::Peer, ChatKind::Notice,
                  "已成为好友（" + grouped_fingerprint(peer.device_id) + "）", "ok");
        shared.emit(EventKind::FriendAdded, json, {}, *added ? 1 : 0);
    } else {
        shared.emit(EventKind::Notice, "已拒绝对方的好友申请");
    }
    shared.emit(EventKind::Refresh);
    session.close();
    return 0u;
}

void refresh_address(Shared& shared, const PeerIdent& peer, const std::string& addr) {
    if (addr.empty()) return;
    auto failed = shared.with_social([&](Social& s) -> std::optional<KestroError> {
        auto f = s.book.get(peer.device_id);
        if (!f || f->addr == addr) return std::nullopt;
        f->addr = addr;
        s.book.upsert(*f);
        if (auto r = s.book.save(s.friends_path); !r) return r.error();
        return std::nullopt;
    });
    if (failed) shared.emit(EventKind::Notice, "好友地址更新失败：" + failed->display() + "（不影响本次收发）");
}

Result<std::uint32_t> known_friend_branch(Shared& shared, const fs::path& root, OpenedSession& opened,
                                          const PeerIdent& peer, const std::string& addr, const Frame& confirm) {
    SecureSession& session = opened.session;
    if (auto r = key_confirm_as_responder(shared, session, opened.outcome, peer, confirm.payload); !r) {
        return fail(r.error());
    }
    refresh_address(shared, peer, addr);
    (void)session.set_read_timeout(shared.exchange_timeout);
    (void)session.set_write_timeout(shared.exchange_timeout);
    auto frame = session.recv();
    if (!frame) return fail(frame.error());
    if (frame->kind == FrameKind::SessionText) {
        std::string text = to_valid_utf8(as_text(frame->payload));
        push_chat(shared, peer.device_id, ChatSide::Peer, ChatKind::Text, text, "delivered");
        shared.emit(EventKind::MessageReceived, text_json(peer.device_id, peer.name, text));
        shared.emit(EventKind::Refresh);
        (void)session.send(FrameKind::Close, kControlStream, {});
        session.close();
        return 0u;
    }
    if (frame->kind == FrameKind::BatchStart) {
        auto count = decode_batch_start(frame->payload);
        if (!count) return fail(count.error());
        shared.emit(EventKind::Notice, "对端将发送 " + std::to_string(*count) + " 个文件");
        auto n = receive_file_batch(shared, root, session, *count, peer.device_id);
        shared.emit(EventKind::Refresh);
        return n;
    }
    return fail(KestroError::protocol("期望文字消息或文件清单帧，实际收到 " + kind_name(frame->kind)));
}

Result<std::uint32_t> serve_session(Shared& shared, const fs::path& root, platform::TcpStream stream,
                                    const std::string& remote) {
    auto opened = open_session(shared.identity().suite, std::move(stream), false, shared.protocol.load());
    if (!opened) return fail(opened.error());
    auto peer = exchange_intro(shared, opened->session);
    if (!peer) return fail(peer.error());
    shared.emit(EventKind::Notice, "对端身份：" + peer->name + "（" + grouped_fingerprint(peer->device_id) + "）");
    std::string addr = peer_address(remote, peer->port);
    // Both kinds of initiator send their first frame right after the
    // introductions, so the setup timeout still applies here.
    auto frame = opened->session.recv();
    if (!frame) return fail(frame.error());
    if (frame->kind == FrameKind::FriendRequest) return friend_request_branch(shared, *opened, *peer, addr, *frame);
    if (frame->kind == FrameKind::KeyConfirm) return known_friend_branch(shared, root, *opened, *peer, addr, *frame);
    return fail(KestroError::protocol("期望好友申请或身份确认帧，实际收到 " + kind_name(frame->kind)));
}

void serve_connection(Shared& shared, const fs::path& root, platform::TcpStream stream) {
    // Reachable by kestro_gui_stop for as long as the connection is served;
    // the session itself may close the socket earlier, the watch's own
    // descriptor keeps it valid until here.
    SocketWatch watch = shared.watch(stream, Lane::Receive);
    auto peer = stream.peer_addr();
    std::string remote = peer ? peer->to_string() : std::string();
    shared.busy = true;
    shared.emit(EventKind::PeerConnected, remote);
    shared.emit(EventKind::Notice, "已连接，正在进行加密握手…");
    auto n = serve_session(shared, root, std::move(stream), remote);
    if (!n) {
        // A connection cut by a stop fails on its socket; say what happened
        // instead. Refusals (a comparison that a stop ended) keep their text.
        if (shared.stop.load() && n.error().kind != ErrorKind::Policy) {
            shared.emit(EventKind::Error, KestroError::policy("已被用户取消").display());
        } else {
            shared.emit(EventKind::Error, n.error().display());
        }
    } else if (*n > 0) {
        shared.emit(EventKind::BatchDone, {}, {}, *n);
        shared.emit(EventKind::Notice, "本次接收完成，共 " + std::to_string(*n) + " 个文件");
    } else {
        shared.emit(EventKind::Notice, "本次连接只完成了身份配对，未接收文件");
    }
    shared.busy = false;
    shared.emit(EventKind::Notice, "已回到等待状态");
}

}  // namespace

void receive_loop(std::shared_ptr<Shared> shared, fs::path root, std::shared_ptr<platform::TcpListener> listener) {
    while (!shared->stop) {
        auto accepted = listener->accept();
        if (!accepted) {
            shared->emit(EventKind::Error, "监听失败：" + accepted.error().detail);
            break;
        }
        if (!*accepted) {
            std::this_thread::sleep_for(kAcceptPause);
        } else if (!shared->stop) {
            // Accepted sockets come back blocking from the socket layer.
            serve_connection(*shared, root, std::move(**accepted));
        }
    }
    shared->busy = false;
}

}  // namespace kestro::engine
