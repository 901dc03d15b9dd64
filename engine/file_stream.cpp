// Streaming one file: runs offered ahead of their chunks.
#include "engine/file_stream.h"

#include <algorithm>
#include <thread>

#include "core/hex.h"
#include "transport/chunk_offer.h"
#include "transport/content_identity.h"

namespace kestro::engine {

namespace {

class Streaming {
public:
    Streaming(Shared& shared, SecureSession& session, const ChunkRuns& runs, std::uint64_t size)
        : shared_(shared), session_(session), runs_(runs), size_(size) {}

    // Sends the chunks of `run` that `held` lacks: from the run's bytes, or
    // read again where a helper cut the run, each then checked against the
    // digest offered for it.
    Status send_lacking(const ChunkRun& run, const TransferBitmap& held) {
        std::size_t at = 0;
        for (std::uint32_t i = 0; i < run.lens.size(); ++i) {
            const std::uint32_t len = run.lens[i];
            if (held.is_set(i)) {
                skipped_ += len;
            } else {
                auto area = payload_.chunk_area(len);
                if (!run.data.empty()) {
                    std::copy_n(run.data.begin() + static_cast<std::ptrdiff_t>(at), len, area.begin());
                } else if (auto same = runs_.read_again(run.offset + at, run.sums[i], area); !same) {
                    return fail(same.error());
                } else if (!*same) {
                    return fail(give_up_changed(session_, "内容在发送途中被改动：第 " + std::to_string(run.first + i) +
                                                              " 块与读到时不同，已中止"));
                }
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
    const ChunkRuns& runs_;
    const std::uint64_t size_;
    ChunkPayload payload_;
    std::uint64_t sent_ = 0, skipped_ = 0, mark_ = kProgressStep;
};

// Threads besides the sender's own that cut a file of `size`: one per
// further core, each with at least 32 MiB, so that a file the receiver
// already holds is scanned at the speed of every core, and a smaller one
// costs no threads.
unsigned helpers_for(std::uint64_t size) {
    constexpr std::uint64_t kLeastShare = std::uint64_t{32} << 20;
    const std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t shares = size / kLeastShare;
    return shares < 2 ? 0 : static_cast<unsigned>(std::min(cores - 1, shares - 1));
}

}  // namespace

KestroError give_up_changed(SecureSession& session, std::string text) {
    KestroError why = KestroError::io(std::move(text));
    if (session.version() >= Frame::kVersion2) {
        // Nothing more goes out: the batch ends with this file.
        (void)send_file_given_up(session, why);
        session.end_after_last_word(std::chrono::seconds(2));
    }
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
    Streaming streaming(shared, session, runs, size);
    // The content is named by its identity, so the file's own SHA-256 is no
    // longer needed: every further byte is hashed once.
    runs.chunks_only();
    bool shared_out = false;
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
        // Once the receiver turns out to hold some of the file, the rest is
        // cut on every core: most of it will only be offered, not sent. A
        // file it holds nothing of is not: each chunk a helper cut would be
        // hashed again when read to be sent.
        if (!shared_out && held->count_set() > 0) {
            runs.share_out(size, helpers_for(size));
            shared_out = true;
        }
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
