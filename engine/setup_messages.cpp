// The payloads of connection setup: encoders and length-checked decoders.
#include "engine/setup_messages.h"

#include <algorithm>

#include "core/hex.h"
#include "core/text.h"
#include "core/wire.h"

namespace kestro::engine {

namespace {

// Encoders turn setup values into flat byte payloads, and decoders check lengths before reading,
// returning a protocol error when a fixed-size or introduction payload does not fit. The
// introduction is the one variable layout: id, length-prefixed key, length-prefixed name, port and
// an optional trailing byte. Its encoder and decoder share these offsets and must change together.
constexpr std::size_t kDeviceIdBytes = 16;
constexpr std::size_t kMaxPublicKey = 256;

void append_u16(Bytes& out, std::uint16_t v) {
    out.resize(out.size() + 2);
    put_u16(out.data() + out.size() - 2, v);
}

// N comes from the token or tag type, so changing that type's size also changes the accepted
// payload length.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> exact(ByteView payload, std::string_view what) {
    if (payload.size() != N) {
        return fail(KestroError::protocol(std::string(what) + "长度应为 " + std::to_string(N) + " 字节，实际 " +
                                          std::to_string(payload.size())));
    }
    std::array<std::uint8_t, N> out{};
    std::copy(payload.begin(), payload.end(), out.begin());
    return out;
}

}  // namespace

// An id that does not decode to 16 bytes is sent as zeros, keeping later offsets fixed. Key and
// name sizes must fit in 16 bits.
Bytes encode_intro(const PeerIdent& self) {
    Bytes out = from_hex(self.device_id).value_or(Bytes{});
    if (out.size() != kDeviceIdBytes) out.assign(kDeviceIdBytes, 0);
    append_u16(out, static_cast<std::uint16_t>(self.public_key.size()));
    out.insert(out.end(), self.public_key.begin(), self.public_key.end());
    append_u16(out, static_cast<std::uint16_t>(self.name.size()));
    out.insert(out.end(), self.name.begin(), self.name.end());
    append_u16(out, self.port);
    if (self.speaks >= 2) out.push_back(self.speaks);
    return out;
}

Result<PeerIdent> decode_intro(ByteView p) {
    // 20 is the 16-byte id plus two 2-byte lengths.
    if (p.size() < 20) return fail(KestroError::protocol("自我介绍帧过短"));
    std::size_t k = get_u16(p.data() + 16);
    // Having k + 20 bytes guarantees that the name length at 18 + k can be read.
    if (k == 0 || k > kMaxPublicKey || p.size() < k + 20) {
        return fail(KestroError::protocol("自我介绍帧公钥长度非法"));
    }
    std::size_t l = get_u16(p.data() + 18 + k);
    if (p.size() < k + l + 20) return fail(KestroError::protocol("自我介绍帧名字长度非法"));
    PeerIdent peer;
    peer.device_id = to_hex(p.first(kDeviceIdBytes));
    peer.public_key.assign(p.begin() + 18, p.begin() + 18 + k);
    peer.name = to_valid_utf8(as_text(p.subspan(20 + k, l)));
    // Port and speaks may be absent, leaving the PeerIdent defaults. With k = 32 and l = 5, the
    // name starts at 52, port at 57 and speaks at 59, so a full frame has 60 bytes.
    if (p.size() >= k + l + 22) peer.port = get_u16(p.data() + 20 + k + l);
    if (p.size() >= k + l + 23) peer.speaks = std::max<std::uint8_t>(1, p[22 + k + l]);
    return peer;
}

Bytes encode_friend_request(std::string_view greeting) {
    ByteView bytes = as_bytes(greeting);
    return Bytes(bytes.begin(), bytes.end());
}

std::string decode_friend_request(ByteView payload) { return to_valid_utf8(as_text(payload)); }

Bytes encode_pairing_confirm(const ConfirmToken& token) { return Bytes(token.begin(), token.end()); }

Result<ConfirmToken> decode_pairing_confirm(ByteView payload) {
    return exact<std::tuple_size_v<ConfirmToken>>(payload, "配对确认令牌");
}

Bytes encode_friend_reply(bool accepted) { return Bytes{static_cast<std::uint8_t>(accepted ? 1 : 0)}; }

// An empty payload or any first byte other than 1 counts as a refusal.
bool decode_friend_reply(ByteView payload) { return !payload.empty() && payload[0] == 1; }

Bytes encode_key_confirm(const ConfirmTag& tag) { return Bytes(tag.begin(), tag.end()); }

Result<ConfirmTag> decode_key_confirm(ByteView payload) {
    return exact<std::tuple_size_v<ConfirmTag>>(payload, "身份确认标签");
}

}  // namespace kestro::engine
