// File exchanges where the other side misbehaves at a precise step.
// Content changed between the sender's two passes, a connection dropped
// mid-file, a digest that does not match.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "core/classify.h"
#include "core/chunk.h"
#include "crypto/registry.h"
#include "engine/engine.h"
#include "scripted_peer.h"
#include "platform/socket.h"
#include "tests/support/netns.h"
#include "transport/transfer.h"

using namespace kestro;
using namespace kestro::test;
using kestro::platform::TcpStream;

// The sender reads a file twice: once for the manifest, once to send. A file
// changed in between must stop the batch with the matching message, and
// over protocol 2 the receiver hears it.
TEST(ExchangeFaults, SenderNoticesContentChangedBetweenPasses) {
    KESTRO_REQUIRE_NETNS();
    struct Case {
        const char* label;
        std::string content;
        std::function<void(const fs::path&, const Manifest&)> change;
        std::function<std::string(const Manifest&)> message;
    } cases[] = {
        {"appended", std::string(1 << 20, '\0'),  // four chunks cut at the maximum size
         [](const fs::path& p, const Manifest&) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; },
         [](const Manifest&) {
             return std::string("I/O 错误：内容在传输开始后被追加了数据，已中止以免发出与清单不符的内容");
         }},
        {"truncated", random_bytes(900000, 5),
         [](const fs::path& p, const Manifest& m) { fs::resize_file(p, m.size - m.lens.back()); },
         [](const Manifest& m) {
             return "I/O 错误：内容在扫描后被截断：实际 " + std::to_string(m.lens.size() - 1) + " 块，清单声明 " +
                    std::to_string(m.lens.size()) + " 块，已中止";
         }},
        {"shortened", random_bytes(900000, 6),
         [](const fs::path& p, const Manifest& m) { fs::resize_file(p, m.size - 10); },
         [](const Manifest& m) {
             std::size_t last = m.lens.size() - 1;
             return "I/O 错误：内容在扫描后被改动：第 " + std::to_string(last) + " 块长度 " +
                    std::to_string(m.lens[last] - 10) + " 与清单声明的 " + std::to_string(m.lens[last]) +
                    " 不符，已中止";
         }},
    };
    for (std::uint8_t version : {std::uint8_t{1}, std::uint8_t{2}})
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + ", protocol " + std::to_string(version));
        TempDir t;
        ScriptedPeer peer("收件机");
        peer.shared().protocol = version;
        const fs::path root = t.path() / "a";
        auto sending = engine_sending_to(peer, root);
        ASSERT_TRUE(sending) << sending.error().display();
        TestEngine& a = *sending->engine;
        engine::engine_of(a.h())->shared().protocol = version;
        fs::path file = t.path() / "src" / "data.bin";
        write_file(file, c.content);

        std::string expected, told;
        std::thread receiver([&] {
            auto opened = accept_as_friend(peer, sending->listener);
            ASSERT_TRUE(opened) << opened.error().display();
            auto start = opened->session.recv();
            ASSERT_TRUE(start && start->kind == FrameKind::BatchStart);
            auto manifest = recv_manifest(opened->session);
            ASSERT_TRUE(manifest) << manifest.error().display();
            c.change(file, *manifest);
            expected = c.message(*manifest);
            ASSERT_TRUE(send_resume_reply(opened->session, TransferBitmap(manifest->chunk_count())));
            // Over protocol 2 the sender says why it gives up, so that the
            // receiver drops what it wrote: that content is gone. Protocol 1
            // has no such word.
            while (auto f = opened->session.recv()) {
                if (f->kind == FrameKind::Error) told = std::string(as_text(f->payload));
            }
        });
        std::string p = file.string();
        const char* paths[] = {p.c_str()};
        std::string id = peer.device_id();
        ASSERT_EQ(kestro_gui_send_files(a.h(), id.c_str(), paths, 1), 0) << last_error();
        auto end = a.wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED});
        ASSERT_TRUE(a.wait_idle());
        receiver.join();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->kind, (uint32_t)KESTRO_EVENT_ERROR);
        EXPECT_EQ(end->text, expected);
        EXPECT_EQ(told, version >= 2 ? expected : "");
    }
}

