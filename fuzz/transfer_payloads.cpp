// Fuzz target: the payloads of a file exchange judged against a manifest:
// BatchStart's count, a ChunkData payload, and a ResumeReply bitmap with the
// resume and dedup plans made from it.
//
// Input: 2-byte big-endian manifest length, the manifest text, then the
// payload, which is offered to all three parsers.
#include <cstddef>
#include <cstdint>

#include "core/resume.h"
#include "fuzz/fuzz_support.h"
#include "transport/transfer.h"

using namespace kestro;

namespace {

void check_bitmap(const Manifest& m, ByteView payload) {
    auto bitmap = TransferBitmap::from_bytes(payload, m.chunk_count());
    if (!bitmap) return;
    KESTRO_FUZZ_CHECK(bitmap->to_bytes() == Bytes(payload.begin(), payload.end()));
    const auto missing = bitmap->missing_ranges();
    std::uint64_t missing_chunks = 0;
    std::uint32_t next_free = 0;
    for (auto [start, count] : missing) {
        KESTRO_FUZZ_CHECK(count > 0 && start >= next_free);
        KESTRO_FUZZ_CHECK(std::uint64_t{start} + count <= m.chunk_count());
        for (std::uint32_t i = start; i < start + count; ++i) KESTRO_FUZZ_CHECK(!bitmap->is_set(i));
        missing_chunks += count;
        next_free = start + count;
    }
    KESTRO_FUZZ_CHECK(bitmap->is_complete() == missing.empty());
    KESTRO_FUZZ_CHECK(!bitmap->is_set(m.chunk_count()));
    auto plan = plan_resume(*bitmap, m.lens);
    KESTRO_FUZZ_CHECK(plan.has_value());
    KESTRO_FUZZ_CHECK(plan->missing_chunks == missing_chunks);
    KESTRO_FUZZ_CHECK(plan->missing_bytes + plan->done_bytes == m.lens_total());
    KESTRO_FUZZ_CHECK(plan->progress_bp <= 10000);
    auto verdict = dedup_verdict(*bitmap, m.lens);
    KESTRO_FUZZ_CHECK(verdict.has_value());
    KESTRO_FUZZ_CHECK(verdict->needed.size() == missing_chunks);
    KESTRO_FUZZ_CHECK(verdict->complete == (missing_chunks == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t mlen = std::min<std::size_t>((std::size_t{data[0]} << 8) | data[1], size - 2);
    const ByteView all(data, size);
    const ByteView payload = all.subspan(2 + mlen);

    if (decode_batch_start(payload)) KESTRO_FUZZ_CHECK(payload.size() >= 4);

    auto m = Manifest::decode(all.subspan(2, mlen));
    if (!m) return 0;
    if (auto chunk = check_chunk(*m, payload)) {
        KESTRO_FUZZ_CHECK(chunk->index < m->lens.size());
        KESTRO_FUZZ_CHECK(chunk->bytes.size() == m->lens[chunk->index]);
        KESTRO_FUZZ_CHECK(chunk->bytes.data() == payload.data() + 4);
    }
    check_bitmap(*m, payload);
    return 0;
}
