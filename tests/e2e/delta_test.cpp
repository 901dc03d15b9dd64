// Chunks the receiver already holds, reused for a new version of a file.
// They are copied from an older version over protocol 2 instead of crossing
// the wire and never copied over protocol 1; a file assembled from held
// chunks that fails its digest check is sent again whole (protocol 2) or
// reported and started afresh (protocol 1).
#include <gtest/gtest.h>

#include "core/classify.h"
#include "crypto/registry.h"
#include "e2e_support.h"
#include "engine/engine.h"
#include "engine/partials.h"
#include "dedup/store.h"

using namespace kestro;
using namespace kestro::test;

namespace {

class HeldChunks : public ::testing::Test {
protected:
    // A pair whose sender speaks `version` from the start (a friend known
    // to speak 2 is never served over 1).
    void start(std::uint8_t version) {
        b = std::make_unique<TestEngine>(root_b);
        const std::uint16_t port = b->listen();
        id_b = b->device_id();
        a = std::make_unique<TestEngine>(root_a);
        engine::engine_of(a->h())->shared().protocol = version;
        pair_engines(*a, *b, port);
    }

    // Sends one file; the sender's and the receiver's FileDone.
    std::pair<Event, Event> send(const fs::path& file) {
        auto end = send_and_wait(*a, *b, id_b, {file});
        EXPECT_TRUE(end);
        if (end) {
            EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
        }
        auto sent = events_of(*a, KESTRO_EVENT_FILE_DONE), received = events_of(*b, KESTRO_EVENT_FILE_DONE);
        if (sent.empty() || received.empty()) {
            ADD_FAILURE() << "no file done";
            return {};
        }
        return {sent.back(), received.back()};
    }

    bool b_noticed(const std::string& start) {
        for (const auto& ev : events_of(*b, KESTRO_EVENT_NOTICE)) {
            if (ev.text.rfind(start, 0) == 0) return true;
        }
        return false;
    }

    TempDir ra, rb;
    const fs::path root_a = ra.path() / "a", root_b = rb.path() / "b", src = ra.path() / "src";
    std::unique_ptr<TestEngine> a, b;
    std::string id_b;
};

TEST_F(HeldChunks, ANewVersionMovesOnlyItsChangedChunksOverProtocolTwo) {
    KESTRO_REQUIRE_NETNS();
    start(2);
    const std::string v1 = random_bytes(64 << 20, 31);
    std::string v2 = v1;
    for (int i = 0; i < 16; ++i) v2[(32 << 20) + i] ^= 0x5a;
    v2 += random_bytes(1 << 20, 32);
    write_file(src / "disk.vhd", v1);
    auto [sent1, received1] = send(src / "disk.vhd");
    EXPECT_EQ(sent1.value1, static_cast<std::int64_t>(v1.size()));

    write_file(src / "disk.vhd", v2);
    auto [sent2, received2] = send(src / "disk.vhd");
    // The changed chunk (or the two around the change), the appended MiB and
    // the old last chunk, whose end moved: chunks are at most 256 KiB.
    EXPECT_GT(received2.value1, 1 << 20);
    EXPECT_LE(received2.value1, (1 << 20) + 4 * 262144);
    EXPECT_EQ(sent2.value1, received2.value1);
    EXPECT_EQ(sent2.value2, 0);
    EXPECT_EQ(read_file(path_from_utf8(received2.detail)), v2);
    EXPECT_EQ(read_file(path_from_utf8(received1.detail)), v1);
    EXPECT_TRUE(b_noticed("「disk.vhd」本机已有其他文件中的相同数据块"));
    // Landed partly from held chunks, the new version is still known whole:
    // sending it again is instant.
    auto [sent3, received3] = send(src / "disk.vhd");
    EXPECT_EQ(sent3.value2, 1);
    EXPECT_EQ(received3.detail, received2.detail);

    // Its index entry is keyed by the file's own SHA-256 (what a protocol-1
    // sender names it by), holds the chunks that landed, and knows the copy
    // on disk as unchanged.
    auto store = ObjectStore::open(root_b);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->load());
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(v2.data()), v2.size());
    const CryptoProvider sha = provider_for(CryptoSuiteId::International);
    const ObjectEntry* entry = store->instant_transfer(sha.digest->digest(bytes));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->landing_path, received2.detail);
    std::vector<std::uint32_t> lens;
    std::vector<Digest32> sums;
    for (const auto& c : split(bytes, ChunkerConfig::standard())) {
        lens.push_back(c.len);
        sums.push_back(sha.digest->digest(bytes.subspan(c.offset, c.len)));
    }
    EXPECT_EQ(entry->chunk_lengths, lens);
    EXPECT_TRUE(entry->chunk_digests == sums);
}

// Content held whole whose chunks repeat (runs of zeros, as in a disk
// image) crosses nothing when it is streamed again, however often a digest
// recurs.
TEST_F(HeldChunks, HeldContentWithRepeatedChunksIsInstantWhenStreamedAgain) {
    KESTRO_REQUIRE_NETNS();
    start(2);
    const std::string image = std::string(6 << 20, '\0') + random_bytes(1 << 20, 36) + std::string(2 << 20, '\0');
    write_file(src / "image.img", image);
    auto [sent1, received1] = send(src / "image.img");
    EXPECT_EQ(read_file(path_from_utf8(received1.detail)), image);
    write_file(src / "again.img", image);
    auto [sent2, received2] = send(src / "again.img");
    EXPECT_EQ(sent2.value1, 0);
    EXPECT_EQ(sent2.value2, 1);
    EXPECT_EQ(received2.detail, received1.detail);
}

