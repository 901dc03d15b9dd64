// Manifest text form and both sides of the per-file exchange.
#include "transport/transfer.h"
#include "core/hex.h"
#include "core/wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "core/text.h"
#include "crypto/registry.h"
#include "crypto/sha256_lanes.h"
#include "transport/chunk_offer.h"
#include "transport/content_identity.h"

namespace kestro {

namespace {

// The in-memory receiver holds the whole file; a peer's claim beyond this
// would make it allocate (and zero) whatever the manifest says.
constexpr std::uint64_t kMaxInMemorySize = std::uint64_t{1} << 30;
// Read-back buffer of the digest check: one chunk's worth.
constexpr std::size_t kVerifyReadSize = 262144;

std::optional<std::vector<std::uint32_t>> parse_lens(std::string_view value) {
    std::vector<std::uint32_t> lens;
    while (!value.empty()) {
        const auto comma = value.find(',');
        const std::string_view piece = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        if (piece.empty()) {
            continue;
        }
        auto n = parse_decimal<std::uint32_t>(piece);
        if (!n) {
            return std::nullopt;
        }
        lens.push_back(*n);
    }
    return lens;
}

// The chunk digests of a `sums` value: one 64-digit hex digest per chunk,
// joined by ",".
std::optional<std::vector<Digest32>> parse_sums(std::string_view value, std::size_t count) {
    constexpr std::size_t kHex = 2 * sizeof(Digest32);
    if (value.size() != count * (kHex + 1) - (count != 0 ? 1 : 0)) return std::nullopt;
    std::vector<Digest32> sums(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view piece = value.substr(i * (kHex + 1), kHex);
        if (i + 1 < count && value[i * (kHex + 1) + kHex] != ',') return std::nullopt;
        auto bytes = from_hex(piece);
        if (!bytes || bytes->size() != sums[i].size()) {
            return std::nullopt;
        }
        std::copy(bytes->begin(), bytes->end(), sums[i].begin());
    }
    return sums;
}

std::string kind_name(FrameKind k) { return std::string(frame_kind_name(k)); }

KestroError closed_early() { return KestroError::io("对端在传输完成前关闭了连接"); }

KestroError unexpected_kind(FrameKind k) {
    return KestroError::protocol("传输过程中收到意外帧类型 " + kind_name(k));
}

// Chunks whose flag is still clear when the sender says the file is done.
Status check_all_present(const std::vector<bool>& present) {
    std::uint32_t missing = 0;
    std::uint32_t first = 0;
    for (std::uint32_t i = 0; i < present.size(); ++i) {
        if (!present[i]) {
            if (missing == 0) {
                first = i;
            }
            ++missing;
        }
    }
    if (missing != 0) {
        return fail(KestroError::resume("接收完成但仍有 " + std::to_string(missing) + " 个块缺失（首个索引 " +
                                        std::to_string(first) + "）"));
    }
    return {};
}

std::vector<bool> flags_of(const TransferBitmap& bitmap) {
    std::vector<bool> present(bitmap.total());
    for (std::uint32_t i = 0; i < bitmap.total(); ++i) {
        present[i] = bitmap.is_set(i);
    }
    return present;
}

TransferBitmap full_bitmap(std::uint32_t total) {
    TransferBitmap b(total);
    for (std::uint32_t i = 0; i < total; ++i) {
        (void)b.set(i);
    }
    return b;
}

// Re-reads the whole destination from the start and compares its SHA-256
// (the caller's `own` hashing when given) with the manifest's digest text,
// byte for byte.
Result<bool> destination_matches(ReceiveDestination& dest, const Manifest& manifest, ReadBackDigest* own) {
    if (auto st = dest.seek(0); !st) {
        return fail(KestroError::io("定位读盘位置失败：" + st.error().detail));
    }
    const CryptoProvider sha256 = provider_for(CryptoSuiteId::International);
    auto hasher = sha256.digest->hasher();
    // A small file needs no more than its size (the read after it gives 0);
    // the buffer is not cleared first, every byte used is read into it.
    const std::size_t len = static_cast<std::size_t>(std::clamp<std::uint64_t>(manifest.size, 4096, kVerifyReadSize));
    std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[len]);
    const std::span<std::uint8_t> buf(storage.get(), len);
    for (;;) {
        auto n = dest.read(buf);
        if (!n) {
            return fail(KestroError::io("复算摘要失败：" + n.error().detail));
        }
        if (*n == 0) {
            break;
        }
        const ByteView block = buf.first(*n);
        if (own != nullptr) {
            own->update(block);
        } else {
            hasher->update(block);
        }
    }
    const Digest32 actual = own != nullptr ? own->finish() : hasher->finalize();
    return to_hex(actual) == manifest.digest;
}

}  // namespace

// ---- Manifest ---------------------------------------------------------------

