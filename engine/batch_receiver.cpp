// The receiving end of a file batch: instant transfer from the dedup store,
// landing in category folders, verification, indexing.
#include "engine/batch_receiver.h"

#include "core/text.h"

#include <algorithm>

#include "core/classify.h"
#include "core/storage.h"
#include "dedup/store.h"
#include "engine/pairing_ops.h"
#include "transport/transfer.h"

namespace kestro::engine {

namespace {

constexpr std::uint64_t kProgressStep = 4194304;

// Plans the landing of a file that is not held: category folder, cleaned
// relative path, a free name, and its part file.
Result<LandingZone> prepare_landing(const fs::path& data_root, const Manifest& manifest) {
    fs::path planned = plan_destination(data_root, manifest.name, true, true);
    // The part file is created or truncated, so its name must be free as
    // well: a file received earlier under that very name would be lost.
    fs::path final_path = unique_within(
        planned, [](const fs::path& p) { return path_occupied(p) || path_occupied(part_path_for(p)); });
    std::error_code ec;
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) {
        return fail(KestroError::io("创建目录失败（" + final_path.parent_path().string() + "）：" +
                                    KestroError::from_error_code(ec).detail));
    }
    return LandingZone::create(final_path);
}

// The digest check hashes the part file through the entry builder, which cuts
// and hashes the chunks in the same pass: the entry describes exactly the
// verified bytes that now sit under the final name, and the saved file is
// not read a third time.
class IndexingDigest final : public ReadBackDigest {
public:
    explicit IndexingDigest(EntryBuilder& builder) : builder_(builder) {}
    void update(ByteView block) override { builder_.feed(block); }
    Digest32 finish() override { return builder_.digest(); }

private:
    EntryBuilder& builder_;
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

void index_landed(Shared& shared, ObjectStore& store, const Manifest& manifest, const fs::path& final_path,
                  EntryBuilder& built) {
    store.insert(built.finish(manifest.name, path_to_utf8(final_path)));
    if (auto saved = store.save_shared(); !saved) {
        shared.emit(EventKind::Notice, "去重索引写入失败：" + saved.error().display() + "（不影响本次接收）");
    }
}

Status receive_one(Shared& shared, const fs::path& data_root, SecureSession& session, ObjectStore& store,
                   EntryBuilder& indexer, const std::string& peer_id) {
    std::optional<LandingZone> landing;
    std::optional<StoppableDestination> destination;
    std::string held_path;
    std::string name;
    std::uint64_t next_mark = kProgressStep;

    StreamHooks hooks;
    hooks.destination = [&](const Manifest& m) -> Result<DestinationChoice> {
        name = m.name;
        shared.emit(EventKind::FileStarted, m.name, {}, 0, static_cast<std::int64_t>(m.size));
        if (auto digest = digest_from_hex(m.digest)) {
            if (const ObjectEntry* held = store.instant_transfer(*digest)) {
                held_path = held->landing_path.value_or("");
                return DestinationChoice{AlreadyHeld{}};
            }
        }
        auto zone = prepare_landing(data_root, m);
        if (!zone) return fail(zone.error());
        landing.emplace(std::move(*zone));
        destination.emplace(*landing, shared);
        // Chunks are at least 16 KiB (the last one aside): a manifest that
        // claims more chunks than that allows gets no more room set aside.
        indexer.reset(static_cast<std::size_t>(std::min<std::uint64_t>(m.chunk_count(), m.size / 16384 + 1)));
        return DestinationChoice{&*destination};
    };
    IndexingDigest read_back(indexer);
    hooks.read_back = &read_back;
    hooks.progress = [&](std::uint64_t got, std::uint64_t total) {
        if (got >= next_mark || got == total) {
            shared.emit(EventKind::Progress, {}, {}, static_cast<std::int64_t>(got), static_cast<std::int64_t>(total));
            next_mark = got + kProgressStep;
        }
    };

    auto received = recv_file_stream(session, hooks);
    if (!received) return fail(received.error());
    const Manifest& manifest = received->report.manifest;
    if (!landing) {
        shared.emit(EventKind::FileDone, manifest.name, held_path, static_cast<std::int64_t>(manifest.size), 1);
    } else {
        destination.reset();
        auto final_path = std::move(*landing).commit();
        landing.reset();
        if (!final_path) return fail(final_path.error());
        index_landed(shared, store, manifest, *final_path, indexer);
        shared.emit(EventKind::FileDone, manifest.name, final_path->string(),
                    static_cast<std::int64_t>(received->report.bytes_received), 0);
    }
    // The file is committed: under protocol 2 the sender reports it
    // delivered only on this word. A sender that is gone no longer matters
    // to the file, which stays.
    if (session.version() >= Frame::kVersion2) (void)send_file_verdict(session, {});
    push_chat(shared, peer_id, ChatSide::Peer, ChatKind::File, manifest.name, "delivered");
    return {};
}

}  // namespace

Result<std::uint32_t> receive_file_batch(Shared& shared, const fs::path& data_root, SecureSession& session,
                                         std::uint32_t count, const std::string& peer_id) {
    auto store = ObjectStore::open(data_root);
    if (!store) return fail(store.error());
    if (auto loaded = store->load(); !loaded) return fail(loaded.error());
    EntryBuilder indexer;  // one buffer for the whole batch
    for (std::uint32_t i = 0; i < count; ++i) {
        if (auto r = receive_one(shared, data_root, session, *store, indexer, peer_id); !r) {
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
    session.close();
    return count;
}

}  // namespace kestro::engine
