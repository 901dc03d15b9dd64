// Payloads of a streamed file's offers and end.
#include "transport/chunk_offer.h"

#include <algorithm>

#include "core/frame.h"
#include "core/wire.h"
#include "transport/transfer.h"

namespace kestro {

namespace {

// Chunks are at least this long, the last one aside.
constexpr std::uint64_t kSmallestChunk = 16384;

Status within_bounds(const Manifest& m) {
    for (std::uint32_t len : m.lens) {
        if (len == 0 || len > kMaxStreamedChunk) {
            return fail(KestroError::protocol("分段清单的块长度 " + std::to_string(len) + " 非法"));
        }
    }
    if (m.lens_total() > m.size) {
        return fail(KestroError::protocol("分段清单的块长度合计超过声明大小 " + std::to_string(m.size)));
    }
    if (m.lens.size() > m.size / kSmallestChunk + 1) {
        return fail(KestroError::protocol("分段清单的块数超出声明大小所能容纳的数量"));
    }
    return {};
}

}  // namespace

Status send_chunk_offer(SecureSession& session, std::span<const std::uint32_t> lens, std::span<const Digest32> sums) {
    if (lens.empty() || lens.size() != sums.size() || lens.size() > kMaxOfferedChunks) {
        return fail(KestroError::invalid_argument("块清单续段的块数非法"));
    }
    Bytes p(lens.size() * kOfferEntryLen);
    std::uint8_t* at = p.data();
    for (std::size_t i = 0; i < lens.size(); ++i, at += kOfferEntryLen) {
        put_u32(at, lens[i]);
        std::copy(sums[i].begin(), sums[i].end(), at + 4);
    }
    return session.send(FrameKind::ResumeQuery, kControlStream, p);
}

Result<ChunkOffer> decode_chunk_offer(ByteView payload) {
    const std::size_t n = payload.size() / kOfferEntryLen;
    if (n == 0 || n > kMaxOfferedChunks || payload.size() % kOfferEntryLen != 0) {
        return fail(KestroError::protocol("块清单续段长度非法（" + std::to_string(payload.size()) + " 字节）"));
    }
    ChunkOffer offer;
    offer.lens.resize(n);
    offer.sums.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* at = payload.data() + i * kOfferEntryLen;
        offer.lens[i] = get_u32(at);
        std::copy(at + 4, at + kOfferEntryLen, offer.sums[i].begin());
    }
    return offer;
}

Status extend_manifest(Manifest& manifest, const ChunkOffer& offer) {
    const std::size_t before = manifest.lens.size();
    manifest.lens.insert(manifest.lens.end(), offer.lens.begin(), offer.lens.end());
    manifest.sums.insert(manifest.sums.end(), offer.sums.begin(), offer.sums.end());
    if (auto st = within_bounds(manifest); !st) {
        manifest.lens.resize(before);
        manifest.sums.resize(before);
        return st;
    }
    return {};
}

Status check_streamed_start(const SecureSession& session, const Manifest& manifest) {
    if (session.version() < Frame::kVersion2) {
        return fail(KestroError::protocol("协议 1 的会话中不应出现分段清单"));
    }
    if (manifest.lens.empty() || manifest.sums.size() != manifest.lens.size()) {
        return fail(KestroError::protocol("分段清单缺少块摘要"));
    }
    return within_bounds(manifest);
}

Status send_stream_end(SecureSession& session, const Digest32& identity) {
    return session.send(FrameKind::FileComplete, kControlStream, identity);
}

Result<Digest32> decode_stream_end(ByteView payload) {
    Digest32 d{};
    if (payload.size() != d.size()) {
        return fail(KestroError::protocol("分段文件的结束帧应带 32 字节的内容标识，实际 " +
                                          std::to_string(payload.size()) + " 字节"));
    }
    std::copy(payload.begin(), payload.end(), d.begin());
    return d;
}

}  // namespace kestro
