// Protocol 2 streams a file larger than one run of chunks: the sender cuts
// and hashes it as it sends, offering each run's digests just ahead of its
// chunks, and names the content at the end. A scripted receiver checks what
// arrives, answers some chunks as held, and sees what a file changed while
// it was read leads to.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/hex.h"
#include "crypto/registry.h"
#include "engine/engine.h"
#include "platform/socket.h"
#include "scripted_peer.h"
#include "tests/support/netns.h"
#include "transport/chunk_offer.h"
#include "transport/content_identity.h"
#include "transport/transfer.h"

using namespace kestro;
using namespace kestro::test;

namespace {

Digest32 sha(ByteView bytes) { return provider_for(CryptoSuiteId::International).digest->digest(bytes); }

Digest32 identity_of(const Bytes& content) {
    std::vector<Digest32> sums;
    for (const auto& c : split(content, ChunkerConfig::standard())) sums.push_back(sha(ByteView(content).subspan(c.offset, c.len)));
    return content_identity(content.size(), sums);
}

// What the scripted receiver saw of one streamed file.
struct Seen {
    Manifest first;             // the manifest frame as it came
    std::uint32_t offers = 0;   // runs offered after it
    std::uint32_t sent_again = 0;
    std::string given_up;       // the sender's Error text, if it gave up
    Bytes content;              // assembled from the chunks and the held ones
    bool named_right = false;   // the end names the source by its content identity
};

// Takes one streamed file: answers the chunks in `held` as held (and fills
// them in from `source` only when `fill` says so), and at the end asks for
// the held chunks it could not fill.
Seen receive_streamed(SecureSession& s, const Bytes& source, const std::set<std::uint32_t>& held, bool fill) {
    Seen seen;
    auto m = recv_manifest(s);
    if (!m) return seen;
    seen.first = *m;
    std::vector<std::uint64_t> offsets{0};
    for (auto len : m->lens) offsets.push_back(offsets.back() + len);
    seen.content.assign(m->size, 0);
    auto answer = [&](std::uint32_t first) {
        TransferBitmap b(m->chunk_count() - first);
        for (std::uint32_t i = first; i < m->chunk_count(); ++i) {
            if (held.contains(i)) (void)b.set(i - first);
        }
        return b;
    };
    if (!send_resume_reply(s, answer(0))) return seen;
    std::set<std::uint32_t> arrived;
    for (;;) {
        auto f = s.recv();
        if (!f) return seen;
        if (f->kind == FrameKind::ResumeQuery) {
            auto offer = decode_chunk_offer(f->payload);
            EXPECT_TRUE(offer);
            if (!offer) return seen;
            const std::uint32_t first = m->chunk_count();
            EXPECT_TRUE(extend_manifest(*m, *offer));
            for (auto len : offer->lens) offsets.push_back(offsets.back() + len);
            ++seen.offers;
            if (!send_resume_reply(s, answer(first))) return seen;
        } else if (f->kind == FrameKind::ChunkData) {
            auto chunk = check_chunk(*m, f->payload);
            EXPECT_TRUE(chunk);
            if (!chunk) return seen;
            EXPECT_EQ(sha(chunk->bytes), m->sums[chunk->index]) << "chunk " << chunk->index;
            std::copy(chunk->bytes.begin(), chunk->bytes.end(), seen.content.begin() + offsets[chunk->index]);
            seen.sent_again += arrived.contains(chunk->index) || held.contains(chunk->index);
            arrived.insert(chunk->index);
        } else if (f->kind == FrameKind::Error) {
            seen.given_up = std::string(as_text(f->payload));
            return seen;
        } else if (f->kind == FrameKind::FileComplete) {
            if (!f->payload.empty()) {
                auto named = decode_stream_end(f->payload);
                EXPECT_TRUE(named);
                if (fill) {
                    for (std::uint32_t i : held) {
                        std::copy_n(source.begin() + offsets[i], m->lens[i], seen.content.begin() + offsets[i]);
                    }
                }
                seen.named_right = named && *named == identity_of(source);
                TransferBitmap have(m->chunk_count());
                for (std::uint32_t i = 0; i < m->chunk_count(); ++i) {
                    if (arrived.contains(i) || (fill && held.contains(i))) (void)have.set(i);
                }
                if (!have.is_complete()) {
                    if (!send_resume_reply(s, have)) return seen;
                    continue;
                }
            }
            (void)send_file_verdict(s, {});
            return seen;
        } else {
            ADD_FAILURE() << "unexpected frame " << static_cast<int>(f->kind);
            return seen;
        }
    }
}

}  // namespace

