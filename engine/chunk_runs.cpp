// Reading a file in runs of hashed chunks.
#include "engine/chunk_runs.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/hex.h"
#include "crypto/registry.h"
#include "engine/cut_ahead.h"
#include "platform/files.h"

namespace kestro::engine {

namespace {

// Reads [from, to) by position, never through the file's own position: a
// helper reads the same file meanwhile, and on Windows a positioned read
// moves the position.
StreamChunker::ReadFn read_by_position(int fd, std::uint64_t from, std::uint64_t to) {
    return [fd, at = from, to](std::span<std::uint8_t> buf) mutable -> std::expected<std::size_t, std::error_code> {
        if (at >= to) return 0;
        auto n = platform::read_at(fd, at, buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - at))));
        if (!n) return std::unexpected(std::make_error_code(std::errc::io_error));
        at += *n;
        return *n;
    };
}

}  // namespace

std::uint64_t ChunkRun::bytes() const {
    std::uint64_t n = 0;
    for (std::uint32_t len : lens) n += len;
    return n;
}

ChunkRuns::ChunkRuns(std::FILE* file, const std::atomic<bool>& closing)
    : ChunkRuns(::fileno(file), 0, std::numeric_limits<std::uint64_t>::max(), closing) {}

ChunkRuns::ChunkRuns(int fd, std::uint64_t from, std::uint64_t to, const std::atomic<bool>& closing)
    : fd_(fd),
      to_(to),
      chunker_(read_by_position(fd, from, to), config_),
      pos_(from),
      closing_(closing),
      library_(provider_for(CryptoSuiteId::International)) {
    if (!fused_) whole_library_ = library_.digest->hasher();
}

ChunkRuns::~ChunkRuns() = default;

void ChunkRuns::read_from(std::uint64_t offset) {
    chunker_ = StreamChunker(read_by_position(fd_, offset, to_), config_);
    pos_ = offset;
}

Result<ChunkRun> ChunkRuns::next(std::uint64_t at_least, bool keep) {
    ChunkRun run;
    if (auto st = next_into(run, at_least, keep); !st) return fail(st.error());
    return run;
}

Status ChunkRuns::next_into(ChunkRun& run, std::uint64_t at_least, bool keep) {
    run.first = next_index_;
    run.offset = pos_;
    run.lens.clear();
    run.sums.clear();
    run.data.clear();
    if (keep) run.data.reserve(static_cast<std::size_t>(at_least + config_.max()));
    auto cut_and_hash = [&](ByteView pending) {
        return whole_wanted_ ? sha256::hash2_first_chunk(whole_, piece_, pending, config_)
                             : sha256::hash_first_chunk(piece_, pending, config_);
    };
    std::uint64_t got = 0;
    // A run is either all cut here, with its bytes, or all a helper's.
    bool helpers = false;
    while (!ended_ && got < at_least) {
        if (closing_.load()) return fail(KestroError::policy("已被用户取消"));
        meet_stretch();
        if ((stretch_ != nullptr) != helpers) {
            if (!run.empty()) break;
            helpers = stretch_ != nullptr;
        }
        if (helpers) {
            got += take_ahead(run);
            continue;
        }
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
        pos_ += bytes.size();
        ++next_index_;
    }
    return {};
}

void ChunkRuns::share_out(std::uint64_t size, unsigned helpers, std::uint64_t most) {
    if (whole_wanted_ || !ahead_.empty()) return;
    share_to_ = size;
    helpers_ = helpers;
    most_ = most;
    share_next();
}

// One round: this reader's share from here, then one for each helper. A
// share holds at most `most_` bytes, so what a round keeps of a very large
// file stays small; the next round starts once this reader has passed the
// last stretch of this one.
void ChunkRuns::share_next() {
    if (helpers_ == 0 || pos_ >= share_to_) return;
    const std::uint64_t even = (share_to_ - pos_) / (helpers_ + 1);
    const std::uint64_t share = std::min(even, most_);
    // Too little to be worth a thread, or to hold more than a chunk or two.
    if (share < 4 * config_.max()) return;
    for (unsigned i = 1; i <= helpers_; ++i) {
        const std::uint64_t from = pos_ + share * i;
        const bool to_end = i == helpers_ && share == even;
        try {
            ahead_.push_back(std::make_unique<CutAhead>(fd_, from, to_end ? share_to_ : from + share));
        } catch (const std::system_error&) {
            // No thread to be had: this reader cuts the rest itself.
            helpers_ = 0;
            return;
        }
    }
}

void ChunkRuns::passed_stretch() {
    ahead_.pop_front();
    probe_ = 0;
    if (ahead_.empty()) share_next();
}

void ChunkRuns::meet_stretch() {
    while (stretch_ == nullptr && !ahead_.empty() && pos_ >= ahead_.front()->from()) {
        const Stretch* s = ahead_.front()->wait();
        // The stretch's last chunk is never taken, so a start is usable
        // only before it.
        const std::size_t usable = s != nullptr && !s->lens.empty() ? s->lens.size() - 1 : 0;
        if (probe_ == 0) probe_at_ = ahead_.front()->from();
        while (probe_ < usable && probe_at_ < pos_) probe_at_ += s->lens[probe_++];
        if (probe_ < usable && probe_at_ > pos_) return;  // not met yet: cut here
        if (probe_ < usable) {
            stretch_ = s;
            taking_ = probe_;
            return;
        }
        // Passed without meeting (content that cuts at the longest length
        // all along can do that): this reader cuts that part itself.
        passed_stretch();
    }
}

std::uint32_t ChunkRuns::take_ahead(ChunkRun& run) {
    const std::uint32_t len = stretch_->lens[taking_];
    run.lens.push_back(len);
    run.sums.push_back(stretch_->sums[taking_]);
    pos_ += len;
    ++next_index_;
    if (++taking_ + 1 < stretch_->lens.size()) return len;
    // The stretch's last chunk ended only where the stretch did: the file's
    // own cut is found again from here.
    stretch_ = nullptr;
    read_from(pos_);
    passed_stretch();
    return len;
}

Result<bool> ChunkRuns::read_again(std::uint64_t offset, const Digest32& sum, std::span<std::uint8_t> out) const {
    auto n = platform::read_at(fd_, offset, out);
    if (!n) return fail(KestroError::io("读取待发送数据失败：" + n.error().detail));
    return *n == out.size() && library_.digest->digest(out) == sum;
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
