// Frame header serialisation, parsing and the send-side checks.
#include "core/frame.h"
#include "core/wire.h"

#include <algorithm>
#include <string>

namespace kestro {

namespace {

constexpr std::uint8_t kKindCount = 22;
constexpr std::uint8_t kChannelCount = 4;
constexpr std::uint8_t kSuiteCount = 2;

constexpr std::string_view kKindNames[kKindCount] = {
    "Hello",         "PairingOffer",  "PairingAnswer", "PairingConfirm", "PairingReject",
    "ManifestRequest", "ManifestResponse", "ChunkData", "ChunkAck",      "ResumeQuery",
    "ResumeReply",   "FileComplete",  "SessionText",   "SessionNotice",  "KeepAlive",
    "Error",         "Close",         "BatchStart",    "PeerIntro",      "FriendRequest",
    "FriendReply",   "KeyConfirm",
};

KestroError unknown_kind(std::uint8_t code) {
    return KestroError::protocol("未知帧类型 " + std::to_string(code));
}

KestroError unknown_channel(std::uint8_t code) {
    return KestroError::protocol("未知通道类型 " + std::to_string(code));
}

KestroError payload_too_long(std::uint64_t len) {
    return KestroError::protocol("载荷长度 " + std::to_string(len) + " 超过上限 " +
                                 std::to_string(Frame::kMaxPayload));
}

// Bytes 0..31 of the header: everything the tags authenticate.
void write_prefix(const Frame& f, std::uint32_t payload_len, std::uint8_t* out) {
    std::copy(Frame::kMagic.begin(), Frame::kMagic.end(), out);
    out[4] = f.version;
    out[5] = static_cast<std::uint8_t>(f.kind);
    put_u16(out + 6, f.flags);
    out[8] = static_cast<std::uint8_t>(f.channel);
    out[9] = static_cast<std::uint8_t>(f.suite);
    out[10] = f.reserved[0];
    out[11] = f.reserved[1];
    put_u64(out + 12, f.stream_id);
    put_u64(out + 20, f.seq);
    put_u32(out + 28, payload_len);
}

}  // namespace

Result<FrameKind> frame_kind_from_u8(std::uint8_t code) {
    if (code >= kKindCount) return fail(unknown_kind(code));
    return static_cast<FrameKind>(code);
}

Result<ChannelKind> channel_kind_from_u8(std::uint8_t code) {
    if (code >= kChannelCount) return fail(unknown_channel(code));
    return static_cast<ChannelKind>(code);
}

std::string_view frame_kind_name(FrameKind kind) {
    auto code = static_cast<std::uint8_t>(kind);
    return code < kKindCount ? kKindNames[code] : std::string_view("Unknown");
}

bool frame_kind_allows_empty(FrameKind kind) {
    switch (kind) {
        case FrameKind::ChunkAck:
        case FrameKind::FileComplete:
        case FrameKind::KeepAlive:
        case FrameKind::Close: return true;
        default: return false;
    }
}

FrameHeader Frame::header_bytes(const HeaderTag& tag) const {
    FrameHeader h{};
    write_prefix(*this, static_cast<std::uint32_t>(payload.size()), h.data());
    std::copy(tag.begin(), tag.end(), h.begin() + kAadLen);
    return h;
}

FrameAad Frame::aad() const { return aad_with_len(static_cast<std::uint32_t>(payload.size())); }

FrameAad Frame::aad_with_len(std::uint32_t payload_len) const {
    FrameAad a{};
    write_prefix(*this, payload_len, a.data());
    return a;
}

Result<Frame> Frame::parse_header_prefix(ByteView bytes) {
    if (bytes.size() < kHeaderLen) {
        return fail(KestroError::protocol("帧头长度不足：需要 " + std::to_string(kHeaderLen) +
                                          "，实际 " + std::to_string(bytes.size())));
    }
    const std::uint8_t* p = bytes.data();
    if (!std::equal(kMagic.begin(), kMagic.end(), p)) {
        return fail(KestroError::protocol("协议魔数不匹配"));
    }
    if (p[4] != kVersion1 && p[4] != kVersion2) {
        return fail(KestroError::protocol("协议版本不匹配：本端 " + std::to_string(kVersion) +
                                          "，对端 " + std::to_string(p[4])));
    }
    if (p[5] >= kKindCount) return fail(unknown_kind(p[5]));
    if (p[8] >= kChannelCount) return fail(unknown_channel(p[8]));
    if (p[9] >= kSuiteCount) {
        return fail(KestroError::protocol("未知密码学套件 " + std::to_string(p[9])));
    }
    std::uint32_t len = get_u32(p + 28);
    if (len > kMaxPayload) return fail(payload_too_long(len));

    Frame f;
    f.version = p[4];
    f.kind = static_cast<FrameKind>(p[5]);
    f.flags = static_cast<std::uint16_t>((p[6] << 8) | p[7]);
    f.channel = static_cast<ChannelKind>(p[8]);
    f.suite = static_cast<CryptoSuiteId>(p[9]);
    f.reserved = {p[10], p[11]};
    f.stream_id = get_u64(p + 12);
    f.seq = get_u64(p + 20);
    f.declared_len = len;
    std::copy(p + kAadLen, p + kHeaderLen, f.header_tag.begin());
    return f;
}

Status Frame::validate() const {
    if (payload.size() > kMaxPayload) return fail(payload_too_long(payload.size()));
    if (payload.empty() && !frame_kind_allows_empty(kind)) {
        return fail(KestroError::protocol("帧类型 " + std::string(frame_kind_name(kind)) +
                                          " 需要载荷但载荷为空"));
    }
    return {};
}

FrameNonce nonce_for(std::uint64_t stream_id, std::uint64_t seq, bool payload_part) {
    FrameNonce n{};
    put_u32(n.data(), static_cast<std::uint32_t>(stream_id));
    put_u64(n.data() + 4, seq * 2 + (payload_part ? 1u : 0u));
    return n;
}

}  // namespace kestro
