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
inline constexpr std::size_t kSessionKeyLen = 32;
inline constexpr std::size_t kMaxHandshakeBlob = 256;
inline constexpr std::uint32_t kMinRecordLen = 64;
inline constexpr std::uint32_t kMaxRecordLen = 33554432;

// Streams the engine and the transfer protocol use.
inline constexpr std::uint64_t kControlStream = 1;
inline constexpr std::uint64_t kChunkStream = 2;

using SessionKey = std::array<std::uint8_t, kSessionKeyLen>;

struct HandshakeOutcome {
    SessionKey session_key{};
    SasCode sas;
    PublicKey local_public;
    PublicKey peer_public;

    HandshakeOutcome() = default;
    HandshakeOutcome(const HandshakeOutcome&) = default;
    HandshakeOutcome& operator=(const HandshakeOutcome&) = default;
    ~HandshakeOutcome() { secure_wipe(session_key.data(), session_key.size()); }
};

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

    Result<platform::SocketAddr> peer_addr() const;
    // Bounds a silent peer: a recv (or send) that waits longer fails with Io.
    // nullopt waits without limit (the state right after the handshake).
    Status set_read_timeout(std::optional<platform::Millis> timeout);
    Status set_write_timeout(std::optional<platform::Millis> timeout);

    CryptoSuiteId suite() const { return suite_; }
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

    platform::TcpStream stream_;
    CryptoProvider provider_;
    SecretBytes key_;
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