std::uint64_t Manifest::lens_total() const {
    std::uint64_t total = 0;
    for (auto l : lens) {
        total += l;
    }
    return total;
}

std::string Manifest::encode() const {
    std::string clean = name;
    for (char& c : clean) {
        if (c == '\n') {
            c = ' ';
        } else if (c == '\\') {
            c = '/';
        }
    }
    std::string out;
    out.reserve(96 + clean.size() + digest.size() + lens.size() * 7 + sums.size() * 65);
    out += kManifestMagic;
    out += "\nname=";
    out += clean;
    out += "\nsize=";
    out += std::to_string(size);
    out += "\ndigest=";
    out += digest;
    out += "\ncount=";
    out += std::to_string(lens.size());
    out += "\nlens=";
    for (std::size_t i = 0; i < lens.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += std::to_string(lens[i]);
    }
    out += '\n';
    if (!sums.empty()) {
        out += "sums=";
        for (std::size_t i = 0; i < sums.size(); ++i) {
            if (i != 0) out += ',';
            out += to_hex(sums[i]);
        }
        out += '\n';
    }
    if (more) out += "more=1\n";
    if (by_identity) out += "identity=1\n";
    return out;
}

Result<Manifest> Manifest::decode(ByteView bytes) {
    const std::string_view text = as_text(bytes);
    if (!is_valid_utf8(text)) {
        return fail(KestroError::protocol("清单不是合法 UTF-8"));
    }
    std::optional<std::string_view> name, size, digest, lens, sums;
    bool more = false, by_identity = false;
    bool first = true;
    std::string_view rest = text;
    while (!rest.empty() || first) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) {
            line.remove_suffix(1);
        }
        if (first) {
            if (line != kManifestMagic) {
                return fail(KestroError::protocol("清单魔数不匹配"));
            }
            first = false;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "name") {
            name = value;
        } else if (key == "size") {
            size = value;
        } else if (key == "digest") {
            digest = value;
        } else if (key == "lens") {
            lens = value;
        } else if (key == "sums") {
            sums = value;
        } else if (key == "more") {
            more = value == "1";
        } else if (key == "identity") {
            by_identity = value == "1";
        }
    }
    if (!name) {
        return fail(KestroError::protocol("清单缺少 name"));
    }
    std::optional<std::uint64_t> size_value;
    if (size) {
        size_value = parse_decimal<std::uint64_t>(*size);
    }
    if (!size_value) {
        return fail(KestroError::protocol("清单缺少 size"));
    }
    if (!digest) {
        return fail(KestroError::protocol("清单缺少 digest"));
    }
    if (!lens) {
        return fail(KestroError::protocol("清单缺少 lens"));
    }
    auto lens_value = parse_lens(*lens);
    if (!lens_value) {
        return fail(KestroError::protocol("块长度列表非法"));
    }
    Manifest m;
    if (sums && !sums->empty()) {
        auto parsed = parse_sums(*sums, lens_value->size());
        if (!parsed) return fail(KestroError::protocol("块摘要列表非法"));
        m.sums = std::move(*parsed);
    }
    m.name = std::string(*name);
    m.size = *size_value;
    m.digest = std::string(*digest);
    m.lens = std::move(*lens_value);
    m.more = more;
    m.by_identity = by_identity;
    return m;
}

Manifest build_manifest(std::string name, ByteView content, const ChunkerConfig& config, const Digest& digest) {
    Manifest m;
    m.name = std::move(name);
    m.size = content.size();
    m.digest = to_hex(digest.digest(content));
    for (const auto& r : split(content, config)) {
        m.lens.push_back(r.len);
    }
    return m;
}

// ---- Pieces -----------------------------------------------------------------

Status send_batch_start(SecureSession& session, std::uint32_t file_count) {
    std::array<std::uint8_t, 4> p{};
    put_u32(p.data(), file_count);
    return session.send(FrameKind::BatchStart, kControlStream, p);
}

Result<std::uint32_t> decode_batch_start(ByteView payload) {
    if (payload.size() < 4) {
        return fail(KestroError::protocol("批次起始帧过短"));
    }
    return get_u32(payload.data());
}

Status send_manifest(SecureSession& session, const Manifest& manifest) {
    const std::string text = manifest.encode();
    return session.send(FrameKind::ManifestRequest, kControlStream, as_bytes(text));
}

