// The secure session: an unauthenticated ephemeral key agreement over a
// fresh TCP connection, then length-prefixed records that each carry one
// sealed frame (header tag plus encrypted payload).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/crypto_port.h"
#include "core/error.h"
#include "core/frame.h"
#include "core/sas.h"
#include "platform/socket.h"

namespace kestro {

inline constexpr std::string_view kSessionKeyLabel = "kestro/session/v1/key";
// Protocol 2 seals each direction with its own key, named by the role that
// seals with it. See docs beside `SecureSession::negotiated`.
inline constexpr std::string_view kInitiatorKeyLabel = "kestro/session/v2/initiator-key";
inline constexpr std::string_view kResponderKeyLabel = "kestro/session/v2/responder-key";
inline constexpr std::size_t kSessionKeyLen = 32;
inline constexpr std::size_t kMaxHandshakeBlob = 256;
inline constexpr std::uint32_t kMinRecordLen = 64;
inline constexpr std::uint32_t kMaxRecordLen = 33554432;

// Streams the engine and the transfer protocol use.
inline constexpr std::uint64_t kControlStream = 1;
inline constexpr std::uint64_t kChunkStream = 2;

using SessionKey = std::array<std::uint8_t, kSessionKeyLen>;

struct HandshakeOutcome {
    // Protocol 1: the one key of both directions. Protocol 2 keeps it as the
    // value that binds the comparison code and the key-confirmation tags to
    // this key agreement; it never seals a record there.
    SessionKey session_key{};
    // Protocol 2: what the dialling side seals with, and what the accepting
    // side seals with.
    SessionKey initiator_key{};
    SessionKey responder_key{};
    SasCode sas;
    PublicKey local_public;
    PublicKey peer_public;

    HandshakeOutcome() = default;
    HandshakeOutcome(const HandshakeOutcome&) = default;
    HandshakeOutcome& operator=(const HandshakeOutcome&) = default;
    ~HandshakeOutcome() {
        secure_wipe(session_key.data(), session_key.size());
        secure_wipe(initiator_key.data(), initiator_key.size());
        secure_wipe(responder_key.data(), responder_key.size());
    }
};

// The protocol-2 direction keys: salt = initiator's ephemeral public key
// followed by the responder's (so each key is bound to both handshake keys
// and to who dialled), ikm = the shared secret, info = the key's label.
void derive_direction_keys(const Kdf& kdf, ByteView shared, ByteView initiator_public, ByteView responder_public,
                           SessionKey& initiator_key, SessionKey& responder_key);

// Reads one handshake message (2-byte big-endian length n, 1 <= n <= 256,
// then n bytes) and returns the n bytes.
Result<Bytes> read_blob(platform::TcpStream& stream);

// Both sides call this right after the connection is up: the side that
// connected passes initiator = true and speaks first. The ephemeral secret
// and the shared secret are wiped before returning.
Result<HandshakeOutcome> handshake(platform::TcpStream& stream, const KeyExchange& key_exchange, const Kdf& kdf,
                                   bool initiator);

class SecureSession {
public:
    // `new` in the wire vocabulary. Takes the connection and the provider.
    static SecureSession make(platform::TcpStream stream, CryptoProvider provider, CryptoSuiteId suite,
                              ChannelKind channel, const SessionKey& session_key);

    // Protocol negotiation, on the wire:
    //
    //   step  side       what
    //   ----  ---------  -------------------------------------------------
    //   1     both       handshake, unchanged (no version on the wire yet)
    //   2     initiator  first record, header byte 4 = the version it
    //                    offers (2, or 1 when it speaks only 1 or retries)
    //   3     responder  reads that record before sending anything; a
    //                    version-2 responder adopts 1 or 2 from byte 4 and
    //                    opens the record with that version's key
    //   4     responder  every record it sends carries the adopted version
    //
    //   version  key that seals initiator -> responder / responder -> initiator
    //   -------  ---------------------------------------------------------------
    //   1        session_key / session_key (as protocol-1 engines do)
    //   2        initiator_key / responder_key
    //
    // A protocol-1-only responder sends its first record (version 1) before
    // it reads, so a version-2 initiator sees a version-1 record. It counts
    // as a sign of a protocol-1 peer only if that record's header opens
    // under the version-1 key of this very handshake (`peer_offered_v1`); a
    // forged byte on the path opens under no key. Byte 4 cannot be changed
    // in flight either: it is associated data, and each version has its own
    // keys. Whether to retry with 1 is the engine's decision (friends pinned
    // at 2 never are).
    //
    // `version`: 1 or 2. An initiator speaks it from its first record; a
    // responder with 2 accepts 1 or 2 from the first record and cannot send
    // before it has received one; a responder with 1 is a protocol-1 engine.
    static SecureSession negotiated(platform::TcpStream stream, CryptoProvider provider, CryptoSuiteId suite,
                                    ChannelKind channel, const HandshakeOutcome& outcome, bool initiator,
                                    std::uint8_t version);

