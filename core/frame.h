// The wire frame: a fixed 48-byte header (bound to the encryption as
// associated data) followed by an encrypted payload, plus the nonce layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/crypto_port.h"
#include "core/error.h"

namespace kestro {

// Message type, one byte on the wire (codes 0..21).
enum class FrameKind : std::uint8_t {
    Hello = 0,
    PairingOffer = 1,
    PairingAnswer = 2,
    PairingConfirm = 3,
    PairingReject = 4,
    ManifestRequest = 5,
    ManifestResponse = 6,
    ChunkData = 7,
    ChunkAck = 8,
    ResumeQuery = 9,
    ResumeReply = 10,
    FileComplete = 11,
    SessionText = 12,
    SessionNotice = 13,
    KeepAlive = 14,
    Error = 15,
    Close = 16,
    BatchStart = 17,
    PeerIntro = 18,
    FriendRequest = 19,
    FriendReply = 20,
    KeyConfirm = 21,
};

// Path a session runs over, one byte on the wire (codes 0..3). Every session
// this system opens uses LanDirect; the others are parsed and carried.
enum class ChannelKind : std::uint8_t {
    LanDirect = 0,
    NatTraversal = 1,
    Relay = 2,
    WebReceive = 3,
};

// `FrameKind::from_u8`: identity mapping, "未知帧类型 {}" for 22..255.
Result<FrameKind> frame_kind_from_u8(std::uint8_t code);
// `ChannelKind::from_u8`: identity mapping, "未知通道类型 {}" for 4..255.
Result<ChannelKind> channel_kind_from_u8(std::uint8_t code);
// The kind's name as printed in messages, e.g. "Hello".
std::string_view frame_kind_name(FrameKind kind);
// True for the four kinds that may travel with an empty payload.
bool frame_kind_allows_empty(FrameKind kind);

using HeaderTag = std::array<std::uint8_t, 16>;
using FrameHeader = std::array<std::uint8_t, 48>;
using FrameAad = std::array<std::uint8_t, 32>;
using FrameNonce = std::array<std::uint8_t, 12>;

// One message in plaintext form. Encryption, the stream length prefix and
// sequence numbering belong to the secure session.
struct Frame {
    static constexpr std::size_t kHeaderLen = 48;
    static constexpr std::size_t kAadLen = 32;
    static constexpr std::size_t kMaxPayload = 16777216;  // inclusive
    static constexpr std::uint8_t kVersion = 1;
    static constexpr std::array<std::uint8_t, 4> kMagic{'L', 'D', 'R', 'A'};

    Bytes payload;
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    std::uint16_t flags = 0;                      // sent as 0; carried, not interpreted
    std::array<std::uint8_t, 2> reserved{0, 0};   // header bytes 10 and 11
    CryptoSuiteId suite = CryptoSuiteId::International;
    ChannelKind channel = ChannelKind::LanDirect;
    FrameKind kind = FrameKind::Hello;
    HeaderTag header_tag{};  // all zero until sealed

    // Filled by parse_header_prefix with the header's payload-length field,
    // which the receiver needs (aad_with_len, reading the body) before it
    // holds the plaintext. Not used when sending: the payload's size counts.
    std::uint32_t declared_len = 0;

    // The 48 header bytes with `tag` in bytes 32..47 and the payload-length
    // field set to payload.size().
    FrameHeader header_bytes(const HeaderTag& tag) const;
    // Header bytes 0..31 with the payload-length field = payload.size().
    FrameAad aad() const;
    // The same with the payload-length field = `payload_len`.
    FrameAad aad_with_len(std::uint32_t payload_len) const;

    // Reads and checks the first 48 bytes of a received frame (bytes beyond
    // are not looked at). The result has an empty payload.
    static Result<Frame> parse_header_prefix(ByteView bytes);

    // Send-side checks: payload limit, then the empty-payload rule.
    Status validate() const;
};

// AEAD nonce of one sealed part of a frame: low 32 bits of stream_id, then
// seq*2 + (payload_part ? 1 : 0) modulo 2^64, all big-endian.
FrameNonce nonce_for(std::uint64_t stream_id, std::uint64_t seq, bool payload_part);

}  // namespace kestro