namespace {

constexpr std::uint8_t kVerdictOk = 0;
constexpr std::uint8_t kVerdictFailed = 1;

KestroError peer_refused(ByteView reason) {
    return KestroError::io("对端无法接收：" + to_valid_utf8(as_text(reason)));
}

// A receiver that could not take the file says why, with an Error frame
// (protocol 1) or a failing verdict (protocol 2); either may arrive while
// the sender waits for any answer of the exchange. A malformed verdict is a
// protocol error; every other frame passes.
Status refusal_of(const Frame& frame) {
    if (frame.kind == FrameKind::Error) return fail(peer_refused(frame.payload));
    if (frame.kind != FrameKind::ManifestResponse) return {};
    const ByteView p = frame.payload;
    if (p.size() == 1 && p[0] == kVerdictOk) return {};
    if (!p.empty() && p[0] == kVerdictFailed && p.size() - 1 <= kVerdictReasonMax) {
        return fail(peer_refused(p.subspan(1)));
    }
    return fail(KestroError::protocol("文件结论帧非法（" + std::to_string(p.size()) + " 字节）"));
}

}  // namespace

Status send_file_verdict(SecureSession& session, const Status& verdict) {
    Bytes p{verdict ? kVerdictOk : kVerdictFailed};
    if (!verdict) {
        const std::string text = verdict.error().display();
        const std::string_view why = utf8_prefix(text, kVerdictReasonMax);
        p.insert(p.end(), why.begin(), why.end());
    }
    return session.send(FrameKind::ManifestResponse, kControlStream, p);
}

Status send_file_given_up(SecureSession& session, const KestroError& why) {
    const std::string text = why.display();
    return session.send(FrameKind::Error, kControlStream, as_bytes(utf8_prefix(text, kVerdictReasonMax)));
}

Status verdict_of(const Frame& frame) {
    if (auto refused = refusal_of(frame); !refused) return fail(refused.error());
    if (frame.kind != FrameKind::ManifestResponse) {
        return fail(KestroError::protocol("期望 ManifestResponse，实际 " + kind_name(frame.kind)));
    }
    return {};
}

Status recv_file_verdict(SecureSession& session) {
    auto reply = session.recv();
    if (!reply) return fail(reply.error());
    return verdict_of(*reply);
}

Result<std::optional<TransferBitmap>> recv_file_outcome(SecureSession& session, std::uint32_t chunk_count) {
    // A receiver that copies chunks it holds into place at a streamed
    // file's end says meanwhile that it is still there.
    auto reply = session.recv();
    while (reply && reply->kind == FrameKind::KeepAlive) reply = session.recv();
    if (!reply) return fail(reply.error());
    if (auto refused = refusal_of(*reply); !refused) return fail(refused.error());
    if (reply->kind == FrameKind::ResumeReply) {
        auto bitmap = TransferBitmap::from_bytes(reply->payload, chunk_count);
        if (!bitmap) return fail(bitmap.error());
        return std::optional<TransferBitmap>(std::move(*bitmap));
    }
    if (reply->kind != FrameKind::ManifestResponse) {
        return fail(KestroError::protocol("期望 ManifestResponse，实际 " + kind_name(reply->kind)));
    }
    return std::optional<TransferBitmap>();
}

Status send_resume_reply(SecureSession& session, const TransferBitmap& bitmap) {
    // The bitmap of a zero-byte file has no bytes at all. The frame rules
    // would refuse an empty ResumeReply, yet the sender expects exactly that
    // (ceil(0 / 8) bytes); this one frame is therefore sent as it is.
    return session.send_permitting_empty(FrameKind::ResumeReply, kControlStream, bitmap.bytes());
}

Status send_keep_alive(SecureSession& session) { return session.send(FrameKind::KeepAlive, kControlStream, {}); }

Result<TransferBitmap> recv_resume_reply(SecureSession& session, std::uint32_t chunk_count,
                                         const std::function<Status(const Frame&)>& earlier_verdict) {
    const bool v2 = session.version() >= Frame::kVersion2;
    auto reply = session.recv();
    while (reply && v2 &&
           (reply->kind == FrameKind::KeepAlive ||
            (earlier_verdict && (reply->kind == FrameKind::ManifestResponse || reply->kind == FrameKind::Error)))) {
        if (reply->kind != FrameKind::KeepAlive) {
            if (auto st = earlier_verdict(*reply); !st) return fail(st.error());
        }
        reply = session.recv();
    }
    if (!reply) {
        return fail(reply.error());
    }
    if (auto refused = refusal_of(*reply); !refused) return fail(refused.error());
    if (reply->kind != FrameKind::ResumeReply) {
        return fail(KestroError::protocol("期望 ResumeReply，实际 " + kind_name(reply->kind)));
    }
    return TransferBitmap::from_bytes(reply->payload, chunk_count);
}

std::span<std::uint8_t> ChunkPayload::chunk_area(std::size_t len) {
    buf_.resize(kIndexLen + len);
    return std::span<std::uint8_t>(buf_).subspan(kIndexLen);
}

Status send_chunk(SecureSession& session, std::uint32_t index, std::span<std::uint8_t> payload) {
    if (payload.size() < ChunkPayload::kIndexLen) {
        return fail(KestroError::invalid_argument("块载荷缺少索引空间"));
    }
    put_u32(payload.data(), index);
    return session.send(FrameKind::ChunkData, kChunkStream, payload);
}

