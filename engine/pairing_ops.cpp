// Pairing: the comparison code both users confirm, the friend request, and
// storing the friendship.
#include "engine/pairing_ops.h"

#include <optional>

#include "core/hex.h"
#include "core/sas.h"
#include "core/text.h"
#include "crypto/registry.h"
#include "engine/json.h"
#include "engine/sender.h"

namespace kestro::engine {

namespace {

bool token_matches(const Frame& frame, const ConfirmToken& token) {
    if (frame.kind != FrameKind::PairingConfirm) return false;
    auto got = decode_pairing_confirm(frame.payload);
    if (!got) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i) diff |= (*got)[i] ^ token[i];
    return diff == 0;
}

Status check_token(const Result<Frame>& frame, const ConfirmToken& token) {
    if (!frame) return fail(frame.error());
    if (!token_matches(*frame, token)) return fail(KestroError::protocol("对端确认令牌不符，可能存在中间人，已中止"));
    return {};
}

}  // namespace

std::function<bool()> peer_gone(SecureSession& session) {
    return [&session] { return session.stream().peer_hung_up(); };
}

Status sas_round(SecureSession& session, Shared& shared, const HandshakeOutcome& outcome, bool initiator) {
    const std::string code = outcome.sas.grouped();
    auto question = shared.ask_sas(code);
    shared.emit(EventKind::SasCode, code);
    // The responder's token may arrive while this person still compares. It
    // is read as soon as it waits: Windows cannot see that a peer left while
    // bytes it sent wait unread, and a responder that confirmed and then
    // left must show as gone there too.
    std::optional<Result<Frame>> early;
    auto gone = [&] {
        if (initiator && !early && session.stream().has_unread()) early = session.recv();
        return (early && !*early) || session.stream().peer_hung_up();
    };
    Verdict answer = shared.wait_sas_answer(question, code, gone);
    if (answer == Verdict::No) return fail(KestroError::policy("已在本机取消：比对码不一致，疑似中间人，连接已中止"));
    if (answer == Verdict::PeerLeft) return fail(KestroError::io("对方在比对确认前断开，连接已中止（不会传输任何数据）"));
    if (answer != Verdict::Yes) return fail(KestroError::policy("等待比对确认超时，连接已中止（不会传输任何数据）"));
    CryptoProvider hkdf = provider_for(CryptoSuiteId::International);
    ConfirmToken token = derive_confirm_token(outcome.local_public, outcome.peer_public, outcome.session_key,
                                              *hkdf.kdf);
    // The peer's user may still be comparing: allow for their whole wait.
    (void)session.set_read_timeout(kUserWaitTimeout);
    if (initiator) {
        if (auto r = check_token(early ? std::move(*early) : session.recv(), token); !r) return r;
        return session.send(FrameKind::PairingConfirm, kControlStream, encode_pairing_confirm(token));
    }
    if (auto r = session.send(FrameKind::PairingConfirm, kControlStream, encode_pairing_confirm(token)); !r) return r;
    return check_token(session.recv(), token);
}

Friend friend_from(const PeerIdent& peer, const std::string& addr) {
    // Paired over protocol 2, the friend is held to it from the start.
    return Friend{peer.device_id, peer.name, addr, to_hex(peer.public_key), now_ms(), peer.proto};
}

Result<bool> remember_friend(Shared& shared, const Friend& f) {
    return shared.with_social([&](Social& s) -> Result<bool> {
        bool added = s.book.upsert(f);
        if (auto r = s.book.save(s.friends_path); !r) return fail(r.error());
        return added;
    });
}

Status add_friend_at(Shared& shared, const platform::SocketAddr& address, const std::string& pairing_notice) {
    auto out = begin_outgoing(shared, address);
    if (!out) return fail(out.error());
    auto& [opened, peer, watch] = *out;
    SecureSession& session = opened.session;
    if (pub_matches_pinned(shared, peer)) {
        // It proved its pinned key at this address: it is found here now
        // (a send to this address goes to it, not to a second pairing).
        refresh_address(shared, peer.device_id, address.to_string());
        shared.emit(EventKind::Notice, "「" + peer.name + "」已经是你的好友了");
        session.close();
        return {};
    }
    if (!pairing_notice.empty()) shared.emit(EventKind::Notice, pairing_notice);
    std::string greeting = shared.display_name() + " 请求添加你为好友";
    if (auto r = session.send(FrameKind::FriendRequest, kControlStream, encode_friend_request(greeting)); !r) return r;
    if (auto r = sas_round(session, shared, opened.outcome, true); !r) return r;
    auto reply = session.recv();
    if (!reply) return fail(reply.error());
    if (reply->kind != FrameKind::FriendReply) {
        return fail(KestroError::protocol("期望好友申请答复，实际收到 " + std::string(frame_kind_name(reply->kind))));
    }
    session.close();
    if (!decode_friend_reply(reply->payload)) {
        shared.emit(EventKind::Notice, "「" + peer.name + "」拒绝了好友申请");
        shared.emit(EventKind::Refresh);
        return {};
    }
    std::string addr = address.to_string();
    auto stored = remember_friend(shared, friend_from(peer, addr));
    if (!stored) return fail(stored.error());
    push_chat(shared, peer.device_id, ChatSide::Me, ChatKind::Notice, "你们已成为好友", "ok");
    shared.emit(EventKind::FriendAdded, peer_json(peer.device_id, peer.name, addr), {}, 1);
    shared.emit(EventKind::Refresh);
    return {};
}

}  // namespace kestro::engine
