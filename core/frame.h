// The wire frame: a fixed 48-byte header (bound to the encryption as
// associated data) followed by an encrypted payload, plus the nonce layout.
//
// Header, 48 bytes, integers big-endian:
//
//   offset  width  field
//   ------  -----  -----------------------------------------------------
//        0      4  magic "LDRA" (4c 44 52 41)
//        4      1  protocol version, 1 or 2 (the session's; see transport/session.h)
//        5      1  kind, FrameKind code 0..21
//        6      2  flags; sent as 0, carried, not interpreted
//        8      1  channel, ChannelKind code 0..3
//        9      1  suite, 0 International / 1 Gm
//       10      1  reserved; sent as 0, carried
//       11      1  reserved; sent as 0, carried
//       12      8  stream_id
//       20      8  seq (within stream_id, assigned by the secure session)
//       28      4  payload length: plaintext bytes, at most 16777216
//       32     16  header tag (all zero until sealed)
//
// Associated data of both sealed parts: header bytes 0..31 (the tag is not
// part of it). Nonce, 12 bytes: low 32 bits of stream_id, then
// seq * 2 + part (0 header, 1 payload) modulo 2^64, so the two parts of a
// frame never share a nonce.
//
// Parsing checks, in order, first failure wins (all Protocol errors):
//   fewer than 48 bytes       "帧头长度不足：需要 48，实际 {n}"
//   magic                     "协议魔数不匹配"
//   version not 1 or 2        "协议版本不匹配：本端 2，对端 {v}"
//   kind >= 22                "未知帧类型 {code}"
//   channel >= 4              "未知通道类型 {code}"
//   suite >= 2                "未知密码学套件 {byte}"
//   length > 16777216         "载荷长度 {len} 超过上限 16777216"
//
//   code  kind              empty  sent by
//   ----  ----------------  -----  -----------------------------------------
//      0  Hello             no     (unused)
//      1  PairingOffer      no     (unused)
//      2  PairingAnswer     no     (unused)
//      3  PairingConfirm    no     friend request, comparison step (the setup
//                                  payloads: engine/setup_messages.h)
//      4  PairingReject     no     (unused)
//      5  ManifestRequest   no     file exchange: the manifest
//      6  ManifestResponse  no     file exchange, protocol 2: the receiver's
//                                  verdict on one file; byte 0 = 0 committed
//                                  (1 byte), 1 not taken then the reason
//                                  (UTF-8, at most 4096 bytes)
//      7  ChunkData         no     file exchange: one chunk
//      8  ChunkAck          yes    (unused)
//      9  ResumeQuery       no     file exchange, protocol 2: the next run
//                                  of a streamed file's chunks (lengths and
//                                  digests)
//     10  ResumeReply       no     file exchange: the receiver's bitmap
//     11  FileComplete      yes    file exchange: end of one file (a
//                                  streamed file's carries its content
//                                  identity)
//     12  SessionText       no     text message
//     13  SessionNotice     no     (unused)
//     14  KeepAlive         yes    file exchange, protocol 2: the receiver is
//                                  still at work (every 2 s of a long check)
//     15  Error             no     file exchange: why the other side gave up
//                                  on the file (UTF-8, at most 4096 bytes);
//                                  a protocol-1 receiver's failure, a
//                                  protocol-2 sender's changed file
//     16  Close             yes    end of a session
//     17  BatchStart        no     file batch: the file count
//     18  PeerIntro         no     introduction after the handshake
//     19  FriendRequest     no     friend request
//     20  FriendReply       no     friend request: the answer
//     21  KeyConfirm        no     proof of the pinned identity key
//
// "Empty" is the send-side rule of `validate`; a received frame of any kind
// may be empty as long as its tags verify. Unused kinds keep their codes for
// compatibility; a received one is parsed and then refused by the exchange
// that did not expect it.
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
    // Versions this build reads and writes; which one a session speaks is
    // settled by the session, not by the frame.
    static constexpr std::uint8_t kVersion1 = 1;
    static constexpr std::uint8_t kVersion2 = 2;
    static constexpr std::uint8_t kVersion = kVersion2;
    static constexpr std::array<std::uint8_t, 4> kMagic{'L', 'D', 'R', 'A'};

    Bytes payload;
    std::uint8_t version = kVersion1;  // header byte 4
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