// When the receiver holds every chunk, the sender may skip its second read of
// a file that has not changed since long before the scan. A file changed
// after the manifest still ends the batch with the matching message, and an
// unchanged one is delivered as an instant transfer.
TEST(ExchangeFaults, HeldContentIsStillCheckedForChanges) {
    KESTRO_REQUIRE_NETNS();
    struct Case {
        const char* label;
        std::string content;
        std::function<void(const fs::path&)> change;
        std::function<std::string(const fs::path&, const Manifest&)> message;  // empty: delivered
        bool half_held = false;  // the receiver holds the even chunks only
    } cases[] = {
        {"unchanged", random_bytes(700000, 11), nullptr, nullptr},
        {"appended", std::string(1 << 20, '\0'),  // four chunks cut at the maximum size
         [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; },
         [](const fs::path&, const Manifest&) {
             return std::string("I/O 错误：内容在传输开始后被追加了数据，已中止以免发出与清单不符的内容");
         }},
        {"rewritten, same size", random_bytes(700000, 13),
         [](const fs::path& p) { write_file(p, random_bytes(700000, 14)); },
         [](const fs::path&, const Manifest& m) {
             std::string now = random_bytes(700000, 14);
             auto cut = split(as_bytes(now), ChunkerConfig::standard());
             std::size_t i = 0;
             while (i < cut.size() && i < m.lens.size() && cut[i].len == m.lens[i]) ++i;
             if (i == cut.size() || i == m.lens.size()) return std::string("(chunks happen to agree)");
             return "I/O 错误：内容在扫描后被改动：第 " + std::to_string(i) + " 块长度 " +
                    std::to_string(cut[i].len) + " 与清单声明的 " + std::to_string(m.lens[i]) + " 不符，已中止";
         }},
        // Only the lacking chunks are read again, each checked against the
        // digest the scan took.
        {"half held, unchanged", random_bytes(700000, 15), nullptr, nullptr, true},
        {"half held, rewritten", random_bytes(700000, 16),
         [](const fs::path& p) { write_file(p, random_bytes(700000, 17)); },
         [](const fs::path&, const Manifest&) {
             return std::string("I/O 错误：内容在扫描后被改动：第 1 块与清单不符，已中止");
         },
         true},
    };
    TempDir t;
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        files.push_back(t.path() / "src" / ("held" + std::to_string(i) + ".bin"));
        write_file(files.back(), cases[i].content);
    }
    // Only a file whose last change is a few seconds old counts as settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(4200));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        ScriptedPeer peer("收件机");
        const fs::path root = t.path() / ("a" + std::to_string(i));
        auto sending = engine_sending_to(peer, root);
        ASSERT_TRUE(sending) << sending.error().display();
        TestEngine& a = *sending->engine;
        const fs::path& file = files[i];

        std::string expected;
        std::uint32_t chunk_frames = 0;
        std::uint64_t chunk_bytes = 0, lacking = 0;
        std::thread receiver([&] {
            auto opened = accept_as_friend(peer, sending->listener);
            ASSERT_TRUE(opened) << opened.error().display();
            auto start = opened->session.recv();
            ASSERT_TRUE(start && start->kind == FrameKind::BatchStart);
            auto manifest = recv_manifest(opened->session);
            ASSERT_TRUE(manifest) << manifest.error().display();
            if (c.change) {
                c.change(file);
                expected = c.message(file, *manifest);
            }
            TransferBitmap held(manifest->chunk_count());
            for (std::uint32_t k = 0; k < held.total(); k += c.half_held ? 2 : 1) ASSERT_TRUE(held.set(k));
            for (std::uint32_t k = 1; c.half_held && k < held.total(); k += 2) lacking += manifest->lens[k];
            ASSERT_TRUE(send_resume_reply(opened->session, held));
            while (auto f = opened->session.recv()) {
                if (f->kind == FrameKind::ChunkData) {
                    ++chunk_frames;
                    chunk_bytes += f->payload.size() - 4;
                }
                // Protocol 2: the sender waits for the verdict on the file.
                if (f->kind == FrameKind::FileComplete) (void)send_file_verdict(opened->session, {});
            }
        });
        std::string p = file.string();
        const char* paths[] = {p.c_str()};
        std::string id = peer.device_id();
        ASSERT_EQ(kestro_gui_send_files(a.h(), id.c_str(), paths, 1), 0) << last_error();
        auto end = a.wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED});
        ASSERT_TRUE(a.wait_idle());
        receiver.join();
        ASSERT_TRUE(end);
        EXPECT_EQ(chunk_bytes, c.change ? 0 : lacking);
        if (!c.change) {
            EXPECT_EQ(end->kind, (uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
            std::optional<Event> done;
            for (const auto& e : a.all_events())
                if (e.kind == KESTRO_EVENT_FILE_DONE) done = e;
            ASSERT_TRUE(done);
            EXPECT_EQ(done->value1, static_cast<std::int64_t>(lacking));
            EXPECT_EQ(done->value2, c.half_held ? 0 : 1);
        } else {
            EXPECT_EQ(end->kind, (uint32_t)KESTRO_EVENT_ERROR);
            EXPECT_EQ(end->text, expected);
        }
    }
}

