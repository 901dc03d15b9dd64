// Fuzz target: the streaming receiver of one file (the engine's receive
// path) fed with authentic frames of any kind and content: manifest, chunks
// at any index, runs of a streamed file, completion, or anything else, in
// any order.
//
// Input: frames as [kind][2-byte big-endian length][payload], sealed with
// the session key by a sending session before the receiver starts. An input
// of odd length is received over protocol 2, an even one over protocol 1.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/hex.h"
#include "crypto/registry.h"
#include "fuzz/fuzz_support.h"
#include "transport/content_identity.h"
#include "transport/transfer.h"

using namespace kestro;

namespace {

constexpr std::size_t kMaxFrames = 96;
constexpr std::uint64_t kMaxFile = 4u << 20;

// Holds the written file in memory; refuses to grow past kMaxFile so a
// claimed size cannot make the target allocate it.
class MemoryDestination final : public ReceiveDestination {
public:
    Status seek(std::uint64_t offset) override {
        pos_ = offset;
        return {};
    }
    Status write_all(ByteView data) override {
        if (pos_ + data.size() > kMaxFile) return fail(KestroError::io("No space left on device"));
        if (bytes_.size() < pos_ + data.size()) bytes_.resize(pos_ + data.size());
        if (!data.empty()) std::memcpy(bytes_.data() + pos_, data.data(), data.size());
        pos_ += data.size();
        return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (pos_ >= bytes_.size()) return 0;
        const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - pos_);
        std::memcpy(out.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    std::uint64_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::kMaxPipedInput) return 0;
    const CryptoSuiteId suite = CryptoSuiteId::International;
    auto [a, b] = fuzz::local_pair();
    HandshakeOutcome keys;
    keys.session_key = keys.initiator_key = keys.responder_key = fuzz::fixed_key();
    const std::uint8_t version = size % 2 == 1 ? Frame::kVersion2 : Frame::kVersion1;
    SecureSession sender = SecureSession::negotiated(std::move(a), provider_for(suite), suite, ChannelKind::LanDirect,
                                                     keys, true, version);
    SecureSession receiver = SecureSession::negotiated(std::move(b), provider_for(suite), suite,
                                                       ChannelKind::LanDirect, keys, false, version);

    std::size_t at = 0;
    for (std::size_t frames = 0; frames < kMaxFrames && at + 3 <= size; ++frames) {
        const std::uint8_t code = data[at];
        const std::size_t len = std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
        const ByteView payload(data + at + 3, len);
        at += 3 + len;
        auto kind = frame_kind_from_u8(code % 22);
        const std::uint64_t stream = *kind == FrameKind::ChunkData ? kChunkStream : kControlStream;
        (void)sender.send_permitting_empty(*kind, stream, payload);
    }
    (void)sender.stream().shutdown();

    MemoryDestination dest;
    bool held = false;
    StreamHooks hooks;
    // A chunk digest that starts with a zero byte plays a chunk held here;
    // the streamed file's end asks for it again, as when it cannot be had.
    auto held_chunks = [](const Manifest& m, std::uint32_t first) {
        TransferBitmap b(m.chunk_count() - first);
        for (std::uint32_t i = first; i < m.chunk_count(); ++i) {
            if (m.sums[i][0] == 0) (void)b.set(i - first);
        }
        return b;
    };
    hooks.offered = [&](const Manifest& m, std::uint32_t first) -> Result<TransferBitmap> {
        KESTRO_FUZZ_CHECK(m.more && m.lens_total() <= m.size && m.sums.size() == m.chunk_count());
        return held_chunks(m, first);
    };
    hooks.completed = [&](const Manifest& m,
                          const TransferBitmap& arrived) -> Result<std::variant<AlreadyHeld, TransferBitmap>> {
        KESTRO_FUZZ_CHECK(m.lens_total() == m.size && arrived.total() == m.chunk_count());
        if (!m.digest.empty() && m.digest[0] == '0') {
            held = true;
            return std::variant<AlreadyHeld, TransferBitmap>(AlreadyHeld{});
        }
        return std::variant<AlreadyHeld, TransferBitmap>(arrived);
    };
    hooks.destination = [&](const Manifest& m) -> Result<DestinationChoice> {
        if (m.more) {
            KESTRO_FUZZ_CHECK(m.lens_total() <= m.size && m.sums.size() == m.chunk_count());
            return DestinationChoice{PartlyHeld{&dest, held_chunks(m, 0)}};
        }
        KESTRO_FUZZ_CHECK(m.lens_total() == m.size);
        // A digest that starts with "0" plays the already-held file.
        if (!m.digest.empty() && m.digest[0] == '0') {
            held = true;
            return DestinationChoice{AlreadyHeld{}};
        }
        return DestinationChoice{&dest};
    };
    std::uint64_t last_progress = 0;
    hooks.progress = [&](std::uint64_t got, std::uint64_t total) {
        KESTRO_FUZZ_CHECK(got >= last_progress);
        (void)total;
        last_progress = got;
    };
    auto report = recv_file_stream(receiver, hooks);
    if (report) {
        // Success means the file is whole: held here, or every chunk came
        // and the written bytes matched the digest.
        KESTRO_FUZZ_CHECK(report->verified != held);
        KESTRO_FUZZ_CHECK(report->held_at_end == (held && report->report.manifest.more));
        if (held) {
            // A streamed file may have sent chunks before it proved held.
            KESTRO_FUZZ_CHECK(report->report.chunks_received == 0 || report->report.manifest.more);
        } else {
            KESTRO_FUZZ_CHECK(report->report.chunks_received >= report->report.manifest.chunk_count());
        }
        // Checked chunk by chunk: what was written is exactly what the chunk
        // digests describe, with no read-back to catch anything else.
        const Manifest& m = report->report.manifest;
        if (report->checked_by_chunk) {
            KESTRO_FUZZ_CHECK(!held && m.sums.size() == m.chunk_count() && dest.bytes().size() == m.size);
            const Digest& sha = *provider_for(CryptoSuiteId::International).digest;
            std::uint64_t at = 0;
            for (std::uint32_t i = 0; i < m.chunk_count(); at += m.lens[i++]) {
                KESTRO_FUZZ_CHECK(sha.digest(ByteView(dest.bytes()).subspan(at, m.lens[i])) == m.sums[i]);
            }
            // Content named by its identity is the content those digests name.
            KESTRO_FUZZ_CHECK(!m.by_identity || m.digest == to_hex(content_identity(m.size, m.sums)));
        }
    }
    return 0;
}
