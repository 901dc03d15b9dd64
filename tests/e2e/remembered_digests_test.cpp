// Two engines: a file the sender remembers is sent again without a scan, and
// a file changed in place after it was remembered is scanned again and lands
// with its new content; an entry that a receiver refused is forgotten.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "e2e_support.h"
#include "engine/digest_cache.h"
#include "platform/files.h"

using namespace kestro::test;

TEST(RememberedDigests, AFileChangedInPlaceAfterItWasRememberedLandsWithItsNewContent) {
    KESTRO_REQUIRE_NETNS();
    TempRoot t;
    const fs::path src = t.path() / "src";
    const fs::path file = src / "report.bin";
    const std::string first = random_bytes(700000, 11);
    write_file(file, first);
    // Only a file whose last change is older than the settling margin is
    // remembered.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kestro::engine::kSettledNs) + std::chrono::milliseconds(300));

    TestEngine a(t.path() / "a");
    TestEngine b(t.path() / "b");
    const std::uint16_t port_b = b.listen();
    pair_engines(a, b, port_b);
    const std::string id_b = b.device_id();

    auto end = send_and_wait(a, b, id_b, {file});
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    const fs::path cache_file = kestro::engine::digest_cache_file(a.root());
    {
        kestro::engine::DigestCache cache(cache_file);
        cache.load_once();
        EXPECT_EQ(cache.entries(), 1u);
    }

    // The same bytes, edited in place: same size, same inode.
    std::string second = first;
    second[123456] = static_cast<char>(second[123456] ^ 0x5a);
    second[654321] = static_cast<char>(second[654321] ^ 0x5a);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0);
        f.write(second.data(), static_cast<std::streamsize>(second.size()));
    }
    ASSERT_EQ(fs::file_size(file), first.size());

    auto again = send_and_wait(a, b, id_b, {file});
    ASSERT_TRUE(again);
    ASSERT_EQ(again->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << again->text;
    auto done = events_of(a, KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].value2, 0) << "the changed file was reported as already held";

    const auto landed = landed_files(b.root());
    ASSERT_EQ(landed.size(), 2u);
    std::vector<std::string> contents;
    for (const auto& p : landed) contents.push_back(read_file(b.root() / p));
    EXPECT_TRUE(contents[0] == second || contents[1] == second);
    EXPECT_TRUE(contents[0] == first || contents[1] == first);
}

TEST(RememberedDigests, ADamagedCacheCostsAScanNotAWrongManifest) {
    KESTRO_REQUIRE_NETNS();
    TempRoot t;
    const fs::path src = t.path() / "src";
    const fs::path file = src / "notes.bin";
    const std::string content = random_bytes(300000, 12);
    write_file(file, content);
    TestEngine b(t.path() / "b");
    const std::uint16_t port_b = b.listen();
    const fs::path root_a = t.path() / "a";
    // A cache left by a crash mid-write: no trailer.
    write_file(kestro::engine::digest_cache_file(root_a),
               "kestro-digests 1 16384/65536/262144\n1 2 300000 0 0 " + std::string(64, 'f') + " 300000\n");
    TestEngine a(root_a);
    pair_engines(a, b, port_b);

    auto end = send_and_wait(a, b, b.device_id(), {file});
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
    const auto landed = landed_files(b.root());
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(read_file(b.root() / landed[0]), content);
}

// What a file system without a real change time leaves behind: a file
// edited in place, same size, times restored, whose remembered digest is
// the old content's. The receiver refuses the file; the entry must go with
// that refusal, or every later send of the file fails the same way.
TEST(RememberedDigests, AnEntryTheReceiverRefusedIsForgottenAndTheNextSendCarriesTheFile) {
    KESTRO_REQUIRE_NETNS();
    TempRoot t;
    if (!kestro::platform::keeps_change_time(t.path())) GTEST_SKIP() << "the cache is not used on this file system";
    const fs::path file = t.path() / "src" / "photo.bin";
    const std::string old_content = random_bytes(600000, 13);
    std::string new_content = old_content;
    new_content[300000] = static_cast<char>(new_content[300000] ^ 0x5a);
    write_file(file, new_content);

    const fs::path root_a = t.path() / "a";
    {
        const int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const auto key = kestro::engine::digest_key_of(fd);
        ::close(fd);
        ASSERT_TRUE(key);
        // The lengths fit the new content, so only the receiver's digest
        // check can tell.
        std::vector<std::uint32_t> lens;
        for (const auto& c : kestro::split(kestro::as_bytes(new_content), kestro::ChunkerConfig::standard())) {
            lens.push_back(c.len);
        }
        kestro::engine::DigestCache cache(kestro::engine::digest_cache_file(root_a));
        cache.remember(*key, {sha256_hex(old_content), lens});
        ASSERT_TRUE(cache.save());
    }
    TestEngine a(root_a);
    TestEngine b(t.path() / "b");
    const std::uint16_t port_b = b.listen();
    pair_engines(a, b, port_b);

    auto refused = send_and_wait(a, b, b.device_id(), {file});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, (std::uint32_t)KESTRO_EVENT_ERROR) << refused->text;
    {
        kestro::engine::DigestCache cache(kestro::engine::digest_cache_file(root_a));
        cache.load_once();
        EXPECT_EQ(cache.entries(), 0u) << "the refused entry is still remembered";
    }

    auto again = send_and_wait(a, b, b.device_id(), {file});
    ASSERT_TRUE(again);
    ASSERT_EQ(again->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << again->text;
    const auto landed = landed_files(b.root());
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(read_file(b.root() / landed[0]), new_content);
}
