// Gear-hash chunk boundaries, whole-buffer and streaming.
#include "core/chunk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace kestro {

namespace {

// Scans bytes [min, limit) of one chunk for the first position whose rolling
// hash has every mask bit clear. The hash restarts at zero for each chunk and
// the first `min` bytes are never hashed, so they are skipped outright.
//
// Per byte: one table load, one shift-and-add (a single lea), one test whose
// branch is taken once per chunk. Unrolling by four keeps the loop overhead
// off the hash chain and makes the speed independent of code alignment.
std::size_t scan_cut(const std::uint8_t* p, std::size_t min, std::size_t limit, std::uint64_t mask) {
    const std::uint64_t* gear = kGearTable.data();
    std::uint64_t h = 0;
    std::size_t i = min;
    for (; i + 4 <= limit; i += 4) {
        h = (h << 1) + gear[p[i]];
        if ((h & mask) == 0) [[unlikely]] return i;
        h = (h << 1) + gear[p[i + 1]];
        if ((h & mask) == 0) [[unlikely]] return i + 1;
        h = (h << 1) + gear[p[i + 2]];
        if ((h & mask) == 0) [[unlikely]] return i + 2;
        h = (h << 1) + gear[p[i + 3]];
        if ((h & mask) == 0) [[unlikely]] return i + 3;
    }
    for (; i < limit; ++i) {
        h = (h << 1) + gear[p[i]];
        if ((h & mask) == 0) return i;
    }
    return limit;
}

KestroError read_failure(const std::error_code& ec) {
    return KestroError::io("读取待分块数据失败：" + KestroError::from_error_code(ec).detail);
}

}  // namespace

Result<ChunkerConfig> ChunkerConfig::make(std::uint64_t min, std::uint64_t avg, std::uint64_t max) {
    bool pow2 = avg != 0 && (avg & (avg - 1)) == 0;
    // A chunk length travels as 32 bits: a larger maximum could not be
    // represented and would corrupt chunk lists, so it is refused too.
    bool fits = max <= std::numeric_limits<std::uint32_t>::max();
    if (!(0 < min && min < avg && avg < max && pow2 && fits)) {
        return fail(KestroError::invalid_argument(
            "分块参数非法：min=" + std::to_string(min) + " avg=" + std::to_string(avg) +
            " max=" + std::to_string(max) + "（要求 0 < min < avg < max 且 avg 为 2 的幂）"));
    }
    return ChunkerConfig(min, avg, max);
}

std::size_t first_chunk_len(ByteView data, const ChunkerConfig& config) {
    const std::size_t remaining = data.size();
    if (remaining <= config.min()) return remaining;
    const std::size_t limit = std::min<std::uint64_t>(remaining, config.max());
    return scan_cut(data.data(), config.min(), limit, config.mask());
}

std::vector<ChunkRange> split(ByteView data, const ChunkerConfig& config) {
    std::vector<ChunkRange> out;
    out.reserve(data.size() / config.avg() + 1);
    std::size_t p = 0;
    while (p < data.size()) {
        std::size_t len = first_chunk_len(data.subspan(p), config);
        out.push_back({p, static_cast<std::uint32_t>(len)});
        p += len;
    }
    return out;
}

std::size_t count_chunks(ByteView data, const ChunkerConfig& config) {
    std::size_t n = 0;
    for (std::size_t p = 0; p < data.size(); ++n) p += first_chunk_len(data.subspan(p), config);
    return n;
}

StreamChunker::StreamChunker(ReadFn read, ChunkerConfig config)
    : read_(std::move(read)),
      config_(config),
      buf_(new std::uint8_t[config.max() + kReadSize]),
      capacity_(config.max() + kReadSize) {}

StreamChunker StreamChunker::over_file(std::FILE* file, ChunkerConfig config) {
    auto read = [file](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::error_code> {
        errno = 0;
        std::size_t n = std::fread(buf.data(), 1, buf.size(), file);
        if (n == 0 && std::ferror(file)) {
            int err = errno != 0 ? errno : EIO;
            std::clearerr(file);
            return std::unexpected(std::error_code(err, std::generic_category()));
        }
        return n;
    };
    return StreamChunker(std::move(read), config);
}

// Moves the pending bytes to the front so that a full read fits behind them.
void StreamChunker::compact() {
    if (begin_ == 0) return;
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

// Reads until at least `max` bytes are pending or the input has ended.
// Reads land straight behind the pending bytes: the tail of the buffer is
// the read buffer, so nothing is copied twice.
Status StreamChunker::fill() {
    while (!eof_ && end_ - begin_ < config_.max()) {
        if (capacity_ - end_ < kReadSize) compact();
        auto n = read_(std::span<std::uint8_t>(buf_.get() + end_, kReadSize));
        if (!n) return fail(read_failure(n.error()));
        if (*n == 0) {
            eof_ = true;
        } else {
            end_ += std::min(*n, kReadSize);
        }
    }
    return {};
}

Result<std::optional<StreamChunk>> StreamChunker::next() {
    return next_with([this](ByteView pending) { return first_chunk_len(pending, config_); });
}

}  // namespace kestro
