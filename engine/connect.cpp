// Connection setup: session, introductions, pinned keys, key confirmation.
#include "engine/connect.h"

#include "core/text.h"
#include "core/wire.h"
#include "crypto/registry.h"
#include "engine/json.h"

namespace kestro::engine {

namespace {

constexpr std::string_view kTagSalt = "kestro/peer/v1";
constexpr std::string_view kTagInfo = "kestro/peer/v1/confirm";

void append_u16(Bytes& out, std::uint16_t v) {
    out.resize(out.size() + 2);
    put_u16(out.data() + out.size() - 2, v);
}

bool equal_tags(ByteView a, const ConfirmTag& b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < b.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

KestroError tag_mismatch(Shared& shared) {
    shared.emit(EventKind::Error, "好友身份确认失败：对方无法证明持有该身份密钥（疑似中间人），已中止");
    return KestroError::protocol("对端身份标签不符");
}

}  // namespace

Result<OpenedSession> open_session(CryptoSuiteId suite, platform::TcpStream stream, bool initiator) {
    auto kx = key_exchange_for(suite);
    if (!kx) return fail(KestroError::io("密钥协商初始化失败：" + kx.error().display()));
    CryptoProvider provider = provider_for(suite);
    if (auto r = stream.set_nodelay(true); !r) return fail(KestroError::io("设置 TCP 参数失败：" + r.error().detail));
    // A peer that connects and stays silent must not hold us beyond the
    // setup timeout. The dialling side waits longer: its connection may sit
    // in the peer's backlog while the peer's loop drops a silent client.
    auto limit = initiator ? kExchangeTimeout : kSetupTimeout;
    (void)stream.set_read_timeout(limit);
    (void)stream.set_write_timeout(limit);
    auto outcome = handshake(stream, **kx, *provider.kdf, initiator);
    if (!outcome) return fail(outcome.error());
    SecureSession session = session_from_handshake(std::move(stream), std::move(provider), suite,
                                                   ChannelKind::LanDirect, outcome->session_key);
    return OpenedSession{std::move(session), std::move(*outcome)};
}

Bytes encode_intro(const Shared& shared) {
    Bytes id = from_hex(shared.device_id()).value_or(Bytes{});
    if (id.size() != 16) id.assign(16, 0);
    ByteView pub = shared.identity().public_key.raw();
    std::string name = shared.display_name();
    Bytes out = id;
    append_u16(out, static_cast<std::uint16_t>(pub.size()));
    out.insert(out.end(), pub.begin(), pub.end());
    append_u16(out, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    append_u16(out, shared.listen_port.load());
    return out;
}

Result<PeerIdent> parse_intro(ByteView p) {
    if (p.size() < 20) return fail(KestroError::protocol("自我介绍帧过短"));
    std::size_t k = get_u16(p.data() + 16);
    if (k == 0 || k > 256 || p.size() < k + 20) return fail(KestroError::protocol("自我介绍帧公钥长度非法"));
    std::size_t l = get_u16(p.data() + 18 + k);
    if (p.size() < k + l + 20) return fail(KestroError::protocol("自我介绍帧名字长度非法"));
    PeerIdent peer;
    peer.device_id = to_hex(p.first(16));
    peer.public_key.assign(p.begin() + 18, p.begin() + 18 + k);
    peer.name = to_valid_utf8(as_text(p.subspan(20 + k, l)));
    if (p.size() >= k + l + 22) peer.port = get_u16(p.data() + 20 + k + l);
    return peer;
}

Result<PeerIdent> exchange_intro(Shared& shared, SecureSession& session) {
    if (auto r = session.send(FrameKind::PeerIntro, kControlStream, encode_intro(shared)); !r) return fail(r.error());
    auto frame = session.recv();
    if (!frame) return fail(frame.error());
    if (frame->kind != FrameKind::PeerIntro) {
        return fail(KestroError::protocol("期望自我介绍帧，实际收到 " + std::string(frame_kind_name(frame->kind))));
    }
    return parse_intro(frame->payload);
}

Result<ConfirmTag> my_tag(const Shared& shared, ByteView peer_public, const SessionKey& session_key) {
    CryptoSuiteId suite = shared.identity().suite;
    auto kx = key_exchange_for(suite);
    if (!kx) return fail(KestroError::io("身份标签初始化失败：" + kx.error().display()));
    CryptoProvider provider = provider_for(suite);
    auto peer_key = PublicKey::from_bytes(suite, peer_public);
    if (!peer_key) return fail(peer_key.error());
    auto secret = (*kx)->agree(shared.identity().secret->view(), *peer_key);
    if (!secret) return fail(secret.error());
    Bytes ikm(secret->begin(), secret->end());
    ikm.insert(ikm.end(), session_key.begin(), session_key.end());
    ConfirmTag tag{};
    provider.kdf->derive(as_bytes(kTagSalt), ikm, as_bytes(kTagInfo), tag);
    secure_wipe(ikm.data(), ikm.size());
    secure_wipe(secret->data(), secret->size());
    return tag;
}

std::optional<std::string> pinned_pub_hex(Shared& shared, const std::string& device_id) {
    return shared.with_social([&](Social& s) -> std::optional<std::string> {
        auto f = s.book.get(device_id);
        if (!f) return std::nullopt;
        return f->public_key;
    });
}

bool pub_matches_pinned(Shared& shared, const PeerIdent& peer) {
    auto pinned = pinned_pub_hex(shared, peer.device_id);
    if (!pinned) return false;
    auto bytes = from_hex(*pinned);
    return bytes && *bytes == peer.public_key;
}

Status require_known_friend(Shared& shared, const PeerIdent& peer) {
    if (!pinned_pub_hex(shared, peer.device_id)) {
        return fail(KestroError::policy("对方声称是已知好友，但本机好友簿里没有它（" +
                                        grouped_fingerprint(peer.device_id) + "）—— 可能是冒充，已中止"));
    }
    if (pub_matches_pinned(shared, peer)) return {};
    shared.emit(EventKind::Error,
                "对端身份公钥与好友簿记录不一致：可能是中间人，也可能是对方重装了系统。请删除该好友后重新添加并比对。");
    return fail(KestroError::protocol("对端身份公钥不匹配"));
}

Status key_confirm_as_initiator(Shared& shared, SecureSession& session, const HandshakeOutcome& outcome,
                                const PeerIdent& peer) {
    if (auto r = require_known_friend(shared, peer); !r) return r;
    auto tag = my_tag(shared, peer.public_key, outcome.session_key);
    if (!tag) return fail(tag.error());
    if (auto r = session.send(FrameKind::KeyConfirm, kControlStream, *tag); !r) return r;
    auto frame = session.recv();
    if (!frame) return fail(frame.error());
    if (frame->kind != FrameKind::KeyConfirm || !equal_tags(frame->payload, *tag)) return fail(tag_mismatch(shared));
    return {};
}

Status key_confirm_as_responder(Shared& shared, SecureSession& session, const HandshakeOutcome& outcome,
                                const PeerIdent& peer, ByteView received_tag) {
    if (auto r = require_known_friend(shared, peer); !r) return r;
    auto tag = my_tag(shared, peer.public_key, outcome.session_key);
    if (!tag) return fail(tag.error());
    if (auto r = session.send(FrameKind::KeyConfirm, kControlStream, *tag); !r) return r;
    if (!equal_tags(received_tag, *tag)) return fail(tag_mismatch(shared));
    return {};
}

std::string peer_address(const std::string& remote, std::uint16_t announced_port) {
    auto colon = remote.rfind(':');
    if (announced_port == 0 || colon == std::string::npos) return {};
    return remote.substr(0, colon) + ":" + std::to_string(announced_port);
}

}  // namespace kestro::engine
