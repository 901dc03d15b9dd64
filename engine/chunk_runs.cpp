// Reading a file in runs of hashed chunks.
#include "engine/chunk_runs.h"

#include "core/hex.h"
#include "crypto/registry.h"

namespace kestro::engine {

std::uint64_t ChunkRun::bytes() const {
    std::uint64_t n = 0;
    for (std::uint32_t len : lens) n += len;
    return n;
}

ChunkRuns::ChunkRuns(std::FILE* file, const std::atomic<bool>& closing)
    : chunker_(StreamChunker::over_file(file, config_)),
      closing_(closing),
      library_(provider_for(CryptoSuiteId::International)) {
    if (!fused_) whole_library_ = library_.digest->hasher();
}

Result<ChunkRun> ChunkRuns::next(std::uint64_t at_least, bool keep) {
    ChunkRun run;
    if (auto st = next_into(run, at_least, keep); !st) return fail(st.error());
    return run;
}

Status ChunkRuns::next_into(ChunkRun& run, std::uint64_t at_least, bool keep) {
    run.first = next_index_;
    run.lens.clear();
    run.sums.clear();
    run.data.clear();
    if (keep) run.data.reserve(static_cast<std::size_t>(at_least + config_.max()));
    auto cut_and_hash = [&](ByteView pending) {
        return whole_wanted_ ? sha256::hash2_first_chunk(whole_, piece_, pending, config_)
                             : sha256::hash_first_chunk(piece_, pending, config_);
    };
    std::uint64_t got = 0;
    while (!ended_ && got < at_least) {
        if (closing_.load()) return fail(KestroError::policy("已被用户取消"));
        auto chunk = fused_ ? chunker_.next_with(cut_and_hash) : chunker_.next();
        if (!chunk) return fail(chunk.error());
        if (!*chunk) {
            ended_ = true;
            break;
        }
        const ByteView bytes = (*chunk)->bytes;
        if (fused_) {
            run.sums.push_back(piece_.finish());
        } else {
            if (whole_wanted_) whole_library_->update(bytes);
            run.sums.push_back(library_.digest->digest(bytes));
        }
        run.lens.push_back(static_cast<std::uint32_t>(bytes.size()));
        if (keep) run.data.insert(run.data.end(), bytes.begin(), bytes.end());
        got += bytes.size();
        ++next_index_;
    }
    return {};
}

Digest32 ChunkRuns::whole() { return fused_ ? whole_.finish() : whole_library_->finalize(); }

Result<FirstPass> scan_rest(ChunkRun first, ChunkRuns& runs) {
    FirstPass pass;
    pass.size = first.bytes();
    pass.lens = std::move(first.lens);
    pass.sums = std::move(first.sums);
    // Runs of 4 MiB keep the vectors' growth to one append per run.
    ChunkRun run;
    while (!runs.ended()) {
        if (auto st = runs.next_into(run, std::uint64_t{4} << 20, false); !st) return fail(st.error());
        pass.size += run.bytes();
        pass.lens.insert(pass.lens.end(), run.lens.begin(), run.lens.end());
        pass.sums.insert(pass.sums.end(), run.sums.begin(), run.sums.end());
    }
    pass.digest_hex = to_hex(runs.whole());
    return pass;
}

}  // namespace kestro::engine
