// Received-chunk bitmap, resume plan and dedup verdict.
#include "core/resume.h"

#include <bit>
#include <string>

namespace kestro {

namespace {

std::size_t byte_len(std::uint32_t total) { return (std::size_t{total} + 7) / 8; }

}  // namespace

TransferBitmap::TransferBitmap(std::uint32_t total) : total_(total), bytes_(byte_len(total), 0) {}

Result<TransferBitmap> TransferBitmap::from_bytes(ByteView bytes, std::uint32_t total) {
    if (bytes.size() != byte_len(total)) {
        return fail(KestroError::resume("位图长度不匹配：期望 " + std::to_string(byte_len(total)) +
                                        " 字节，实际 " + std::to_string(bytes.size())));
    }
    return TransferBitmap(total, Bytes(bytes.begin(), bytes.end()));
}

Status TransferBitmap::set(std::uint32_t i) {
    if (i >= total_) {
        return fail(KestroError::resume("块索引 " + std::to_string(i) + " 越界（总数 " +
                                        std::to_string(total_) + "）"));
    }
    bytes_[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return {};
}

bool TransferBitmap::is_set(std::uint32_t i) const {
    return i < total_ && (bytes_[i / 8] >> (i % 8)) & 1u;
}

// Every bit of the byte array counts, padding bits of a peer's bitmap too.
std::uint32_t TransferBitmap::count_set() const {
    std::uint32_t n = 0;
    for (std::uint8_t b : bytes_) n += static_cast<std::uint32_t>(std::popcount(b));
    return n;
}

// Judged on the chunk bits alone: a peer's bitmap with padding bits set
// would otherwise reach count_set() == total while a chunk is still clear.
bool TransferBitmap::is_complete() const {
    std::size_t full = total_ / 8;
    for (std::size_t k = 0; k < full; ++k) {
        if (bytes_[k] != 0xFF) return false;
    }
    for (std::uint32_t i = static_cast<std::uint32_t>(full * 8); i < total_; ++i) {
        if (!is_set(i)) return false;
    }
    return true;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> TransferBitmap::missing_ranges() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    std::uint32_t i = 0;
    while (i < total_) {
        if (is_set(i)) {
            ++i;
            continue;
        }
        std::uint32_t start = i;
        while (i < total_ && !is_set(i)) ++i;
        runs.emplace_back(start, i - start);
    }
    return runs;
}

Result<ResumePlan> plan_resume(const TransferBitmap& bitmap, const std::vector<std::uint32_t>& lengths) {
    if (lengths.size() != bitmap.total()) {
        return fail(KestroError::resume("块长度表长度 " + std::to_string(lengths.size()) +
                                        " 与位图块总数 " + std::to_string(bitmap.total()) + " 不一致"));
    }
    ResumePlan plan;
    std::uint64_t total_bytes = 0;
    for (std::uint32_t len : lengths) total_bytes += len;
    plan.missing = bitmap.missing_ranges();
    for (auto [start, count] : plan.missing) {
        plan.missing_chunks += count;
        for (std::uint32_t k = 0; k < count; ++k) plan.missing_bytes += lengths[start + k];
    }
    plan.done_bytes = total_bytes > plan.missing_bytes ? total_bytes - plan.missing_bytes : 0;
    if (total_bytes == 0) {
        plan.progress_bp = 10000;
    } else {
        // done <= total, so done*10000 fits unless the file is beyond 2^50
        // bytes; 128-bit arithmetic keeps it exact regardless.
        plan.progress_bp = static_cast<std::uint32_t>(
            static_cast<unsigned __int128>(plan.done_bytes) * 10000 / total_bytes);
    }
    plan.total_chunks = bitmap.total();
    return plan;
}

Result<DedupVerdict> dedup_verdict(const TransferBitmap& bitmap, const std::vector<std::uint32_t>& lengths) {
    if (lengths.size() != bitmap.total()) return fail(KestroError::resume("块长度表与位图不一致"));
    DedupVerdict v;
    for (std::uint32_t i = 0; i < bitmap.total(); ++i) {
        if (bitmap.is_set(i)) {
            ++v.present_chunks;
            v.present_bytes += lengths[i];
        } else {
            v.needed.push_back(i);
        }
    }
    v.complete = v.needed.empty();
    return v;
}

}  // namespace kestro
