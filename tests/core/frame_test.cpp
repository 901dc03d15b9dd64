/*
 * Pins the binary frame header byte by byte, along with its parser, the payload rules, the numeric
 * codes of kinds and channels, and the nonce layout. Headers are built from a Frame and a tag,
 * then compared with literal bytes or parsed back, and damaged copies of one good header drive the
 * rejection cases. Both ends of a connection must agree on these bytes and codes, so a failure
 * here means the wire format has changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/frame.h"

using namespace kestro;

namespace {

// Takes int so that character literals and numbers can share one list; each value is cut to its
// low eight bits.
Bytes bytes_of(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}

HeaderTag sample_tag() {
    HeaderTag t;
    // Every tag byte differs, running from 0xA0 to 0xAF over 16 bytes, so a shifted or reordered
    // tag cannot compare equal.
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0xA0 + i);
    return t;
}

// A well-formed header to corrupt one field at a time.
Bytes good_header() {
    Frame f;
    f.kind = FrameKind::SessionText;
    f.payload = {1, 2, 3};
    auto h = f.header_bytes(sample_tag());
    return Bytes(h.begin(), h.end());
}

// Returns the detail without the kind's prefix. An unexpected success is recorded as a failure and
// gives an empty string, so the calling loop continues with its next case.
std::string protocol_text(const Result<Frame>& r) {
    EXPECT_FALSE(r.has_value());
    if (r) return {};
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    return r.error().detail;
}

}  // namespace

TEST(Frame, HeaderLayoutMatchesTheWireExample) {
    Frame f;
    f.stream_id = 1;
    f.seq = 0;
    f.kind = FrameKind::Close;
    f.channel = ChannelKind::LanDirect;
    f.suite = CryptoSuiteId::International;
    f.payload = {0x42};
    auto h = f.header_bytes(sample_tag());

    // Big-endian layout: magic at 0, version at 4, kind at 5 (Close is 16, 0x10), channel at 8,
    // suite at 9, stream id at 12, sequence at 20, payload length at 28, tag at 32. That makes 48
    // bytes.
    Bytes expected = bytes_of({'L', 'D', 'R', 'A', 0x01, 0x10, 0, 0, 0, 0, 0, 0,  //
                               0, 0, 0, 0, 0, 0, 0, 1,                            //
                               0, 0, 0, 0, 0, 0, 0, 0,                            //
                               0, 0, 0, 1});
    auto tag = sample_tag();
    expected.insert(expected.end(), tag.begin(), tag.end());
    EXPECT_EQ(Bytes(h.begin(), h.end()), expected);

    // The associated data is the header up to the tag, 32 bytes, and must match what is sent
    // exactly.
    auto aad = f.aad();
    EXPECT_TRUE(std::equal(aad.begin(), aad.end(), h.begin()));
}

TEST(Frame, HeaderRoundTripCarriesEveryField) {
    Frame f;
    // The bytes within each number differ, so swapped byte order or mixed-up fields would show.
    // Flags and reserved bytes have no accepted set: arbitrary values must come through parsing
    // unchanged.
    f.stream_id = 0x0102030405060708ULL;
    f.seq = 0xF0E0D0C0B0A09080ULL;
    f.flags = 0xBEEF;
    f.reserved = {0x7F, 0x80};
    f.suite = CryptoSuiteId::Gm;
    f.channel = ChannelKind::WebReceive;
    f.kind = FrameKind::KeyConfirm;
    f.payload.assign(300, 9);
    auto h = f.header_bytes(sample_tag());

    Bytes wire(h.begin(), h.end());
    wire.resize(wire.size() + 3, 0xFF);  // trailing bytes are not looked at
    auto parsed = Frame::parse_header_prefix(wire);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->stream_id, f.stream_id);
    EXPECT_EQ(parsed->seq, f.seq);
    EXPECT_EQ(parsed->flags, f.flags);
    EXPECT_EQ(parsed->reserved, f.reserved);
    EXPECT_EQ(parsed->suite, f.suite);
    EXPECT_EQ(parsed->channel, f.channel);
    EXPECT_EQ(parsed->kind, f.kind);
    EXPECT_EQ(parsed->header_tag, sample_tag());
    EXPECT_EQ(parsed->declared_len, 300u);
    // Parsing the header leaves the payload empty, and aad() takes its length from the payload.
    // The declared length, 300 here, therefore has to be passed to aad_with_len, or the rebuilt
    // bytes would carry 0.
    EXPECT_TRUE(parsed->payload.empty());
    // The receiver rebuilds the associated data from the parsed header.
    auto aad = parsed->aad_with_len(parsed->declared_len);
    EXPECT_TRUE(std::equal(aad.begin(), aad.end(), h.begin()));
}

TEST(Frame, AadWithLenDiffersOnlyInTheLengthField) {
    Frame f;
    f.kind = FrameKind::ChunkData;
    f.stream_id = 77;
    f.seq = 5;
    f.payload.assign(10, 1);
    auto a = f.aad();
    auto b = f.aad_with_len(0x01020304);
    for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(a[i], b[i]) << i;
    // aad() writes the actual payload size, 10, while aad_with_len writes its argument, whatever
    // the payload holds.
    EXPECT_EQ(Bytes(a.begin() + 28, a.end()), bytes_of({0, 0, 0, 10}));
    EXPECT_EQ(Bytes(b.begin() + 28, b.end()), bytes_of({1, 2, 3, 4}));
}

// The order is size, magic, version, kind, channel, suite, payload length. Cases with two faults
// expect the message of the earlier check, so reordering the checks in the parser breaks them.
TEST(Frame, ParseChecksInOrderAndStopsAtTheFirstFailure) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> corrupt;
        const char* message;
    } cases[] = {
        {"47 bytes with a bad magic", [](Bytes& b) { b.resize(47); b[0] = 'X'; },
         "帧头长度不足：需要 48，实际 47"},
        {"empty", [](Bytes& b) { b.clear(); }, "帧头长度不足：需要 48，实际 0"},
        {"bad magic and bad version", [](Bytes& b) { b[3] = 'B'; b[4] = 9; }, "协议魔数不匹配"},
        {"version 3", [](Bytes& b) { b[4] = 3; }, "协议版本不匹配：本端 2，对端 3"},
        {"version 0", [](Bytes& b) { b[4] = 0; }, "协议版本不匹配：本端 2，对端 0"},
        {"bad version and bad kind", [](Bytes& b) { b[4] = 0; b[5] = 22; },
         "协议版本不匹配：本端 2，对端 0"},
        {"kind 22 and channel 4", [](Bytes& b) { b[5] = 22; b[8] = 4; }, "未知帧类型 22"},
        {"kind 255", [](Bytes& b) { b[5] = 255; }, "未知帧类型 255"},
        {"channel 4 and suite 2", [](Bytes& b) { b[8] = 4; b[9] = 2; }, "未知通道类型 4"},
        {"suite 2 and oversize", [](Bytes& b) { b[9] = 2; b[28] = 0xFF; }, "未知密码学套件 2"},
        {"length 16777217", [](Bytes& b) { b[28] = 0x01; b[29] = 0; b[30] = 0; b[31] = 1; },
         "载荷长度 16777217 超过上限 16777216"},
        {"length 0xFFFFFFFF", [](Bytes& b) { std::fill(b.begin() + 28, b.begin() + 32, 0xFF); },
         "载荷长度 4294967295 超过上限 16777216"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh header, since the damage is done in place.
        Bytes b = good_header();
        c.corrupt(b);
        EXPECT_EQ(protocol_text(Frame::parse_header_prefix(b)), c.message) << c.what;
    }
}

// The highest accepted codes are 21, 3 and 1, and the length limit is inclusive: 0x01000000 is
// 16777216. Only the header is given, so a declared length is accepted without its payload being
// there.
TEST(Frame, ParseAcceptsTheLimitsOfEveryField) {
    Bytes b = good_header();
    b[5] = 21;
    b[8] = 3;
    b[9] = 1;
    b[28] = 0x01;  // 16777216 exactly
    b[29] = b[30] = b[31] = 0;
    auto f = Frame::parse_header_prefix(b);
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(f->kind, FrameKind::KeyConfirm);
    EXPECT_EQ(f->channel, ChannelKind::WebReceive);
    EXPECT_EQ(f->suite, CryptoSuiteId::Gm);
    EXPECT_EQ(f->declared_len, 16777216u);
}

TEST(Frame, ValidatePayloadLimitAndEmptyRule) {
    Frame f;
    f.kind = FrameKind::ChunkData;
    f.payload.assign(Frame::kMaxPayload, 0);
    EXPECT_TRUE(f.validate());
    // One byte past the limit, which itself was accepted just above.
    f.payload.push_back(0);
    auto r = f.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KestroError::protocol("载荷长度 16777217 超过上限 16777216"));

    // The table of kinds: its code, its printed name, and whether it may
    // travel without payload (empty name: may be empty, no message).
    const char* const kNames[22] = {
        "Hello",         "PairingOffer", "PairingAnswer", "PairingConfirm", "PairingReject", "ManifestRequest",
        "ManifestResponse", "ChunkData", nullptr,        "ResumeQuery",    "ResumeReply",   nullptr,
        "SessionText",   "SessionNotice", nullptr,        "Error",          nullptr,         "BatchStart",
        "PeerIntro",     "FriendRequest", "FriendReply",  "KeyConfirm",
    };
    // The null entries are codes 8, 11, 14 and 16: ChunkAck, FileComplete, KeepAlive and Close.
    // Every other kind must be refused without a payload, and a single byte is enough to make any
    // kind valid.
    for (int code = 0; code < 22; ++code) {
        SCOPED_TRACE(code);
        Frame e;
        e.kind = frame_kind_from_u8(static_cast<std::uint8_t>(code)).value();
        auto v = e.validate();
        if (kNames[code] == nullptr) {
            EXPECT_TRUE(v.has_value());
        } else {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error(), KestroError::protocol(std::string("帧类型 ") + kNames[code] + " 需要载荷但载荷为空"));
        }
        e.payload = {1};
        EXPECT_TRUE(e.validate());
    }
    // A default-constructed frame is a Hello without payload, so it does not validate as it
    // stands.
    Frame hello;
    EXPECT_EQ(hello.validate().error(), KestroError::protocol("帧类型 Hello 需要载荷但载荷为空"));
}

TEST(Frame, KindAndChannelCodes) {
    EXPECT_EQ(frame_kind_from_u8(0).value(), FrameKind::Hello);
    EXPECT_EQ(frame_kind_from_u8(17).value(), FrameKind::BatchStart);
    EXPECT_EQ(frame_kind_from_u8(21).value(), FrameKind::KeyConfirm);
    EXPECT_EQ(frame_kind_from_u8(22).error(), KestroError::protocol("未知帧类型 22"));
    const char* const kAllNames[22] = {
        "Hello",       "PairingOffer",  "PairingAnswer", "PairingConfirm", "PairingReject", "ManifestRequest",
        "ManifestResponse", "ChunkData", "ChunkAck",     "ResumeQuery",    "ResumeReply",   "FileComplete",
        "SessionText", "SessionNotice", "KeepAlive",     "Error",          "Close",         "BatchStart",
        "PeerIntro",   "FriendRequest", "FriendReply",   "KeyConfirm",
    };
    // Codes run from 0 to 21 without gaps, and each enum value equals its wire byte. Inserting a
    // kind in the middle would renumber those after it and fail here.
    for (int code = 0; code < 22; ++code) {
        auto kind = frame_kind_from_u8(static_cast<std::uint8_t>(code));
        ASSERT_TRUE(kind) << code;
        EXPECT_EQ(static_cast<int>(*kind), code);
        EXPECT_EQ(frame_kind_name(*kind), kAllNames[code]) << code;
    }
    EXPECT_EQ(channel_kind_from_u8(2).value(), ChannelKind::Relay);
    EXPECT_EQ(channel_kind_from_u8(4).error(), KestroError::protocol("未知通道类型 4"));
}

TEST(Frame, NonceLayout) {
    // Four bytes of stream id come first, then eight of seq * 2 plus the flag, both big-endian: 3
    // * 2 + 1 = 7.
    auto n = nonce_for(5, 3, true);
    EXPECT_EQ(Bytes(n.begin(), n.end()), bytes_of({0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 7}));
    // Only the low 32 bits of the stream id; seq*2+p wraps modulo 2^64.
    auto w = nonce_for(0x1122334455667788ULL, 0x8000000000000001ULL, false);
    // Doubling 0x8000000000000001 drops the top bit and leaves 2.
    EXPECT_EQ(Bytes(w.begin(), w.end()),
              bytes_of({0x55, 0x66, 0x77, 0x88, 0, 0, 0, 0, 0, 0, 0, 2}));
    // The flag takes the lowest bit, so the same stream and sequence give 8 or 9 in the last byte,
    // never the same nonce.
    EXPECT_NE(nonce_for(9, 4, false), nonce_for(9, 4, true));
}
