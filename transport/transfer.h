// The per-file exchange inside a secure session: manifest, resume bitmap,
// the missing chunks, completion. One exchange serves fresh, resumed and
// instant transfers. Also the pieces a streaming sender or a batch receiver
// is built from.
//
// Manifest text, UTF-8, every line ended by a line feed:
//
//   KESTRO-MANIFEST-1
//   name=<name, line feeds as blanks, backslashes as slashes>
//   size=<decimal bytes>
//   digest=<lowercase hex of the whole file; SHA-256 from the engine>
//   count=<decimal chunk count; written, ignored when read>
//   lens=<decimal chunk lengths joined by ",", empty for no chunks>
//   sums=<protocol 2 only, optional: the SHA-256 of every chunk, 64
//        lowercase hex digits each, joined by ",">
//   more=1  <protocol 2 only: a streamed file, see below>
//   identity=1  <protocol 2 only: `digest` is the content identity
//        (transport/content_identity.h), not the SHA-256 of the bytes>
//
// Reading: must be valid UTF-8; the first line must be the magic exactly (a
// carriage return before a line feed is dropped from every line); later
// lines split at their first "="; lines without "=" and unknown keys are
// ignored; a repeated key keeps its last value. Numbers: an optional "+",
// then digits only, no overflow (size 64-bit, each length 32-bit); empty
// pieces of lens are skipped, one bad piece refuses the manifest. Required,
// checked in this order: name, size, digest, lens. The sum of lens must
// equal size (checked by the receiver). A `sums` line that is present and
// not empty must hold exactly one well-formed digest per chunk, or the
// manifest is refused; a protocol-1 engine ignores the line as an unknown
// key, which is why it is sent over protocol 2 only (it changes nothing
// there either, but a protocol-1 peer has no use for it).
//
// A streamed file (protocol 2): the sender describes the chunks as it reads
// them. Its manifest has `more=1`, an empty `digest`, and only the first
// run of chunks in `lens` and `sums` (a digest for each, required); `size`
// is the file's size when the sender opened it. Further runs come in
// ResumeQuery frames, each answered before its chunks; the content
// identity comes with its FileComplete (the sender takes no SHA-256 of the
// whole file, so that every byte is hashed once). Bounds, checked on every run: no chunk of 0
// bytes or over 1 MiB, no more bytes than `size`, no more chunks than
// size / 16384 + 1 (transport/chunk_offer.h).
//
// Frames of one batch (kinds from core/frame.h):
//
//   frame            direction   stream  payload
//   ---------------  ----------  ------  ---------------------------------
//   BatchStart       to receiver      1  file count, u32 big-endian (extra
//                                        bytes ignored; under 4 refused)
//   per file:
//   KeepAlive        to receiver      1  protocol 2 only, empty, any number
//                                        before a ManifestRequest or the
//                                        Close: the sender waits for the
//                                        verdicts of files it completed;
//                                        the receiver commits the files it
//                                        holds and sends their verdicts
//   ManifestRequest  to receiver      1  manifest text
//   KeepAlive        to sender        1  protocol 2 only, empty: the
//                                        receiver is still copying chunks
//                                        it holds into place; any number
//                                        before the ResumeReply
//   ResumeReply      to sender        1  bitmap of chunks already held,
//                                        bit i = chunk i, least significant
//                                        bit first (all set: instant)
//   ChunkData        to receiver      2  chunk index u32 big-endian, then
//                                        exactly that chunk's bytes; only
//                                        chunks the bitmap lacks, any order
//   ManifestRequest  to receiver      1  protocol 2 only, any number (at
//                                        most 64 unfinished) between the
//                                        frames of a whole file with `sums`:
//                                        the manifests of the next files,
//                                        announced ahead, each a whole one
//                                        with `sums` for a file under 4 MiB.
//                                        Each is answered at once with its
//                                        ResumeReply, in order; their
//                                        chunks and FileComplete follow in
//                                        file order after this file's
//   streamed file, any number of runs after the manifest's, interleaved
//   with the chunks of runs answered before:
//   ResumeQuery      to receiver      1  the next run: per chunk its length
//                                        u32 big-endian and its SHA-256 (36
//                                        bytes each, 1 to 4096 chunks)
//   ResumeReply      to sender        1  bitmap over that run's chunks, bit
//                                        i = the run's chunk i: held here,
//                                        not to be sent; every reply in
//                                        the order of the runs
//   ChunkData        to receiver      2  as above, indices over the whole
//                                        file, only chunks already offered
//                                        and answered
//   Error            to receiver      1  protocol 2 only, instead of the
//                                        rest of the file: the sender gives
//                                        it up because the file changed
//                                        since its manifest; the reason,
//                                        UTF-8, at most 4096 bytes. That
//                                        content is gone: the receiver drops
//                                        what it wrote instead of keeping it
//                                        to continue later, and the batch
//                                        ends
//   FileComplete     to receiver      1  empty; no reply under protocol 1.
//                                        A streamed file's: its content
//                                        identity, 32 bytes, sent
//                                        once its chunk lengths add up to
//                                        `size` and the sender made sure its
//                                        file did not change while read
//   KeepAlive        to sender        1  protocol 2, streamed file: the
//                                        receiver is putting held chunks in
//                                        place; any number before the
//                                        verdict or the ResumeReply below
//   ManifestResponse to sender        1  protocol 2 only: the file's verdict
//                                        after the commit, see below; not
//                                        necessarily before the next file
//   ResumeReply      to sender        1  protocol 2 only, instead of the
//                                        verdict and at most once per file:
//                                        all clear; the file started from
//                                        chunks held here and failed its
//                                        digest check, so every chunk is
//                                        sent once more, then FileComplete.
//                                        For a streamed file: the chunks in
//                                        place; those it answered as held
//                                        but could not have after all (a
//                                        kept chunk that does not match its
//                                        digest, a file that changed) are
//                                        clear and sent, each read again
//                                        and checked against the digest it
//                                        was offered with, then an empty
//                                        FileComplete
//   after the last file:
//   Close            to receiver      1  empty
//
// How the receiver proves the content, before it commits the file:
//
//   manifest        check
//   --------------  -----------------------------------------------------
//   without `sums`  (protocol 1, or a protocol-2 sender that remembered
//                   the file's digest) after FileComplete every chunk must
//                   have arrived, then the part file is read back and its
//                   SHA-256 must equal `digest`
//   `identity=1`,   (protocol 2, a sender that remembered a streamed file)
//   no `sums`       nothing is held but the content whole; each chunk is
//                   hashed as it arrives and the content identity its
//                   digests give must equal `digest` after FileComplete;
//                   nothing is read back
//   streamed        as with `sums`, every run's chunks checked as they
//                   arrive; the end must name the content identity the
//                   offered digests give; then the receiver either holds
//                   the content whole already (found by that identity:
//                   what was written is dropped, nothing is copied, the
//                   file counts as instant), or puts every chunk it
//                   answered as held in place, each read and matched
//                   against its digest first. A SHA-256 taken on the way
//                   (every chunk in order, none held) is the receiver's own,
//                   for its index
//   with `sums`     (protocol 2) each ChunkData is hashed on arrival and
//                   written only when it equals its chunk's digest; chunks
//                   the ResumeReply marks held were matched the same way
//                   beforehand; after FileComplete every chunk must have
//                   arrived, and when they all came in order with none held
//                   the SHA-256 taken on the way must equal `digest` (with
//                   `identity=1`: the digests must give `digest` as their
//                   content identity, checked before anything is answered).
//                   Nothing is read back: the content is the one the chunk
//                   digests name, its content identity
//                   (transport/content_identity.h); a receiver that already
//                   holds that identity answers all set (instant) as it
//                   does for `digest`
//
// Once the check passes, the receiver commits the file.
// Under protocol 1 it acknowledges nothing, so the sender cannot know that
// the file landed. Under protocol 2 it answers each file with its verdict,
// a ManifestResponse whose payload is
//
//   byte 0 = 0   the file is committed; exactly 1 byte
//   byte 0 = 1   the file was not taken; then the reason, UTF-8, at most
//                4096 bytes
//
// and any other payload is refused as a protocol error. A receiver that
// fails earlier in the file sends the failing verdict at once; the sender
// reads it at its next wait (the resume bitmap or the verdict). An Error
// frame, which is what a protocol-1 receiver sends when it fails, reads the
// same as a failing verdict.
//
// Verdicts come in file order, each only after the flush that made its file
// durable, but a file's verdict need not come before the next file starts:
// over protocol 2 the sender offers the next manifest as soon as a file
// with chunk digests is complete (or announces the next small files' while
// it waits for such a file's answer, so that the receiver prepares them
// meanwhile), and reads the verdicts as they come
// (between the frames it waits for, before a ResumeReply); the receiver
// lands several small files, flushes them together, then sends their
// verdicts together. A receiver may do so whenever it likes and must when
// the sender waits (KeepAlive before a manifest or the Close), when the
// batch's last file is complete, before it starts a file without chunk
// digests or a streamed one (whose verdict may be a request to send some of
// it again), and before any failing verdict, so that the verdicts stay in
// order. A sender waits for the verdict of a file without chunk digests,
// and of a streamed file, before the next file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chunk.h"
#include "core/crypto_port.h"
#include "core/error.h"
#include "core/resume.h"
#include "core/storage.h"
#include "transport/session.h"

