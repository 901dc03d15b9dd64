// Kept part files of cut-off receptions, as friends offering the same content affect them.
// One friend's kept part is neither shown to nor destroyed by another
// friend, the same content offered with other chunk lengths leaves one part,
// not two, and a sender that gives up because its own file changed leaves no
// part behind; chunk digests keep every wrong chunk out, kept ones included.
// The senders are the test's own devices, driving the wire by hand against a
// real receiving engine.
#include <gtest/gtest.h>

#include "core/classify.h"
#include "dedup/store.h"
#include "e2e_support.h"
#include "transport/chunk_offer.h"
#include "transport/content_identity.h"

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;

namespace {

// How a fake sender's offer ends after its chunks.
enum class Ending {
    Cut,       // the connection drops: the reception could continue later
    BadChunk,  // a chunk of the wrong length: the sender broke the exchange
    GiveUp,    // an Error frame: the sender's own file changed (protocol 2)
    Complete,  // FileComplete, then the verdict
    Refused,   // FileComplete if the receiver still listens; it refuses the file
};

class KeptParts : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        root = rb.path() / "b";
        alice.pin_with(root);
        bob.pin_with(root);
        b = std::make_unique<TestEngine>(root);
        port = b->listen();
    }

    static Manifest manifest_with(const std::string& content, std::vector<std::uint32_t> lens) {
        return Manifest{"movie.mkv", content.size(), sha256_hex(content), std::move(lens), {}};
    }

    // The manifest, then chunks [0, upto), then `ending`. Gives the reply
    // bitmap (over no chunks when there was none) and the receiver's end of
    // the batch: its error text, or empty when the file landed.
    std::pair<TransferBitmap, std::string> offer(DialingPeer& who, const Manifest& m, const std::string& content,
                                                 std::uint32_t upto, Ending ending) {
        TransferBitmap reply(0);
        {
            auto opened = who.open_as_friend(port);
            EXPECT_TRUE(opened) << opened.error().display();
            if (!opened) return {reply, "<no session>"};
            SecureSession& s = opened->session;
            EXPECT_TRUE(send_batch_start(s, 1));
            EXPECT_TRUE(send_manifest(s, m));
            auto got = recv_resume_reply(s, m.chunk_count());
            EXPECT_TRUE(got) << got.error().display();
            if (!got) return {reply, "<no reply>"};
            reply = *got;
            const auto offsets = chunk_offsets(m);
            for (std::uint32_t i = 0; i < upto; ++i) {
                if (reply.is_set(i)) continue;
                Bytes payload(4);
                // A receiver that refused a chunk has gone: the rest is lost.
                payload.insert(payload.end(), content.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                               content.begin() + static_cast<std::ptrdiff_t>(offsets[i] + m.lens[i]));
                if (!send_chunk(s, i, payload)) {
                    EXPECT_EQ(ending, Ending::Refused);
                    break;
                }
            }
            switch (ending) {
                case Ending::Cut: break;
                case Ending::BadChunk: {
                    Bytes payload(4 + 10);
                    (void)send_chunk(s, upto, payload);
                    break;
                }
                case Ending::GiveUp: {
                    const std::string why = "I/O 错误：内容在扫描后被改动：第 3 块与清单不符，已中止";
                    EXPECT_TRUE(s.send(FrameKind::Error, kControlStream, as_bytes(why)));
                    break;
                }
                case Ending::Complete:
                    EXPECT_TRUE(send_file_complete(s));
                    EXPECT_TRUE(recv_file_verdict(s));
                    break;
                case Ending::Refused:
                    (void)send_file_complete(s);
                    EXPECT_FALSE(recv_file_verdict(s));
                    break;
            }
        }
        auto end = b->wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR}, 60s);
        EXPECT_TRUE(b->wait_idle(60s));
        if (!end) return {reply, "<no end>"};
        return {reply, end->kind == KESTRO_EVENT_ERROR ? end->text : std::string()};
    }

    // The same content streamed: runs of eight chunks, the first in the
    // manifest and each after it offered before its chunks, the chunks up
    // to `upto` (with chunk `spoil` not what its digest says), then
    // `ending`; a complete file ends with `whole` as its name (by default
    // its content identity). Gives how many chunks the receiver answered as
    // held, and its end of the batch.
    std::pair<std::uint32_t, std::string> offer_streamed(DialingPeer& who, std::uint32_t upto, Ending ending,
                                                         std::uint32_t spoil = ~0u, std::string whole = {}) {
        std::uint32_t held = 0;
        {
            auto opened = who.open_as_friend(port);
            EXPECT_TRUE(opened) << opened.error().display();
            if (!opened) return {held, "<no session>"};
            SecureSession& s = opened->session;
            EXPECT_TRUE(send_batch_start(s, 1));
            const auto offsets = chunk_offsets(m);
            std::vector<Digest32> sums;
            for (std::uint32_t i = 0; i < m.chunk_count(); ++i) {
                sums.push_back(provider_for(CryptoSuiteId::International)
                                   .digest->digest(as_bytes(std::string_view(content).substr(offsets[i], m.lens[i]))));
            }
            bool refused = false;
            for (std::uint32_t first = 0; first < m.chunk_count() && !refused; first += 8) {
                const std::uint32_t n = std::min(8u, m.chunk_count() - first);
                const std::vector<std::uint32_t> lens(m.lens.begin() + first, m.lens.begin() + first + n);
                const std::span<const Digest32> run = std::span(sums).subspan(first, n);
                if (first == 0) {
                    Manifest start{m.name, m.size, "", lens, {run.begin(), run.end()}};
                    start.more = true;
                    EXPECT_TRUE(send_manifest(s, start));
                } else {
                    EXPECT_TRUE(send_chunk_offer(s, lens, run));
                }
                auto answer = recv_resume_reply(s, n);
                if (!answer) break;
                held += answer->count_set();
                for (std::uint32_t i = first; i < first + n && i < upto; ++i) {
                    if (answer->is_set(i - first)) continue;
                    Bytes payload(4);
                    payload.insert(payload.end(), content.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
                                   content.begin() + static_cast<std::ptrdiff_t>(offsets[i] + m.lens[i]));
                    if (i == spoil) payload[4 + 100] ^= 0x20;
                    // A receiver that refused a chunk has gone: the rest is lost.
                    if (!send_chunk(s, i, payload)) refused = true;
                }
                if (first + n >= upto) break;
            }
            switch (ending) {
                case Ending::Cut: break;
                case Ending::GiveUp: {
                    const std::string why = "I/O 错误：内容在发送途中被改动，已中止以免发出与磁盘上不同的内容";
                    EXPECT_TRUE(s.send(FrameKind::Error, kControlStream, as_bytes(why)));
                    break;
                }
                default: {
                    auto digest = whole.empty() ? std::optional(content_identity(m.size, sums)) : parse_digest_hex(whole);
                    EXPECT_TRUE(digest);
                    (void)send_stream_end(s, *digest);
                    const bool taken = recv_file_verdict(s).has_value();
                    EXPECT_EQ(taken, ending == Ending::Complete);
                }
            }
        }
        auto end = b->wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR}, 60s);
        EXPECT_TRUE(b->wait_idle(60s));
        if (!end) return {held, "<no end>"};
        return {held, end->kind == KESTRO_EVENT_ERROR ? end->text : std::string()};
    }

    std::size_t records() const {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(root / ".kestro" / "partial", ec), end; !ec && it != end; it.increment(ec)) {
            n += it->path().extension() == ".txt";
        }
        return n;
    }

    TempDir rb;
    fs::path root;
    DialingPeer alice{"甲"}, bob{"乙"};
    std::unique_ptr<TestEngine> b;
    std::uint16_t port = 0;
    const std::string content = random_bytes(6 << 20, 41);
    const Manifest m = manifest_with(content, [this] {
        std::vector<std::uint32_t> lens;
        for (const auto& c : split(as_bytes(content), ChunkerConfig::standard())) lens.push_back(c.len);
        return lens;
    }());
};

