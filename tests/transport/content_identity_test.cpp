// The protocol-2 content identity: its exact byte layout (computed here
// independently with the library's SHA-256) and that it tells apart what it
// must: order, size and every digest.
#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/wire.h"
#include "crypto/registry.h"
#include "transport/content_identity.h"

namespace kestro {
namespace {

const Digest& library_sha256() {
    static const CryptoProvider p = provider_for(CryptoSuiteId::International);
    return *p.digest;
}

Digest32 digest_of(std::string_view text) { return library_sha256().digest(as_bytes(text)); }

Digest32 by_the_layout(std::uint64_t size, const std::vector<Digest32>& sums) {
    Bytes in{'k', 'e', 's', 't', 'r', 'o', '-', 'c', 'o', 'n', 't', 'e', 'n', 't', '-', '2', 0};
    std::uint8_t head[12];
    put_u64(head, size);
    put_u32(head + 8, static_cast<std::uint32_t>(sums.size()));
    in.insert(in.end(), head, head + 12);
    for (const auto& d : sums) in.insert(in.end(), d.begin(), d.end());
    return library_sha256().digest(in);
}

TEST(ContentIdentity, FollowsItsLayoutAndSeparatesOrderSizeAndDigests) {
    const Digest32 a = digest_of("a"), b = digest_of("b"), c = digest_of("c");
    const std::vector<std::vector<Digest32>> lists = {{}, {a}, {a, b, c}, {c, b, a}, {a, b}, {a, a}};
    std::vector<Digest32> seen;
    for (const auto& sums : lists) {
        for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{1} << 40}) {
            const Digest32 id = content_identity(size, sums);
            EXPECT_EQ(id, by_the_layout(size, sums)) << sums.size() << " digests, size " << size;
            EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0) << to_hex(id);
            seen.push_back(id);
        }
    }
    // Never the SHA-256 of the chunk itself, even for a one-chunk file.
    EXPECT_NE(content_identity(1, std::vector<Digest32>{a}), a);
}

}  // namespace
}  // namespace kestro
