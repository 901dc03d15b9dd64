// Fuzz target: the connection-setup payloads a peer sends after the
// handshake. The first byte chooses the message, the rest is its payload.
#include <cstddef>
#include <cstdint>

#include "core/text.h"
#include "engine/connect.h"
#include "engine/setup_messages.h"
#include "fuzz/fuzz_support.h"

using namespace kestro;
using namespace kestro::engine;

namespace {

void introduction(ByteView p) {
    auto peer = decode_intro(p);
    if (!peer) {
        KESTRO_FUZZ_CHECK(!peer.error().detail.empty());
        return;
    }
    KESTRO_FUZZ_CHECK(peer->device_id.size() == 32);
    KESTRO_FUZZ_CHECK(!peer->public_key.empty() && peer->public_key.size() <= 256);
    KESTRO_FUZZ_CHECK(peer->public_key.size() + 20 <= p.size());
    KESTRO_FUZZ_CHECK(is_valid_utf8(peer->name));
    KESTRO_FUZZ_CHECK(peer->speaks >= 1);
    // What was read is what would be written back: a re-encoded introduction
    // decodes to the same peer.
    auto again = decode_intro(encode_intro(*peer));
    KESTRO_FUZZ_CHECK(again && again->device_id == peer->device_id && again->public_key == peer->public_key &&
                      again->name == peer->name && again->port == peer->port && again->speaks == peer->speaks);
    (void)peer_address("10.0.0.1:5", peer->port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ByteView p(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: introduction(p); break;
        case 1: KESTRO_FUZZ_CHECK(is_valid_utf8(decode_friend_request(p))); break;
        case 2: {
            auto token = decode_pairing_confirm(p);
            KESTRO_FUZZ_CHECK(token.has_value() == (p.size() == 32));
            if (token) KESTRO_FUZZ_CHECK(encode_pairing_confirm(*token) == Bytes(p.begin(), p.end()));
            break;
        }
        case 3: KESTRO_FUZZ_CHECK(decode_friend_reply(p) == (!p.empty() && p[0] == 1)); break;
        case 4: {
            auto tag = decode_key_confirm(p);
            KESTRO_FUZZ_CHECK(tag.has_value() == (p.size() == 32));
            if (tag) KESTRO_FUZZ_CHECK(encode_key_confirm(*tag) == Bytes(p.begin(), p.end()));
            break;
        }
    }
    return 0;
}
