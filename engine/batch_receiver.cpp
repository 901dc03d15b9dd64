// The receiving end of a file batch: instant transfer from the dedup store,
// landing in category folders, verification, indexing.
#include "engine/batch_receiver.h"

#include "core/text.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <system_error>
#include <thread>

#include "core/adaptive.h"
#include "core/classify.h"
#include "core/storage.h"
#include "crypto/registry.h"
#include "dedup/store.h"
#include "engine/chunk_reuse.h"
#include "engine/pairing_ops.h"
#include "engine/partials.h"
#include "platform/files.h"
#include "transport/content_identity.h"
#include "transport/transfer.h"

namespace kestro::engine {

namespace {

constexpr std::uint64_t kProgressStep = 4194304;

// Plans the landing of a file that is not held: category folder, cleaned
// relative path, a free name, and its part file.
Result<LandingZone> prepare_landing(const fs::path& data_root, const Manifest& manifest) {
    fs::path planned = plan_destination(data_root, manifest.name, true, true);
    // The name is free when neither the file nor its part file is there; it
    // is taken by creating the part file, which fails when another reception
    // (in this process or another on the data root) created it since the
    // look. Then the next free name is tried.
    for (int attempt = 1;; ++attempt) {
        fs::path final_path = unique_within(
            planned, [](const fs::path& p) { return path_occupied(p) || path_occupied(part_path_for(p)); });
        std::error_code ec;
        fs::create_directories(final_path.parent_path(), ec);
        if (ec) {
            return fail(KestroError::io("创建目录失败（" + final_path.parent_path().string() + "）：" +
                                        KestroError::from_error_code(ec).detail));
        }
        auto zone = LandingZone::create(final_path);
        if (zone || attempt == 8 || !path_occupied(part_path_for(final_path))) return zone;
    }
}

// The digest check hashes the part file through the entry builder, which cuts
// and hashes the chunks in the same pass: the entry describes exactly the
// verified bytes that now sit under the final name, and the saved file is
// not read a third time.
class IndexingDigest final : public ReadBackDigest {
public:
    IndexingDigest(EntryBuilder& builder, bool& done) : builder_(builder), done_(done) {}
    void update(ByteView block) override { builder_.feed(block); }
    Digest32 finish() override {
        done_ = true;
        return builder_.digest();
    }

private:
    EntryBuilder& builder_;
    bool& done_;
};

// The landing part file, given up as soon as the receive loop is told to
// stop: the digest check reads a large file back for a while, and neither
// kestro_gui_stop nor freeing the engine may wait for that.
class StoppableDestination final : public ReceiveDestination {
public:
    StoppableDestination(LandingZone& zone, const Shared& shared) : inner_(zone), shared_(shared) {}
    Status seek(std::uint64_t offset) override { return inner_.seek(offset); }
    Status write_all(ByteView data) override {
        if (stopping()) return fail(cancelled());
        return inner_.write_all(data);
    }
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (stopping()) return fail(cancelled());
        return inner_.read(out);
    }

private:
    bool stopping() const { return shared_.stop.load() || shared_.closing.load(); }
    static KestroError cancelled() { return KestroError::policy("已被用户取消"); }
    LandingDestination inner_;
    const Shared& shared_;
};

// The content a manifest offers, when a copy of it is on disk here: by the
// file's SHA-256, or by the content identity its chunk digests give (the
// key of content that landed without its SHA-256 being taken).
const ObjectEntry* held_whole(const ObjectStore& store, const Manifest& m) {
    if (auto digest = digest_from_hex(m.digest)) {
        if (const ObjectEntry* held = store.instant_transfer(*digest)) return held;
    }
    if (m.sums.empty()) return nullptr;
    return store.instant_transfer(content_identity(m.size, m.sums));
}

// The entry of a file whose every chunk was checked against the manifest's
// chunk digests: those digests and lengths describe exactly the bytes that
// landed. Keyed by the file's SHA-256 when it was taken on the way in, and
// otherwise by the content identity, never by a digest nobody checked.
ObjectEntry entry_of_checked(const Manifest& m, const StreamReceiveReport& received, const fs::path& final_path) {
    ObjectEntry e;
    e.name = m.name;
    e.chunk_digests = m.sums;
    e.chunk_lengths = m.lens;
    e.landing_path = path_to_utf8(final_path);
    e.digest = received.whole.value_or(content_identity(m.size, m.sums));
    e.size = m.size;
    return e;
}

// A landed file whose SHA-256 is still to be taken, and how it was found
// right after its commit.
struct LandedUnhashed {
    fs::path path;
    std::optional<platform::FileStamp> committed;
};

// A file that landed partly from chunks held here was checked chunk by
// chunk, which gives no SHA-256 of the whole file; older senders and
// remembered digests name content by it. It is read once, after the sender
// has its verdict, so that the sender does not wait for it, and only for
// that digest, on one lane: its chunks and their digests are the checked
// ones, as long as the file is still as it was at its commit (`committed`).
// One changed since is indexed as it now is, read and cut whole. A stop, or
// a file that cannot be read, leaves the entry keyed by its content identity.
ObjectEntry entry_after_delivery(const Shared& shared, const Manifest& m, const StreamReceiveReport& received,
                                 const LandedUnhashed& landed) {
    auto go = [&] { return !shared.stop.load() && !shared.closing.load(); };
    const auto before = platform::stamp_of(landed.path);
    if (before && landed.committed && *before == *landed.committed) {
        auto whole = digest_file(landed.path, *provider_for(CryptoSuiteId::International).digest, go);
        if (whole && platform::stamp_of(landed.path) == before) {
            ObjectEntry e = entry_of_checked(m, received, landed.path);
            e.digest = *whole;
            return e;
        }
    }
    auto reread = entry_for_landed_file(m.name, landed.path, go);
    if (reread) return std::move(*reread);
    return entry_of_checked(m, received, landed.path);
}

// The record of a kept part is brought up to date this often while chunks
// arrive, so a receiver that is killed loses at most this much.
constexpr std::uint64_t kRecordStep = std::uint64_t{8} << 20;
// A receiver copying held chunks tells the sender it is still there.
constexpr auto kKeepAliveEvery = std::chrono::seconds(2);

// The landing of a file that is not held whole: its part file, the chunks
// the part file holds, and (for a file large enough) the record that lets a
// reception cut off now continue later.
class Incoming {
public:
    Incoming(Shared& shared, const fs::path& root, SecureSession& session, const std::string& peer_id)
        : shared_(shared), root_(root), session_(session), peer_id_(peer_id) {}