namespace kestro {

inline constexpr std::string_view kManifestMagic = "KESTRO-MANIFEST-1";
// Progress of a streaming receive is reported at least every this many bytes.
inline constexpr std::uint64_t kProgressStep = 4194304;

struct Manifest {
    std::string name;
    std::uint64_t size = 0;
    std::string digest;               // lowercase hex as the sender wrote it
    std::vector<std::uint32_t> lens;  // chunk lengths in order
    // SHA-256 of every chunk in order (protocol 2), or empty when the
    // sender did not give them.
    std::vector<Digest32> sums;
    // Protocol 2, a streamed file: only its first chunks are described
    // here, more follow in ResumeQuery frames, and `digest` is given at the
    // end (empty until then).
    bool more = false;
    // Protocol 2: `digest` is the content identity (transport/
    // content_identity.h) rather than the SHA-256 of the bytes. A streamed
    // file's end names it so; a sender that remembered a streamed file
    // names it so in the whole manifest it sends for it later.
    bool by_identity = false;

    std::string encode() const;
    static Result<Manifest> decode(ByteView bytes);

    std::uint32_t chunk_count() const { return static_cast<std::uint32_t>(lens.size()); }
    // Sum of lens (64-bit; cannot overflow for 2^32 chunks of 2^32 bytes).
    std::uint64_t lens_total() const;