Status send_chunk(SecureSession& session, std::uint32_t index, ChunkPayload& payload) {
    return send_chunk(session, index, payload.payload());
}

Status send_file_complete(SecureSession& session) {
    return session.send(FrameKind::FileComplete, kControlStream, {});
}

Result<Manifest> recv_manifest(SecureSession& session, const std::function<Status()>& sender_waits) {
    auto frame = session.recv();
    while (frame && frame->kind == FrameKind::KeepAlive && sender_waits && session.version() >= Frame::kVersion2) {
        if (auto st = sender_waits(); !st) return fail(st.error());
        frame = session.recv();
    }
    if (!frame) {
        return fail(frame.error());
    }
    if (frame->kind != FrameKind::ManifestRequest) {
        return fail(KestroError::protocol("期望 ManifestRequest，实际 " + kind_name(frame->kind)));
    }
    return manifest_from(session, frame->payload);
}

Result<Manifest> manifest_from(const SecureSession& session, ByteView payload) {
    auto manifest = Manifest::decode(payload);
    if (!manifest) {
        return fail(manifest.error());
    }
    const std::uint64_t total = manifest->lens_total();
    if (manifest->more) {
        if (auto st = check_streamed_start(session, *manifest); !st) return fail(st.error());
    } else if (total != manifest->size) {
        return fail(KestroError::protocol("清单自相矛盾：块长度合计 " + std::to_string(total) + "，声明大小 " +
                                          std::to_string(manifest->size)));
    }
    return manifest;
}

Result<ChunkView> check_chunk(const Manifest& manifest, ByteView payload) {
    if (payload.size() < 4) {
        return fail(KestroError::protocol("块载荷过短，缺少块索引"));
    }
    const std::uint32_t index = get_u32(payload.data());
    if (index >= manifest.lens.size()) {
        return fail(KestroError::protocol("块索引 " + std::to_string(index) + " 越界（总数 " +
                                          std::to_string(manifest.lens.size()) + "）"));
    }
    const ByteView bytes = payload.subspan(4);
    if (bytes.size() != manifest.lens[index]) {
        return fail(KestroError::protocol("块 " + std::to_string(index) + " 长度 " + std::to_string(bytes.size()) +
                                          " 与清单声明 " + std::to_string(manifest.lens[index]) + " 不符"));
    }
    return ChunkView{index, bytes};
}

std::vector<std::uint64_t> chunk_offsets(const Manifest& manifest) {
    std::vector<std::uint64_t> offsets(manifest.lens.size() + 1);
    for (std::size_t i = 0; i < manifest.lens.size(); ++i) {
        offsets[i + 1] = offsets[i] + manifest.lens[i];
    }
    return offsets;
}

// ---- Sender -----------------------------------------------------------------

Result<SendReport> send_file(SecureSession& session, const Manifest& manifest, ByteView content,
                             const ChunkerConfig& config, const Digest& digest) {
    if (content.size() != manifest.size) {
        return fail(KestroError::invalid_argument("内容长度 " + std::to_string(content.size()) + " 与清单声明 " +
                                                  std::to_string(manifest.size) + " 不一致"));
    }
    if (to_hex(digest.digest(content)) != manifest.digest) {
        return fail(KestroError::invalid_argument("清单声明的摘要与实际内容不符"));
    }
    const std::vector<ChunkRange> chunks = split(content, config);
    if (chunks.size() != manifest.lens.size()) {
        return fail(KestroError::invalid_argument("实际块数与清单声明不一致"));
    }
    if (auto st = send_manifest(session, manifest); !st) {
        return fail(st.error());
    }
    auto bitmap = recv_resume_reply(session, manifest.chunk_count());
    if (!bitmap) {
        return fail(bitmap.error());
    }

    SendReport report;
    ChunkPayload payload(config.max());
    for (std::uint32_t i = 0; i < chunks.size(); ++i) {
        const ByteView bytes = content.subspan(chunks[i].offset, chunks[i].len);
        if (bitmap->is_set(i)) {
            ++report.chunks_skipped;
            report.bytes_skipped += bytes.size();
            continue;
        }
        auto area = payload.chunk_area(bytes.size());
        std::memcpy(area.data(), bytes.data(), bytes.size());
        if (auto st = send_chunk(session, i, payload); !st) {
            return fail(st.error());
        }
        ++report.chunks_sent;
        report.bytes_sent += bytes.size();
    }
    if (auto st = send_file_complete(session); !st) {
        return fail(st.error());
    }
    report.instant = report.chunks_sent == 0;
    return report;
}

// ---- In-memory receiver -------------------------------------------------------