    // Opens the part file (the kept one of this content when there is one)
    // and fills in what this machine holds already.
    Result<DestinationChoice> open(const Manifest& m, const ObjectStore& store) {
        manifest_ = m;
        if (m.more) return open_streamed(store);
        claim_kept();
        held_ = TransferBitmap(m.chunk_count());
        if (key_) reopen_kept();
        if (!landing_) {
            auto zone = prepare_landing(root_, m);
            if (!zone) return fail(zone.error());
            landing_.emplace(std::move(*zone));
        }
        // What a kept part claims is trusted only once read and matched
        // against the chunk digests, which then stand in for the read-back.
        if (!m.sums.empty()) check_kept_chunks(*landing_, m, held_, [this] { return keep_going(); });
        destination_.emplace(*landing_, shared_);
        const std::uint64_t resumed = held_bytes();
        std::uint64_t reused = 0;
        if (!m.sums.empty()) {
            auto copied = reuse_held_chunks(store, m, *landing_, held_, [this] { return keep_going(); });
            if (!copied) return fail(copied.error());
            reused = copied->bytes;
        }
        record();
        if (resumed + reused > 0) tell_held(resumed, reused);
        return DestinationChoice{PartlyHeld{&*destination_, held_}};
    }

    void chunk_written(std::uint32_t index) {
        if (manifest_.more) written_[index] = true;
        else (void)held_.set(index);
        unrecorded_ += manifest_.lens[index];
        if (unrecorded_ >= kRecordStep) record();
    }

    // A streamed file's next run of chunks, from `first` on: those a kept
    // part holds where they belong, or that another file here holds, are
    // not asked for. Neither is read now: the content may turn out to be
    // held whole at the end, and then nothing need be copied at all.
    TransferBitmap offered(const Manifest& m, std::uint32_t first) {
        manifest_.lens.insert(manifest_.lens.end(), m.lens.begin() + first, m.lens.end());
        manifest_.sums.insert(manifest_.sums.end(), m.sums.begin() + first, m.sums.end());
        TransferBitmap answer(m.chunk_count() - first);
        for (std::uint32_t i = first; i < m.chunk_count(); ++i) {
            const ByteRange chunk{next_offset_, m.lens[i]};
            next_offset_ += chunk.len;
            const bool kept = within(kept_, chunk);
            // Every place of a digest held elsewhere is answered for, not
            // just its first: content held whole (zeros repeated through a
            // disk image) must cross nothing. A place the copies do not
            // fill is asked for at the end.
            const bool elsewhere = !kept && store_->chunk_refs(m.sums[i]) > 0;
            kept_promised_.push_back(kept);
            written_.push_back(false);
            if (kept || elsewhere) (void)answer.set(i - first);
            if (elsewhere) ++to_copy_;
            // A chunk nothing here holds: the content cannot be held whole.
            if (!kept && !elsewhere) copy_now_ = true;
        }
        return answer;
    }

