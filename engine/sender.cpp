// Sending: the worker frame, outgoing sessions, texts and file batches.
#include "engine/sender.h"

#include <cstdio>
#include <deque>
#include <ctime>
#include <memory>

#include "core/chunk.h"
#include "core/classify.h"
#include "core/hex.h"
#include "core/resume.h"
#include "core/text.h"
#include "crypto/registry.h"
#include "crypto/sha256_lanes.h"
#include "platform/files.h"
#include "engine/batch_files.h"
#include "engine/chunk_runs.h"
#include "engine/digest_cache.h"
#include "engine/file_stream.h"
#include "engine/json.h"
#include "engine/pairing_ops.h"
#include "transport/chunk_offer.h"
#include "transport/transfer.h"

namespace kestro::engine {

namespace {

constexpr std::uint64_t kProgressStep = 4194304;

std::string wrong_device_text(const std::string& addr, const PeerIdent& peer, const Friend& f) {
    return addr + " 上的设备不是所选好友（对方是「" + peer.name + "」，本机记录的是「" + f.name +
           "」）。可能是好友换了 IP，请在联系人里重新添加。";
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A file whose last change is at least this much older than the start of
// its scan shows any later change as a new change time, however coarse the
// file system's clock.
constexpr std::int64_t kSettledSeconds = 3;

// What the file was before the first pass read it.
struct FileStamp {
    platform::FileDetails details;
    bool settled = false;  // last changed well before the scan began
};

std::int64_t whole_seconds(std::int64_t ns) { return ns >= 0 ? ns / 1'000'000'000 : (ns + 1) / 1'000'000'000 - 1; }

std::optional<FileStamp> stamp_of(std::FILE* file) {
    auto d = platform::details_of(::fileno(file));
    if (!d) return std::nullopt;
    return FileStamp{*d, whole_seconds(d->ctime_ns) + kSettledSeconds < whole_seconds(realtime_ns())};
}

// The receiver holds every chunk, and nothing about the file has changed
// since before the first pass: its size, identity and both times are as they
// were, and its change time (which no program can set back) was already old
// when the scan began, so a write since would show. The second pass would
// then cut exactly the chunks of the manifest and send none of them.
bool unchanged_and_held(const std::optional<FileStamp>& before, std::FILE* file, const Manifest& manifest,
                        const TransferBitmap& have) {
    if (!before || !before->settled) return false;
    if (have.total() != manifest.chunk_count() || have.count_set() != manifest.chunk_count()) return false;
    auto now = stamp_of(file);
    return now && now->details.stamp == before->details.stamp && now->details.stamp.size == manifest.size &&
           now->details.ctime_ns == before->details.ctime_ns;
}

// Second pass: sends what the receiver lacks and checks the file still
// matches the manifest chunk by chunk.
Result<std::uint64_t> send_missing(Shared& shared, SecureSession& session, std::FILE* file, const Manifest& manifest,
                                   const TransferBitmap& have) {
    StreamChunker chunker = StreamChunker::over_file(file, ChunkerConfig::standard());
    ChunkPayload payload;
    std::uint64_t sent = 0, skipped = 0, mark = kProgressStep;
    std::uint32_t index = 0;
    const std::uint32_t declared = manifest.chunk_count();
    while (true) {
        if (shared.closing.load()) return fail(KestroError::policy("已被用户取消"));
        auto chunk = chunker.next();
        if (!chunk) return fail(chunk.error());
        if (!*chunk) break;
        std::size_t len = (*chunk)->bytes.size();
        if (index >= declared) {
            return fail(
                give_up_changed(session, "内容在传输开始后被追加了数据，已中止以免发出与清单不符的内容"));
        }
        if (len != manifest.lens[index]) {
            return fail(give_up_changed(session, "内容在扫描后被改动：第 " + std::to_string(index) + " 块长度 " +
                                        std::to_string(len) + " 与清单声明的 " + std::to_string(manifest.lens[index]) +
                                        " 不符，已中止"));
        }
        if (index < have.total() && have.is_set(index)) {
            skipped += len;
        } else {
            auto area = payload.chunk_area(len);
            std::copy((*chunk)->bytes.begin(), (*chunk)->bytes.end(), area.begin());
            if (auto r = send_chunk(session, index, payload); !r) return fail(r.error());
            sent += len;
            std::uint64_t need = manifest.size > skipped ? manifest.size - skipped : 0;
            if (sent >= mark || sent == need) {
                shared.emit(EventKind::Progress, {}, {}, static_cast<std::int64_t>(sent),
                            static_cast<std::int64_t>(need));
                mark = sent + kProgressStep;
            }
        }
        ++index;
    }
    if (index < declared) {
        return fail(give_up_changed(session, "内容在扫描后被截断：实际 " + std::to_string(index) + " 块，清单声明 " +
                                    std::to_string(declared) + " 块，已中止"));
    }
    return sent;
}

// Second pass for a file the receiver partly holds: only the chunks it
// lacks are read, at their offsets, and each must still hash to the digest
// the first pass took, or the file changed since and nothing more is sent.
// What the receiver holds it checked against those same digests, so the
// file it assembles is the scanned one, whatever happened to the rest of
// this file since.
Result<std::uint64_t> send_lacking(Shared& shared, SecureSession& session, std::FILE* file, const Manifest& manifest,
                                   const std::vector<Digest32>& sums, const TransferBitmap& have) {
    const CryptoProvider sha256 = provider_for(CryptoSuiteId::International);
    const std::vector<std::uint64_t> offsets = chunk_offsets(manifest);
    const int fd = ::fileno(file);
    ChunkPayload payload;
    auto plan = plan_resume(have, manifest.lens);
    if (!plan) return fail(plan.error());
    const std::uint64_t need = plan->missing_bytes;
    std::uint64_t sent = 0, mark = kProgressStep;
    for (std::uint32_t i = 0; i < manifest.chunk_count(); ++i) {
        if (have.is_set(i)) continue;
        if (shared.closing.load()) return fail(KestroError::policy("已被用户取消"));
        auto area = payload.chunk_area(manifest.lens[i]);
        auto n = platform::read_at(fd, offsets[i], area);
        if (!n) return fail(KestroError::io("读取待发送数据失败：" + n.error().detail));
        if (*n != area.size() || sha256.digest->digest(area) != sums[i]) {
            return fail(
                give_up_changed(session, "内容在扫描后被改动：第 " + std::to_string(i) + " 块与清单不符，已中止"));
        }
        if (auto r = send_chunk(session, i, payload); !r) return fail(r.error());
        sent += area.size();
        if (sent >= mark || sent == need) {
            shared.emit(EventKind::Progress, {}, {}, static_cast<std::int64_t>(sent), static_cast<std::int64_t>(need));
            mark = sent + kProgressStep;
        }
    }
    return sent;
}

// The slowest disk a receiver's read-back is allowed to be on.
constexpr std::uint64_t kSlowestReadBack = 4u << 20;  // bytes per second

std::chrono::milliseconds read_back_allowance(std::uint64_t file_size) {
    return std::chrono::milliseconds(file_size / (kSlowestReadBack / 1000));
}

// A file of the batch, read or not yet.
struct Prepared {
    std::string path;
    std::string name;
    std::optional<FileStamp> before;
    FirstPass pass;
    // The pass above is known (read whole, or remembered); otherwise the
    // file is read as it is sent.
    bool read = false;
    // Equal times prove a file unwritten only where the change time is real
    // (not on FAT, exFAT or a network share): elsewhere the file is read
    // whole for every send, and its second pass is never skipped.
    bool real_change_time = false;
    // The file's entry among the remembered digests, found or made for this
    // send; dropped when the file does not get through.
    std::optional<DigestKey> remembered;
    // Its manifest went out ahead, while an earlier file waited for its
    // answer (protocol 2, small files only).
    std::optional<Manifest> announced;
};

// The manifest as this session may carry it: chunk digests go to a
// protocol-2 receiver only, and only while they fit in one frame (beyond
// some 20 GiB of content the file is still sent, just without them).
Manifest manifest_for(const SecureSession& session, Prepared& file_pass) {
    FirstPass& pass = file_pass.pass;
    Manifest manifest{file_pass.name, pass.size, std::move(pass.digest_hex), std::move(pass.lens), {}};
    manifest.by_identity = pass.by_identity;
    if (session.version() >= Frame::kVersion2 && !pass.sums.empty()) {
        manifest.sums = pass.sums;
        if (manifest.encode().size() > Frame::kMaxPayload) manifest.sums.clear();
    }
    return manifest;
}

Result<FilePtr> open_for_reading(const std::string& path) {
    FilePtr file(platform::open_stream(path_from_utf8(path), "rb"));
    if (!file) return fail(KestroError::io("打开文件失败（" + path + "）：" + KestroError::from_errno(errno).detail));
    return file;
}

// A read of the whole file is remembered only when it read one settled
// version of it.
void remember_read(const Shared& shared, Prepared& p, int fd, const std::optional<DigestKey>& key,
                   std::int64_t read_start, const Manifest& read) {
    if (key && settled_at(*key, read_start) && digest_key_of(fd) == key) {
        shared.digests->remember(*key, RememberedDigest{read.digest, read.lens, read.by_identity});
        p.remembered = key;
    }
}

// The file's key among the remembered digests, where they can be trusted.
std::optional<DigestKey> remembered_key(const Shared& shared, const Prepared& p, int fd) {
    return p.real_change_time && shared.digests ? digest_key_of(fd) : std::nullopt;
}

// A file's read begun: the file stamped as it is now, its key among the
// remembered digests, and when the read started.
struct Reading {
    int fd = -1;
    std::optional<DigestKey> key;
    std::int64_t start = 0;
};

Reading begin_reading(const Shared& shared, Prepared& p, std::FILE* file) {
    p.before = stamp_of(file);
    if (p.before && !p.real_change_time) p.before->settled = false;
    const int fd = ::fileno(file);
    return Reading{fd, remembered_key(shared, p, fd), realtime_ns()};
}

// The rest of a file whose first run (maybe none) is read: the file counts
// as read, and is remembered where its read may be.
Status read_rest(const Shared& shared, Prepared& p, const Reading& reading, ChunkRun first, ChunkRuns& runs) {
    auto pass = scan_rest(std::move(first), runs);
    if (!pass) return fail(pass.error());
    remember_read(shared, p, reading.fd, reading.key, reading.start,
                  Manifest{{}, pass->size, pass->digest_hex, pass->lens, {}});
    p.pass = std::move(*pass);
    p.read = true;
    return {};
}

// Stamps the file and looks it up among the remembered digests; with
// `read_now`, a file not found there is read whole at once.
Result<Prepared> prepare_file(const Shared& shared, const BatchFile& chosen, bool read_now) {
    const std::string& path = chosen.path;
    auto file = open_for_reading(path);
    if (!file) return fail(file.error());
    Prepared p{path, chosen.name, {}, {}, false, platform::keeps_change_time(path_from_utf8(path)), {}, {}};
    // A file sent before and provably unchanged since is not read at all.
    const Reading reading = begin_reading(shared, p, file->get());
    const std::optional<DigestKey>& key = reading.key;
    if (key) {
        // A content identity means nothing to a protocol-1 peer, which is
        // when a file is read before the connection.
        if (auto known = shared.digests->find(*key); known && !(read_now && known->by_identity)) {
            p.pass = FirstPass{key->size, std::move(known->lens), std::move(known->digest_hex), {}, known->by_identity};
            p.read = true;
            p.remembered = key;
            return p;
        }
    }
    if (!read_now) return p;
    ChunkRuns runs(file->get(), shared.closing);
    if (auto st = read_rest(shared, p, reading, ChunkRun{}, runs); !st) return fail(st.error());
    return p;
}

// A file that did not get through is read afresh next time: the receiver
// may have refused it because its content is no longer what was remembered
// (an edit of the same size that left every time as it was).
void forget_remembered(const Shared& shared, const Prepared& failed, const Prepared* before) {
    if (!shared.digests) return;
    for (const Prepared* p : {&failed, before}) {
        if (p && p->remembered) shared.digests->forget(*p->remembered);
    }
    // A cache that cannot be written still forgot the entry for this run.
    (void)shared.digests->save();
}

// Reports a file delivered; gives its chat entry.
ChatMsg delivered(Shared& shared, const Friend& f, const Prepared& file, std::uint64_t wire) {
    const bool instant = wire == 0;
    shared.emit(EventKind::FileDone, file.name, file.path, static_cast<std::int64_t>(wire), instant ? 1 : 0);
    return ChatMsg{f.device_id, ChatSide::Me, ChatKind::File, file.name, instant ? "delivered" : "sent", now_ms(), {}};
}

// At most this many files of a batch wait for their verdicts while the next
// ones go out (protocol 2); then the sender asks for the verdicts and waits.
constexpr std::size_t kFilesInFlight = 128;

// The files whose chunks are all sent and whose verdicts have not come yet.
// The receiver answers in file order, so each verdict is the oldest's.
class InFlight {
public:
    InFlight(Shared& shared, SecureSession& session, const Friend& f) : shared_(shared), session_(session), f_(f) {}

    void add(Prepared& file, std::uint64_t wire) {
        files_.push_back({&file, wire});
        bytes_ += file.pass.size;
    }
    bool full() const { return files_.size() >= kFilesInFlight; }
    std::size_t size() const { return files_.size(); }
    std::uint64_t bytes() const { return bytes_; }
    // The file a failing verdict named, once one did.
    Prepared* refused() const { return refused_; }

    // One verdict (or Error frame) read while waiting for something else.
    // With no file waiting, it can only be the refusal of the current file.
    Status take(const Frame& frame) {
        if (files_.empty()) {
            if (auto st = verdict_of(frame); !st) return st;
            return fail(KestroError::protocol("期望 ResumeReply，实际 ManifestResponse"));
        }
        const Waiting w = files_.front();
        files_.pop_front();
        bytes_ -= w.file->pass.size;
        if (auto st = verdict_of(frame); !st) {
            chats_.push_back(ChatMsg{f_.device_id, ChatSide::Me, ChatKind::File, w.file->name, "failed", now_ms(), {}});
            refused_ = w.file;
            record();
            return st;
        }
        chats_.push_back(delivered(shared_, f_, *w.file, w.wire));
        return {};
    }

    // Writes the chat entries of the files answered so far, in one save of
    // the log rather than one per file.
    void record() { push_chats(shared_, std::exchange(chats_, {})); }

    // Waits for every outstanding verdict. `ask` first tells the receiver
    // that the sender waits: it answers the files it holds only then, when
    // a group of them is full, or after the batch's last file.
    Status settle(bool ask, std::chrono::milliseconds base_wait) {
        if (files_.empty()) return {};
        if (ask) {
            if (auto st = send_keep_alive(session_); !st) return st;
        }
        (void)session_.set_read_timeout(base_wait + read_back_allowance(bytes_));
        while (!files_.empty()) {
            auto frame = session_.recv();
            if (!frame) return fail(frame.error());
            if (frame->kind == FrameKind::KeepAlive) continue;
            if (auto st = take(*frame); !st) return st;
        }
        record();
        return {};
    }

private:
    struct Waiting {
        Prepared* file = nullptr;
        std::uint64_t wire = 0;
    };
    Shared& shared_;
    SecureSession& session_;
    const Friend& f_;
    std::deque<Waiting> files_;
    std::uint64_t bytes_ = 0;
    Prepared* refused_ = nullptr;
    std::vector<ChatMsg> chats_;
};

// `verdict_wait`: how long the receiver may take over the digest check and
// commit of this file (protocol 2). A file with chunk digests joins the
// files in flight once its chunks are sent; the next one goes out at once.
// `while_waiting` runs once the manifest of a file that goes in flight is
// out, before its answer is awaited.
Status send_prepared(Shared& shared, SecureSession& session, Prepared& file_pass, const Friend& f,
                     std::chrono::milliseconds verdict_wait, InFlight& in_flight,
                     const std::function<Status()>& while_waiting) {
    const std::string& name = file_pass.name;
    const std::string& path = file_pass.path;
    auto file = open_for_reading(path);
    if (!file) return fail(file.error());
    const bool ahead = file_pass.announced.has_value();
    const Manifest manifest = ahead ? *std::exchange(file_pass.announced, std::nullopt) : manifest_for(session, file_pass);
    const bool v2 = session.version() >= Frame::kVersion2;
    // The friend's id tells the host whose conversation shows the transfer.
    shared.emit(EventKind::FileStarted, name, f.device_id, 0, static_cast<std::int64_t>(manifest.size));
    if (!ahead) {
        if (auto r = send_manifest(session, manifest); !r) return r;
    }
    // Only a file that goes in flight may have later files announced behind
    // it: the answers to them come before any verdict this side waits for.
    if (v2 && !manifest.sums.empty()) {
        if (auto r = while_waiting(); !r) return r;
    }
    auto have = recv_resume_reply(session, manifest.chunk_count(),
                                  [&](const Frame& frame) { return in_flight.take(frame); });
    if (!have) return fail(have.error());
    // Content the receiver already holds is not read a second time when the
    // file provably did not change; any doubt and the second pass runs with
    // its checks. When it holds part of the file, and the first pass took
    // every chunk's digest, only the chunks it lacks are read.
    const std::vector<Digest32>& sums = file_pass.pass.sums;
    const std::uint32_t held = have->count_set();
    const bool partly_held = held > 0 && held < manifest.chunk_count() && sums.size() == manifest.chunk_count();
    auto sent = unchanged_and_held(file_pass.before, file->get(), manifest, *have)
                    ? Result<std::uint64_t>(0)
                : partly_held ? send_lacking(shared, session, file->get(), manifest, sums, *have)
                              : send_missing(shared, session, file->get(), manifest, *have);
    if (!sent) return fail(sent.error());
    if (auto r = send_file_complete(session); !r) return r;
    std::uint64_t wire = *sent;
    if (v2 && !manifest.sums.empty()) {
        in_flight.add(file_pass, wire);
        return {};
    }
    // Protocol 2: the file counts as delivered only once the receiver says
    // it checked and committed it; until then it may still fail there.
    if (v2) {
        (void)session.set_read_timeout(verdict_wait);
        auto delivered = [&]() -> Status {
            auto outcome = recv_file_outcome(session, manifest.chunk_count());
            if (!outcome) return fail(outcome.error());
            if (!*outcome) return {};
            // What the receiver started from failed its digest check: the
            // whole file once more, then its verdict (a second request for
            // chunks is refused there as a protocol error).
            shared.emit(EventKind::Notice, "对方续传或复用的数据校验失败，正在完整重发：" + name);
            std::rewind(file->get());
            auto again = send_missing(shared, session, file->get(), manifest, **outcome);
            if (!again) return fail(again.error());
            wire += *again;
            if (auto r = send_file_complete(session); !r) return r;
            return recv_file_verdict(session);
        }();
        if (!delivered) {
            in_flight.record();
            push_chat(shared, f.device_id, ChatSide::Me, ChatKind::File, name, "failed");
            return delivered;
        }
    }
    in_flight.record();
    push_chats(shared, {delivered(shared, f, file_pass, wire)});
    return {};
}

// The file did not change while it was streamed: the same file, size and
// times as when it was opened, and exactly that many bytes read.
bool unchanged_while_read(const std::optional<FileStamp>& before, std::FILE* file, std::uint64_t read) {
    auto now = stamp_of(file);
    return before && now && now->details.stamp == before->details.stamp &&
           now->details.ctime_ns == before->details.ctime_ns && read == before->details.stamp.size;
}

// The end of a streamed file and the receiver's answer: its verdict, or
// the chunks it could not take from what it holds after all, which are
// read again (each checked against the digest it was offered with) and
// sent before the verdict.
Result<std::uint64_t> finish_streamed(Shared& shared, SecureSession& session, std::FILE* file,
                                      const StreamedFile& streamed, std::chrono::milliseconds verdict_wait) {
    const Manifest& m = streamed.manifest;
    if (auto st = send_stream_end(session, streamed.identity); !st) return fail(st.error());
    (void)session.set_read_timeout(verdict_wait);
    auto outcome = recv_file_outcome(session, m.chunk_count());
    if (!outcome) return fail(outcome.error());
    if (!*outcome) return streamed.wire;
    auto again = send_lacking(shared, session, file, m, m.sums, **outcome);
    if (!again) return fail(again.error());
    if (auto st = send_file_complete(session); !st) return fail(st.error());
    if (auto st = recv_file_verdict(session); !st) return fail(st.error());
    return streamed.wire + *again;
}

// A file not read before: cut and hashed as it is sent. One that ends
// within its first run (or goes to a protocol-1 peer, which needs the whole
// manifest first) is read to its end and sent like any file read before.
Status send_as_read(Shared& shared, SecureSession& session, Prepared& file_pass, const Friend& f,
                    std::chrono::milliseconds verdict_wait, InFlight& in_flight,
                    const std::function<Status()>& while_waiting) {
    auto file = open_for_reading(file_pass.path);
    if (!file) return fail(file.error());
    const Reading reading = begin_reading(shared, file_pass, file->get());
    ChunkRuns runs(file->get(), shared.closing);
    auto first = runs.next(kStreamRunBytes, true);
    if (!first) return fail(first.error());
    if (runs.ended() || session.version() < Frame::kVersion2 || !file_pass.before) {
        if (auto st = read_rest(shared, file_pass, reading, std::move(*first), runs); !st) return st;
        return send_prepared(shared, session, file_pass, f, verdict_wait, in_flight, while_waiting);
    }
    const std::uint64_t size = file_pass.before->details.stamp.size;
    shared.emit(EventKind::FileStarted, file_pass.name, f.device_id, 0, static_cast<std::int64_t>(size));
    auto streamed = stream_chunks(shared, session, file_pass.name, size, runs, std::move(*first),
                                  [&](const Frame& frame) { return in_flight.take(frame); });
    if (!streamed) return fail(streamed.error());
    if (!unchanged_while_read(file_pass.before, file->get(), streamed->manifest.lens_total())) {
        return fail(give_up_changed(session, "内容在发送途中被改动，已中止以免发出与磁盘上不同的内容"));
    }
    auto wire = finish_streamed(shared, session, file->get(), *streamed, verdict_wait);
    in_flight.record();
    if (!wire) {
        push_chat(shared, f.device_id, ChatSide::Me, ChatKind::File, file_pass.name, "failed");
        return fail(wire.error());
    }
    remember_read(shared, file_pass, reading.fd, reading.key, reading.start, streamed->manifest);
    push_chats(shared, {delivered(shared, f, file_pass, *wire)});
    return {};
}

// At most this many files' manifests go out ahead of the file that waits
// for its answer: enough that the receiver always has the next one to
// prepare while this side reads the one after.
constexpr std::size_t kFilesAhead = 8;

// Announces the files after the one waiting for its answer: each read
// whole and its manifest sent, in order, until one is not small, was read
// before (remembered), or the window is full. The receiver prepares them
// while this side waits, and this side reads them while the receiver
// prepares: the two no longer take turns for every small file.
class Announcer {
public:
    Announcer(Shared& shared, SecureSession& session, std::vector<Prepared>& files, const InFlight& in_flight)
        : shared_(shared), session_(session), files_(files), in_flight_(in_flight) {}

    Status announce_after(std::size_t current) {
        next_ = std::max(next_, current + 1);
        while (next_ < files_.size() && next_ != not_ahead_ && next_ - current <= kFilesAhead &&
               in_flight_.size() + (next_ - current) < kFilesInFlight && !shared_.stop.load()) {
            auto ahead = announce(files_[next_]);
            if (!ahead) return fail(ahead.error());
            if (!*ahead) {
                // Not tried again: the files after it wait for its turn.
                not_ahead_ = next_;
                break;
            }
            ++next_;
        }
        return {};
    }

private:
    // A small file, neither remembered nor read yet: only such a file's
    // manifest carries every chunk's digest and is landed in a group.
    static bool small_and_unread(const Prepared& p) {
        return !p.read && p.before && p.before->details.stamp.size < kStreamRunBytes;
    }

    // A file that cannot be opened or read is not announced: its turn
    // comes, and the failure is reported as its own.
    Result<bool> announce(Prepared& p) {
        if (session_.version() < Frame::kVersion2 || !small_and_unread(p)) return false;
        auto file = open_for_reading(p.path);
        if (!file) return false;
        const Reading reading = begin_reading(shared_, p, file->get());
        ChunkRuns runs(file->get(), shared_.closing);
        auto first = runs.next(kStreamRunBytes, true);
        // Grown past one run since it was looked at: sent as it is read,
        // when its turn comes.
        if (!first || !runs.ended() || !p.before) return false;
        if (!read_rest(shared_, p, reading, std::move(*first), runs)) return false;
        Manifest m = manifest_for(session_, p);
        // Too many chunks for their digests to fit: not one for a group.
        if (m.sums.empty()) {
            p.pass.digest_hex = std::move(m.digest);
            p.pass.lens = std::move(m.lens);
            return false;
        }
        if (auto st = send_manifest(session_, m); !st) return fail(st.error());
        p.announced = std::move(m);
        return true;
    }

    Shared& shared_;
    SecureSession& session_;
    std::vector<Prepared>& files_;
    const InFlight& in_flight_;
    std::size_t next_ = 0;
    std::size_t not_ahead_ = ~std::size_t{0};  // the file that stopped the announcing
};

}  // namespace

Result<Outgoing> begin_outgoing(Shared& shared, const platform::SocketAddr& address) {
    std::string addr = address.to_string();
    const std::uint8_t highest = shared.protocol.load();
    std::uint8_t version = shared.peer_versions.first_offer(addr, highest);
    // At most one second attempt, in either direction: down to 1 after an
    // authentic protocol-1 answer, up to 2 after a direct protocol-1 dial
    // failed (the peer may have been updated, or a beacon lied).
    bool second = false;
    for (;;) {
        shared.emit(EventKind::Notice, "正在连接 " + addr + " …");
        // Freeing the engine must not wait for a host that does not answer.
        auto stream = platform::TcpStream::connect_cancellable(address, shared.closing);
        if (!stream) return fail(KestroError::io("连接失败（" + addr + "）：" + stream.error().detail));
        SocketWatch watch = shared.watch(*stream, Lane::Worker);
        shared.emit(EventKind::PeerConnected, addr);
        auto opened = open_session(shared.identity().suite, std::move(*stream), true, version);
        if (!opened) return fail(opened.error());
        auto peer = exchange_intro(shared, opened->session);
        if (!peer) {
            // Only an authentic protocol-1 answer earns the retry; whether a
            // friend may be served over 1 is judged after the introductions
            // (a friend pinned at 2 is refused there, and a peer that says
            // it speaks 2 is refused in any protocol-1 session).
            if (!second && version > Frame::kVersion1 && opened->session.peer_offered_v1()) {
                shared.emit(EventKind::Notice, "对方只支持协议 1，改用协议 1 重新连接…");
                shared.peer_versions.saw_only_v1(addr);
                version = Frame::kVersion1;
                second = true;
                continue;
            }
            return fail(peer.error());
        }
        if (downgraded(shared, *peer)) {
            if (second) return fail(refuse_downgrade(shared, *peer).error());
            shared.peer_versions.saw_v2(addr);
            version = highest;
            second = true;
            continue;
        }
        if (peer->proto >= Frame::kVersion2) shared.peer_versions.saw_v2(addr);
        return Outgoing{std::move(*opened), std::move(*peer), std::move(watch)};
    }
}

Status send_files_to(Shared& shared, const std::vector<std::string>& paths, const platform::SocketAddr& address,
                     const Friend& f) {
    // A protocol-1 receiver needs each file's whole manifest before its
    // chunks and allows a silent sender only so long, and reading a large
    // file from a slow disk takes longer than that: for such a peer every
    // file is read through once before the connection opens. A protocol-2
    // receiver gets each file as it is read, never more than one run of
    // chunks between two frames.
    const bool read_first = shared.protocol.load() < Frame::kVersion2 ||
                            shared.peer_versions.known_only_v1(address.to_string());
    auto files = batch_files(paths);
    if (!files) return fail(files.error());
    std::vector<Prepared> prepared;
    prepared.reserve(files->size());
    if (shared.digests) shared.digests->load_once();
    for (const auto& chosen : *files) {
        if (shared.stop.load()) return fail(KestroError::policy("已被用户取消"));
        auto p = prepare_file(shared, chosen, read_first);
        if (!p) return fail(p.error());
        prepared.push_back(std::move(*p));
    }
    // A cache that cannot be written only costs the next send a scan.
    if (shared.digests) (void)shared.digests->save();
    auto out = begin_outgoing(shared, address);
    if (!out) return fail(out.error());
    SecureSession& session = out->opened.session;
    if (out->peer.device_id != f.device_id) {
        return fail(KestroError::policy(wrong_device_text(address.to_string(), out->peer, f)));
    }
    if (auto r = key_confirm_as_initiator(shared, session, out->opened.outcome, out->peer); !r) return r;
    (void)session.set_read_timeout(shared.exchange_timeout);
    (void)session.set_write_timeout(shared.exchange_timeout);
    shared.emit(EventKind::Notice, "身份确认通过，开始发送…");
    if (auto r = send_batch_start(session, static_cast<std::uint32_t>(prepared.size())); !r) return r;
    const bool verdicts = session.version() >= Frame::kVersion2;
    InFlight in_flight(shared, session, f);
    // The file a failure concerns loses its remembered digest, for the
    // receiver may have refused it for content no longer as remembered.
    auto failed = [&](Prepared* current, Status r) {
        // A protocol-1 receiver's refusal arrives while the next file
        // waits for its answer: it may concern the file before.
        const bool first = current == &prepared.front();
        in_flight.record();
        if (Prepared* named = in_flight.refused()) forget_remembered(shared, *named, nullptr);
        else forget_remembered(shared, *current, verdicts || first ? nullptr : current - 1);
        return r;
    };
    std::uint64_t previous_size = 0;
    Announcer announcer(shared, session, prepared, in_flight);
    for (auto& file : prepared) {
        const std::size_t at = static_cast<std::size_t>(&file - prepared.data());
        // Files announced ahead are sent first: the receiver is under way
        // with them and expects nothing else.
        if (shared.stop.load() && !file.announced) {
            // A stop lets the files already sent finish: they get their verdicts.
            if (auto r = in_flight.settle(true, shared.exchange_timeout); !r) return failed(&file, r);
            return fail(KestroError::policy("已被用户取消"));
        }
        if (in_flight.full()) {
            if (auto r = in_flight.settle(true, shared.exchange_timeout); !r) return failed(&file, r);
        }
        // The receiver answers the next manifest only after it has read the
        // previous file back for its digest check: a large file on a slow
        // disk is work, not silence. A receiver that says nothing beyond
        // that allowance is still dropped.
        // Under protocol 2 that read-back is answered by the file's verdict
        // instead; what the receiver may do first is commit the files in
        // flight.
        (void)session.set_read_timeout(shared.exchange_timeout +
                                       read_back_allowance(verdicts ? in_flight.bytes() : previous_size));
        // A remembered identity is no name a protocol-1 peer knows: such a
        // file is read after all.
        if (file.read && file.pass.by_identity && !verdicts) file.read = false;
        const std::uint64_t size = file.read || !file.before ? file.pass.size : file.before->details.stamp.size;
        const auto verdict_wait = shared.exchange_timeout + read_back_allowance(size);
        auto ahead = [&] { return verdicts ? announcer.announce_after(at) : Status{}; };
        if (auto r = file.read ? send_prepared(shared, session, file, f, verdict_wait, in_flight, ahead)
                               : send_as_read(shared, session, file, f, verdict_wait, in_flight, ahead);
            !r) {
            return failed(&file, r);
        }
        previous_size = file.pass.size;
    }
    // The receiver commits what it holds after the batch's last file itself.
    if (auto r = in_flight.settle(false, shared.exchange_timeout); !r) return failed(&prepared.back(), r);
    // Files read as they were sent are remembered only now.
    if (shared.digests && !read_first) (void)shared.digests->save();
    (void)session.send(FrameKind::Close, kControlStream, {});
    session.close();
    shared.emit(EventKind::BatchDone, {}, {}, static_cast<std::int64_t>(prepared.size()));
    shared.emit(EventKind::Refresh);
    return {};
}

}  // namespace kestro::engine