// Bob offers the content whose reception from Alice was cut off: he is not
// told which chunks Alice's part holds, and his broken attempt leaves her
// part as it was, so that she continues where she stopped.
TEST_F(KeptParts, AnotherFriendNeitherSeesNorResetsAKeptPart) {
    const std::uint32_t half = m.chunk_count() / 2;
    auto [first, cut] = offer(alice, m, content, half, Ending::Cut);
    EXPECT_FALSE(cut.empty());
    ASSERT_EQ(part_files(root).size(), 1u);
    ASSERT_EQ(records(), 1u);

    auto [seen, broken] = offer(bob, m, content, 0, Ending::BadChunk);
    EXPECT_EQ(seen.count_set(), 0u) << "Bob learns of Alice's kept part";
    EXPECT_NE(broken.find("块 " + std::to_string(0)), std::string::npos) << broken;
    EXPECT_EQ(part_files(root).size(), 1u);
    EXPECT_EQ(records(), 1u);

    auto [resumed, landed] = offer(alice, m, content, m.chunk_count(), Ending::Complete);
    EXPECT_EQ(landed, "");
    EXPECT_EQ(resumed.count_set(), half);
    auto done = events_of(*b, KESTRO_EVENT_FILE_DONE);
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(read_file(path_from_utf8(done.back().detail)), content);
    EXPECT_TRUE(part_files(root).empty());
    EXPECT_EQ(records(), 0u);
}