Result<ReceivedFile> recv_file(SecureSession& session, ResumeState* resume) {
    auto manifest = recv_manifest(session);
    if (!manifest) {
        return fail(manifest.error());
    }
    const std::uint32_t count = manifest->chunk_count();

    ResumeState state;
    if (resume != nullptr && resume->bitmap.total() == count) {
        if (resume->partial.size() != manifest->size) {
            return fail(KestroError::invalid_argument("续传内容长度 " + std::to_string(resume->partial.size()) +
                                                      " 与清单声明 " + std::to_string(manifest->size) + " 不符"));
        }
        state = std::move(*resume);
    } else {
        if (manifest->size > kMaxInMemorySize) {
            return fail(KestroError::invalid_argument("清单声明大小 " + std::to_string(manifest->size) +
                                                      " 超出内存接收上限 " + std::to_string(kMaxInMemorySize)));
        }
        state.bitmap = TransferBitmap(count);
        state.partial.assign(manifest->size, 0);
    }

    ReceivedFile out;
    out.report.manifest = *manifest;
    out.report.chunks_held = state.bitmap.count_set();
    std::vector<bool> present = flags_of(state.bitmap);
    const std::vector<std::uint64_t> offsets = chunk_offsets(*manifest);

    auto exchange = [&]() -> Status {
        if (auto st = send_resume_reply(session, state.bitmap); !st) {
            return st;
        }
        for (;;) {
            auto frame = session.recv();
            if (!frame) {
                return fail(frame.error());
            }
            switch (frame->kind) {
                case FrameKind::ChunkData: {
                    auto chunk = check_chunk(*manifest, frame->payload);
                    if (!chunk) {
                        return fail(chunk.error());
                    }
                    std::memcpy(state.partial.data() + offsets[chunk->index], chunk->bytes.data(),
                                chunk->bytes.size());
                    present[chunk->index] = true;
                    (void)state.bitmap.set(chunk->index);
                    ++out.report.chunks_received;
                    out.report.bytes_received += chunk->bytes.size();
                    break;
                }
                case FrameKind::FileComplete:
                    return check_all_present(present);
                case FrameKind::Close:
                    return fail(closed_early());
                default:
                    return fail(unexpected_kind(frame->kind));
            }
        }
    }();

    if (!exchange) {
        if (resume != nullptr) {
            *resume = std::move(state);
        }
        return fail(exchange.error());
    }
    out.report.instant = out.report.chunks_received == 0;
    out.content = std::move(state.partial);
    if (resume != nullptr) {
        *resume = ResumeState{};
    }
    return out;
}

// ---- Streaming receiver ---------------------------------------------------------

Status LandingDestination::seek(std::uint64_t offset) {
    pos_ = offset;
    return {};
}

Status LandingDestination::write_all(ByteView data) {
    if (auto st = zone_.write_at(pos_, data); !st) {
        return st;
    }
    pos_ += data.size();
    return {};
}

Result<std::size_t> LandingDestination::read(std::span<std::uint8_t> out) {
    auto n = zone_.read_at(pos_, out);
    if (n) {
        pos_ += *n;
    }
    return n;
}

namespace {

// What the destination hook decided, in the form the exchange works with.
struct StreamStart {
    ReceiveDestination* dest = nullptr;
    TransferBitmap held{0};
};

StreamStart start_of(DestinationChoice choice, std::uint32_t count) {
    if (auto* d = std::get_if<ReceiveDestination*>(&choice)) return {*d, TransferBitmap(count)};
    if (auto* p = std::get_if<PartlyHeld>(&choice)) {
        if (p->held.total() == count) return {p->destination, std::move(p->held)};
        return {p->destination, TransferBitmap(count)};
    }
    return {nullptr, full_bitmap(count)};
}

// Checks each arriving chunk against the manifest's digest for it, before
// it is written, and while the chunks come in order from the first with
// none held, hashes the whole file in the same pass: with the processor's
// SHA extensions the chunk's and the file's digests run side by side on two
// lanes, for little more than one of them costs.
class ArrivalCheck {
public:
    ArrivalCheck(const Manifest& manifest, bool nothing_held)
        : manifest_(manifest), library_(provider_for(CryptoSuiteId::International)), in_order_(nothing_held) {
        if (!fast_) whole_library_ = library_.digest->hasher();
    }

    // Chunks held before the first arrived: the file's SHA-256 cannot be
    // taken on the way.
    void held_before() { in_order_ = false; }

    // False when the bytes are not the chunk the manifest describes.
    bool matches(std::uint32_t index, ByteView bytes) { return digest_of(index, bytes) == manifest_.sums[index]; }

    // The chunk's SHA-256.
    Digest32 digest_of(std::uint32_t index, ByteView bytes) {
        const bool feed_whole = in_order_ && index == next_;
        Digest32 digest;
        if (fast_) {
            piece_.reset();
            if (feed_whole) sha256::update_both(whole_, piece_, bytes);
            else piece_.update(bytes);
            digest = piece_.finish();
        } else {
            digest = library_.digest->digest(bytes);
            if (feed_whole) whole_library_->update(bytes);
        }
        if (feed_whole) ++next_;
        else in_order_ = false;
        return digest;
    }