TEST(StreamedSend, ALargeFileIsOfferedRunByRunAndGivenUpWhenItChangesMeanwhile) {
    KESTRO_REQUIRE_NETNS();
    // When the file is rewritten with one byte changed.
    enum class Change { Never, OnceItsManifestIsOut, OnceTheChangeIsOffered };
    struct Case {
        const char* label;
        std::set<std::uint32_t> held;  // answered as held
        bool fill = true;              // ...and found in place at the end
        Change change = Change::Never;
        std::size_t mib = 12;          // the file's size
        std::uint64_t changed_at = std::uint64_t{5} << 20;
    };
    const Case cases[] = {
        {"nothing held", {}, true},
        {"some chunks held", {1, 40, 90}, true},
        {"held chunks the receiver cannot have after all", {2, 70}, false},
        {"changed while it is sent", {}, true, Change::OnceItsManifestIsOut},
        // Large enough that, once the receiver holds a chunk, the rest is
        // cut on a helper too: the changed chunk was hashed before the
        // change and is read again to be sent.
        {"changed after a helper hashed it", {}, true, Change::OnceTheChangeIsOffered, 72, std::uint64_t{60} << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir t;
        ScriptedPeer peer("收件机");
        const fs::path root = t.path() / "a";
        auto sending = engine_sending_to(peer, root);
        ASSERT_TRUE(sending) << sending.error().display();
        TestEngine& a = *sending->engine;
        const fs::path file = t.path() / "src" / "large.bin";
        const std::string text = random_bytes(c.mib << 20, 51);
        write_file(file, text);
        const Bytes content(text.begin(), text.end());

        Seen seen;
        std::thread receiver([&] {
            auto opened = accept_as_friend(peer, sending->listener);
            ASSERT_TRUE(opened) << opened.error().display();
            SecureSession& s = opened->session;
            ASSERT_EQ(s.version(), Frame::kVersion2);
            auto start = s.recv();
            ASSERT_TRUE(start && start->kind == FrameKind::BatchStart);
            if (c.change != Change::Never) {
                std::string other = text;
                other[c.changed_at] ^= 1;
                auto m = recv_manifest(s);
                // Rewritten in place before any answer: the sender cannot
                // have read it all yet.
                if (c.change == Change::OnceItsManifestIsOut) write_file(file, other);
                ASSERT_TRUE(m);
                seen.first = *m;
                TransferBitmap first(m->chunk_count());
                if (c.change == Change::OnceTheChangeIsOffered) {
                    ASSERT_TRUE(first.set(0));
                }
                ASSERT_TRUE(send_resume_reply(s, first));
                std::uint64_t offered = m->lens_total();
                for (auto f = s.recv(); f; f = s.recv()) {
                    if (f->kind == FrameKind::ResumeQuery) {
                        auto offer = decode_chunk_offer(f->payload);
                        ASSERT_TRUE(offer);
                        const std::uint64_t from = offered;
                        for (auto len : offer->lens) offered += len;
                        // Answered as lacking only once changed on disk.
                        if (c.change == Change::OnceTheChangeIsOffered && from <= c.changed_at && c.changed_at < offered) {
                            write_file(file, other);
                        }
                        ASSERT_TRUE(send_resume_reply(s, TransferBitmap(static_cast<std::uint32_t>(offer->lens.size()))));
                    } else if (f->kind != FrameKind::ChunkData) {
                        if (f->kind == FrameKind::Error) seen.given_up = std::string(as_text(f->payload));
                        EXPECT_NE(f->kind, FrameKind::FileComplete) << "a changed file was completed";
                        break;
                    }
                }
                return;
            }
            seen = receive_streamed(s, content, c.held, c.fill);
        });
        const std::string id = peer.device_id();
        const std::string path = file.string();
        const char* paths[] = {path.c_str()};
        ASSERT_EQ(kestro_gui_send_files(a.h(), id.c_str(), paths, 1), 0) << last_error();
        auto end = a.wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR}, std::chrono::seconds(60));
        ASSERT_TRUE(a.wait_idle());
        receiver.join();
        ASSERT_TRUE(end);

        // Only the first run is in the manifest, without the file's digest.
        EXPECT_TRUE(seen.first.more);
        EXPECT_TRUE(seen.first.digest.empty());
        EXPECT_EQ(seen.first.size, content.size());
        EXPECT_LT(seen.first.lens_total(), content.size());
        EXPECT_GE(seen.first.lens_total(), std::uint64_t{4} << 20);
        if (c.change != Change::Never) {
            EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_ERROR);
            // Over two cores or more the changed chunk is a helper's, and
            // it is its check when read again that stops the sender.
            const bool read_again = c.change == Change::OnceTheChangeIsOffered && std::thread::hardware_concurrency() > 1;
            const std::string why = read_again ? "与读到时不同" : "内容在发送途中被改动";
            EXPECT_NE(end->text.find(why), std::string::npos) << end->text;
            EXPECT_NE(seen.given_up.find(why), std::string::npos) << seen.given_up;
            continue;
        }
        EXPECT_EQ(end->kind, (std::uint32_t)KESTRO_EVENT_BATCH_DONE) << end->text;
        EXPECT_GE(seen.offers, 1u);
        EXPECT_TRUE(seen.named_right);
        EXPECT_TRUE(seen.content == content);
        // Held chunks cross only when the receiver asks for them again.
        EXPECT_EQ(seen.sent_again, c.fill ? 0u : c.held.size());
    }
}