// The same content offered again with other chunk lengths cannot continue
// the old part: the old part and its record go, and only the new one stays.
TEST_F(KeptParts, OtherChunkLengthsLeaveOnePartNotTwo) {
    auto [first, cut] = offer(alice, m, content, m.chunk_count() / 2, Ending::Cut);
    ASSERT_EQ(part_files(root).size(), 1u);
    const Manifest other = manifest_with(content, std::vector<std::uint32_t>(48, 128 << 10));
    ASSERT_EQ(other.lens_total(), other.size);
    auto [none, cut_again] = offer(alice, other, content, 10, Ending::Cut);
    EXPECT_EQ(none.count_set(), 0u);
    EXPECT_EQ(part_files(root).size(), 1u) << ::testing::PrintToString(part_files(root));
    EXPECT_EQ(records(), 1u);
    auto [resumed, landed] = offer(alice, other, content, other.chunk_count(), Ending::Complete);
    EXPECT_EQ(landed, "");
    EXPECT_EQ(resumed.count_set(), 10u);
    EXPECT_TRUE(part_files(root).empty());
    EXPECT_EQ(records(), 0u);
}

// A sender that gives up because its file changed: that content is gone,
// so nothing of it is kept; a cut connection, by contrast, keeps its part.
TEST_F(KeptParts, ASenderWhoseFileChangedLeavesNoPart) {
    auto [reply, why] = offer(alice, m, content, m.chunk_count() / 2, Ending::GiveUp);
    EXPECT_NE(why.find("对方的文件在发送途中被改动，已放弃此文件：I/O 错误：内容在扫描后被改动"), std::string::npos)
        << why;
    EXPECT_TRUE(part_files(root).empty()) << ::testing::PrintToString(part_files(root));
    EXPECT_EQ(records(), 0u);
    EXPECT_TRUE(landed_files(root).empty());

    auto [again, cut] = offer(alice, m, content, m.chunk_count() / 2, Ending::Cut);
    EXPECT_EQ(again.count_set(), 0u);
    EXPECT_EQ(part_files(root).size(), 1u);
    EXPECT_EQ(records(), 1u);
}