    // The file's SHA-256 when every chunk was fed in order.
    std::optional<Digest32> whole() {
        if (!in_order_ || next_ != manifest_.chunk_count()) return std::nullopt;
        return fast_ ? whole_.finish() : whole_library_->finalize();
    }

private:
    const Manifest& manifest_;
    const CryptoProvider library_;
    const bool fast_ = sha256::accelerated();
    sha256::Stream whole_, piece_;
    std::unique_ptr<Hasher> whole_library_;
    std::uint32_t next_ = 0;
    bool in_order_;
};

KestroError digest_mismatch() {
    return KestroError::protocol("接收完成但内容摘要与清单不符：传输途中内容可能被改动或存在磁盘故障");
}

// Whether the chunk digests make up the content the manifest names by its
// identity.
bool identity_matches(const Manifest& m) { return m.digest == to_hex(content_identity(m.size, m.sums)); }

}  // namespace

// One file's exchange on the receiving side, from the destination to the
// last frame.
class StreamReceiver {
public:
    StreamReceiver(SecureSession& session, const StreamHooks& hooks, Manifest manifest)
        : session_(session), hooks_(hooks), m_(std::move(manifest)), arrival_(m_, true) {
        out_.report.manifest.name = m_.name;
    }

    // The destination and the answer to the manifest; once.
    Status start();
    // The exchange to its last frame, started first where it was not.
    Result<StreamReceiveReport> run();

private:
    Status on_chunk(ByteView payload);
    Status on_announced(ByteView payload);
    Status on_offer(ByteView payload);
    // True when the exchange is over.
    Result<bool> on_complete(ByteView payload);
    Result<bool> finish_streamed(ByteView payload);
    // The end of a file whose every chunk was checked on arrival.
    Result<bool> settle_checked();
    Status ask_again(const TransferBitmap& have);
    void finish_checked();
    std::uint32_t count() const { return m_.chunk_count(); }

    SecureSession& session_;
    const StreamHooks& hooks_;
    Manifest m_;
    ReceiveDestination* dest_ = nullptr;
    std::vector<std::uint64_t> offsets_;
    std::vector<bool> present_;  // arrived or held
    std::vector<bool> arrived_;  // streamed files: came over the wire
    std::uint64_t need_ = 0, got_ = 0, reported_ = 0;
    bool by_chunk_ = false;
    // Named by its identity without chunk digests (a sender that remembered
    // a streamed file): the digests are taken as the chunks arrive, and the
    // identity they give must be the manifest's.
    bool derive_sums_ = false;
    bool started_ = false;
    ArrivalCheck arrival_;
    StreamReceiveReport out_;
};

Status StreamReceiver::start() {
    started_ = true;
    if (m_.more && (!hooks_.offered || !hooks_.completed)) {
        return fail(KestroError::protocol("本端不接收分段清单"));
    }
    // Protocol 1 has no identities: its manifests stay exactly as they were.
    if (session_.version() < Frame::kVersion2) m_.by_identity = false;
    if (m_.by_identity && !m_.more && !m_.sums.empty() && !identity_matches(m_)) {
        return fail(KestroError::protocol("清单的内容标识与块摘要不符"));
    }
    auto choice = hooks_.destination(m_);
    if (!choice) return fail(choice.error());
    StreamStart start = start_of(std::move(*choice), count());
    dest_ = start.dest;
    if (m_.more && dest_ == nullptr) return fail(KestroError::invalid_argument("分段文件需要落盘目标"));
    offsets_ = chunk_offsets(m_);
    present_ = flags_of(start.held);
    arrived_.assign(count(), false);
    auto plan = plan_resume(start.held, m_.lens);
    if (!plan) return fail(plan.error());
    out_.report.chunks_held = start.held.count_set();
    out_.report.bytes_held = dest_ != nullptr ? plan->done_bytes : 0;
    // Progress counts what crosses the wire against what has to: bytes held
    // here already are neither. A streamed file's total is its size until
    // its last chunk is offered.
    need_ = dest_ != nullptr ? m_.size - std::min(m_.size, plan->done_bytes) : 0;
    // Chunk digests replace the read-back: nothing that fails its digest is
    // ever written, and the held chunks were checked by the caller.
    by_chunk_ = !m_.sums.empty();
    if (m_.by_identity && !by_chunk_ && dest_ != nullptr) {
        // Nothing can be held: there were no digests to match it against.
        if (out_.report.chunks_held != 0) return fail(KestroError::invalid_argument("按内容标识接收的文件不能从已有数据块开始"));
        m_.sums.assign(count(), Digest32{});
        by_chunk_ = derive_sums_ = true;
    }
    if (out_.report.chunks_held != 0) arrival_.held_before();
    return send_resume_reply(session_, start.held);
}

