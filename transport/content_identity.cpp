// The protocol-2 content identity over the chunk digests.
#include "transport/content_identity.h"

#include <array>
#include <string_view>

#include "core/wire.h"
#include "crypto/sha256_lanes.h"

namespace kestro {

Digest32 content_identity(std::uint64_t size, std::span<const Digest32> chunk_digests) {
    static constexpr std::string_view kLabel{"kestro-content-2\0", 17};
    sha256::Stream s;
    s.update(as_bytes(kLabel));
    std::array<std::uint8_t, 12> head{};
    put_u64(head.data(), size);
    put_u32(head.data() + 8, static_cast<std::uint32_t>(chunk_digests.size()));
    s.update(head);
    for (const Digest32& d : chunk_digests) s.update(d);
    return s.finish();
}

}  // namespace kestro
