// Connection setup: session, introductions, pinned keys, key confirmation.
#include "engine/connect.h"

#include <algorithm>

#include "core/hex.h"
#include "core/text.h"
#include "core/wire.h"
#include "crypto/registry.h"
#include "engine/json.h"

namespace kestro::engine {

namespace {

// Sets up a connection between two peers and has each prove that it holds the identity key the
// other has stored. open_session runs the handshake and returns a session with its key material,
// and exchange_intro then swaps introductions over it. The key_confirm functions check the friend
// book first, then derive tags from the identity agreement and the session key, and exchange them
// last, so no tag goes out to a peer whose key does not match. Failures travel up as Result
// values, and several of them are also emitted as events for the user.
constexpr std::string_view kTagSalt = "kestro/peer/v1";
constexpr std::string_view kTagInfo = "kestro/peer/v1/confirm";
constexpr std::string_view kTagSaltV2 = "kestro/peer/v2";
constexpr std::string_view kInitiatorTagInfo = "kestro/peer/v2/confirm/initiator";
constexpr std::string_view kResponderTagInfo = "kestro/peer/v2/confirm/responder";

// A received tag of any length either matches, in constant time, or not.
bool tag_matches(ByteView payload, const ConfirmTag& expected) {
    // A payload that does not decode counts as a mismatch, so callers treat it like a wrong tag.
    auto got = decode_key_confirm(payload);
    if (!got) return false;
    const ConfirmTag& a = *got;
    const ConfirmTag& b = expected;
    // Differences are gathered with OR and judged once at the end, so the running time does not
    // tell where the first wrong byte is. 0x41 against 0x43 leaves 0x02 in diff, and no later byte
    // can clear it.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < b.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

// tag = KDF(salt, identity agreement || session key, info), 32 bytes.
Result<ConfirmTag> derive_tag(const Shared& shared, ByteView peer_public, const SessionKey& session_key,
                              std::string_view salt, std::string_view info) {
    CryptoSuiteId suite = shared.identity().suite;
    auto kx = key_exchange_for(suite);
    if (!kx) return fail(KestroError::io("身份标签初始化失败：" + kx.error().display()));
    CryptoProvider provider = provider_for(suite);
    auto peer_key = PublicKey::from_bytes(suite, peer_public);
    if (!peer_key) return fail(peer_key.error());
    // Each side combines its own secret with the other's public key and reaches the same value, so
    // computing the tag takes one of the two identity secrets.
    auto secret = (*kx)->agree(shared.identity().secret->view(), *peer_key);
    if (!secret) return fail(secret.error());
    // The session key is appended to tie the tag to this session: under another session key the
    // same two identities give another tag. Both sides must join the parts in this order, since
    // the KDF has to see identical bytes.
    Bytes ikm(secret->begin(), secret->end());
    ikm.insert(ikm.end(), session_key.begin(), session_key.end());
    ConfirmTag tag{};
    provider.kdf->derive(as_bytes(salt), ikm, as_bytes(info), tag);
    secure_wipe(ikm.data(), ikm.size());
    secure_wipe(secret->data(), secret->size());
    return tag;
}

// Both tags are worked out before anything is sent, so a failed derivation ends the confirmation
// without a frame having gone out.
struct TagPair {
    ConfirmTag own;
    ConfirmTag expected;
};

// Protocol 1 sends and expects the same tag; protocol 2 the role's own and
// the other role's.
Result<TagPair> tags_for(const Shared& shared, const SecureSession& session, const HandshakeOutcome& outcome,
                         const PeerIdent& peer, Role role) {
    // Every version other than 1 takes the role path below, including 0, so the session's version
    // must be settled before this is called.
    if (session.version() == Frame::kVersion1) {
        auto tag = my_tag(shared, peer.public_key, outcome.session_key);
        if (!tag) return fail(tag.error());
        return TagPair{*tag, *tag};
    }
    const Role other = role == Role::Initiator ? Role::Responder : Role::Initiator;
    auto own = role_tag(shared, peer.public_key, outcome.session_key, role);
    if (!own) return fail(own.error());
    auto expected = role_tag(shared, peer.public_key, outcome.session_key, other);
    if (!expected) return fail(expected.error());
    return TagPair{*own, *expected};
}

// After a confirmed protocol-2 session the friend is pinned at 2, so that a
// later protocol-1 offer at its address is refused. A failed write only
// delays that; the exchange itself is sound.
void remember_version(Shared& shared, const PeerIdent& peer, std::uint8_t version) {
    // The outer optional tells whether a write was tried, the inner Status how it went. Nothing
    // comes back when the friend is gone or already pinned at this version or higher, so the pin
    // only ever rises here.
    auto upgraded = shared.with_social([&](Social& s) -> std::optional<Status> {
        auto f = s.book.get(peer.device_id);
        if (!f || f->proto >= version) return std::nullopt;
        f->proto = version;
        s.book.upsert(*f);
        return s.book.save(s.friends_path);
    });
    if (!upgraded) return;
    if (!*upgraded) {
        shared.emit(EventKind::Notice, "好友协议版本记录失败：" + upgraded->error().display() + "（不影响本次收发）");
        return;
    }
    shared.emit(EventKind::Notice, "与「" + peer.name + "」的连接已升级到协议 " + std::to_string(version));
}

// Emits the alarm and hands back the error for the caller to wrap in fail, so both roles report a
// wrong tag alike.
KestroError tag_mismatch(Shared& shared) {
    shared.emit(EventKind::Error, "好友身份确认失败：对方无法证明持有该身份密钥（疑似中间人），已中止");
    return KestroError::protocol("对端身份标签不符");
}

}  // namespace

// Takes the stream over: on success it lives on inside the returned session, on failure it is
// given up here and the caller has to connect again.
Result<OpenedSession> open_session(CryptoSuiteId suite, platform::TcpStream stream, bool initiator,
                                   std::uint8_t version) {
    auto kx = key_exchange_for(suite);
    if (!kx) return fail(KestroError::io("密钥协商初始化失败：" + kx.error().display()));
    CryptoProvider provider = provider_for(suite);
    // Setup is a back and forth of small messages, which the system might otherwise hold back to
    // merge with later ones.
    if (auto r = stream.set_nodelay(true); !r) return fail(KestroError::io("设置 TCP 参数失败：" + r.error().detail));
    // A peer that connects and stays silent must not hold us beyond the
    // setup timeout. The dialling side waits longer: its connection may sit
    // in the peer's backlog while the peer's loop drops a silent client.
    auto limit = initiator ? kExchangeTimeout : kSetupTimeout;
    (void)stream.set_read_timeout(limit);
    (void)stream.set_write_timeout(limit);
    auto outcome = handshake(stream, **kx, *provider.kdf, initiator);
    if (!outcome) return fail(outcome.error());
    // Stream and provider are moved away here, so the handshake, which uses both, has to come
    // first. The outcome is read by this call and moved only afterwards into the result, where key
    // confirmation needs its session_key.
    SecureSession session = SecureSession::negotiated(std::move(stream), std::move(provider), suite,
                                                      ChannelKind::LanDirect, *outcome, initiator, version);
    return OpenedSession{std::move(session), std::move(*outcome)};
}

// Port and protocol are loaded at each call, so an introduction carries the values in force when
// it is built.
PeerIdent own_intro(const Shared& shared) {
    PeerIdent self;
    self.device_id = shared.device_id();
    ByteView pub = shared.identity().public_key.raw();
    self.public_key.assign(pub.begin(), pub.end());
    self.name = shared.display_name();
    self.port = shared.listen_port.load();
    self.speaks = shared.protocol.load();
    return self;
}

// The returned fields are still the peer's own claims. Nothing here compares them with the friend
// book; require_known_friend does that later.
Result<PeerIdent> exchange_intro(Shared& shared, SecureSession& session) {
    // A responder that still has to learn the version reads the dialler's
    // introduction first; everyone else sends first, as protocol 1 does.
    const bool receive_first = session.version() == 0;
    if (!receive_first) {
        if (auto r = session.send(FrameKind::PeerIntro, kControlStream, encode_intro(own_intro(shared))); !r) {
            return fail(r.error());
        }
    }
    auto frame = session.recv();
    if (!frame) return fail(frame.error());
    if (frame->kind != FrameKind::PeerIntro) {
        return fail(KestroError::protocol("期望自我介绍帧，实际收到 " + std::string(frame_kind_name(frame->kind))));
    }
    auto peer = decode_intro(frame->payload);
    if (!peer) return fail(peer.error());
    // The answer goes out only after the dialler's introduction has been decoded, so a malformed
    // one ends the exchange unanswered.
    if (receive_first) {
        if (auto r = session.send(FrameKind::PeerIntro, kControlStream, encode_intro(own_intro(shared))); !r) {
            return fail(r.error());
        }
    }
    // Read only now, because a responder that began at 0 learns its version during the exchange.
    // This is the version in use, while speaks is the one the peer says it can handle; downgraded
    // compares the two.
    peer->proto = session.version();
    return peer;
}

// With protocol 2 enabled here, a peer that speaks 2 on a session at 1 gives true. A peer that
// speaks only 1 gives false, as does a local setting of 1, since 1 is then the best both can do.
bool downgraded(const Shared& shared, const PeerIdent& peer) {
    return peer.proto < Frame::kVersion2 && shared.protocol.load() >= Frame::kVersion2 &&
           peer.speaks >= Frame::kVersion2;
}

// Does not test for a downgrade itself: it raises the alarm and returns a failure every time, so
// call it only once downgraded has said yes.
Status refuse_downgrade(Shared& shared, const PeerIdent& peer) {
    shared.emit(EventKind::Error, "「" + peer.name + "」支持协议 " + std::to_string(peer.speaks) +
                                      "，这次连接却被降为协议 " + std::to_string(peer.proto) +
                                      "：可能有人冒充或在中间篡改，已中止，未发送任何内容");
    return fail(KestroError::protocol("对端协议版本被降级"));
}

Result<ConfirmTag> my_tag(const Shared& shared, ByteView peer_public, const SessionKey& session_key) {
    return derive_tag(shared, peer_public, session_key, kTagSalt, kTagInfo);
}

// The role selects only the info text. Salt and key material stay the same, and the differing info
// is what separates the two tags.
Result<ConfirmTag> role_tag(const Shared& shared, ByteView peer_public, const SessionKey& session_key, Role role) {
    return derive_tag(shared, peer_public, session_key, kTagSaltV2,
                      role == Role::Initiator ? kInitiatorTagInfo : kResponderTagInfo);
}

std::optional<std::string> pinned_pub_hex(Shared& shared, const std::string& device_id) {
    return shared.with_social([&](Social& s) -> std::optional<std::string> {
        auto f = s.book.get(device_id);
        if (!f) return std::nullopt;
        return f->public_key;
    });
}

// The book keeps the key as hex text, so it is decoded and compared as bytes. An unknown device
// and an undecodable entry both give false.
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

// A device missing from the book passes, so require_known_friend has to run first. Pinned at 2, a
// session at 1 is refused; pinned at 1, a session at 2 passes and remember_version raises the pin
// afterwards.
Status require_pinned_version(Shared& shared, const PeerIdent& peer) {
    auto pinned = shared.with_social([&](Social& s) -> std::optional<Friend> { return s.book.get(peer.device_id); });
    if (!pinned || pinned->proto <= peer.proto) return {};
    shared.emit(EventKind::Error, "「" + pinned->name + "」已使用协议 " + std::to_string(pinned->proto) +
                                      "，这次连接的对方却只提供协议 " + std::to_string(peer.proto) +
                                      "：可能是冒充者，已中止，未发送任何内容");
    return fail(KestroError::protocol("对端协议版本被降级"));
}

// Sends first and then waits for the answer, the mirror image of the responder, whose caller has
// already read this side's tag.
Status key_confirm_as_initiator(Shared& shared, SecureSession& session, const HandshakeOutcome& outcome,
                                const PeerIdent& peer) {
    if (auto r = require_known_friend(shared, peer); !r) return r;
    if (auto r = require_pinned_version(shared, peer); !r) return r;
    auto tags = tags_for(shared, session, outcome, peer, Role::Initiator);
    if (!tags) return fail(tags.error());
    if (auto r = session.send(FrameKind::KeyConfirm, kControlStream, encode_key_confirm(tags->own)); !r) return r;
    auto frame = session.recv();
    if (!frame) return fail(frame.error());
    if (frame->kind != FrameKind::KeyConfirm || !tag_matches(frame->payload, tags->expected)) {
        return fail(tag_mismatch(shared));
    }
    // Reached only after the tag matched, so an unproven peer cannot raise a friend's pinned
    // version.
    remember_version(shared, peer, session.version());
    return {};
}

Status key_confirm_as_responder(Shared& shared, SecureSession& session, const HandshakeOutcome& outcome,
                                const PeerIdent& peer, ByteView received_tag) {
    if (auto r = require_known_friend(shared, peer); !r) return r;
    if (auto r = require_pinned_version(shared, peer); !r) return r;
    auto tags = tags_for(shared, session, outcome, peer, Role::Responder);
    if (!tags) return fail(tags.error());
    // The own tag goes out before the received one is judged, so the initiator, which is waiting
    // in recv, can run its own check even when this side then refuses.
    if (auto r = session.send(FrameKind::KeyConfirm, kControlStream, encode_key_confirm(tags->own)); !r) return r;
    if (!tag_matches(received_tag, tags->expected)) return fail(tag_mismatch(shared));
    remember_version(shared, peer, session.version());
    return {};
}

// Cuts at the last colon, so colons inside the host survive. "host:51000" with an announced port
// of 7000 gives "host:7000", replacing the port the connection happened to come from.
std::string peer_address(const std::string& remote, std::uint16_t announced_port) {
    auto colon = remote.rfind(':');
    if (announced_port == 0 || colon == std::string::npos) return {};
    return remote.substr(0, colon) + ":" + std::to_string(announced_port);
}

}  // namespace kestro::engine