Status StreamReceiver::on_chunk(ByteView payload) {
    if (dest_ == nullptr) {
        return fail(KestroError::invalid_argument("对方仍在发送数据块，但本次接收声明为秒传（未提供落盘目标）"));
    }
    auto chunk = check_chunk(m_, payload);
    if (!chunk) return fail(chunk.error());
    if (derive_sums_) {
        m_.sums[chunk->index] = arrival_.digest_of(chunk->index, chunk->bytes);
    } else if (by_chunk_ && !arrival_.matches(chunk->index, chunk->bytes)) {
        return fail(KestroError::protocol("块 " + std::to_string(chunk->index) +
                                          " 的内容与清单给出的块摘要不符：传输途中内容可能被改动"));
    }
    if (auto st = dest_->seek(offsets_[chunk->index]); !st) {
        return fail(KestroError::io("定位写盘位置失败：" + st.error().detail));
    }
    if (auto st = dest_->write_all(chunk->bytes); !st) return fail(KestroError::io("写盘失败：" + st.error().detail));
    present_[chunk->index] = arrived_[chunk->index] = true;
    if (hooks_.chunk_written) hooks_.chunk_written(chunk->index);
    ++out_.report.chunks_received;
    out_.report.bytes_received += chunk->bytes.size();
    got_ += chunk->bytes.size();
    if (hooks_.progress && (got_ - reported_ >= kProgressStep || got_ == need_)) {
        hooks_.progress(got_, need_);
        reported_ = got_;
    }
    return {};
}

Status StreamReceiver::on_offer(ByteView payload) {
    if (!m_.more) return fail(unexpected_kind(FrameKind::ResumeQuery));
    auto offer = decode_chunk_offer(payload);
    if (!offer) return fail(offer.error());
    const std::uint32_t first = count();
    if (auto st = extend_manifest(m_, *offer); !st) return st;
    for (std::uint32_t len : offer->lens) offsets_.push_back(offsets_.back() + len);
    auto held = hooks_.offered(m_, first);
    if (!held) return fail(held.error());
    const std::uint32_t n = count() - first;
    if (held->total() != n) return fail(KestroError::invalid_argument("续段的应答位图与块数不符"));
    for (std::uint32_t i = 0; i < n; ++i) {
        present_.push_back(held->is_set(i));
        arrived_.push_back(false);
        if (held->is_set(i)) need_ -= std::min<std::uint64_t>(need_, m_.lens[first + i]);
    }
    if (auto st = send_resume_reply(session_, *held); !st) return st;
    return hooks_.answered ? hooks_.answered() : Status{};
}

void StreamReceiver::finish_checked() {
    out_.verified = out_.checked_by_chunk = true;
    out_.report.instant = out_.report.chunks_received == 0;
}

Status StreamReceiver::ask_again(const TransferBitmap& have) {
    out_.report.restarted = true;
    present_ = flags_of(have);
    return send_resume_reply(session_, have);
}

Result<bool> StreamReceiver::finish_streamed(ByteView payload) {
    if (!payload.empty() || !out_.report.restarted) {
        auto named = decode_stream_end(payload);
        if (!named) return fail(named.error());
        const std::string hex = to_hex(*named);
        if (out_.report.restarted && hex != m_.digest) return fail(digest_mismatch());
        m_.digest = hex;
        m_.by_identity = true;
    }
    if (out_.report.restarted) {
        if (auto st = check_all_present(present_); !st) return fail(st.error());
    } else {
        if (m_.lens_total() != m_.size) {
            return fail(KestroError::resume("对方在 " + std::to_string(m_.lens_total()) + " 字节处结束了分段文件，声明大小 " +
                                            std::to_string(m_.size)));
        }
        // Every chunk is checked against its offered digest, so the content
        // that lands is the one these digests name; the end must name it too.
        if (!identity_matches(m_)) return fail(digest_mismatch());
        TransferBitmap arrived(count());
        for (std::uint32_t i = 0; i < count(); ++i) {
            if (arrived_[i]) (void)arrived.set(i);
        }
        auto outcome = hooks_.completed(m_, arrived);
        if (!outcome) return fail(outcome.error());
        if (std::holds_alternative<AlreadyHeld>(*outcome)) {
            out_.held_at_end = true;
            out_.report.instant = out_.report.chunks_received == 0;
            return true;
        }
        const TransferBitmap& have = std::get<TransferBitmap>(*outcome);
        if (have.total() != count()) return fail(KestroError::invalid_argument("结束时的位图与块数不符"));
        if (!have.is_complete()) {
            if (auto st = ask_again(have); !st) return fail(st.error());
            return false;
        }
    }
    return settle_checked();
}