// The receiving engine keeps nothing of a file whose sender vanished or
// whose content does not match its digest, and serves the next sender.
TEST(ExchangeFaults, ReceiverKeepsNothingOfABrokenFile) {
    KESTRO_REQUIRE_NETNS();
    struct Case {
        const char* label;
        bool drop_mid_file;
        bool wrong_digest;
    } cases[] = {{"connection dropped", true, false}, {"digest mismatch", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir t;
        ScriptedPeer peer("发件机");
        fs::path root = t.path() / "b";
        { TestEngine first(root); }
        peer.write_into_book(root, "");
        TestEngine b(root);
        peer.trust(b.device_id(), root, "");
        uint16_t port = b.listen();

        std::string content = random_bytes(1 << 20, 9);
        Manifest m = manifest_of("broken.pdf", content);
        if (c.wrong_digest) m.digest = std::string(64, 'a');
        {
            auto opened = connect_as_friend(peer, port);
            ASSERT_TRUE(opened) << opened.error().display();
            SecureSession& s = opened->session;
            ASSERT_TRUE(send_batch_start(s, 1));
            ASSERT_TRUE(send_manifest(s, m));
            auto have = recv_resume_reply(s, m.chunk_count());
            ASSERT_TRUE(have);
            ChunkPayload payload;
            std::size_t offset = 0;
            std::uint32_t to_send = c.drop_mid_file ? m.chunk_count() / 2 : m.chunk_count();
            for (std::uint32_t i = 0; i < to_send; ++i) {
                auto area = payload.chunk_area(m.lens[i]);
                std::copy_n(content.data() + offset, m.lens[i], area.data());
                offset += m.lens[i];
                ASSERT_TRUE(send_chunk(s, i, payload));
            }
            if (!c.drop_mid_file) {
                ASSERT_TRUE(send_file_complete(s));
            }
            if (c.wrong_digest) (void)s.recv();  // wait for the receiver to give up
        }  // the session is dropped here without a Close
        auto err = b.wait_for(KESTRO_EVENT_ERROR);
        ASSERT_TRUE(err);
        ASSERT_TRUE(b.wait_idle());
        EXPECT_TRUE(landed_files(root).empty()) << ::testing::PrintToString(landed_files(root));
        EXPECT_TRUE(b.all_events().size() > 0);
        for (const auto& e : b.all_events()) EXPECT_NE(e.kind, (uint32_t)KESTRO_EVENT_FILE_DONE);

        // The loop goes on: a good file from the same sender lands.
        Manifest good = manifest_of("ok.txt", "fine");
        auto opened = connect_as_friend(peer, port);
        ASSERT_TRUE(opened) << opened.error().display();
        ASSERT_TRUE(send_batch_start(opened->session, 1));
        ASSERT_TRUE(send_manifest(opened->session, good));
        ASSERT_TRUE(recv_resume_reply(opened->session, good.chunk_count()));
        ChunkPayload payload;
        auto area = payload.chunk_area(4);
        std::copy_n("fine", 4, area.data());
        ASSERT_TRUE(send_chunk(opened->session, 0, payload));
        ASSERT_TRUE(send_file_complete(opened->session));
        ASSERT_TRUE(b.wait_for(KESTRO_EVENT_BATCH_DONE));
        EXPECT_TRUE(fs::exists(root / path_from_utf8("文档") / "ok.txt"));
    }
}

// After a file the receiver reads it back before it gives its verdict: the
// sender allows for that in proportion to the file's size, and still drops a
// receiver that stays silent beyond it.
TEST(ExchangeFaults, SenderWaitsForTheReceiversReadBackButNotForever) {
    KESTRO_REQUIRE_NETNS();
    const auto limit = std::chrono::milliseconds(200);
    // 2 MiB read back on the slowest disk allowed: 500 ms more than the limit.
    const std::string first = random_bytes(2 * 1024 * 1024, 31);
    struct Case {
        const char* label;
        std::chrono::milliseconds pause;
        bool delivered;
    } cases[] = {{"reading back", std::chrono::milliseconds(450), true},
                 {"silent", std::chrono::milliseconds(2000), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir t;
        ScriptedPeer peer("收件机");
        const fs::path root = t.path() / "a";
        auto sending = engine_sending_to(peer, root);
        ASSERT_TRUE(sending) << sending.error().display();
        TestEngine& a = *sending->engine;
        engine::engine_of(a.h())->shared().exchange_timeout = limit;
        write_file(t.path() / "src" / "one.bin", first);
        write_file(t.path() / "src" / "two.bin", "second");

        std::thread receiver([&] {
            auto opened = accept_as_friend(peer, sending->listener);
            ASSERT_TRUE(opened) << opened.error().display();
            auto start = opened->session.recv();
            ASSERT_TRUE(start && start->kind == FrameKind::BatchStart);
            ASSERT_EQ(opened->session.version(), Frame::kVersion2);
            ScriptedFiles files(opened->session);
            auto one = files.next();
            ASSERT_TRUE(one) << one.error().display();
            std::this_thread::sleep_for(c.pause);
            // Protocol 2: the read-back ends with the file's verdict.
            (void)send_file_verdict(opened->session, {});
            if (files.next()) (void)send_file_verdict(opened->session, {});
            (void)opened->session.recv();
        });
        std::string p1 = (t.path() / "src" / "one.bin").string(), p2 = (t.path() / "src" / "two.bin").string();
        const char* paths[] = {p1.c_str(), p2.c_str()};
        std::string id = peer.device_id();
        ASSERT_EQ(kestro_gui_send_files(a.h(), id.c_str(), paths, 2), 0) << last_error();
        auto end = a.wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED},
                                  std::chrono::seconds(20));
        ASSERT_TRUE(a.wait_idle());
        receiver.join();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->kind, c.delivered ? (uint32_t)KESTRO_EVENT_BATCH_DONE : (uint32_t)KESTRO_EVENT_ERROR) << end->text;
    }
}
