// The sender's remembered digests between two engines.
// A file the sender remembers is sent again without a scan, and a file
// changed in place after it was remembered is scanned again and lands with
// its new content; an entry that a receiver refused is forgotten, and a file
// system without a real change time gets no use of the cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e_support.h"
#include "engine/digest_cache.h"
#include "engine/engine.h"
#include "transport/content_identity.h"
#include "platform/files.h"

using namespace kestro::test;

TEST(RememberedDigests, AFileChangedInPlaceAfterItWasRememberedLandsWithItsNewContent) {
    KESTRO_REQUIRE_NETNS();
    TempDir t;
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
    TempDir t;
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

namespace {

// How the sender remembers a file: by the SHA-256 of its bytes (a file read
// whole before it was sent), or by its content identity (a streamed file).
enum class Naming { Sha256, Identity };

kestro::engine::RememberedDigest remembered_as(const std::string& content, Naming naming) {
    std::vector<std::uint32_t> lens;
    std::vector<kestro::Digest32> sums;
    const auto sha = provider_for(kestro::CryptoSuiteId::International);
    for (const auto& c : kestro::split(kestro::as_bytes(content), kestro::ChunkerConfig::standard())) {
        lens.push_back(c.len);
        sums.push_back(sha.digest->digest(kestro::as_bytes(std::string_view(content).substr(c.offset, c.len))));
    }
    if (naming == Naming::Sha256) return {sha256_hex(content), lens, false};
    return {kestro::to_hex(kestro::content_identity(content.size(), sums)), lens, true};
}

std::optional<kestro::engine::DigestKey> key_of_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    auto key = kestro::engine::digest_key_of(fd);
    ::close(fd);
    return key;
}

void remember_file(const fs::path& root, const fs::path& file, const kestro::engine::RememberedDigest& value) {
    const auto key = key_of_file(file);
    ASSERT_TRUE(key);
    kestro::engine::DigestCache cache(kestro::engine::digest_cache_file(root));
    cache.remember(*key, value);
    ASSERT_TRUE(cache.save());
}

}  // namespace

// What a file system without a real change time leaves behind: a file
// edited in place, same size, times restored, whose remembered digest is
// the old content's. The receiver refuses the file; the entry must go with
// that refusal, or every later send of the file fails the same way. The
// same for an entry that names the old content by its identity, which the
// receiver checks against the chunks as they come.
TEST(RememberedDigests, AnEntryTheReceiverRefusedIsForgottenAndTheNextSendCarriesTheFile) {
    KESTRO_REQUIRE_NETNS();
    for (Naming naming : {Naming::Sha256, Naming::Identity}) {
        SCOPED_TRACE(naming == Naming::Sha256 ? "SHA-256" : "content identity");
        TempDir t;
        if (!kestro::platform::keeps_change_time(t.path())) GTEST_SKIP() << "the cache is not used on this file system";
        const fs::path file = t.path() / "src" / "photo.bin";
        const std::string old_content = random_bytes(600000, 13);
        std::string new_content = old_content;
        new_content[300000] = static_cast<char>(new_content[300000] ^ 0x5a);
        write_file(file, new_content);

        const fs::path root_a = t.path() / "a";
        // The lengths fit the new content, so only the receiver's digest
        // check can tell.
        kestro::engine::RememberedDigest stale = remembered_as(old_content, naming);
        stale.lens = remembered_as(new_content, naming).lens;
        remember_file(root_a, file, stale);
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
}

// A streamed file is remembered by its content identity: sent again it is
// instant at a receiver that holds it, found there by that identity though
// the receiver indexed it under the SHA-256 it took; a receiver that no
// longer holds it gets every chunk and checks them against the identity;
// and a protocol-1 receiver, which knows no identities, is never offered
// one: the file is read and named by its SHA-256.
TEST(RememberedDigests, AStreamedFileIsRememberedByItsContentIdentity) {
    KESTRO_REQUIRE_NETNS();
    TempDir t;
    if (!kestro::platform::keeps_change_time(t.path())) GTEST_SKIP() << "the cache is not used on this file system";
    const fs::path file = t.path() / "src" / "disk.img";
    const std::string content = random_bytes(9 << 20, 15);
    write_file(file, content);
    std::this_thread::sleep_for(std::chrono::nanoseconds(kestro::engine::kSettledNs) + std::chrono::milliseconds(300));

    TestEngine a(t.path() / "a");
    TestEngine b(t.path() / "b");
    const std::uint16_t port_b = b.listen();
    pair_engines(a, b, port_b);
    auto first = send_and_wait(a, b, b.device_id(), {file});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << first->text;
    {
        kestro::engine::DigestCache cache(kestro::engine::digest_cache_file(a.root()));
        cache.load_once();
        const auto key = key_of_file(file);
        ASSERT_TRUE(key);
        auto entry = cache.find(*key);
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->by_identity);
        EXPECT_EQ(entry->digest_hex, remembered_as(content, Naming::Identity).digest_hex);
    }

    auto held = send_and_wait(a, b, b.device_id(), {file});
    ASSERT_TRUE(held);
    ASSERT_EQ(held->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << held->text;
    auto done = events_of(a, KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].value2, 1) << "the remembered identity did not find the content the receiver holds";

    auto landed = landed_files(b.root());
    ASSERT_EQ(landed.size(), 1u);
    fs::remove(b.root() / landed[0]);
    auto gone = send_and_wait(a, b, b.device_id(), {file});
    ASSERT_TRUE(gone);
    ASSERT_EQ(gone->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << gone->text;
    done = events_of(a, KESTRO_EVENT_FILE_DONE);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[2].value2, 0);
    landed = landed_files(b.root());
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(read_file(b.root() / landed[0]), content);

    TestEngine c(t.path() / "c");
    kestro::engine::engine_of(c.h())->shared().protocol = 1;
    const std::uint16_t port_c = c.listen();
    pair_engines(a, c, port_c);
    auto old = send_and_wait(a, c, c.device_id(), {file});
    ASSERT_TRUE(old);
    ASSERT_EQ(old->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << old->text;
    landed = landed_files(c.root());
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(read_file(c.root() / landed[0]), content);
}

namespace {

// Runs `body` on a thread with a mount namespace of its own in which a
// ramfs, a file system the platform does not vouch for, is mounted at
// `where`. Returns why that was impossible, or nothing after `body` ran.
std::optional<std::string> on_unvouched_file_system(const fs::path& where, const std::function<void()>& body) {
    std::optional<std::string> why;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        // Nothing mounted here may reach the namespace the rest of the machine sees.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("making mounts private: ") + std::strerror(errno);
            return;
        }
        if (::mount("kestro-unvouched", where.c_str(), "ramfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
            why = std::string("mounting ramfs: ") + std::strerror(errno);
            return;
        }
        body();
        ::umount2(where.c_str(), MNT_DETACH);
    });
    t.join();
    return why;
}

}  // namespace