Result<bool> StreamReceiver::settle_checked() {
    out_.whole = arrival_.whole();
    // The SHA-256 taken on the way is this side's own, for its index, when
    // the sender named the content by its identity.
    const bool named_right = m_.by_identity ? identity_matches(m_) : !out_.whole || to_hex(*out_.whole) == m_.digest;
    if (!named_right) return fail(digest_mismatch());
    finish_checked();
    return true;
}

Result<bool> StreamReceiver::on_complete(ByteView payload) {
    if (m_.more) return finish_streamed(payload);
    if (auto st = check_all_present(present_); !st) return fail(st.error());
    if (dest_ != nullptr && by_chunk_) return settle_checked();
    if (dest_ != nullptr) {
        auto same = destination_matches(*dest_, m_, hooks_.read_back);
        if (!same) return fail(same.error());
        if (!*same) {
            const KestroError mismatch = digest_mismatch();
            // Chunks held before the exchange may be what went wrong (a part
            // file of an earlier attempt that did not reach the disk whole,
            // a copy that changed): once, every chunk comes over the wire
            // instead.
            if (out_.report.chunks_held == 0 || out_.report.restarted || !hooks_.restart_in_full) return fail(mismatch);
            if (auto st = hooks_.restart_in_full(); !st) return fail(mismatch);
            got_ = reported_ = 0;
            need_ = m_.size;
            if (auto st = ask_again(TransferBitmap(count())); !st) return fail(st.error());
            return false;
        }
        out_.verified = true;
    }
    out_.report.instant = out_.report.chunks_received == 0;
    return true;
}

// A later file's manifest, only ever a whole one, only beside a whole
// file with chunk digests: a streamed file's offers and answers must not
// cross it, and the sender of any other file waits for its verdict, which
// must not come after answers to later files.
Status StreamReceiver::on_announced(ByteView payload) {
    if (!hooks_.announced || m_.more || !by_chunk_ || derive_sums_ || session_.version() < Frame::kVersion2) {
        return fail(unexpected_kind(FrameKind::ManifestRequest));
    }
    auto later = manifest_from(session_, payload);
    if (!later) return fail(later.error());
    if (later->more) return fail(KestroError::protocol("分段文件的清单不能提前发来"));
    return hooks_.announced(std::move(*later));
}

Result<StreamReceiveReport> StreamReceiver::run() {
    if (!started_) {
        if (auto st = start(); !st) return fail(st.error());
    }
    for (;;) {
        // Chunks are written from where the session opened them: no copy
        // and no allocation per frame.
        auto got = session_.recv_in_place();
        if (!got) return fail(got.error());
        switch (got->frame.kind) {
            case FrameKind::ChunkData:
                if (auto st = on_chunk(got->payload); !st) return fail(st.error());
                break;
            case FrameKind::ResumeQuery:
                if (auto st = on_offer(got->payload); !st) return fail(st.error());
                break;
            case FrameKind::ManifestRequest:
                if (auto st = on_announced(got->payload); !st) return fail(st.error());
                break;
            case FrameKind::FileComplete: {
                auto done = on_complete(got->payload);
                if (!done) return fail(done.error());
                if (*done) {
                    out_.report.manifest = std::move(m_);
                    return std::move(out_);
                }
                break;
            }
            case FrameKind::Close:
                return fail(closed_early());
            case FrameKind::Error:
                // Protocol 2: the sender's file changed since its manifest.
                // Not a cut: that content is gone, and nothing of it can
                // ever be continued.
                if (session_.version() >= Frame::kVersion2) {
                    return fail(KestroError::resume("对方的文件在发送途中被改动，已放弃此文件：" +
                                                    to_valid_utf8(as_text(got->payload.first(
                                                        std::min(got->payload.size(), kVerdictReasonMax))))));
                }
                return fail(unexpected_kind(got->frame.kind));
            default:
                return fail(unexpected_kind(got->frame.kind));
        }
    }
}

Result<StreamReceiveReport> recv_file_stream(SecureSession& session, const StreamHooks& hooks) {
    auto manifest = recv_manifest(session, hooks.sender_waits);
    if (!manifest) return fail(manifest.error());
    return StreamReceiver(session, hooks, std::move(*manifest)).run();
}

FileReceiver::FileReceiver(SecureSession& session, const StreamHooks& hooks, Manifest manifest)
    : impl_(std::make_unique<StreamReceiver>(session, hooks, std::move(manifest))) {}
FileReceiver::~FileReceiver() = default;
FileReceiver::FileReceiver(FileReceiver&&) noexcept = default;
FileReceiver& FileReceiver::operator=(FileReceiver&&) noexcept = default;

Status FileReceiver::begin() { return impl_->start(); }

Result<StreamReceiveReport> FileReceiver::finish() { return impl_->run(); }

}  // namespace kestro