    SecureSession(SecureSession&&) noexcept = default;
    SecureSession& operator=(SecureSession&&) noexcept = default;
    ~SecureSession() = default;  // closes the socket without sending anything

    // Seals and writes one frame; `payload` is read, never copied.
    Status send(FrameKind kind, std::uint64_t stream_id, ByteView payload);
    // The same without the empty-payload rule (the payload limit still
    // holds): for the one frame whose protocol needs an empty form that the
    // frame rules do not foresee, the resume bitmap of a zero-byte file.
    Status send_permitting_empty(FrameKind kind, std::uint64_t stream_id, ByteView payload);
    // Blocks until one whole record has arrived; returns the frame only after
    // its header tag and its payload both authenticated. A frame whose seq is
    // not above the last one received on its stream is refused (replay or
    // reordering).
    Result<Frame> recv();
    // The same without copying the payload out: the frame comes back with
    // an empty payload, and `payload` views the plaintext where it was
    // opened, in the session's receive buffer. Valid until the next receive
    // on this session.
    struct Received {
        Frame frame;
        ByteView payload;
    };
    Result<Received> recv_in_place();
    // Best-effort Close frame, then shutdown; always succeeds.
    Status close();
    // After a last word (an Error) that the peer must get: ends this side's
    // sending, then reads and drops whatever the peer still sends until it
    // closes too, for at most `budget`. Closing with the peer's frames
    // unread resets the connection, and a Windows peer then loses what it
    // had not read yet, the last word included.
    void end_after_last_word(platform::Millis budget);

    Result<platform::SocketAddr> peer_addr() const;
    // Bounds a silent peer: a recv (or send) that waits longer fails with Io.
    // nullopt waits without limit (the state right after the handshake).
    Status set_read_timeout(std::optional<platform::Millis> timeout);
    Status set_write_timeout(std::optional<platform::Millis> timeout);

    CryptoSuiteId suite() const { return suite_; }
    // The protocol version this session speaks; 0 while a responder still
    // waits for the first record that settles it.
    std::uint8_t version() const { return version_; }
    // A version-2 initiator received an authentic version-1 record: the
    // peer speaks only protocol 1.
    bool peer_offered_v1() const { return peer_offered_v1_; }
    ChannelKind channel() const { return channel_; }
    // The seq the next frame on `stream_id` will carry.
    std::uint64_t next_send_seq(std::uint64_t stream_id) const;
    // The last seq received on `stream_id`, if any frame came on it.
    std::optional<std::uint64_t> last_recv_seq(std::uint64_t stream_id) const;
    // "SecureSession { suite: International, channel: LanDirect }"; never the key.
    std::string debug() const;

    platform::TcpStream& stream() { return stream_; }

private:
    SecureSession(platform::TcpStream stream, CryptoProvider provider, CryptoSuiteId suite, ChannelKind channel,
                  const SessionKey& key);
    Status send_impl(FrameKind kind, std::uint64_t stream_id, ByteView payload, bool check_empty);

    void settle(std::uint8_t version);

    platform::TcpStream stream_;
    CryptoProvider provider_;
    SecretBytes key_;       // seals what this side sends
    SecretBytes recv_key_;  // opens what the peer sends
    // Only while the version may still change: the version-1 key, and the
    // version-2 keys of this side and of the peer.
    SecretBytes pending_v1_;
    SecretBytes pending_own_;
    SecretBytes pending_peer_;
    std::uint8_t version_ = 1;
    bool peer_offered_v1_ = false;
    CryptoSuiteId suite_;
    ChannelKind channel_;
    std::unordered_map<std::uint64_t, std::uint64_t> send_seq_;
    std::unordered_map<std::uint64_t, std::uint64_t> recv_seq_;
    // Reused between records so that a steady stream of frames allocates
    // only the plaintext `recv` hands out, and `recv_in_place` nothing.
    Bytes send_buf_;
    Bytes tag_buf_;
    Bytes recv_buf_;
};

// The same as SecureSession::make; the engine always passes LanDirect.
SecureSession session_from_handshake(platform::TcpStream stream, CryptoProvider provider, CryptoSuiteId suite,
                                     ChannelKind channel, const SessionKey& session_key);

std::string_view suite_name(CryptoSuiteId suite);
std::string_view channel_name(ChannelKind channel);

}  // namespace kestro