// A file on a USB stick (FAT) edited in place, same size, its time restored:
// the remembered digest still names the old content, which the receiver
// holds. Where the file system gives no real change time the sender must
// not believe the cache, or the old content is reported delivered.
TEST(RememberedDigests, AFileSystemWithoutARealChangeTimeIsReadForEverySend) {
    KESTRO_REQUIRE_NETNS();
    TempDir t;
    const fs::path usb = t.path() / "usb";
    fs::create_directories(usb);
    const std::string old_content = random_bytes(600000, 14);
    std::string new_content = old_content;
    new_content[200000] = static_cast<char>(new_content[200000] ^ 0x5a);
    write_file(t.path() / "old" / "photo.bin", old_content);

    bool ran = false;
    auto why = on_unvouched_file_system(usb, [&] {
        ran = true;
        ASSERT_FALSE(kestro::platform::keeps_change_time(usb));
        const fs::path file = usb / "photo.bin";
        write_file(file, new_content);
        const fs::path root_a = t.path() / "a";
        remember_file(root_a, file, remembered_as(old_content, Naming::Sha256));
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        TestEngine a(root_a);
        TestEngine b(t.path() / "b");
        const std::uint16_t port_b = b.listen();
        pair_engines(a, b, port_b);
        auto first = send_and_wait(a, b, b.device_id(), {t.path() / "old" / "photo.bin"});
        ASSERT_TRUE(first);
        ASSERT_EQ(first->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << first->text;

        auto second = send_and_wait(a, b, b.device_id(), {file});
        ASSERT_TRUE(second);
        ASSERT_EQ(second->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << second->text;
        auto done = events_of(a, KESTRO_EVENT_FILE_DONE);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done[1].value2, 0) << "the edited file was reported as already held";
        std::vector<std::string> contents;
        for (const auto& p : landed_files(b.root())) contents.push_back(read_file(b.root() / p));
        EXPECT_NE(std::find(contents.begin(), contents.end(), new_content), contents.end());
    });
    if (why) GTEST_SKIP() << "needs a private mount namespace with a ramfs, which this machine refused: " << *why;
    EXPECT_TRUE(ran);
}
