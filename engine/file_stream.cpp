// Streaming one file: runs offered ahead of their chunks.
#include "engine/file_stream.h"

#include "core/hex.h"
#include "transport/chunk_offer.h"
#include "transport/content_identity.h"

namespace kestro::engine {

namespace {

class Streaming {
public:
    Streaming(Shared& shared, SecureSession& session, std::uint64_t size) : shared_(shared), session_(session), size_(size) {}

    // Sends the chunks of `run` that `held` lacks, from the run's bytes.
    Status send_lacking(const ChunkRun& run, const TransferBitmap& held) {
        std::size_t at = 0;
        for (std::uint32_t i = 0; i < run.lens.size(); ++i) {
            const std::uint32_t len = run.lens[i];
            if (held.is_set(i)) {
                skipped_ += len;
            } else {
                auto area = payload_.chunk_area(len);
                std::copy_n(run.data.begin() + static_cast<std::ptrdiff_t>(at), len, area.begin());
                if (auto st = send_chunk(session_, run.first + i, payload_); !st) return st;
                sent_ += len;
                report();
            }
            at += len;
        }
        return {};
    }

    std::uint64_t sent() const { return sent_; }

private:
    void report() {
        const std::uint64_t need = size_ - std::min(size_, skipped_);
        if (sent_ < mark_ && sent_ != need) return;
        shared_.emit(EventKind::Progress, {}, {}, static_cast<std::int64_t>(sent_), static_cast<std::int64_t>(need));
        mark_ = sent_ + kProgressStep;
    }

    Shared& shared_;
    SecureSession& session_;
    const std::uint64_t size_;
    ChunkPayload payload_;
    std::uint64_t sent_ = 0, skipped_ = 0, mark_ = kProgressStep;
};

}  // namespace

KestroError give_up_changed(SecureSession& session, std::string text) {
    KestroError why = KestroError::io(std::move(text));
    if (session.version() >= Frame::kVersion2) (void)send_file_given_up(session, why);
    return why;
}

Result<StreamedFile> stream_chunks(Shared& shared, SecureSession& session, const std::string& name,
                                   std::uint64_t size, ChunkRuns& runs, ChunkRun first,
                                   const std::function<Status(const Frame&)>& earlier_verdict) {
    StreamedFile out;
    Manifest& m = out.manifest;
    m.name = name;
    m.size = size;
    m.more = true;
    m.lens = first.lens;
    m.sums = first.sums;
    auto grew = [&] {
        return give_up_changed(session, "内容在发送途中被追加了数据，已中止以免发出与开始时大小不符的内容");
    };
    std::uint64_t offered = first.bytes();
    if (offered > size) return fail(grew());
    if (auto st = send_manifest(session, m); !st) return fail(st.error());
    Streaming streaming(shared, session, size);
    // The content is named by its identity, so the file's own SHA-256 is no
    // longer needed: every further byte is hashed once.
    runs.chunks_only();
    ChunkRun pending = std::move(first), next;
    for (;;) {
        // The next run is read, hashed and offered before the answer for
        // the last one is awaited: the receiver looks its chunks up while
        // this side reads.
        next.lens.clear();
        if (!runs.ended()) {
            if (auto st = runs.next_into(next, kStreamRunBytes, true); !st) return fail(st.error());
        }
        if (!next.empty()) {
            m.lens.insert(m.lens.end(), next.lens.begin(), next.lens.end());
            m.sums.insert(m.sums.end(), next.sums.begin(), next.sums.end());
            offered += next.bytes();
            if (offered > size) return fail(grew());
            // A run of 4 MiB holds a few hundred chunks, one offer's worth.
            if (auto st = send_chunk_offer(session, next.lens, next.sums); !st) return fail(st.error());
        }
        auto held = recv_resume_reply(session, static_cast<std::uint32_t>(pending.lens.size()), earlier_verdict);
        if (!held) return fail(held.error());
        if (auto st = streaming.send_lacking(pending, *held); !st) return fail(st.error());
        if (next.empty()) break;
        std::swap(pending, next);
    }
    out.identity = content_identity(offered, m.sums);
    m.digest = to_hex(out.identity);
    m.by_identity = true;
    out.wire = streaming.sent();
    return out;
}

}  // namespace kestro::engine
