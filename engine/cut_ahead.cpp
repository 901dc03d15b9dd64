// Cutting a stretch of a file on a helper thread.
#include "engine/cut_ahead.h"

#include "engine/chunk_runs.h"

namespace kestro::engine {

CutAhead::CutAhead(int fd, std::uint64_t from, std::uint64_t to)
    : from_(from), thread_([this, fd, to] { cut(fd, to); }) {}

CutAhead::~CutAhead() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

const Stretch* CutAhead::wait() {
    if (thread_.joinable()) thread_.join();
    return done_ ? &*done_ : nullptr;
}

void CutAhead::cut(int fd, std::uint64_t to) {
    ChunkRuns runs(fd, from_, to, stop_);
    runs.chunks_only();
    Stretch stretch;
    ChunkRun run;
    // Runs of a megabyte: a stop is seen within a millisecond or so.
    while (!runs.ended()) {
        if (auto st = runs.next_into(run, std::uint64_t{1} << 20, false); !st) return;
        stretch.lens.insert(stretch.lens.end(), run.lens.begin(), run.lens.end());
        stretch.sums.insert(stretch.sums.end(), run.sums.begin(), run.sums.end());
    }
    done_ = std::move(stretch);
}

}  // namespace kestro::engine
