// Protocol 2, a streamed file: the sender describes the file's chunks as it
// cuts and hashes them, a run at a time, instead of reading the whole file
// before its manifest. The frames of that exchange are in
// transport/transfer.h; these are their payloads and limits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/crypto_port.h"
#include "core/error.h"
#include "transport/session.h"

namespace kestro {

struct Manifest;

// At most this many chunks in one ResumeQuery.
inline constexpr std::uint32_t kMaxOfferedChunks = 4096;
// No streamed chunk is longer (the standard chunker's largest is 256 KiB).
inline constexpr std::uint32_t kMaxStreamedChunk = 1u << 20;
// Bytes per offered chunk: its length (u32 big-endian) and SHA-256.
inline constexpr std::size_t kOfferEntryLen = 4 + sizeof(Digest32);

// More chunks of a streamed file, in order after those described so far.
struct ChunkOffer {
    std::vector<std::uint32_t> lens;
    std::vector<Digest32> sums;
};

Status send_chunk_offer(SecureSession& session, std::span<const std::uint32_t> lens, std::span<const Digest32> sums);
Result<ChunkOffer> decode_chunk_offer(ByteView payload);

// Appends an offer to the manifest it continues, refusing what no honest
// sender could send: chunks of no bytes or beyond the longest, more bytes
// than the announced size, or more chunks than the size allows at the
// chunker's smallest (which also bounds what a receiver keeps per file).
Status extend_manifest(Manifest& manifest, const ChunkOffer& offer);

// The first frame of a streamed file: protocol 2 only, a digest for every
// chunk it describes, within the same bounds as the offers after it.
Status check_streamed_start(const SecureSession& session, const Manifest& manifest);

// The FileComplete of a streamed file carries its content identity
// (transport/content_identity.h); a second one (after chunks asked for
// again) may repeat it or be empty.
Status send_stream_end(SecureSession& session, const Digest32& identity);
Result<Digest32> decode_stream_end(ByteView payload);

}  // namespace kestro