    // After a run's answer: once the content cannot be held whole, the
    // chunks promised from other files are copied into place on a helper
    // thread while this one answers the sender's next runs, rather than all
    // at the end. Held whole, the content would need no copy at all, which
    // is why they wait till then. One copy at a time: what is promised
    // meanwhile goes with the next.
    Status copy_promised() {
        if (copying_ && copying_->done.load()) {
            if (auto st = finish_copy(); !st) return st;
        }
        if (!copy_now_ || to_copy_ == 0 || copying_) return {};
        auto c = std::make_unique<Copying>();
        c->manifest.name = manifest_.name;
        c->manifest.size = manifest_.size;
        c->manifest.more = true;
        c->manifest.lens = manifest_.lens;
        c->manifest.sums = manifest_.sums;
        c->held = TransferBitmap(manifest_.chunk_count());
        for (std::uint32_t i = 0; i < manifest_.chunk_count(); ++i) {
            if (written_[i] || kept_promised_[i]) (void)c->held.set(i);
        }
        to_copy_ = 0;
        Copying& copy = *c;
        const ObjectStore& store = *store_;
        LandingZone& zone = *landing_;
        const Shared& shared = shared_;
        try {
            c->thread = std::thread([&copy, &store, &zone, &shared] {
                auto go = [&] { return !copy.cancel.load() && !shared.stop.load() && !shared.closing.load(); };
                copy.outcome = reuse_held_chunks(store, copy.manifest, zone, copy.held, go);
                // The copies bypass the landing's own writes, which start
                // the disk's writeback as they go: started here, the flush
                // at the commit finds little left to wait for.
                if (copy.outcome && copy.outcome->bytes > 0) platform::start_writeback(zone.native_handle());
                copy.done.store(true);
            });
        } catch (const std::system_error&) {
            // No thread to be had: the copy waits for the end.
            to_copy_ = 1;
            return {};
        }
        copying_ = std::move(c);
        return {};
    }

    // A streamed file at its end: held whole here already, or its chunks
    // in place, each checked (the kept ones read and matched, the others
    // copied out of the files that hold them). What the offers promised and
    // could not be had is missing from the answer, for the sender to send.
    Result<std::variant<AlreadyHeld, TransferBitmap>> completed(const Manifest& m, const TransferBitmap& arrived) {
        if (auto st = finish_copy(); !st) return fail(st.error());
        manifest_ = m;
        if (held_whole(*store_, m)) return std::variant<AlreadyHeld, TransferBitmap>(AlreadyHeld{});
        TransferBitmap kept(m.chunk_count());
        for (std::uint32_t i = 0; i < m.chunk_count(); ++i) {
            if (kept_promised_[i] && !arrived.is_set(i)) (void)kept.set(i);
        }
        check_kept_chunks(*landing_, m, kept, [this] { return keep_going(); });
        held_ = arrived;
        for (std::uint32_t i = 0; i < m.chunk_count(); ++i) {
            if (written_[i]) (void)held_.set(i);
        }
        std::uint64_t resumed = 0;
        for (std::uint32_t i = 0; i < m.chunk_count(); ++i) {
            if (!kept.is_set(i)) continue;
            (void)held_.set(i);
            resumed += m.lens[i];
        }
        auto copied = reuse_held_chunks(*store_, m, *landing_, held_, [this] { return keep_going(); });
        if (!copied) return fail(copied.error());
        const std::uint64_t reused = reused_ + copied->bytes;
        for (std::uint32_t i = 0; i < m.chunk_count(); ++i) written_[i] = held_.is_set(i);
        record();
        if (resumed + reused > 0) tell_held(resumed, reused);
        return std::variant<AlreadyHeld, TransferBitmap>(held_);
    }

    // The chunks held before failed the digest check: the sender sends
    // every chunk again.
    void start_over() {
        held_ = TransferBitmap(manifest_.chunk_count());
        read_back_done = false;
        record();
        shared_.emit(EventKind::Notice, "续传或复用的数据未通过校验，正在请对方完整重发：" + manifest_.name);
    }

    // The reception failed: a part cut off on its way (the connection, the
    // disk, a stop) is kept for the next attempt; one that failed its digest
    // check, or whose sender broke the exchange, is not.
    void abandon(const KestroError& why) {
        stop_copy();
        destination_.reset();
        if (!landing_) return;
        const bool cut_off = why.kind == ErrorKind::Io || why.kind == ErrorKind::Policy;
        const bool holds = manifest_.more ? !written_ranges().empty() : held_.count_set() > 0;
        if (key_ && cut_off && !read_back_done && holds && record()) {
            landing_->keep();
        } else if (key_) {
            shared_.partials->forget(*key_);
        }
        landing_.reset();
    }

