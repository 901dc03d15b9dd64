// Fuzz target: the introduction a peer sends right after the handshake
// (device id, identity key, name, listening port).
#include <cstddef>
#include <cstdint>

#include "core/text.h"
#include "engine/connect.h"
#include "fuzz/fuzz_support.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto peer = engine::parse_intro(ByteView(data, size));
    if (!peer) {
        KESTRO_FUZZ_CHECK(!peer.error().detail.empty());
        return 0;
    }
    KESTRO_FUZZ_CHECK(peer->device_id.size() == 32);
    KESTRO_FUZZ_CHECK(!peer->public_key.empty() && peer->public_key.size() <= 256);
    KESTRO_FUZZ_CHECK(peer->public_key.size() + 20 <= size);
    KESTRO_FUZZ_CHECK(is_valid_utf8(peer->name));
    // The names that reach events and JSON are text whatever was sent.
    (void)engine::peer_address("10.0.0.1:5", peer->port);
    return 0;
}