// A protocol-1 sender gives no chunk digests: everything crosses, as it
// always did.
TEST_F(HeldChunks, ProtocolOneSendsANewVersionWhole) {
    KESTRO_REQUIRE_NETNS();
    start(1);
    const std::string v1 = random_bytes(8 << 20, 34);
    std::string v2 = v1;
    v2[4 << 20] ^= 1;
    write_file(src / "dump.sql", v1);
    send(src / "dump.sql");
    write_file(src / "dump.sql", v2);
    auto [sent, received] = send(src / "dump.sql");
    EXPECT_EQ(received.value1, static_cast<std::int64_t>(v2.size()));
    EXPECT_EQ(read_file(path_from_utf8(received.detail)), v2);
}

// A kept part whose record claims every chunk, but whose bytes are not the
// file's (a part that never reached the disk whole before a power loss).
class PlantedPart : public HeldChunks, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(PlantedPart, HeldChunksThatFailTheDigestCheckNeverLand) {
    KESTRO_REQUIRE_NETNS();
    start(GetParam());
    const std::string content = random_bytes(6 << 20, 33);
    write_file(src / "f.bin", content);
    const Manifest m = build_manifest("f.bin", as_bytes(content), ChunkerConfig::standard(),
                                      *provider_for(CryptoSuiteId::International).digest);
    auto plant = [&] {
        const fs::path part = root_b / path_from_utf8("程序") / "f.bin.kestropart";
        std::string wrong = content;
        wrong[3 << 20] ^= 1;
        write_file(part, wrong);
        TransferBitmap all(m.chunk_count());
        for (std::uint32_t i = 0; i < m.chunk_count(); ++i) ASSERT_TRUE(all.set(i));
        engine::PartialFiles records(root_b);
        if (GetParam() == 1) {
            ASSERT_TRUE(records.save(*engine::PartialFiles::key_of(m, a->device_id()), m, part, all));
            return;
        }
        // A protocol-2 sender streams a file this large, and its kept part
        // is known by name and size, its record claiming every byte.
        Manifest streamed = m;
        streamed.more = true;
        ASSERT_TRUE(records.save_streamed(*engine::PartialFiles::key_of(streamed, a->device_id()), part,
                                          {{0, content.size()}}));
    };
    const fs::path records = root_b / ".kestro" / "partial";

    plant();
    if (GetParam() == 2) {
        // The kept chunks are matched against the chunk digests before any
        // is trusted: only the spoilt one crosses the wire.
        auto [sent, received] = send(src / "f.bin");
        EXPECT_GT(sent.value1, 0);
        EXPECT_LE(sent.value1, 262144);
        EXPECT_EQ(received.value1, sent.value1);
        EXPECT_EQ(read_file(path_from_utf8(received.detail)), content);
        EXPECT_TRUE(b_noticed("「f.bin」本机已有上次中断留下"));
        EXPECT_TRUE(fs::is_empty(records));
        EXPECT_TRUE(part_files(root_b).empty());
        return;
    }
    // Protocol 1 cannot ask again: the receiver reports the failure, drops
    // the part, and the next attempt starts afresh.
    const std::string path = (src / "f.bin").string();
    const char* paths[] = {path.c_str()};
    ASSERT_EQ(kestro_gui_send_files(a->h(), id_b.c_str(), paths, 1), 0) << last_error();
    auto err = b->wait_for(KESTRO_EVENT_ERROR, std::chrono::seconds(60));
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("接收完成但内容摘要与清单不符"), std::string::npos) << err->text;
    ASSERT_TRUE(a->wait_idle(std::chrono::seconds(60)));
    ASSERT_TRUE(b->wait_idle(std::chrono::seconds(60)));
    EXPECT_TRUE(landed_files(root_b).empty()) << ::testing::PrintToString(landed_files(root_b));
    EXPECT_TRUE(fs::is_empty(records));
    auto [again, landed] = send(src / "f.bin");
    EXPECT_EQ(landed.value1, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(read_file(path_from_utf8(landed.detail)), content);
}

// Content that arrives whole (or is held whole already) leaves no kept part
// of an earlier, cut-off reception behind.
TEST_F(HeldChunks, AKeptPartGoesOnceItsContentIsHeldWhole) {
    KESTRO_REQUIRE_NETNS();
    start(2);
    const std::string content = random_bytes(5 << 20, 35);
    write_file(src / "clip.mp4", content);
    auto [sent, received] = send(src / "clip.mp4");
    ASSERT_EQ(read_file(path_from_utf8(received.detail)), content);
    const Manifest m = build_manifest("clip.mp4", as_bytes(content), ChunkerConfig::standard(),
                                      *provider_for(CryptoSuiteId::International).digest);
    const fs::path part = root_b / path_from_utf8("视频") / "old.mp4.kestropart";
    write_file(part, content.substr(0, 1 << 20));
    engine::PartialFiles records(root_b);
    const std::string key = *engine::PartialFiles::key_of(m, a->device_id());
    ASSERT_TRUE(records.save(key, m, part, TransferBitmap(m.chunk_count())));
    ASSERT_TRUE(records.find(key, m));

    auto [again, held] = send(src / "clip.mp4");
    EXPECT_EQ(held.value2, 1);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(records.find(key, m));
    EXPECT_TRUE(fs::is_empty(root_b / ".kestro" / "partial"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, PlantedPart, ::testing::Values(std::uint8_t{1}, std::uint8_t{2}),
                         [](const auto& info) { return "Protocol" + std::to_string(info.param); });

}  // namespace
