// Handshake and record layer of the secure session.
#include "transport/session.h"
#include "core/wire.h"

#include <array>
#include <chrono>
#include <cstring>

namespace kestro {

namespace {

// A buffer that grew past this for one large frame is given back afterwards,
// so a single 16 MiB message does not pin 16 MiB for the session's life.
constexpr std::size_t kKeepBufferBytes = 4u << 20;

Status write_blob(platform::TcpStream& stream, ByteView key) {
    Bytes msg(2 + key.size());
    msg[0] = static_cast<std::uint8_t>(key.size() >> 8);
    msg[1] = static_cast<std::uint8_t>(key.size());
    std::memcpy(msg.data() + 2, key.data(), key.size());
    return stream.write_all(msg);
}

void drop_if_large(Bytes& b) {
    if (b.capacity() > kKeepBufferBytes) {
        Bytes().swap(b);
    }
}

}  // namespace

std::string_view suite_name(CryptoSuiteId suite) {
    return suite == CryptoSuiteId::Gm ? "Gm" : "International";
}

std::string_view channel_name(ChannelKind channel) {
    switch (channel) {
        case ChannelKind::LanDirect: return "LanDirect";
        case ChannelKind::NatTraversal: return "NatTraversal";
        case ChannelKind::Relay: return "Relay";
        case ChannelKind::WebReceive: return "WebReceive";
    }
    return "?";
}

// ---- Handshake ------------------------------------------------------------

Result<Bytes> read_blob(platform::TcpStream& stream) {
    std::array<std::uint8_t, 2> len_bytes{};
    if (auto st = stream.read_exact(len_bytes); !st) {
        return fail(st.error());
    }
    const std::size_t n = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    if (n == 0 || n > kMaxHandshakeBlob) {
        return fail(KestroError::protocol("握手公钥长度 " + std::to_string(n) + " 非法"));
    }
    Bytes blob(n);
    if (auto st = stream.read_exact(blob); !st) {
        return fail(st.error());
    }
    return blob;
}

Result<HandshakeOutcome> handshake(platform::TcpStream& stream, const KeyExchange& key_exchange, const Kdf& kdf,
                                   bool initiator) {
    auto pair = key_exchange.generate_ephemeral();
    if (!pair) {
        return fail(pair.error());
    }
    const ByteView own = pair->public_key.raw();

    Result<Bytes> peer_bytes;
    if (initiator) {
        if (auto st = write_blob(stream, own); !st) {
            return fail(st.error());
        }
        peer_bytes = read_blob(stream);
    } else {
        peer_bytes = read_blob(stream);
        if (peer_bytes) {
            if (auto st = write_blob(stream, own); !st) {
                return fail(st.error());
            }
        }
    }
    if (!peer_bytes) {
        return fail(peer_bytes.error());
    }
    auto peer = PublicKey::from_bytes(key_exchange.suite(), *peer_bytes);
    if (!peer) {
        return fail(peer.error());
    }
    auto shared = key_exchange.agree(pair->secret.view(), *peer);
    pair->secret.wipe();
    if (!shared) {
        return fail(shared.error());
    }

    HandshakeOutcome out;
    const Bytes transcript = ordered_keys(own, peer->raw());
    kdf.derive(transcript, *shared, as_bytes(kSessionKeyLabel), out.session_key);
    if (initiator) {
        derive_direction_keys(kdf, *shared, own, peer->raw(), out.initiator_key, out.responder_key);
    } else {
        derive_direction_keys(kdf, *shared, peer->raw(), own, out.initiator_key, out.responder_key);
    }
    auto sas = derive_sas(pair->public_key, *peer, *shared, true, kdf);
    secure_wipe(shared->data(), shared->size());
    if (!sas) {
        return fail(sas.error());
    }
    out.sas = *sas;
    out.local_public = pair->public_key;
    out.peer_public = *peer;
    return out;
}

void derive_direction_keys(const Kdf& kdf, ByteView shared, ByteView initiator_public, ByteView responder_public,
                           SessionKey& initiator_key, SessionKey& responder_key) {
    Bytes salt(initiator_public.begin(), initiator_public.end());
    salt.insert(salt.end(), responder_public.begin(), responder_public.end());
    kdf.derive(salt, shared, as_bytes(kInitiatorKeyLabel), initiator_key);
    kdf.derive(salt, shared, as_bytes(kResponderKeyLabel), responder_key);
}

// ---- SecureSession --------------------------------------------------------

SecureSession::SecureSession(platform::TcpStream stream, CryptoProvider provider, CryptoSuiteId suite,
                             ChannelKind channel, const SessionKey& key)
    : stream_(std::move(stream)),
      provider_(std::move(provider)),
      key_(Bytes(key.begin(), key.end())),
      recv_key_(Bytes(key.begin(), key.end())),
      suite_(suite),
      channel_(channel) {}

SecureSession SecureSession::negotiated(platform::TcpStream stream, CryptoProvider provider, CryptoSuiteId suite,
                                        ChannelKind channel, const HandshakeOutcome& outcome, bool initiator,
                                        std::uint8_t version) {
    version = version >= Frame::kVersion2 ? Frame::kVersion2 : Frame::kVersion1;
    SecureSession s(std::move(stream), std::move(provider), suite, channel, outcome.session_key);
    const SessionKey& own = initiator ? outcome.initiator_key : outcome.responder_key;
    const SessionKey& peer = initiator ? outcome.responder_key : outcome.initiator_key;
    s.pending_v1_ = SecretBytes(Bytes(outcome.session_key.begin(), outcome.session_key.end()));
    s.pending_own_ = SecretBytes(Bytes(own.begin(), own.end()));
    s.pending_peer_ = SecretBytes(Bytes(peer.begin(), peer.end()));
    if (!initiator && version == Frame::kVersion2) {
        s.version_ = 0;  // settled by the first record
        return s;
    }
    s.settle(version);
    if (version == Frame::kVersion2) {
        // Kept to recognise an authentic protocol-1 answer.
        s.pending_v1_ = SecretBytes(Bytes(outcome.session_key.begin(), outcome.session_key.end()));
    }
    return s;
}

void SecureSession::settle(std::uint8_t version) {
    version_ = version;
    if (version == Frame::kVersion2) {
        key_ = std::move(pending_own_);
        recv_key_ = std::move(pending_peer_);
    } else {
        key_ = SecretBytes(Bytes(pending_v1_.view().begin(), pending_v1_.view().end()));
        recv_key_ = std::move(pending_v1_);
    }
    pending_v1_.wipe();
    pending_own_.wipe();
    pending_peer_.wipe();
}

SecureSession SecureSession::make(platform::TcpStream stream, CryptoProvider provider, CryptoSuiteId suite,
                                  ChannelKind channel, const SessionKey& session_key) {
    return SecureSession(std::move(stream), std::move(provider), suite, channel, session_key);
}

SecureSession session_from_handshake(platform::TcpStream stream, CryptoProvider provider, CryptoSuiteId suite,
                                     ChannelKind channel, const SessionKey& session_key) {
    return SecureSession::make(std::move(stream), std::move(provider), suite, channel, session_key);
}

Status SecureSession::send(FrameKind kind, std::uint64_t stream_id, ByteView payload) {
    return send_impl(kind, stream_id, payload, true);
}

Status SecureSession::send_permitting_empty(FrameKind kind, std::uint64_t stream_id, ByteView payload) {
    return send_impl(kind, stream_id, payload, false);
}

Status SecureSession::send_impl(FrameKind kind, std::uint64_t stream_id, ByteView payload, bool check_empty) {
    if (version_ == 0) {
        // The responder of a negotiating session answers in the version of
        // the first record; before it there is nothing to answer in.
        return fail(KestroError::protocol("协议版本尚未确定：应先收到对端的第一帧"));
    }
    // The number is used up even if the frame then fails validation.
    const std::uint64_t seq = send_seq_[stream_id]++;

    if ((payload.empty() && check_empty) || payload.size() > Frame::kMaxPayload) {
        // Only these two sizes can fail validation; checking them through a
        // Frame keeps the frame's own texts without copying normal payloads.
        Frame probe;
        probe.kind = kind;
        probe.payload.assign(payload.begin(), payload.end());
        if (auto st = probe.validate(); !st) {
            return st;
        }
    }

    Frame f;
    f.version = version_;
    f.kind = kind;
    f.stream_id = stream_id;
    f.seq = seq;
    f.suite = suite_;
    f.channel = channel_;
    const FrameAad aad = f.aad_with_len(static_cast<std::uint32_t>(payload.size()));
    const Aead& aead = *provider_.aead;

    tag_buf_.clear();
    const FrameNonce header_nonce = nonce_for(stream_id, seq, false);
    if (auto st = aead.seal(key_.view(), header_nonce, aad, {}, tag_buf_); !st) {
        return st;
    }
    if (tag_buf_.size() != 16) {
        return fail(KestroError::protocol("帧头标签长度异常"));
    }

    // Block = header (associated data followed by the header tag), then the
    // ciphertext and payload tag sealed straight behind it.
    send_buf_.clear();
    send_buf_.reserve(Frame::kHeaderLen + payload.size() + Aead::kTagLen);
    send_buf_.insert(send_buf_.end(), aad.begin(), aad.end());
    send_buf_.insert(send_buf_.end(), tag_buf_.begin(), tag_buf_.end());
    const FrameNonce payload_nonce = nonce_for(stream_id, seq, true);
    if (auto st = aead.seal(key_.view(), payload_nonce, aad, payload, send_buf_); !st) {
        return st;
    }

    std::array<std::uint8_t, 4> prefix{};
    put_u32(prefix.data(), static_cast<std::uint32_t>(send_buf_.size()));
    auto st = stream_.write_all2(prefix, send_buf_);
    drop_if_large(send_buf_);
    return st;
}

Result<Frame> SecureSession::recv() {
    auto got = recv_in_place();
    if (!got) {
        return fail(got.error());
    }
    got->frame.payload.assign(got->payload.begin(), got->payload.end());
    return std::move(got->frame);
}

Result<SecureSession::Received> SecureSession::recv_in_place() {
    std::array<std::uint8_t, 4> prefix{};
    if (auto st = stream_.read_exact(prefix); !st) {
        return fail(st.error());
    }
    const std::uint32_t len = get_u32(prefix.data());
    if (len < kMinRecordLen || len > kMaxRecordLen) {
        return fail(KestroError::protocol("帧长度 " + std::to_string(len) + " 非法（允许范围 " +
                                          std::to_string(kMinRecordLen) + " ~ " + std::to_string(kMaxRecordLen) +
                                          "）"));
    }
    // A buffer grown for one large record is given back before the next
    // (the previous frame's payload may still be read until this call).
    // Otherwise it only grows, so a stream of chunk frames neither
    // allocates nor zero-fills here once the largest chunk has come.
    if (recv_buf_.size() > kKeepBufferBytes && len <= kKeepBufferBytes) {
        Bytes().swap(recv_buf_);
    }
    if (recv_buf_.size() < len) {
        recv_buf_.resize(len);
    }
    const std::span<std::uint8_t> record(recv_buf_.data(), len);
    return [&]() -> Result<Received> {
        if (auto st = stream_.read_exact(record); !st) {
            return fail(st.error());
        }
        auto parsed = Frame::parse_header_prefix(record);
        if (!parsed) {
            return fail(parsed.error());
        }
        Frame f = std::move(*parsed);
        if (version_ == 0) {
            settle(f.version);
        } else if (f.version != version_) {
            if (!pending_v1_.empty() && f.version == Frame::kVersion1) {
                // Only an answer sealed with this handshake's version-1 key
                // says that the peer speaks protocol 1.
                const FrameAad v1_aad = f.aad_with_len(len - kMinRecordLen);
                peer_offered_v1_ = provider_.aead
                                       ->open(pending_v1_.view(), nonce_for(f.stream_id, f.seq, false), v1_aad,
                                              ByteView(record).subspan(32, 16))
                                       .has_value();
            }
            return fail(KestroError::protocol("协议版本不匹配：本端 " + std::to_string(version_) + "，对端 " +
                                              std::to_string(f.version)));
        }
        // The record length, not the header's field, fixes the payload
        // length that the associated data covers.
        const FrameAad aad = f.aad_with_len(len - kMinRecordLen);
        const Aead& aead = *provider_.aead;
        auto header_ok = aead.open(recv_key_.view(), nonce_for(f.stream_id, f.seq, false), aad,
                                   ByteView(record).subspan(32, 16));
        if (!header_ok) {
            return fail(header_ok.error());
        }
        // The header is authentic: its seq can be trusted and judged before
        // any payload work is done.
        const auto last = recv_seq_.find(f.stream_id);
        if (last != recv_seq_.end() && f.seq <= last->second) {
            return fail(KestroError::protocol("流 " + std::to_string(f.stream_id) + " 上的帧序号 " +
                                              std::to_string(f.seq) + " 不大于已收到的 " +
                                              std::to_string(last->second) + "（重放或乱序）"));
        }
        const std::span<std::uint8_t> sealed = record.subspan(Frame::kHeaderLen);
        if (auto st = aead.open_in_place(recv_key_.view(), nonce_for(f.stream_id, f.seq, true), aad, sealed); !st) {
            return fail(st.error());
        }
        recv_seq_[f.stream_id] = f.seq;
        // The peer has spoken this version authentically: the protocol-1
        // key is no longer needed.
        if (!pending_v1_.empty()) pending_v1_.wipe();
        return Received{std::move(f), ByteView(sealed).first(sealed.size() - Aead::kTagLen)};
    }();
}

Status SecureSession::close() {
    static constexpr std::uint8_t kZero[1] = {0};
    (void)send(FrameKind::Close, kControlStream, kZero);
    (void)stream_.shutdown();
    return {};
}

void SecureSession::end_after_last_word(platform::Millis budget) {
    if (!stream_.shutdown_send()) return;
    const auto until = std::chrono::steady_clock::now() + budget;
    std::array<std::uint8_t, 16384> dropped;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<platform::Millis>(until - now);
        if (left.count() <= 0 || !stream_.set_read_timeout(left)) return;
        auto n = stream_.read_some(dropped);
        if (!n || *n == 0) return;
    }
}

Result<platform::SocketAddr> SecureSession::peer_addr() const { return stream_.peer_addr(); }

Status SecureSession::set_read_timeout(std::optional<platform::Millis> timeout) {
    return stream_.set_read_timeout(timeout);
}

Status SecureSession::set_write_timeout(std::optional<platform::Millis> timeout) {
    return stream_.set_write_timeout(timeout);
}

std::uint64_t SecureSession::next_send_seq(std::uint64_t stream_id) const {
    const auto it = send_seq_.find(stream_id);
    return it == send_seq_.end() ? 0 : it->second;
}

std::optional<std::uint64_t> SecureSession::last_recv_seq(std::uint64_t stream_id) const {
    const auto it = recv_seq_.find(stream_id);
    if (it == recv_seq_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::string SecureSession::debug() const {
    return "SecureSession { suite: " + std::string(suite_name(suite_)) + ", channel: " +
           std::string(channel_name(channel_)) + " }";
}

}  // namespace kestro
