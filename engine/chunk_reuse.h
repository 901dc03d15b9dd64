// Chunks of an offered file that this machine already holds inside other
// received files (an older version of the same file, a copy with a few
// changes): copied into the new file's part file instead of crossing the
// wire. Needs the chunk digests that a protocol-2 manifest carries.
#pragma once

#include <cstdint>
#include <functional>

#include "core/resume.h"
#include "core/storage.h"
#include "dedup/store.h"
#include "transport/transfer.h"

namespace kestro::engine {

struct Reused {
    std::uint32_t chunks = 0;
    std::uint64_t bytes = 0;
};

// For every distinct digest whose chunk the index knows and `held` lacks:
// reads the chunk from the landed file where the index places it, and only
// when its SHA-256 equals the manifest's writes it to `zone` at the offset
// of the first chunk that carries the digest and sets that bit. A digest
// repeated in the manifest is copied once (its other places come over the
// wire), and a manifest whose lengths do not add up to its size gets
// nothing copied. A landed file that changed, vanished or cannot be read
// simply contributes nothing. `keep_going` is asked on the calling thread
// only, between chunks and, while a second thread copies alone, five times
// a second; false ends both threads' copying early, with what was copied so
// far. Only a failing write to the part file is an error. The chunks of a
// streamed file described so far may add up to less than its size.
Result<Reused> reuse_held_chunks(const ObjectStore& store, const Manifest& manifest, LandingZone& zone,
                                 TransferBitmap& held, const std::function<bool()>& keep_going);

// The chunks a kept part file claims (`held`), read from the part and each
// kept only when it still hashes to the manifest's digest for it: a record
// is written without a flush and may claim more than reached the disk, and
// with chunk digests nothing reads the file back before it is committed. A
// manifest without them leaves `held` as it is, for the read-back to judge.
// `keep_going` false
// ends the check early, keeping only what was proven so far.
void check_kept_chunks(LandingZone& zone, const Manifest& manifest, TransferBitmap& held,
                       const std::function<bool()>& keep_going);

}  // namespace kestro::engine
