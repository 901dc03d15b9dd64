// Fuzz target: discovery datagrams, which anyone on the LAN can send.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "transport/beacon.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto b = Beacon::decode(ByteView(data, size));
    if (!b) return 0;
    auto back = Beacon::decode(as_bytes(b->encode()));
    KESTRO_FUZZ_CHECK(back.has_value());
    KESTRO_FUZZ_CHECK(back->device_id == b->device_id);
    KESTRO_FUZZ_CHECK(back->port == b->port);
    KESTRO_FUZZ_CHECK(back->platform == b->platform);
    KESTRO_FUZZ_CHECK(back->protocol_version == b->protocol_version);
    (void)b->device_id.short_fingerprint();
    return 0;
}