    bool operator==(const Manifest&) const = default;
};

// Chunks `content` with `split`, records the lengths, and writes the hex
// digest of the whole content.
Manifest build_manifest(std::string name, ByteView content, const ChunkerConfig& config, const Digest& digest);

struct SendReport {
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_skipped = 0;
    std::uint32_t chunks_sent = 0;
    std::uint32_t chunks_skipped = 0;
    bool instant = false;  // no chunk was sent
};

// What one receive exchange achieved.
struct ReceiveReport {
    Manifest manifest;
    std::uint32_t chunks_received = 0;  // ChunkData frames that arrived
    std::uint64_t bytes_received = 0;
    std::uint32_t chunks_held = 0;      // present before the first chunk arrived
    std::uint64_t bytes_held = 0;       // their bytes
    bool instant = false;               // no chunk arrived
    bool restarted = false;             // held chunks failed; sent again in full
};

// ---- In-memory forms --------------------------------------------------------

// Chunks and digests `content` again, checks them against `manifest`, then
// runs the sender's side of the exchange.
Result<SendReport> send_file(SecureSession& session, const Manifest& manifest, ByteView content,
                             const ChunkerConfig& config, const Digest& digest);

// A bitmap from an earlier attempt with the content received so far.
struct ResumeState {
    TransferBitmap bitmap{0};
    Bytes partial;
};

struct ReceivedFile {
    ReceiveReport report;
    Bytes content;
};

// The in-memory receiver. When `resume` holds a state whose bitmap covers
// exactly the manifest's chunk count, the exchange starts from it (its
// content must then be exactly `size` bytes). Whatever happens, once the
// manifest has been accepted `*resume` (when given) is left holding the
// current bitmap and buffer, so a failed attempt can be resumed later; on
// success the content moves into the result and the state is left empty.
Result<ReceivedFile> recv_file(SecureSession& session, ResumeState* resume = nullptr);

// ---- Streaming receiver -----------------------------------------------------

// Where a streamed file is written: any offset, then read back from the
// start. The landing file adapter below is what the engine uses.
class ReceiveDestination {
public:
    virtual ~ReceiveDestination() = default;
    // Moves the position of the next write or read.
    virtual Status seek(std::uint64_t offset) = 0;
    // Writes all of `data` at the position and advances it; an interrupted
    // write is retried, not reported.
    virtual Status write_all(ByteView data) = 0;
    // Up to out.size() bytes from the position; 0 at the end.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// The landing part file as a destination (positional reads and writes).
class LandingDestination final : public ReceiveDestination {
public:
    explicit LandingDestination(LandingZone& zone) : zone_(zone) {}
    Status seek(std::uint64_t offset) override;
    Status write_all(ByteView data) override;
    Result<std::size_t> read(std::span<std::uint8_t> out) override;

private:
    LandingZone& zone_;
    std::uint64_t pos_ = 0;
};

// Computes the SHA-256 of the destination's bytes as the digest check reads
// them back: every block in order from the start, then `finish`. The check
// compares the result with the manifest; it may still fail after the last
// block.
class ReadBackDigest {
public:
    virtual ~ReadBackDigest() = default;
    virtual void update(ByteView block) = 0;
    virtual Digest32 finish() = 0;
};

// The hook's answer: the content is already held here (instant transfer,
// nothing will be written), the destination to write it to, or a
// destination that already holds some of the chunks (a resumed part file,
// chunks copied from other files): `held` covers the manifest's chunks and
// only the clear ones are asked for. When the manifest carries chunk
// digests, the caller answers for the held chunks: each must already have
// been checked against its digest, since nothing reads them back.
struct AlreadyHeld {};
struct PartlyHeld {
    ReceiveDestination* destination = nullptr;
    TransferBitmap held{0};
};
using DestinationChoice = std::variant<AlreadyHeld, ReceiveDestination*, PartlyHeld>;

struct StreamHooks {
    // Asked once, after the manifest is accepted and checked. An error ends
    // the exchange before the bitmap is sent.
    std::function<Result<DestinationChoice>(const Manifest&)> destination;
    // (chunk bytes received in this exchange, chunk bytes it asked for):
    // every 4 MiB and when all arrived. Bytes held before are in neither.
    // May be empty.
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    // Each chunk written to the destination (index). May be empty.
    std::function<void(std::uint32_t)> chunk_written;
    // Set only over protocol 2: when a file that started from held chunks
    // fails its digest check, this is called (the caller forgets what it
    // held and readies the read-back digest for another pass) and, if it
    // succeeds, every chunk is asked for again once. Empty: such a failure
    // ends the exchange like any other.
    std::function<Status()> restart_in_full;
    // Protocol 2: the sender said, with a KeepAlive before the next
    // manifest, that it waits for the verdicts of the files it completed;
    // the caller commits them and sends their verdicts. An error ends the
    // exchange. Empty: such a frame is refused as any unexpected one.
    std::function<Status()> sender_waits;
    // A streamed file (protocol 2), each further run of chunks offered:
    // `manifest` already holds them from index `first` on; the answer covers
    // those chunks, set for each held here that the sender need not send.
    // The caller answers for what it sets: by the end, each such chunk must
    // be in place and checked against its digest, or asked for again.
    // Empty: streamed files are refused.
    std::function<Result<TransferBitmap>(const Manifest&, std::uint32_t first)> offered;
    // A streamed file, after each run's answer went out: the caller may do
    // slow work on what it answered for while the sender reads on. An error
    // ends the exchange. May be empty.
    std::function<Status()> answered;
    // A streamed file, at the sender's end: `manifest` is whole and its
    // digest set, `arrived` marks the chunks that came over the wire (each
    // checked and written). The answer: the content is held here already
    // (AlreadyHeld: the caller drops what was written; nothing is asked
    // for), or every chunk now in place and checked. Chunks still missing
    // are asked for once more. Needed with `offered`.
    std::function<Result<std::variant<AlreadyHeld, TransferBitmap>>(const Manifest&, const TransferBitmap& arrived)>
        completed;
    // Protocol 2: the manifest of a later file came while this file's
    // frames are still to come (a sender announces small files ahead, so
    // that their answers are ready when it gets to them). The caller begins
    // that file's exchange, whose answer goes out at once, and goes on with
    // it after this one. An error ends this exchange. Empty: such a frame is
    // refused as any unexpected one.
    std::function<Status(Manifest)> announced;
    // Takes over the hashing of the digest check's read-back, so that the
    // caller derives more from the same pass (the dedup entry). Null: the
    // receiver hashes with the library's SHA-256 itself.
    ReadBackDigest* read_back = nullptr;
};

struct StreamReceiveReport {
    ReceiveReport report;
    // The content written is the content the manifest describes. False for
    // an instant transfer, where nothing was written.
    bool verified = false;
    // Verified chunk by chunk as the chunks arrived (a manifest with chunk
    // digests): no read-back ran. The content is then the one the chunk
    // digests name, its content identity; the manifest's whole-file digest
    // is checked too when `whole` is set, and otherwise unproven.
    bool checked_by_chunk = false;
    // The SHA-256 of the whole file, computed as every chunk arrived in
    // order with none held, and equal to the manifest's digest.
    std::optional<Digest32> whole;
    // A streamed file turned out to be held here whole at its end: nothing
    // written counts.
    bool held_at_end = false;
};

// The streaming receiver: writes each chunk straight to its offset, keeps
// one chunk in memory. A manifest with chunk digests (protocol 2) has each
// chunk hashed as it arrives and checked against its digest before it is
// written; the file's SHA-256 is taken in the same pass while the chunks
// come in order. Without chunk digests, at FileComplete the destination is
// read back to compare its SHA-256 (lowercase hex) with the manifest.
Result<StreamReceiveReport> recv_file_stream(SecureSession& session, const StreamHooks& hooks);

class StreamReceiver;

// The same exchange from a manifest already received, in two steps: its
// answer, then the rest. `hooks` must outlive it.
class FileReceiver {
public:
    FileReceiver(SecureSession& session, const StreamHooks& hooks, Manifest manifest);
    ~FileReceiver();
    FileReceiver(FileReceiver&&) noexcept;
    FileReceiver& operator=(FileReceiver&&) noexcept;

