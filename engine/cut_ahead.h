// A stretch of a large file cut and hashed on a thread of its own, so that
// a streamed file's reader finds those chunks' digests ready when it gets
// there: one core's SHA-256 no longer bounds a file the receiver already
// holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "core/crypto_port.h"

namespace kestro::engine {

// The chunks found from the stretch's start on. The chunker restarted there,
// so its first cuts may differ from the file's own; once one of them falls
// where the file's own cut falls, every later one is the file's too. The
// last chunk ended only because the stretch did, and is never used.
struct Stretch {
    std::vector<std::uint32_t> lens;
    std::vector<Digest32> sums;
};

class CutAhead {
public:
    // Starts cutting [from, to) of the open file `fd`, read by position.
    CutAhead(int fd, std::uint64_t from, std::uint64_t to);
    // Stops the helper (at its next megabyte) and waits for it.
    ~CutAhead();
    CutAhead(const CutAhead&) = delete;
    CutAhead& operator=(const CutAhead&) = delete;

    std::uint64_t from() const { return from_; }
    // Waits for the stretch; nothing when it could not be read, and the
    // reader then cuts that part itself.
    const Stretch* wait();

private:
    void cut(int fd, std::uint64_t to);

    const std::uint64_t from_;
    std::atomic<bool> stop_{false};
    std::optional<Stretch> done_;
    std::thread thread_;
};

}  // namespace kestro::engine
