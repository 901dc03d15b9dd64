// The content identity of protocol 2: one SHA-256 over the file's size and
// its chunk digests in order, instead of one SHA-256 stream over the bytes.
//
//   identity = SHA-256( "kestro-content-2" || 0x00
//                       || size as u64 big-endian
//                       || chunk count as u32 big-endian
//                       || SHA-256(chunk 0) || ... || SHA-256(chunk n-1) )
//
// The chunk digests can be computed on any number of cores and the identity
// follows from them at once, where a stream over the whole file runs on one.
// Two different contents with one identity need a SHA-256 collision: either
// the two inputs above differ (a collision of the outer hash) or they are
// equal, so the sizes and every chunk digest agree while some chunk differs
// (a collision of that chunk's hash); equal chunk digests in order with
// equal chunks would make the contents equal. The prefix keeps an identity
// from ever equalling the SHA-256 of a file's bytes, which the index also
// holds, without a collision.
#pragma once

#include <cstdint>
#include <span>

#include "core/crypto_port.h"

namespace kestro {

Digest32 content_identity(std::uint64_t size, std::span<const Digest32> chunk_digests);

}  // namespace kestro