// With every chunk's digest in the manifest, each chunk is checked as it
// arrives and the file is not read back. Whatever the sender does wrong,
// nothing wrong lands and no part is kept of it: a chunk unlike its digest,
// a file digest that the chunks do not add up to. A cut-off reception keeps
// its part, and the next attempt takes the kept chunks only after matching
// them against the digests.
TEST_F(KeptParts, ChunkDigestsKeepEverythingWrongOut) {
    Manifest summed = m;
    for (std::size_t i = 0, at = 0; i < m.lens.size(); at += m.lens[i++]) {
        summed.sums.push_back(provider_for(CryptoSuiteId::International)
                                  .digest->digest(as_bytes(std::string_view(content).substr(at, m.lens[i]))));
    }
    const std::uint32_t spoilt = 3;
    std::string other = content;
    other[chunk_offsets(m)[spoilt] + 100] ^= 0x20;
    Manifest false_digest = summed;
    false_digest.digest = sha256_hex("another file");
    struct Case {
        const char* label;
        const Manifest& manifest;
        const std::string& sent;
        std::string why;
    };
    const Case cases[] = {
        {"a chunk unlike its digest", summed, other, "块 3 的内容与清单给出的块摘要不符"},
        {"a file digest the chunks do not make", false_digest, content, "接收完成但内容摘要与清单不符"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto [reply, why] = offer(alice, c.manifest, c.sent, c.manifest.chunk_count(), Ending::Refused);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_TRUE(landed_files(root).empty()) << ::testing::PrintToString(landed_files(root));
        EXPECT_TRUE(part_files(root).empty()) << ::testing::PrintToString(part_files(root));
        EXPECT_EQ(records(), 0u);
    }

    const std::uint32_t half = summed.chunk_count() / 2;
    auto [first, cut] = offer(alice, summed, content, half, Ending::Cut);
    ASSERT_EQ(part_files(root).size(), 1u);
    EXPECT_EQ(records(), 1u);
    // The kept part loses one chunk's bytes, as a record written without a
    // flush may claim more than reached the disk.
    {
        auto part = platform::File::open(root / part_files(root).front(), platform::File::Access::ReadWrite);
        ASSERT_TRUE(part) << part.error().display();
        ASSERT_TRUE(platform::write_at(part->native_handle(), chunk_offsets(m)[1], as_bytes(std::string(64, '\0'))));
    }
    auto [second, done] = offer(alice, summed, content, summed.chunk_count(), Ending::Complete);
    EXPECT_EQ(done, "");
    EXPECT_FALSE(second.is_set(1));
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < summed.chunk_count(); ++i) kept += second.is_set(i);
    EXPECT_EQ(kept, half - 1);  // the chunks written before the cut, less the spoilt one
    const auto landed = landed_files(root);
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(read_file(root / landed.front()), content);
    EXPECT_EQ(records(), 0u);
}

}  // namespace

// The same for a streamed file: a chunk unlike the digest it was offered
// with, an end that names other content, a sender whose file changed while
// it was read; none lands and none leaves a part. A cut-off stream keeps its
// part, found again by name and size, and the next stream takes the chunks
// written before the cut as held.
TEST_F(KeptParts, AStreamedFileKeepsEverythingWrongOutAndContinuesAfterACut) {
    struct Case {
        const char* label;
        Ending ending;
        std::uint32_t spoil;
        std::string whole;
        std::string why;
    };
    const Case cases[] = {
        {"a chunk unlike its digest", Ending::Refused, 20, "", "块 20 的内容与清单给出的块摘要不符"},
        {"an end that names other content", Ending::Refused, ~0u, sha256_hex("another file"),
         "接收完成但内容摘要与清单不符"},
        {"a file changed while it was read", Ending::GiveUp, ~0u, "", "对方的文件在发送途中被改动"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::uint32_t upto = c.ending == Ending::GiveUp ? m.chunk_count() / 2 : m.chunk_count();
        auto [held, why] = offer_streamed(alice, upto, c.ending, c.spoil, c.whole);
        EXPECT_EQ(held, 0u);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_TRUE(landed_files(root).empty()) << ::testing::PrintToString(landed_files(root));
        EXPECT_TRUE(part_files(root).empty()) << ::testing::PrintToString(part_files(root));
        EXPECT_EQ(records(), 0u);
    }

    const std::uint32_t cut_at = 40;  // five runs
    auto [none, cut] = offer_streamed(alice, cut_at, Ending::Cut);
    EXPECT_EQ(none, 0u);
    ASSERT_EQ(part_files(root).size(), 1u);
    EXPECT_EQ(records(), 1u);
    // Bob's stream of the same name and size neither sees nor touches it.
    auto [bobs, bob_cut] = offer_streamed(bob, 0, Ending::Cut);
    EXPECT_EQ(bobs, 0u);
    auto [kept, done] = offer_streamed(alice, m.chunk_count(), Ending::Complete);
    EXPECT_EQ(done, "");
    EXPECT_EQ(kept, cut_at);
    const auto landed = landed_files(root);
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(read_file(root / landed.front()), content);
    EXPECT_EQ(records(), 0u);
}
