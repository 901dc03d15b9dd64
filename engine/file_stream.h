// Protocol 2: a file larger than one run of chunks goes out as it is read.
// Each run's chunk lengths and digests are offered just ahead of its
// chunks, the receiver answers which it holds, and only the others cross;
// the next run is read and offered while the receiver answers the last, so
// reading, hashing, sealing and sending are one pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/chunk_runs.h"
#include "engine/shared_state.h"
#include "transport/session.h"
#include "transport/transfer.h"

namespace kestro::engine {

// Each run offered holds at least this much (the last one aside); a file
// that ends within its first run is sent with a whole manifest instead.
inline constexpr std::uint64_t kStreamRunBytes = std::uint64_t{4} << 20;

struct StreamedFile {
    Manifest manifest;   // every chunk, the content identity of what was read
    Digest32 identity{};  // that identity
    std::uint64_t wire = 0;
};

// Offers `first` (already read, with its bytes) in the file's manifest
// (`size`: the file's size when opened), then every further run of `runs`,
// sending the chunks the receiver lacks, up to the file's last chunk. The
// end of the file is the caller's to send, once it has made sure the file
// did not change meanwhile. Frames of earlier files' verdicts that come
// between go to `earlier_verdict`.
Result<StreamedFile> stream_chunks(Shared& shared, SecureSession& session, const std::string& name,
                                   std::uint64_t size, ChunkRuns& runs, ChunkRun first,
                                   const std::function<Status(const Frame&)>& earlier_verdict);

// The file changed since it was read or described: that content no longer
// exists here. A protocol-2 receiver is told so and drops what it wrote,
// instead of keeping it for a continuation that can never come; protocol 1
// has no such word and its receiver keeps the part until it expires.
KestroError give_up_changed(SecureSession& session, std::string text);

}  // namespace kestro::engine