    // Asks for the destination and answers the manifest.
    Status begin();
    // The rest of the exchange, to its last frame; begins it first when
    // that was not done.
    Result<StreamReceiveReport> finish();

private:
    std::unique_ptr<StreamReceiver> impl_;
};

// ---- Pieces of the exchange ------------------------------------------------

// BatchStart with the file count (4 bytes big-endian), on stream 1.
Status send_batch_start(SecureSession& session, std::uint32_t file_count);
// The file count of a BatchStart payload; "批次起始帧过短" under 4 bytes.
Result<std::uint32_t> decode_batch_start(ByteView payload);

Status send_manifest(SecureSession& session, const Manifest& manifest);
// The receiver's answer to a manifest. A bitmap over zero chunks goes out
// as an empty payload.
Status send_resume_reply(SecureSession& session, const TransferBitmap& bitmap);
// Receives the next frame, which must be the ResumeReply, as a bitmap over
// `chunk_count` chunks. KeepAlive frames before it are skipped. Over
// protocol 2, when `earlier_verdict` is given, verdicts (and Error frames)
// before it go to it, for files completed earlier; its error ends the wait.
Result<TransferBitmap> recv_resume_reply(SecureSession& session, std::uint32_t chunk_count,
                                         const std::function<Status(const Frame&)>& earlier_verdict = {});
// Protocol 2, while the receiver prepares its ResumeReply.
Status send_keep_alive(SecureSession& session);

// Reusable ChunkData payload: four bytes of room for the index, then the
// chunk. Read or copy the chunk into `chunk_area(len)` and send with
// send_chunk; the chunk bytes are never copied again on the way out.
class ChunkPayload {
public:
    static constexpr std::size_t kIndexLen = 4;
    explicit ChunkPayload(std::size_t max_chunk = 262144) { buf_.reserve(kIndexLen + max_chunk); }
    std::span<std::uint8_t> chunk_area(std::size_t len);
    // The whole payload (index room included) as last sized by chunk_area.
    std::span<std::uint8_t> payload() { return buf_; }

private:
    Bytes buf_;
};

// Sends one ChunkData frame on stream 2. `payload` is the index room
// followed by the chunk bytes; the index is written into its first four
// bytes. At least four bytes are required.
Status send_chunk(SecureSession& session, std::uint32_t index, std::span<std::uint8_t> payload);
Status send_chunk(SecureSession& session, std::uint32_t index, ChunkPayload& payload);
Status send_file_complete(SecureSession& session);

// Protocol 2: the receiver's verdict on one file, ok or the failure's
// reason (cut to 4096 bytes on a character boundary).
inline constexpr std::size_t kVerdictReasonMax = 4096;
Status send_file_verdict(SecureSession& session, const Status& verdict);
// Protocol 2, sender: gives up the file whose content changed since its
// manifest (an Error frame with `why`'s text, cut to 4096 bytes), so that
// the receiver drops what it wrote. Protocol 1 has no such word.
Status send_file_given_up(SecureSession& session, const KestroError& why);
// One frame read as a verdict (or an Error frame): nothing for a committed
// file; failures as `recv_file_verdict`.
Status verdict_of(const Frame& frame);
// Receives the next frame, which must be the verdict (or an Error frame):
// nothing when the receiver committed the file, an Io error
// "对端无法接收：{reason}" when it did not, a protocol error for any other
// frame or a malformed payload.
Status recv_file_verdict(SecureSession& session);
// The sender's wait after FileComplete over protocol 2: nothing when the
// file was committed, or the all-clear bitmap of a request to send every
// chunk again; failures as `recv_file_verdict`.
Result<std::optional<TransferBitmap>> recv_file_outcome(SecureSession& session, std::uint32_t chunk_count);

// Receives the next frame, which must be a ManifestRequest, decodes it and
// checks that the chunk lengths add up to the size. Over protocol 2, when
// `sender_waits` is given, KeepAlive frames before it call it.
Result<Manifest> recv_manifest(SecureSession& session, const std::function<Status()>& sender_waits = {});
// A manifest frame's payload, decoded and checked as `recv_manifest` does.
Result<Manifest> manifest_from(const SecureSession& session, ByteView payload);

// The receiver's check of one ChunkData payload against the manifest:
// returns the index and the chunk bytes.
struct ChunkView {
    std::uint32_t index = 0;
    ByteView bytes;
};
Result<ChunkView> check_chunk(const Manifest& manifest, ByteView payload);
// Byte offset of chunk i (sum of lens[0..i)), for all i <= chunk count.
std::vector<std::uint64_t> chunk_offsets(const Manifest& manifest);

}  // namespace kestro