    // The open part file, or -1.
    int part_handle() const { return landing_ ? landing_->native_handle() : -1; }

    // `flushed`: the part file is already on stable storage.
    Result<fs::path> commit(bool flushed = false) {
        destination_.reset();
        auto final_path = std::move(*landing_).commit(flushed);
        landing_.reset();
        if (key_) shared_.partials->forget(*key_);
        // Held whole now: no friend's kept part of it can be of use.
        if (final_path && shared_.partials) shared_.partials->drop_content(manifest_);
        return final_path;
    }

    bool read_back_done = false;

    ~Incoming() { stop_copy(); }
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

private:
    // A copy of held chunks on a helper thread: its own view of the chunks
    // offered so far and of what is in place, so that nothing it touches is
    // shared with this thread but the part file, written at other offsets.
    struct Copying {
        std::thread thread;
        Manifest manifest;
        TransferBitmap held{0};
        Result<Reused> outcome = Reused{};
        std::atomic<bool> done{false};
        std::atomic<bool> cancel{false};
    };

    // Waits for the copy under way (telling the sender, meanwhile, that this
    // side is still at work) and takes what it placed.
    Status finish_copy() {
        if (!copying_) return {};
        while (!copying_->done.load()) {
            (void)keep_going();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        copying_->thread.join();
        const std::unique_ptr<Copying> c = std::move(copying_);
        if (!c->outcome) return fail(c->outcome.error());
        for (std::uint32_t i = 0; i < c->held.total(); ++i) {
            if (c->held.is_set(i) && !kept_promised_[i] && !written_[i]) {
                written_[i] = true;
                unrecorded_ += manifest_.lens[i];
            }
        }
        reused_ += c->outcome->bytes;
        if (unrecorded_ >= kRecordStep) record();
        return {};
    }

    void stop_copy() {
        if (!copying_) return;
        copying_->cancel.store(true);
        copying_->thread.join();
        copying_.reset();
    }


    Result<DestinationChoice> open_streamed(const ObjectStore& store) {
        store_ = &store;
        claim_kept();
        if (key_) {
            if (auto kept = shared_.partials->find_streamed(*key_); kept && reopen_kept(kept->part)) {
                kept_ = std::move(kept->written);
            }
        }
        if (!landing_) {
            auto zone = prepare_landing(root_, manifest_);
            if (!zone) return fail(zone.error());
            landing_.emplace(std::move(*zone));
        }
        destination_.emplace(*landing_, shared_);
        Manifest first = std::exchange(manifest_, {});
        manifest_.name = first.name;
        manifest_.size = first.size;
        manifest_.more = true;
        TransferBitmap held = offered(first, 0);
        record();
        return DestinationChoice{PartlyHeld{&*destination_, std::move(held)}};
    }

    void claim_kept() {
        if (!shared_.partials) return;
        // Kept per friend: another friend's part of the same content is
        // neither shown to this one nor touched by its attempt.
        key_ = PartialFiles::key_of(manifest_, peer_id_);
        if (!key_) return;
        if (auto claimed = shared_.partials->claim(*key_)) claim_.emplace(std::move(*claimed));
        else key_.reset();
    }

    static bool within(const std::vector<ByteRange>& ranges, const ByteRange& r) {
        auto after = std::upper_bound(ranges.begin(), ranges.end(), r.offset,
                                      [](std::uint64_t off, const ByteRange& x) { return off < x.offset; });
        if (after == ranges.begin()) return false;
        const ByteRange& holder = *std::prev(after);
        return r.offset + r.len <= holder.offset + holder.len;
    }

    // What a streamed file's part holds: the ranges a kept part claimed and
    // the chunks written since, merged.
    std::vector<ByteRange> written_ranges() const {
        std::vector<ByteRange> all = kept_;
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < written_.size(); ++i) {
            if (written_[i]) all.push_back({offset, manifest_.lens[i]});
            offset += manifest_.lens[i];
        }
        std::sort(all.begin(), all.end(), [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
        std::vector<ByteRange> merged;
        for (const ByteRange& r : all) {
            if (!merged.empty() && r.offset <= merged.back().offset + merged.back().len) {
                merged.back().len = std::max(merged.back().len, r.offset + r.len - merged.back().offset);
            } else {
                merged.push_back(r);
            }
        }
        return merged;
    }

    // The kept part moves to the landing's part name if that changed (the
    // file came under another name, or its old final name was taken since);
    // anything wrong with it and it goes with its record, for nobody could
    // continue it, and the file starts afresh.
    void reopen_kept() {
        auto kept = shared_.partials->find(*key_, manifest_);
        if (kept && reopen_kept(kept->part)) held_ = std::move(kept->held);
    }

    bool reopen_kept(const fs::path& kept_part) {
        fs::path planned = plan_destination(root_, manifest_.name, true, true);
        fs::path final_path = unique_within(planned, [&](const fs::path& p) {
            const fs::path part = part_path_for(p);
            return path_occupied(p) || (part != kept_part && path_occupied(part));
        });
        std::error_code ec;
        fs::create_directories(final_path.parent_path(), ec);
        auto zone = ec ? Result<LandingZone>(fail(KestroError::from_error_code(ec)))
                       : LandingZone::reopen(final_path, kept_part);
        if (!zone) {
            shared_.partials->drop(*key_);
            return false;
        }
        landing_.emplace(std::move(*zone));
        return true;
    }

    std::uint64_t held_bytes() const {
        auto plan = plan_resume(held_, manifest_.lens);
        return plan ? plan->done_bytes : 0;
    }

    bool record() {
        unrecorded_ = 0;
        if (!key_ || !landing_) return false;
        if (manifest_.more) return shared_.partials->save_streamed(*key_, landing_->part_path(), written_ranges()).has_value();
        return shared_.partials->save(*key_, manifest_, landing_->part_path(), held_).has_value();
    }

    bool keep_going() {
        if (shared_.stop.load() || shared_.closing.load()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (session_.version() >= Frame::kVersion2 && now - last_ping_ >= kKeepAliveEvery) {
            (void)send_keep_alive(session_);
            last_ping_ = now;
        }
        return true;
    }

    void tell_held(std::uint64_t resumed, std::uint64_t reused) {
        std::string what;
        if (resumed > 0) what += "上次中断留下 " + human_size(resumed);
        if (reused > 0) what += std::string(what.empty() ? "" : "，") + "其他文件中的相同数据块 " + human_size(reused);
        const std::uint64_t need = manifest_.size - std::min(manifest_.size, resumed + reused);
        shared_.emit(EventKind::Notice, "「" + manifest_.name + "」本机已有" + what + "，还需接收 " + human_size(need));
    }

    Shared& shared_;
    const fs::path& root_;
    SecureSession& session_;
    const std::string& peer_id_;
    Manifest manifest_;
    std::optional<std::string> key_;
    // Released after the landing below is closed, kept or removed.
    std::optional<platform::Claim> claim_;
    std::optional<LandingZone> landing_;
    std::optional<StoppableDestination> destination_;
    TransferBitmap held_{0};
    // A streamed file: what its kept part claimed, which chunks were
    // promised from it, which were written, and the next chunk's offset.
    const ObjectStore* store_ = nullptr;
    std::vector<ByteRange> kept_;
    std::vector<bool> kept_promised_;
    std::vector<bool> written_;
    std::uint64_t next_offset_ = 0;
    bool copy_now_ = false;
    std::uint32_t to_copy_ = 0;   // promised from other files, not copied yet
    std::uint64_t reused_ = 0;    // bytes copied so far
    std::unique_ptr<Copying> copying_;
    std::uint64_t unrecorded_ = 0;
    std::chrono::steady_clock::time_point last_ping_ = std::chrono::steady_clock::now();
};

// Content held whole needs no part of an earlier, cut-off reception, from
// any friend.
// `held`: the entry that holds it, whose key may be another name of the
// same content (the SHA-256 this side took, where the sender named the
// content by its identity).
void drop_kept_part(Shared& shared, const Manifest& m, const ObjectEntry& held) {
    if (!shared.partials) return;
    shared.partials->drop_content(m);
    if (digest_hex(held.digest) != m.digest) {
        shared.partials->drop_content(Manifest{m.name, m.size, digest_hex(held.digest), {}, {}});
    }
}

// Files below this size are landed in groups (under protocol 2): their
// flush costs more than their bytes, and they are never kept to continue.
constexpr std::uint64_t kGroupedBelow = kResumableSize;
// A group is flushed once it holds this many files or bytes, whether or not
// the sender waits yet.
constexpr std::size_t kGroupFiles = 64;
constexpr std::uint64_t kGroupBytes = std::uint64_t{16} << 20;

// At most this many small files' manifests are answered ahead of the file
// whose chunks are coming; each holds its part file open meanwhile.
constexpr std::size_t kMostAhead = 64;

// One batch from one friend: its files in order, the small ones checked and
// waiting in their part files for the flush they share.
class BatchReceiver {
public:
    BatchReceiver(Shared& shared, const fs::path& data_root, SecureSession& session, ObjectStore& store,
                  const std::string& peer_id)
        : shared_(shared), root_(data_root), session_(session), store_(store), peer_id_(peer_id) {}

    Status receive_one();

    // Commits the waiting files in order and sends their verdicts. The first
    // that fails ends it: the files after it are dropped, and the failure
    // is the caller's to report as that file's verdict.
    Status flush();

    bool holds_files() const { return !waiting_.empty(); }

    // The batch failed: files answered ahead lose what they wrote.
    void drop_ahead(const KestroError& why);

    // A file received and checked, not yet committed or answered.
    struct Waiting {
        std::unique_ptr<Incoming> incoming;  // none: the content was held whole
        StreamReceiveReport received;
        std::string held_path;
    };

private:
    // One file's exchange, from its manifest to its last frame: what its
    // hooks keep between frames.
    struct Reception {
        std::unique_ptr<Incoming> incoming;
        bool opened = false;
        bool read_back_done = false;
        std::string held_path;
        std::uint64_t next_mark = kProgressStep;
        std::optional<IndexingDigest> read_back;
        StreamHooks hooks;
        std::optional<FileReceiver> exchange;
        std::string name;
        std::uint64_t size = 0;
        bool ahead = false;  // answered while an earlier file was under way
    };

    bool grouped(const Manifest& m) const {
        // A file named by its identity gets its chunk digests only as it
        // arrives, and its sender waits for its verdict.
        return session_.version() >= Frame::kVersion2 && !m.sums.empty() && !m.more && !m.by_identity &&
               m.size < kGroupedBelow;
    }
    // A reception whose hooks are set, for `m`.
    std::unique_ptr<Reception> reception_for(Manifest m);
    // Begins the exchange of a small file announced while another is under
    // way: answered now, received after the files before it.
    Status begin_ahead(Manifest m);
    // Commits one file; its FileDone, chat entry and index entry.
    // `flushed`: its part file is on stable storage already.
    Result<std::string> land(Waiting& w, bool flushed, std::vector<ChatMsg>& chats,
                             std::vector<LandedUnhashed>& index_later);

    Shared& shared_;
    const fs::path& root_;
    SecureSession& session_;
    ObjectStore& store_;
    const std::string& peer_id_;
    EntryBuilder indexer_;  // one buffer for the whole batch
    std::vector<Waiting> waiting_;
    std::uint64_t waiting_bytes_ = 0;
    std::deque<std::unique_ptr<Reception>> ahead_;
};

std::unique_ptr<BatchReceiver::Reception> BatchReceiver::reception_for(Manifest m) {
    auto r = std::make_unique<Reception>();
    Reception& file = *r;
    file.incoming = std::make_unique<Incoming>(shared_, root_, session_, peer_id_);
    file.name = m.name;
    file.size = m.size;
    StreamHooks& hooks = file.hooks;
    hooks.destination = [this, &file](const Manifest& m) -> Result<DestinationChoice> {
        // A file that is not landed in a group is answered on its own, and
        // the verdicts of the files before it must come first.
        if (!grouped(m)) {
            if (auto st = flush(); !st) return fail(st.error());
        }
        // The sender's id tells the host whose conversation shows the
        // transfer. A file answered ahead starts when its turn comes.
        if (!file.ahead) {
            shared_.emit(EventKind::FileStarted, m.name, peer_id_, 0, static_cast<std::int64_t>(m.size));
        }
        if (const ObjectEntry* held = m.more ? nullptr : held_whole(store_, m)) {
            file.held_path = held->landing_path.value_or("");
            drop_kept_part(shared_, m, *held);
            return DestinationChoice{AlreadyHeld{}};
        }
        // Chunks are at least 16 KiB (the last one aside): a manifest that
        // claims more chunks than that allows gets no more room set aside.
        if (m.sums.empty()) {
            indexer_.reset(static_cast<std::size_t>(std::min<std::uint64_t>(m.chunk_count(), m.size / 16384 + 1)));
        }
        file.opened = true;
        return file.incoming->open(m, store_);
    };
    file.read_back.emplace(indexer_, file.read_back_done);
    hooks.read_back = &*file.read_back;
    hooks.progress = [this, &file](std::uint64_t got, std::uint64_t total) {
        if (got >= file.next_mark || got == total) {
            shared_.emit(EventKind::Progress, {}, {}, static_cast<std::int64_t>(got), static_cast<std::int64_t>(total));
            file.next_mark = got + kProgressStep;
        }
    };
    hooks.chunk_written = [&file](std::uint32_t index) { file.incoming->chunk_written(index); };
    if (session_.version() >= Frame::kVersion2) {
        hooks.restart_in_full = [this, &file]() -> Status {
            file.read_back_done = false;
            indexer_.reset();
            file.incoming->start_over();
            return {};
        };
        hooks.sender_waits = [this] { return flush(); };
        hooks.offered = [&file](const Manifest& m, std::uint32_t first) -> Result<TransferBitmap> {
            return file.incoming->offered(m, first);
        };
        hooks.answered = [&file] { return file.incoming->copy_promised(); };
        hooks.completed = [this, &file](const Manifest& m, const TransferBitmap& arrived)
            -> Result<std::variant<AlreadyHeld, TransferBitmap>> {
            auto outcome = file.incoming->completed(m, arrived);
            if (outcome && std::holds_alternative<AlreadyHeld>(*outcome)) {
                // Held whole after all: what was written goes, and with it
                // any kept part of this content.
                const ObjectEntry& held = *held_whole(store_, m);
                file.held_path = held.landing_path.value_or("");
                file.incoming->abandon(KestroError::resume("内容本机已有"));
                file.opened = false;
                drop_kept_part(shared_, m, held);
            }
            return outcome;
        };
        hooks.announced = [this](Manifest later) { return begin_ahead(std::move(later)); };
    }
    file.exchange.emplace(session_, file.hooks, std::move(m));
    return r;
}

Status BatchReceiver::begin_ahead(Manifest m) {
    if (!grouped(m)) return fail(KestroError::protocol("只有可成组落盘的小文件的清单可以提前发来"));
    if (ahead_.size() >= kMostAhead) {
        return fail(KestroError::protocol("提前发来的清单超过 " + std::to_string(kMostAhead) + " 个"));
    }
    auto r = reception_for(std::move(m));
    r->ahead = true;
    if (auto st = r->exchange->begin(); !st) {
        if (r->opened) r->incoming->abandon(st.error());
        return st;
    }
    ahead_.push_back(std::move(r));
    return {};
}

void BatchReceiver::drop_ahead(const KestroError& why) {
    for (auto& r : std::exchange(ahead_, {})) {
        if (r->opened) r->incoming->abandon(why);
    }
}

Status BatchReceiver::receive_one() {
    std::unique_ptr<Reception> file;
    if (!ahead_.empty()) {
        file = std::move(ahead_.front());
        ahead_.pop_front();
        shared_.emit(EventKind::FileStarted, file->name, peer_id_, 0, static_cast<std::int64_t>(file->size));
    } else {
        auto m = recv_manifest(session_, [this] { return flush(); });
        if (!m) return fail(m.error());
        file = reception_for(std::move(*m));
    }
    auto received = file->exchange->finish();
    if (!received) {
        if (file->opened) {
            file->incoming->read_back_done = file->read_back_done;
            file->incoming->abandon(received.error());
        }
        return fail(received.error());
    }
    const Manifest& manifest = received->report.manifest;
    const bool group = grouped(manifest);
    waiting_.push_back(
        Waiting{file->opened ? std::move(file->incoming) : nullptr, std::move(*received), std::move(file->held_path)});
    waiting_bytes_ += manifest.size;
    if (group && waiting_.size() < kGroupFiles && waiting_bytes_ < kGroupBytes) return {};
    return flush();
}

Result<std::string> BatchReceiver::land(Waiting& w, bool flushed, std::vector<ChatMsg>& chats,
                                        std::vector<LandedUnhashed>& index_later) {
    const Manifest& manifest = w.received.report.manifest;
    std::string landed = w.held_path;  // what the conversation offers to open
    if (!w.incoming) {
        shared_.emit(EventKind::FileDone, manifest.name, w.held_path, static_cast<std::int64_t>(manifest.size), 1);
    } else {
        auto final_path = w.incoming->commit(flushed);
        if (!final_path) return fail(final_path.error());
        landed = path_to_utf8(*final_path);
        if (w.received.checked_by_chunk && !w.received.whole) {
            index_later.push_back({*final_path, platform::stamp_of(*final_path)});
        } else {
            store_.insert(w.received.checked_by_chunk ? entry_of_checked(manifest, w.received, *final_path)
                                                      : indexer_.finish(manifest.name, landed));
        }
        shared_.emit(EventKind::FileDone, manifest.name, final_path->string(),
                     static_cast<std::int64_t>(w.received.report.bytes_received), 0);
    }
    chats.push_back(ChatMsg{peer_id_, ChatSide::Peer, ChatKind::File, manifest.name, "delivered", now_ms(), landed});
    return landed;
}

// Several part files cost one flush of their file system instead of one
// flush each (and one wait each); a part on another file system than the
// first, or a system without such a flush, is flushed at its commit.
std::vector<bool> flush_together(const std::vector<BatchReceiver::Waiting>& files) {
    std::vector<bool> flushed(files.size(), false);
    std::optional<std::uint64_t> device;
    int first = -1;
    std::vector<std::optional<std::uint64_t>> devices(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const int fd = files[i].incoming ? files[i].incoming->part_handle() : -1;
        if (fd < 0) continue;
        if (auto d = platform::details_of(fd)) devices[i] = d->stamp.device;
        if (first < 0 && devices[i]) {
            first = fd;
            device = devices[i];
        }
    }
    const auto on_first = std::count(devices.begin(), devices.end(), device);
    if (first < 0 || on_first < 2 || !platform::flush_file_system(first)) return flushed;
    for (std::size_t i = 0; i < files.size(); ++i) flushed[i] = devices[i] && devices[i] == device;
    return flushed;
}

Status BatchReceiver::flush() {
    if (waiting_.empty()) return {};
    std::vector<Waiting> files = std::exchange(waiting_, {});
    waiting_bytes_ = 0;
    const std::vector<bool> flushed = flush_together(files);
    std::vector<ChatMsg> chats;
    std::vector<LandedUnhashed> index_later;
    std::vector<std::size_t> deferred;  // positions in `files` of `index_later`
    Status outcome;
    std::size_t done = 0;
    for (; done < files.size(); ++done) {
        const std::size_t before = index_later.size();
        auto landed = land(files[done], flushed[done], chats, index_later);
        if (!landed) {
            outcome = fail(landed.error());
            break;
        }
        if (index_later.size() != before) deferred.push_back(done);
        // Committed: under protocol 2 the sender reports the file delivered
        // only on this word. A sender that is gone no longer matters to the
        // file, which stays.
        if (session_.version() >= Frame::kVersion2) (void)send_file_verdict(session_, {});
    }
    for (std::size_t i = done + (outcome ? 0 : 1); i < files.size(); ++i) {
        if (files[i].incoming) files[i].incoming->abandon(KestroError::resume("批次中前一个文件未能落盘"));
    }
    for (std::size_t k = 0; k < index_later.size(); ++k) {
        const Waiting& w = files[deferred[k]];
        store_.insert(entry_after_delivery(shared_, w.received.report.manifest, w.received, index_later[k]));
    }
    if (done > 0) {
        if (auto saved = store_.save_shared(); !saved) {
            shared_.emit(EventKind::Notice, "去重索引写入失败：" + saved.error().display() + "（不影响本次接收）");
        }
    }
    push_chats(shared_, std::move(chats));
    return outcome;
}

}  // namespace

Result<std::uint32_t> receive_file_batch(Shared& shared, const fs::path& data_root, SecureSession& session,
                                         std::uint32_t count, const std::string& peer_id) {
    auto store = ObjectStore::open(data_root);
    if (!store) return fail(store.error());
    if (shared.partials) shared.partials->sweep(fs::file_time_type::clock::now());
    if (auto loaded = store->load(); !loaded) return fail(loaded.error());
    BatchReceiver batch(shared, data_root, session, *store, peer_id);
    for (std::uint32_t i = 0; i <= count; ++i) {
        // After the last file, what still waits is committed and answered.
        auto r = i < count ? batch.receive_one() : batch.flush();
        if (!r) {
            // The files that wait before the failing one are still landed
            // and answered first; the verdicts stay in order.
            batch.drop_ahead(r.error());
            if (batch.holds_files()) {
                if (auto st = batch.flush(); !st) r = st;
            }
            // Tell the sender why, so it shows the reason rather than a
            // closed connection; it reads the frame when it next waits for
            // an answer. Best effort: the connection may be gone already.
            if (!shared.stop.load() && !shared.closing.load()) {
                if (session.version() >= Frame::kVersion2) {
                    // The failing verdict, whether or not the file's chunks
                    // were all read: the sender takes it at either wait.
                    (void)send_file_verdict(session, r);
                } else {
                    std::string why(utf8_prefix(r.error().display(), 4096));
                    (void)session.send(FrameKind::Error, kControlStream, as_bytes(why));
                }
            }
            return fail(r.error());
        }
    }
    // Manifests beyond the count the batch announced get nothing.
    batch.drop_ahead(KestroError::protocol("批次的文件数已满，多出的清单不予接收"));
    session.close();
    return count;
}

}  // namespace kestro::engine
