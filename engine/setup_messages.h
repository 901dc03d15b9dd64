// The payloads of connection setup: what two engines send each other after
// the handshake and before any content, each with one encoder and one
// length-checked decoder.
//
//   frame kind      payload                                    sent by
//   --------------  -----------------------------------------  ---------------------------
//   PeerIntro       the introduction, below                    both sides, first
//   FriendRequest   greeting, UTF-8, any length (may be empty) a dialler that pairs
//   PairingConfirm  confirmation token, exactly 32 bytes       both, after the comparison
//   FriendReply     1 byte: 1 accepted; 0, anything else or    the answering side
//                   nothing refused
//   KeyConfirm      key-confirmation tag, exactly 32 bytes     both, between friends
//
// The introduction (integers big-endian):
//
//   offset    width  content
//   0         16     device id
//   16        2      K, length of the identity public key, 1..256
//   18        K      identity public key
//   18+K      2      L, length of the display name
//   20+K      L      display name, UTF-8 (invalid bytes are replaced when read)
//   20+K+L    2      listen port (0: not listening); absent from the oldest
//                    engines, read as 0
//   22+K+L    1      the highest protocol version the sender speaks; sent by
//                    engines that speak 2 or more, absent from protocol-1
//                    engines, which ignore it
//   23+K+L    ...    ignored
//
// The version byte travels inside the authenticated session, so nobody on
// the path can add or strip it. It is what keeps two engines that both speak
// 2 from ever talking 1: whoever pushed them down to 1 (by answering the
// dialler's first attempt with a protocol-1 record of its own handshake,
// then relaying the retry) cannot hide that each side speaks 2.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sas.h"

namespace kestro::engine {

struct PeerIdent {
    std::string device_id;  // 32 lowercase hex digits
    std::string name;
    Bytes public_key;
    std::uint16_t port = 0;
    // The protocol version of the session it introduced itself on (not
    // part of the payload: the session tells it).
    std::uint8_t proto = 1;
    // The highest version it says it speaks (1 when it does not say).
    std::uint8_t speaks = 1;
};

using ConfirmTag = std::array<std::uint8_t, 32>;

// `speaks` below 2 leaves the version byte out, as protocol-1 engines do; a
// device id that is not 32 hex digits is sent as zeros.
Bytes encode_intro(const PeerIdent& self);
Result<PeerIdent> decode_intro(ByteView payload);

Bytes encode_friend_request(std::string_view greeting);
// Always text: invalid bytes are replaced.
std::string decode_friend_request(ByteView payload);

Bytes encode_pairing_confirm(const ConfirmToken& token);
Result<ConfirmToken> decode_pairing_confirm(ByteView payload);

Bytes encode_friend_reply(bool accepted);
bool decode_friend_reply(ByteView payload);

Bytes encode_key_confirm(const ConfirmTag& tag);
Result<ConfirmTag> decode_key_confirm(ByteView payload);

}  // namespace kestro::engine
