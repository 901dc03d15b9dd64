// The per-file exchange over real session pairs.
// Manifest text rules, fresh, empty, instant and resumed files, every
// receiver-side refusal, and the streaming receiver's writes, progress and
// digest check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>

#include "core/hex.h"
#include "tests/support/temp_dir.h"
#include "tests/transport/session_pair.h"
#include "transport/chunk_offer.h"
#include "transport/content_identity.h"
#include "transport/transfer.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// Shared by manifest_of, split and send_file. The tests index the chunks of split with the indexes
// of a manifest, which works only while both cut with the same settings.
const ChunkerConfig kCfg = ChunkerConfig::standard();

// The seed fixes the bytes, so a given size and seed cut into the same chunks on every run. Tests
// that rely on a minimum number of chunks assert it, since a new seed or size can change it.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

const Digest& sha256() {
    // Static, because the function returns a reference to the digest that p holds; a local
    // provider would be gone by the time the caller used it.
    static const CryptoProvider p = provider_for(CryptoSuiteId::International);
    return *p.digest;
}

// Leaves sums empty. Tests that want chunk digests in the manifest push them on afterwards, one
// per entry of lens.
Manifest manifest_of(const Bytes& content, std::string name = "f.bin") {
    return build_manifest(std::move(name), content, kCfg, sha256());
}

// A sender's whole exchange: the manifest, its answer (whatever it holds),
// every chunk of `wire` as `chunks` cuts it (the last first when `reverse`;
// `spoil`, when given, changes each chunk's bytes before it goes), the end.
Status send_every_chunk(SecureSession& s, const Manifest& m, const Bytes& wire, const std::vector<ChunkRange>& chunks,
                        bool reverse, const std::function<void(std::uint32_t, std::span<std::uint8_t>)>& spoil = {}) {
    if (auto st = send_manifest(s, m); !st) return st;
    // The answer is read but its bits are ignored: chunks the receiver claims to hold would be
    // sent too. The wait still matters, as it keeps the order of manifest, answer, chunks.
    if (auto b = recv_resume_reply(s, m.chunk_count()); !b) return fail(b.error());
    // One payload serves all chunks: chunk_area is asked for each chunk's own length and the bytes
    // are then overwritten, so spoil changes what is sent and never wire itself.
    ChunkPayload p;
    for (std::uint32_t k = 0; k < m.chunk_count(); ++k) {
        // With 7 chunks and reverse set, k = 0 gives i = 6 and k = 6 gives i = 0. The index sent
        // is i, so the receiver can still place each chunk.
        const std::uint32_t i = reverse ? m.chunk_count() - 1 - k : k;
        auto area = p.chunk_area(chunks[i].len);
        std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(chunks[i].offset), chunks[i].len, area.begin());
        if (spoil) spoil(i, area);
        // A receiver that refuses and closes mid-file makes this fail. Tests that expect a refusal
        // therefore ignore the status of the sending side.
        if (auto st = send_chunk(s, i, p); !st) return st;
    }
    return send_file_complete(s);
}

// ---- Manifest text ------------------------------------------------------------

Result<Manifest> decode(std::string_view s) { return Manifest::decode(as_bytes(s)); }

TEST(ManifestText, EncodeReplacesLineFeedsAndBackslashes) {
    // A line feed kept in the name would end the name line early and let the remainder be read as
    // another field. The replacement loses information: decoding gives back the changed name.
    Manifest m{"a\nb\\c.txt", 30, "ab12", {10, 20}, {}};
    // The count line is worked out from lens, 2 here; the manifest has no field of its own for it.
    EXPECT_EQ(m.encode(), "KESTRO-MANIFEST-1\nname=a b/c.txt\nsize=30\ndigest=ab12\ncount=2\nlens=10,20\n");
    auto back = decode(m.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, "a b/c.txt");
    EXPECT_EQ(back->lens, (std::vector<std::uint32_t>{10, 20}));
    Manifest empty{"e", 0, "d", {}, {}};
    // With no chunks the lens line is still written, empty. It cannot be dropped, as decode
    // refuses a manifest without one.
    EXPECT_EQ(empty.encode(), "KESTRO-MANIFEST-1\nname=e\nsize=0\ndigest=d\ncount=0\nlens=\n");
}

TEST(ManifestText, DecodeAcceptsTheLenientForms) {
    struct Case {
        const char* why;
        std::string text;
        std::uint64_t size;
        std::vector<std::uint32_t> lens;
        std::string name;
    };
    // Some rows pin finer rules. A repeated key replaces the earlier value, so size=x followed by
    // size=4 is accepted. A line splits at its first equals sign, so name=b=c gives b=c. The last
    // piece, 4294967295, is the largest that 32 bits hold.
    const Case cases[] = {
        {"magic with CR", "KESTRO-MANIFEST-1\r\nname=n\r\nsize=3\r\ndigest=d\r\nlens=1,2\r\n", 3, {1, 2}, "n"},
        {"empty lens", "KESTRO-MANIFEST-1\nname=n\nsize=0\ndigest=d\nlens=\n", 0, {}, "n"},
        {"empty pieces skipped", "KESTRO-MANIFEST-1\nname=n\nsize=3\ndigest=d\nlens=1,,2,\n", 3, {1, 2}, "n"},
        {"plus signs", "KESTRO-MANIFEST-1\nname=n\nsize=+3\ndigest=d\nlens=+1,2\n", 3, {1, 2}, "n"},
        {"count ignored", "KESTRO-MANIFEST-1\nname=n\nsize=1\ndigest=d\ncount=99\nlens=1\n", 1, {1}, "n"},
        {"no count, junk lines", "KESTRO-MANIFEST-1\nname=n\njunk\nx=y\nsize=1\ndigest=d\nlens=1", 1, {1}, "n"},
        {"last value wins", "KESTRO-MANIFEST-1\nname=a\nname=b=c\nsize=x\nsize=4\ndigest=d\nlens=4\n", 4, {4}, "b=c"},
        {"u32 max piece", "KESTRO-MANIFEST-1\nname=n\nsize=4294967295\ndigest=d\nlens=4294967295\n",
         4294967295u, {4294967295u}, "n"},
    };
    for (const auto& c : cases) {
        auto m = decode(c.text);
        ASSERT_TRUE(m) << c.why << ": " << m.error().display();
        EXPECT_EQ(m->size, c.size) << c.why;
        EXPECT_EQ(m->lens, c.lens) << c.why;
        EXPECT_EQ(m->name, c.name) << c.why;
    }
}

TEST(ManifestText, DecodeRefusalsInTheirOrder) {
    struct Case {
        const char* why;
        std::string text;
        const char* message;
    };
    // UTF-8 is checked first, then the magic, then name, size, digest and lens. A size that does
    // not parse counts as absent, while a bad lens has its own message. The overflow rows are one
    // past the limits: 2^64 for size, 2^32 for a chunk length. The last row has two faults and
    // must report the digest, which comes first.
    const Case cases[] = {
        {"not UTF-8", "KESTRO-MANIFEST-1\nname=\xc3\x28\n", "清单不是合法 UTF-8"},
        {"empty", "", "清单魔数不匹配"},
        {"leading blank", " KESTRO-MANIFEST-1\nname=n\nsize=0\ndigest=d\nlens=\n", "清单魔数不匹配"},
        {"magic only", "KESTRO-MANIFEST-1", "清单缺少 name"},
        {"no name nor lens", "KESTRO-MANIFEST-1\nsize=1\ndigest=d\n", "清单缺少 name"},
        {"size -1", "KESTRO-MANIFEST-1\nname=n\nsize=-1\ndigest=d\nlens=\n", "清单缺少 size"},
        {"size overflow", "KESTRO-MANIFEST-1\nname=n\nsize=18446744073709551616\ndigest=d\nlens=\n", "清单缺少 size"},
        {"size empty", "KESTRO-MANIFEST-1\nname=n\nsize=\ndigest=d\nlens=\n", "清单缺少 size"},
        {"size lone plus", "KESTRO-MANIFEST-1\nname=n\nsize=+\ndigest=d\nlens=\n", "清单缺少 size"},
        {"no digest", "KESTRO-MANIFEST-1\nname=n\nsize=1\nlens=1\n", "清单缺少 digest"},
        {"lens with blank", "KESTRO-MANIFEST-1\nname=n\nsize=3\ndigest=d\nlens=1, 2\n", "块长度列表非法"},
        {"lens overflow", "KESTRO-MANIFEST-1\nname=n\nsize=3\ndigest=d\nlens=4294967296\n", "块长度列表非法"},
        {"lens negative", "KESTRO-MANIFEST-1\nname=n\nsize=3\ndigest=d\nlens=-3\n", "块长度列表非法"},
        {"no lens", "KESTRO-MANIFEST-1\nname=n\nsize=3\ndigest=d\n", "清单缺少 lens"},
        {"bad lens but no digest", "KESTRO-MANIFEST-1\nname=n\nsize=3\nlens=x\n", "清单缺少 digest"},
    };
    for (const auto& c : cases) {
        auto m = decode(c.text);
        ASSERT_FALSE(m) << c.why;
        // Compares the whole error, kind and message, so a fault reported under another field's
        // message fails the test.
        EXPECT_EQ(m.error(), KestroError::protocol(c.message)) << c.why;
    }
}

TEST(ManifestText, ChunkDigestsRoundTripAndMalformedOnesAreRefused) {
    Manifest m = manifest_of(random_bytes(300000, 41));
    // Digests of the index text, not of the chunks: decode sees no content and can judge only
    // their form and number, so any well-formed digest will do.
    for (std::size_t i = 0; i < m.lens.size(); ++i) m.sums.push_back(sha256().digest(as_bytes(std::to_string(i))));
    const std::string text = m.encode();
    ASSERT_EQ(decode(text).value(), m);
    Manifest plain = m;
    plain.sums.clear();
    // Without digests the line is left out altogether, unlike lens, which is written even when
    // empty. An empty sums line is still read as no digests.
    EXPECT_EQ(plain.encode().find("sums="), std::string::npos);
    EXPECT_EQ(decode(plain.encode() + "sums=\n").value(), plain);

    const std::string head = plain.encode() + "sums=";
    std::vector<std::string> hex;
    for (const auto& d : m.sums) hex.push_back(to_hex(d));
    auto joined = [&](std::vector<std::string> parts, std::string sep = ",") {
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
        return out;
    };
    // Each variant breaks one thing: short_one drops one hex digit of the second entry, bad_digit
    // puts in the letter just past f, and the other two have one entry too few or too many. The
    // edit of entry 1 needs at least two chunks.
    std::vector<std::string> short_one = hex, bad_digit = hex, fewer(hex.begin(), hex.end() - 1), more = hex;
    short_one[1].pop_back();
    bad_digit[0][5] = 'g';
    more.push_back(hex[0]);
    // The list is read more strictly than lens, where empty pieces are skipped: here a trailing
    // comma alone makes the manifest invalid.
    const std::pair<const char*, std::string> bad[] = {
        {"one digest short", joined(short_one)},
        {"not hex", joined(bad_digit)},
        {"one fewer than the chunks", joined(fewer)},
        {"one more than the chunks", joined(more)},
        {"trailing comma", joined(hex) + ","},
        {"other separator", joined(hex, ";")},
    };
    for (const auto& [why, value] : bad) {
        auto got = decode(head + value + "\n");
        ASSERT_FALSE(got) << why;
        EXPECT_EQ(got.error(), KestroError::protocol("块摘要列表非法")) << why;
    }
}

TEST(ManifestText, BuildRecordsChunksAndDigest) {
    const Bytes content = random_bytes(1 << 20, 1);
    const Manifest m = manifest_of(content);
    EXPECT_EQ(m.size, content.size());
    EXPECT_EQ(m.lens_total(), content.size());
    EXPECT_EQ(m.lens.size(), split(content, kCfg).size());
    // Guards the test's own input: on content that made a single chunk, the checks on the split
    // would show little.
    EXPECT_GT(m.lens.size(), 4u);
    EXPECT_EQ(m.digest, to_hex(sha256().digest(content)));
    EXPECT_EQ(m.digest.size(), 64u);
}

TEST(BatchStartPayload, CountAndShortPayload) {
    // The count is big-endian: 00 00 01 02 is 1 * 256 + 2 = 258. Bytes after the fourth are
    // ignored, as the next line shows, while three bytes are too few.
    EXPECT_EQ(decode_batch_start(Bytes{0, 0, 1, 2}).value(), 258u);
    EXPECT_EQ(decode_batch_start(Bytes{0, 0, 0, 3, 9, 9}).value(), 3u);
    EXPECT_EQ(decode_batch_start(Bytes{0, 0, 1}).error(), KestroError::protocol("批次起始帧过短"));
}

// ---- Exchanges over a session pair ---------------------------------------------

// Destination in memory, with an optional injected write failure.
class MemoryDestination : public ReceiveDestination {
public:
    Bytes data;
    // Where each successful write began, in order of arrival. Tests use it to see which chunk came
    // first and whether a refused chunk was ever written.
    std::vector<std::uint64_t> write_offsets;
    bool fail_writes = false;

    // Only moves the position. Going past the end is allowed and the data grows at the next write,
    // which is what lets the last chunk of a file arrive first.
    Status seek(std::uint64_t offset) override {
        pos_ = offset;
        return {};
    }
    Status write_all(ByteView d) override {
        // Comes before anything is recorded, so a failed write leaves the data, the offsets and
        // the position as they were.
        if (fail_writes) return fail(KestroError::from_errno(ENOSPC));
        write_offsets.push_back(pos_);
        // Grows the buffer just far enough and leaves zeros in the gap: 10 bytes written at offset
        // 20 into an empty buffer give 30 bytes, the first 20 zero. A write inside the buffer does
        // not shorten it.
        if (data.size() < pos_ + d.size()) data.resize(pos_ + d.size());
        std::copy(d.begin(), d.end(), data.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ += d.size();
        return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        // Returns fewer bytes near the end and 0 at or past it, which a reader takes as the end of
        // the data.
        const std::size_t n = pos_ >= data.size() ? 0 : std::min<std::size_t>(out.size(), data.size() - pos_);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
        pos_ += n;
        return n;
    }

private:
    // Shared by reads and writes, as in a file opened once. Reading back what was written needs a
    // seek first.
    std::uint64_t pos_ = 0;
};

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        sp_ = testing::make_session_pair(CryptoSuiteId::International);
    }
    // Both accessors look at sp_ on each call, so they give the new sessions after a test has
    // replaced the pair. A reference kept from before would be left behind.
    SecureSession& sender() { return *sp_.a; }
    SecureSession& receiver() { return *sp_.b; }

    // Runs `send` on the sender's session in the background.
    template <class F>
    auto in_background(F send) {
        // A thread of its own is needed because sender and receiver wait for each other's frames;
        // a deferred call would not start until get() and the receiver would block first. sp_ must
        // not be replaced before get() has returned, since the task uses the old session. Whatever
        // send captures by reference must live as long.
        return std::async(std::launch::async, [this, send = std::move(send)]() mutable { return send(sender()); });
    }

    // A null dest means the receiver claims to hold the whole file and asks for nothing. The hooks
    // for offered runs, completion and restart stay unset. dest and progress are kept as plain
    // pointers and must outlive the hooks.
    StreamHooks hooks_to(ReceiveDestination* dest, std::vector<std::pair<std::uint64_t, std::uint64_t>>* progress =
                                                       nullptr) {
        StreamHooks h;
        h.destination = [dest](const Manifest&) -> Result<DestinationChoice> {
            if (dest == nullptr) return DestinationChoice{AlreadyHeld{}};
            return DestinationChoice{dest};
        };
        if (progress) h.progress = [progress](std::uint64_t d, std::uint64_t t) { progress->emplace_back(d, t); };
        return h;
    }

    testing::SessionPair sp_;
};

TEST_F(Exchange, FreshFileArrivesWhole) {
    const Bytes content = random_bytes(1536 * 1024 + 77, 2);
    const Manifest m = manifest_of(content);
    auto sent = in_background([&](SecureSession& s) { return send_file(s, m, content, kCfg, sha256()); });
    auto got = recv_file(receiver());
    // Collected before the assertions on got, so both results are at hand when one side fails.
    auto report = sent.get();
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(got->content == content);
    EXPECT_EQ(got->report.manifest, m);
    EXPECT_EQ(got->report.chunks_received, m.chunk_count());
    EXPECT_EQ(got->report.bytes_received, content.size());
    EXPECT_EQ(got->report.chunks_held, 0u);
    EXPECT_FALSE(got->report.instant);
    EXPECT_EQ(report->chunks_sent, m.chunk_count());
    EXPECT_EQ(report->bytes_sent, content.size());
    EXPECT_EQ(report->chunks_skipped, 0u);
    EXPECT_FALSE(report->instant);
    // Manifest and completion on stream 1, one frame per chunk on stream 2.
    EXPECT_EQ(sender().next_send_seq(kControlStream), 2u);
    EXPECT_EQ(sender().next_send_seq(kChunkStream), m.chunk_count());
}

TEST_F(Exchange, ZeroByteFileCompletesOnBothReceivers) {
    const Bytes empty;
    const Manifest m = manifest_of(empty, "empty.txt");
    ASSERT_EQ(m.size, 0u);
    ASSERT_TRUE(m.lens.empty());

    auto sent = in_background([&](SecureSession& s) { return send_file(s, m, empty, kCfg, sha256()); });
    auto got = recv_file(receiver());
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(sent.get());
    EXPECT_TRUE(got->content.empty());

    MemoryDestination dest;
    // Runs on the same sessions as the first exchange: a finished file leaves nothing unread
    // behind, so another can follow.
    auto sent2 = in_background([&](SecureSession& s) { return send_file(s, m, empty, kCfg, sha256()); });
    auto streamed = recv_file_stream(receiver(), hooks_to(&dest));
    ASSERT_TRUE(streamed) << streamed.error().display();
    auto report = sent2.get();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(streamed->verified);  // SHA-256 of nothing equals the manifest
    EXPECT_EQ(report->chunks_sent, 0u);
    // Stays at 0 after both exchanges: a file without chunks sends no empty chunk frame in place
    // of one.
    EXPECT_EQ(sender().next_send_seq(kChunkStream), 0u);
}

TEST_F(Exchange, ReceiverHoldingEverythingGetsOnlyManifestAndCompletion) {
    const Bytes content = random_bytes(700000, 3);
    const Manifest m = manifest_of(content);
    auto sent = in_background([&](SecureSession& s) { return send_file(s, m, content, kCfg, sha256()); });
    auto got = recv_file_stream(receiver(), hooks_to(nullptr));
    auto report = sent.get();
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->instant);
    EXPECT_EQ(report->bytes_skipped, content.size());
    EXPECT_EQ(report->chunks_skipped, m.chunk_count());
    EXPECT_EQ(report->bytes_sent, 0u);
    EXPECT_TRUE(got->report.instant);
    // Nothing arrived and nothing was hashed, so the receiver makes no statement about the content
    // it says it holds.
    EXPECT_FALSE(got->verified);
    EXPECT_EQ(got->report.chunks_held, m.chunk_count());
    // Exactly: manifest + completion one way, the bitmap the other way.
    EXPECT_EQ(sender().next_send_seq(kControlStream), 2u);
    EXPECT_EQ(sender().next_send_seq(kChunkStream), 0u);
    EXPECT_EQ(receiver().next_send_seq(kControlStream), 1u);
}

TEST_F(Exchange, InMemoryReceiverResumesAfterThePeerGaveUp) {
    const Bytes content = random_bytes(2 << 20, 4);
    const Manifest m = manifest_of(content);
    const auto chunks = split(content, kCfg);
    ASSERT_GT(chunks.size(), 6u);

    // First attempt: chunks 0, 2 and 5 arrive, then the sender closes.
    auto first = in_background([&](SecureSession& s) -> Status {
        if (auto st = send_manifest(s, m); !st) return st;
        if (auto b = recv_resume_reply(s, m.chunk_count()); !b) return fail(b.error());
        // Gaps on purpose: a receiver that remembered only how far it had got, instead of a bit
        // per chunk, could not describe this state.
        for (std::uint32_t i : {0u, 2u, 5u}) {
            ChunkPayload p;
            auto area = p.chunk_area(chunks[i].len);
            std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(chunks[i].offset), chunks[i].len, area.begin());
            if (auto st = send_chunk(s, i, p); !st) return st;
        }
        return s.send(FrameKind::Close, kControlStream, {});
    });
    ResumeState state;
    // The call fails but still fills state with the chunks that arrived; that is the result the
    // second attempt builds on.
    auto failed = recv_file(receiver(), &state);
    ASSERT_TRUE(first.get());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), KestroError::io("对端在传输完成前关闭了连接"));
    EXPECT_EQ(state.bitmap.total(), m.chunk_count());
    EXPECT_EQ(state.bitmap.count_set(), 3u);
    EXPECT_TRUE(state.bitmap.is_set(2));
    // The partial content has the full length from the start, so each chunk can be placed at its
    // own offset and gaps filled in later.
    ASSERT_EQ(state.partial.size(), content.size());

    // Second attempt on a new session: only the missing chunks travel.
    sp_ = testing::make_session_pair(CryptoSuiteId::International);
    auto second = in_background([&](SecureSession& s) { return send_file(s, m, content, kCfg, sha256()); });
    // The state now works as input: its bitmap becomes the answer to the manifest, and the bytes
    // in partial are joined with the chunks that arrive.
    auto got = recv_file(receiver(), &state);
    auto report = second.get();
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(got->content == content);
    EXPECT_EQ(got->report.chunks_held, 3u);
    EXPECT_EQ(got->report.chunks_received, m.chunk_count() - 3);
    EXPECT_EQ(report->chunks_skipped, 3u);
    const std::uint64_t held =
        std::uint64_t{chunks[0].len} + chunks[2].len + chunks[5].len;
    EXPECT_EQ(report->bytes_skipped, held);
    EXPECT_EQ(report->bytes_sent, content.size() - held);
}

TEST_F(Exchange, ResumeStateOfTheWrongLengthIsRefused) {
    const Bytes content = random_bytes(100000, 5);
    const Manifest m = manifest_of(content);
    // Sends the manifest alone and does not wait for an answer, so the task ends even though the
    // receiver refuses.
    auto sent = in_background([&](SecureSession& s) { return send_manifest(s, m); });
    // The bitmap has the right number of bits, so the content length of 10 is the one thing that
    // does not fit the manifest.
    ResumeState state{TransferBitmap(m.chunk_count()), Bytes(10)};
    auto got = recv_file(receiver(), &state);
    ASSERT_TRUE(sent.get());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              KestroError::invalid_argument("续传内容长度 10 与清单声明 " + std::to_string(content.size()) + " 不符"));
}

// A sender that follows the manifest with hand-made frames.
struct Scripted {
    Manifest manifest;
    std::vector<std::pair<FrameKind, Bytes>> then;  // sent after the bitmap arrives
};

// Layout of a chunk frame's payload: a 4-byte big-endian index, then the data. Unlike ChunkPayload
// with send_chunk, it lets a test send an index or length that the manifest does not allow.
Bytes chunk_payload(std::uint32_t index, std::size_t len, std::uint8_t fill = 0x5A) {
    Bytes p(4 + len, fill);
    p[0] = static_cast<std::uint8_t>(index >> 24);
    p[1] = static_cast<std::uint8_t>(index >> 16);
    p[2] = static_cast<std::uint8_t>(index >> 8);
    p[3] = static_cast<std::uint8_t>(index);
    return p;
}

TEST_F(Exchange, ReceiversRefuseMalformedExchanges) {
    // Two chunks, so valid indexes are 0 and 1, of 10 and 20 bytes. Every script is refused before
    // the file's digest would be compared, so the digest given here has no effect.
    const Manifest two{"x", 30, std::string(64, '0'), {10, 20}, {}};
    struct Case {
        const char* why;
        Scripted script;
        KestroError want;
    };
    // Expected values follow from that manifest: index 2 is the first out of range, and 19 bytes
    // for chunk 1 is one short. Ending too early is a resume error, a broken frame a protocol
    // error and a closed peer an I/O error, so callers can treat them differently.
    const std::vector<Case> cases = {
        {"index equal to count",
         {two, {{FrameKind::ChunkData, chunk_payload(2, 10)}}},
         KestroError::protocol("块索引 2 越界（总数 2）")},
        {"wrong length",
         {two, {{FrameKind::ChunkData, chunk_payload(1, 19)}}},
         KestroError::protocol("块 1 长度 19 与清单声明 20 不符")},
        {"payload without index",
         {two, {{FrameKind::ChunkData, Bytes{0, 0, 1}}}},
         KestroError::protocol("块载荷过短，缺少块索引")},
        {"missing chunks at completion",
         {two, {{FrameKind::FileComplete, {}}}},
         KestroError::resume("接收完成但仍有 2 个块缺失（首个索引 0）")},
        {"one missing after the other arrived",
         {two, {{FrameKind::ChunkData, chunk_payload(0, 10)}, {FrameKind::FileComplete, {}}}},
         KestroError::resume("接收完成但仍有 1 个块缺失（首个索引 1）")},
        {"close mid-file",
         {two, {{FrameKind::ChunkData, chunk_payload(1, 20)}, {FrameKind::Close, Bytes{0}}}},
         KestroError::io("对端在传输完成前关闭了连接")},
        {"unexpected kind",
         {two, {{FrameKind::SessionText, Bytes{'h'}}}},
         KestroError::protocol("传输过程中收到意外帧类型 SessionText")},
    };
    // The in-memory and the streaming receiver must refuse with exactly the same errors, so both
    // go through the same table.
    for (bool streaming : {false, true}) {
        for (const auto& c : cases) {
            // A new pair for each script, because a refused exchange can leave frames behind that
            // would be read as part of the next one.
            sp_ = testing::make_session_pair(CryptoSuiteId::International);
            auto sent = in_background([&](SecureSession& s) -> Status {
                if (auto st = send_manifest(s, c.script.manifest); !st) return st;
                if (auto b = recv_resume_reply(s, c.script.manifest.chunk_count()); !b) return fail(b.error());
                for (const auto& [kind, payload] : c.script.then) {
                    // Chunks travel on a stream of their own and everything else on the control
                    // stream, as a real sender does, so the refusal comes from the frame's content
                    // and not from its stream.
                    const std::uint64_t stream = kind == FrameKind::ChunkData ? kChunkStream : kControlStream;
                    // This variant of send is used because the FileComplete frames in the scripts
                    // have an empty payload.
                    if (auto st = s.send_permitting_empty(kind, stream, payload); !st) return st;
                }
                return {};
            });
            MemoryDestination dest;
            const KestroError got = streaming ? recv_file_stream(receiver(), hooks_to(&dest)).error()
                                              : recv_file(receiver()).error();
            ASSERT_TRUE(sent.get()) << c.why;
            EXPECT_EQ(got, c.want) << c.why << (streaming ? " (streaming)" : " (in memory)");
        }
    }
}

TEST_F(Exchange, ManifestLevelRefusals) {
    struct Case {
        const char* why;
        FrameKind kind;
        std::string payload;
        KestroError want;
    };
    const Case cases[] = {
        {"not a manifest first", FrameKind::SessionText, "hi",
         KestroError::protocol("期望 ManifestRequest，实际 SessionText")},
        {"lens disagree with size", FrameKind::ManifestRequest,
         "KESTRO-MANIFEST-1\nname=n\nsize=31\ndigest=d\nlens=10,20\n",
         KestroError::protocol("清单自相矛盾：块长度合计 30，声明大小 31")},
        {"undecodable manifest", FrameKind::ManifestRequest, "KESTRO-MANIFEST-2\n",
         KestroError::protocol("清单魔数不匹配")},
    };
    for (const auto& c : cases) {
        // No background task is needed: the receiver refuses after one frame and sends nothing the
        // sender must read. All cases share one session, so each refusal must use up exactly its
        // own frame.
        ASSERT_TRUE(sender().send(c.kind, kControlStream, as_bytes(c.payload)));
        auto got = recv_file(receiver());
        ASSERT_FALSE(got) << c.why;
        EXPECT_EQ(got.error(), c.want) << c.why;
    }
    // The sender refuses anything but a bitmap as the answer.
    const Bytes content = random_bytes(1000, 6);
    const Manifest m = manifest_of(content);
    auto sent = in_background([&](SecureSession& s) { return send_file(s, m, content, kCfg, sha256()); });
    // Takes the manifest off the wire by hand, so that the test can choose the answer that
    // send_file is waiting for.
    ASSERT_TRUE(receiver().recv());
    // On this pair a KeepAlive is a wrong answer. Over protocol 2, HeldChunksExchange below calls
    // send_keep_alive ahead of its bitmap and the sender still gets the bitmap.
    ASSERT_TRUE(receiver().send(FrameKind::KeepAlive, kControlStream, {}));
    auto report = sent.get();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), KestroError::protocol("期望 ResumeReply，实际 KeepAlive"));
}

TEST_F(Exchange, SenderChecksItsInputBeforeSendingAnything) {
    const Bytes content = random_bytes(300000, 7);
    const Manifest good = manifest_of(content);
    Manifest wrong_size = good;
    wrong_size.size += 1;
    Manifest wrong_digest = good;
    // Replaces the first digit with one that is sure to differ, so the digest keeps its form and
    // length and only its value is wrong.
    wrong_digest.digest[0] = wrong_digest.digest[0] == '0' ? '1' : '0';
    Manifest wrong_count = good;
    // A chunk of length 0 leaves the sum of the lengths equal to the size, so only the number of
    // chunks can give this manifest away.
    wrong_count.lens.push_back(0);
    struct Case {
        const Manifest* m;
        KestroError want;
    };
    const Case cases[] = {
        {&wrong_size, KestroError::invalid_argument("内容长度 300000 与清单声明 300001 不一致")},
        {&wrong_digest, KestroError::invalid_argument("清单声明的摘要与实际内容不符")},
        {&wrong_count, KestroError::invalid_argument("实际块数与清单声明不一致")},
    };
    for (const auto& c : cases) {
        // Called directly, without a receiver: each fault must be found before send_file sends the
        // manifest, or the call would wait here for an answer.
        auto r = send_file(sender(), *c.m, content, kCfg, sha256());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
    }
    // Seq 0 after three failed calls: not even a manifest went out.
    EXPECT_EQ(sender().next_send_seq(kControlStream), 0u);
}

TEST_F(Exchange, StreamingReceiverWritesAtOffsetsAndReportsProgress) {
    const Bytes content = random_bytes(9 * 1024 * 1024 + 12345, 8);
    const Manifest m = manifest_of(content);
    const auto chunks = split(content, kCfg);
    // Chunks go out last first, so every write needs its own offset.
    auto sent = in_background([&](SecureSession& s) -> Status {
        if (auto st = send_manifest(s, m); !st) return st;
        if (auto b = recv_resume_reply(s, m.chunk_count()); !b) return fail(b.error());
        ChunkPayload p;
        // Counts down without going below zero: i is tested before the decrement, so the body runs
        // from chunk_count() - 1 to 0. The usual i >= 0 would never be false for an unsigned
        // index.
        for (std::uint32_t i = m.chunk_count(); i-- > 0;) {
            auto area = p.chunk_area(chunks[i].len);
            std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(chunks[i].offset), chunks[i].len, area.begin());
            if (auto st = send_chunk(s, i, p); !st) return st;
        }
        return send_file_complete(s);
    });
    MemoryDestination dest;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    auto got = recv_file_stream(receiver(), hooks_to(&dest, &progress));
    ASSERT_TRUE(sent.get());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(got->verified);
    EXPECT_TRUE(dest.data == content);
    // The first write starts at the last chunk's offset, so chunks are written as they arrive and
    // not held back until the file is in order.
    EXPECT_EQ(dest.write_offsets.front(), chunks.back().offset);
    // Reports at least 4 MiB apart (except the last), the last at the total.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{content.size()}, std::uint64_t{content.size()}));
    // Stops before the last report, which comes at the end of the file however little has arrived
    // since the one before.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
        EXPECT_GE(progress[i].first - progress[i - 1].first, kProgressStep);
    }
    EXPECT_GE(progress.front().first, kProgressStep);
    // A report is made when a whole chunk has been taken, so the first one can pass the step by
    // less than the largest chunk.
    EXPECT_LT(progress.front().first, kProgressStep + kCfg.max());
}

TEST_F(Exchange, StreamingReceiverNeverVerifiesAWrongDigest) {
    const Bytes content = random_bytes(200000, 9);
    // The right digest in capital letters. The receiver compares it as text with its own
    // lower-case hex, so this counts as a mismatch although the content is correct.
    Manifest upper = manifest_of(content);
    for (auto& c : upper.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Manifest other = manifest_of(content);
    other.digest = to_hex(sha256().digest(as_bytes("something else")));
    for (const Manifest* m : {&upper, &other}) {
        sp_ = testing::make_session_pair(CryptoSuiteId::International);
        // The sender's own digest check would stop it; drive the exchange by hand.
        auto sent = in_background([&](SecureSession& s) -> Status {
            if (auto st = send_manifest(s, *m); !st) return st;
            if (auto b = recv_resume_reply(s, m->chunk_count()); !b) return fail(b.error());
            ChunkPayload p;
            std::uint64_t off = 0;
            for (std::uint32_t i = 0; i < m->chunk_count(); ++i) {
                // Offsets are summed from the manifest's own lengths, as the chunks lie one after
                // another. With lengths 10 and 20 they would start at 0 and 10.
                auto area = p.chunk_area(m->lens[i]);
                std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(off), m->lens[i], area.begin());
                off += m->lens[i];
                if (auto st = send_chunk(s, i, p); !st) return st;
            }
            return send_file_complete(s);
        });
        MemoryDestination dest;
        auto got = recv_file_stream(receiver(), hooks_to(&dest));
        ASSERT_TRUE(sent.get());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(),
                  KestroError::protocol("接收完成但内容摘要与清单不符：传输途中内容可能被改动或存在磁盘故障"));
        EXPECT_TRUE(dest.data == content);  // what was written stays for the caller to judge
    }
}

// With chunk digests in the manifest every chunk is checked as it arrives,
// before it is written, and nothing is read back: a destination that cannot
// be read still receives. The file's SHA-256 is taken on the way in only
// while the chunks come in order.
TEST_F(Exchange, ChunkDigestsCheckEveryChunkOnArrivalInsteadOfAReadBack) {
    // Counts and refuses reads while writes still work. A receiver that fell back to reading the
    // file would fail here, and the counter shows it even if the error were swallowed.
    class WriteOnly final : public MemoryDestination {
    public:
        int reads = 0;
        Result<std::size_t> read(std::span<std::uint8_t>) override {
            ++reads;
            return fail(KestroError::io("not readable"));
        }
    };
    const Bytes content = random_bytes(3 << 20, 12);
    const auto chunks = split(content, kCfg);
    ASSERT_GT(chunks.size(), 6u);
    Manifest honest = manifest_of(content);
    // Each digest covers the chunk's bytes at its own offset, in the order of lens, because the
    // receiver matches them by index.
    for (const auto& c : chunks) honest.sums.push_back(sha256().digest(ByteView(content).subspan(c.offset, c.len)));
    // Any index below the chunk count would do; the assertion above makes sure that there is a
    // chunk 4.
    const std::uint32_t bad = 4;
    struct Case {
        const char* label;
        bool reverse = false;       // chunks sent last first
        bool spoil_chunk = false;   // chunk `bad` differs from its digest
        bool lie_whole = false;     // the file's digest is another file's
        std::string error;          // empty: the file is taken
    };
    const Case cases[] = {
        {"in order", false, false, false, ""},
        {"last first", true, false, false, ""},
        {"a chunk unlike its digest", false, true, false,
         "块 4 的内容与清单给出的块摘要不符：传输途中内容可能被改动"},
        {"a false file digest", false, false, true,
         "接收完成但内容摘要与清单不符：传输途中内容可能被改动或存在磁盘故障"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sp_ = testing::make_session_pair(CryptoSuiteId::International, Frame::kVersion2);
        Manifest m = honest;
        if (c.lie_whole) m.digest = to_hex(sha256().digest(as_bytes("another file")));
        Bytes wire = content;
        // Only the copy to be sent is changed, while the manifest keeps the digests of the true
        // content. Chunk 4 therefore disagrees with its digest, and the others still match.
        if (c.spoil_chunk) wire[chunks[bad].offset + 9] ^= 0x40;
        auto sent = in_background([&](SecureSession& s) { return send_every_chunk(s, m, wire, chunks, c.reverse); });
        WriteOnly dest;
        auto got = recv_file_stream(receiver(), hooks_to(&dest));
        // Closed before waiting for the sender: after a refusal the sender may still be pushing
        // chunks that nobody reads, and the close makes its calls fail instead of block.
        receiver().close();
        (void)sent.get();
        EXPECT_EQ(dest.reads, 0);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), KestroError::protocol(c.error));
            // The spoilt chunk never reached the destination.
            EXPECT_EQ(std::count(dest.write_offsets.begin(), dest.write_offsets.end(), chunks[bad].offset),
                      c.spoil_chunk ? 0 : 1);
            continue;
        }
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_TRUE(got->verified);
        EXPECT_TRUE(got->checked_by_chunk);
        EXPECT_TRUE(dest.data == content);
        if (c.reverse) {
            // A running SHA-256 has to see the bytes from first to last. When they come in reverse
            // no file digest is available, and the file is accepted on its chunk digests alone.
            EXPECT_FALSE(got->whole);
        } else {
            ASSERT_TRUE(got->whole);
            EXPECT_EQ(to_hex(*got->whole), m.digest);
        }
    }
}

// A whole manifest that names its content by the content identity, as a
// sender does for a streamed file it remembered: without chunk digests the
// receiver takes them as the chunks arrive, and the identity they give must
// be the named one; with digests they must give it before anything is asked.
// Protocol 1 knows no identities and reads the flag as nothing.
TEST_F(Exchange, ContentNamedByItsIdentityMustBeTheContentTheChunksGive) {
    const Bytes content = random_bytes(2 << 20, 15);
    const auto chunks = split(content, kCfg);
    ASSERT_GT(chunks.size(), 6u);
    std::vector<Digest32> sums;
    for (const auto& c : chunks) sums.push_back(sha256().digest(ByteView(content).subspan(c.offset, c.len)));
    // Computed from the total size and the list of chunk digests, not from the bytes themselves,
    // so a receiver with all the chunk digests can form it in whatever order they came.
    const Digest32 identity = content_identity(content.size(), sums);
    const std::string mismatch = "接收完成但内容摘要与清单不符：传输途中内容可能被改动或存在磁盘故障";
    struct Case {
        const char* label;
        std::uint8_t version = Frame::kVersion2;
        bool with_sums = false;
        bool reverse = false;     // chunks sent last first
        bool spoil = false;       // chunk 3's bytes are not the content's
        bool other_name = false;  // the manifest names other content
        std::string error;        // empty: the file is taken
    };
    // The second field from the right decides whose name is given and the third spoils a chunk.
    // The digests row fails with its own message, as it can be refused from the manifest alone;
    // the rows with the mismatch message fail only after all chunks have arrived.
    const Case cases[] = {
        {"in order", Frame::kVersion2, false, false, false, false, ""},
        {"last first", Frame::kVersion2, false, true, false, false, ""},
        {"a chunk that is not the content", Frame::kVersion2, false, false, true, false, mismatch},
        {"another content's identity", Frame::kVersion2, false, false, false, true, mismatch},
        {"digests that give another identity", Frame::kVersion2, true, false, false, true, "清单的内容标识与块摘要不符"},
        {"protocol 1 reads the identity as a SHA-256", Frame::kVersion1, false, false, false, false, mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sp_ = testing::make_session_pair(CryptoSuiteId::International, c.version);
        Manifest m = manifest_of(content);
        m.by_identity = true;
        // The same chunk digests with a size one byte smaller give another identity, which shows
        // that the size is part of it.
        m.digest = to_hex(c.other_name ? content_identity(content.size() - 1, sums) : identity);
        if (c.with_sums) m.sums = sums;
        auto sent = in_background([&](SecureSession& s) {
            return send_every_chunk(s, m, content, chunks, c.reverse, [&](std::uint32_t i, std::span<std::uint8_t> area) {
                // Changes the outgoing bytes of chunk 3 and leaves content alone. The manifest
                // carries no digest for the chunk, so the receiver notices nothing on arrival and
                // finds out when the identity does not match.
                if (c.spoil && i == 3) area[7] ^= 0x10;
            });
        });
        MemoryDestination dest;
        auto got = recv_file_stream(receiver(), hooks_to(&dest));
        receiver().close();
        (void)sent.get();
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            // Compares the text only; the table does not list the kind of error.
            EXPECT_EQ(got.error().detail, c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_TRUE(got->verified);
        EXPECT_TRUE(got->checked_by_chunk);
        EXPECT_TRUE(dest.data == content);
        // The digests taken on the way describe the landed bytes, for the index.
        EXPECT_EQ(got->report.manifest.sums, sums);
        EXPECT_EQ(got->whole.has_value(), !c.reverse);
        if (got->whole) {
            EXPECT_EQ(*got->whole, sha256().digest(content));
        }
    }
}

// A streamed file: the first run of chunks in the manifest, the rest offered
// a run at a time, each answered before its chunks; the file's digest comes
// at the end, and what was promised as held is settled there.
TEST_F(Exchange, AStreamedFileIsCheckedRunByRunAndSettledAtItsEnd) {
    const Bytes content = random_bytes(3 << 20, 14);
    const auto chunks = split(content, kCfg);
    // The cases name chunks up to index 11, and with more than 12 chunks in runs of 5 there are at
    // least three runs: the manifest and two offers or more.
    ASSERT_GT(chunks.size(), 12u);
    std::vector<Digest32> sums;
    for (const auto& c : chunks) sums.push_back(sha256().digest(ByteView(content).subspan(c.offset, c.len)));
    const Digest32 identity = content_identity(content.size(), sums);
    constexpr std::uint32_t kRun = 5;  // chunks per run
    struct Case {
        const char* label;
        std::set<std::uint32_t> held;        // the receiver answers these as held
        std::set<std::uint32_t> cannot_fill;  // ...but cannot put them in place at the end
        // The largest 32-bit value matches no chunk index, so it means that nothing is spoilt.
        std::uint32_t spoil = ~0u;             // this chunk's bytes differ from its digest
        bool lie_whole = false;                // the end names other content
        std::int64_t size_delta = 0;           // the declared size is off by this much
        bool held_whole = false;               // the receiver turns out to hold the content
        std::string error;                     // empty: the file is taken
    };
    // The held sets spread over several runs: 2, 7 and 11 are bit 2 of the first run, bit 2 of the
    // second and bit 1 of the third. The size rows shift only the declared size, so one is refused
    // when the lengths pass it and the other when the end comes too soon.
    const std::vector<Case> cases = {
        {"fresh, in runs", {}, {}, ~0u, false, 0, false, ""},
        {"held chunks put in place at the end", {2, 7, 11}, {}, ~0u, false, 0, false, ""},
        {"a held chunk that cannot be had is asked for again", {3, 8}, {8}, ~0u, false, 0, false, ""},
        {"held whole after all", {1}, {}, ~0u, false, 0, true, ""},
        {"a chunk unlike its offered digest", {}, {}, 9, false, 0, false,
         "块 9 的内容与清单给出的块摘要不符：传输途中内容可能被改动"},
        {"a false digest at the end", {}, {}, ~0u, true, 0, false,
         "接收完成但内容摘要与清单不符：传输途中内容可能被改动或存在磁盘故障"},
        {"chunks beyond the declared size", {}, {}, ~0u, false, -100000, false,
         "分段清单的块长度合计超过声明大小 " + std::to_string(content.size() - 100000)},
        {"an end short of the declared size", {}, {}, ~0u, false, 100000, false,
         "对方在 " + std::to_string(content.size()) + " 字节处结束了分段文件，声明大小 " +
             std::to_string(content.size() + 100000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sp_ = testing::make_session_pair(CryptoSuiteId::International, Frame::kVersion2);
        auto sent = in_background([&](SecureSession& s) -> Status {
            // The digest is empty because a streaming sender does not know it yet. A negative
            // size_delta still works: it is converted to unsigned, and the sum wraps round to the
            // smaller size.
            Manifest m{"s.bin", content.size() + c.size_delta, "", {}, {}};
            m.more = true;
            ChunkPayload p;
            // The bits in held count from the start of the run while the index on the wire counts
            // from the start of the file. Bit 2 of the run that starts at 5 is chunk 7.
            auto send_run = [&](std::uint32_t first, const TransferBitmap& held) -> Status {
                for (std::uint32_t k = 0; k < held.total(); ++k) {
                    if (held.is_set(k)) continue;
                    const auto& ch = chunks[first + k];
                    auto area = p.chunk_area(ch.len);
                    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(ch.offset), ch.len, area.begin());
                    if (first + k == c.spoil) area[5] ^= 0x20;
                    if (auto st = send_chunk(s, first + k, p); !st) return st;
                }
                return {};
            };
            for (std::uint32_t first = 0; first < chunks.size(); first += kRun) {
                // The last run takes what is left: 13 chunks would go as 5, 5 and 3.
                const std::uint32_t n = std::min<std::uint32_t>(kRun, static_cast<std::uint32_t>(chunks.size()) - first);
                std::vector<std::uint32_t> lens;
                for (std::uint32_t i = first; i < first + n; ++i) lens.push_back(chunks[i].len);
                const std::span<const Digest32> run_sums = std::span(sums).subspan(first, n);
                if (first == 0) {
                    // Only the first run goes into the manifest. Later runs travel as offers with
                    // the same two lists, lengths and digests, and the receiver adds them to the
                    // manifest it has.
                    m.lens = lens;
                    m.sums.assign(run_sums.begin(), run_sums.end());
                    if (auto st = send_manifest(s, m); !st) return st;
                } else if (auto st = send_chunk_offer(s, lens, run_sums); !st) {
                    return st;
                }
                // Each run is answered before its chunks are sent, and the answer has n bits, for
                // this run alone.
                auto held = recv_resume_reply(s, n);
                if (!held) return fail(held.error());
                if (auto st = send_run(first, *held); !st) return st;
            }
            // The lie is the content's plain SHA-256: a true digest of the right bytes, but not
            // the identity the end has to name.
            if (auto st = send_stream_end(s, c.lie_whole ? sha256().digest(content) : identity); !st) return st;
            auto again = recv_file_outcome(s, static_cast<std::uint32_t>(chunks.size()));
            // Three outcomes: an error is passed on, an empty answer means that the receiver needs
            // nothing more, and a bitmap asks for the chunks whose bits are clear.
            if (!again || !*again) return again ? Status{} : fail(again.error());
            // This bitmap covers the whole file, so the run starts at chunk 0 and its bits are
            // file-wide indexes. The second round ends with an ordinary completion, as the digest
            // has been given already.
            if (auto st = send_run(0, **again); !st) return st;
            return send_file_complete(s);
        });
        MemoryDestination dest;
        StreamHooks hooks = hooks_to(&dest);
        std::vector<std::uint32_t> offered_at;
        // Answers for n chunks from first on, with bits relative to first: if chunk 7 is held and
        // first is 5, bit 2 is set.
        auto answer = [&](std::uint32_t first, std::uint32_t n) {
            TransferBitmap b(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                if (c.held.contains(first + i)) {
                    EXPECT_TRUE(b.set(i));
                }
            }
            return b;
        };
        hooks.destination = [&](const Manifest& m) -> Result<DestinationChoice> {
            EXPECT_TRUE(m.more);
            return DestinationChoice{PartlyHeld{&dest, answer(0, m.chunk_count())}};
        };
        // By now the manifest includes the new run, so its chunk count minus first is the number
        // of chunks to answer for. With 10 chunks known and first at 5, that is 5.
        hooks.offered = [&](const Manifest& m, std::uint32_t first) -> Result<TransferBitmap> {
            offered_at.push_back(first);
            return answer(first, m.chunk_count() - first);
        };
        hooks.completed = [&](const Manifest& m, const TransferBitmap& arrived)
            -> Result<std::variant<AlreadyHeld, TransferBitmap>> {
            // The digest that came with the end is in the manifest by now. In the false digest
            // case the receiver must refuse before calling this hook, or this check would fail.
            EXPECT_EQ(m.digest, to_hex(identity));
            EXPECT_TRUE(m.by_identity);
            EXPECT_EQ(m.sums, sums);
            if (c.held_whole) return std::variant<AlreadyHeld, TransferBitmap>(AlreadyHeld{});
            // Starts from what came over the wire and adds the held chunks that could be put in
            // place. A bit left clear is how the hook asks for a chunk again.
            TransferBitmap have = arrived;
            for (std::uint32_t i : c.held) {
                EXPECT_FALSE(arrived.is_set(i)) << "a chunk answered as held came over the wire";
                // Promised as held but not to be had: the bit stays clear, and the sender is asked
                // for this chunk in the second round.
                if (c.cannot_fill.contains(i)) continue;
                EXPECT_TRUE(dest.seek(chunks[i].offset));
                EXPECT_TRUE(dest.write_all(ByteView(content).subspan(chunks[i].offset, chunks[i].len)));
                EXPECT_TRUE(have.set(i));
            }
            return std::variant<AlreadyHeld, TransferBitmap>(std::move(have));
        };
        auto got = recv_file_stream(receiver(), hooks);
        // Releases a sender that is still sending or waiting for an answer after the receiver has
        // refused; without it the wait for the background task might not end.
        receiver().close();
        (void)sent.get();
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().detail, c.error);
            if (c.spoil != ~0u) {
                // The chunk is checked against its offered digest before the write, so its offset
                // must not appear among the writes at all.
                EXPECT_EQ(std::count(dest.write_offsets.begin(), dest.write_offsets.end(), chunks[c.spoil].offset), 0);
            }
            continue;
        }
        ASSERT_TRUE(got) << got.error().display();
        // Counts the runs after the first, which came with the manifest. 13 chunks make three runs
        // and (13 - 1) / 5 = 2 offers; 15 chunks also give 2, and 16 give 3.
        EXPECT_EQ(offered_at.size(), (chunks.size() - 1) / kRun);
        if (c.held_whole) {
            EXPECT_TRUE(got->held_at_end);
            // Held whole means that the receiver uses a copy it already has, so the content that
            // arrived is not reported as verified.
            EXPECT_FALSE(got->verified);
            continue;
        }
        EXPECT_TRUE(got->verified);
        EXPECT_TRUE(got->checked_by_chunk);
        EXPECT_EQ(got->report.restarted, !c.cannot_fill.empty());
        EXPECT_TRUE(dest.data == content);
        EXPECT_EQ(got->report.manifest.digest, to_hex(identity));
        // The file's SHA-256 is taken on the way only when every chunk came
        // in order with none held: the receiver's own, for its index.
        EXPECT_EQ(got->whole.has_value(), c.held.empty());
        if (got->whole) {
            EXPECT_EQ(*got->whole, sha256().digest(content));
        }
    }
}

TEST_F(Exchange, StreamingReceiverRefusesChunksForAnInstantTransferAndReportsWriteFailures) {
    const Manifest two{"x", 30, std::string(64, '0'), {10, 20}, {}};
    for (bool instant : {true, false}) {
        sp_ = testing::make_session_pair(CryptoSuiteId::International);
        auto sent = in_background([&](SecureSession& s) -> Status {
            if (auto st = send_manifest(s, two); !st) return st;
            if (auto b = recv_resume_reply(s, 2); !b) return fail(b.error());
            // Sends a chunk whatever the answer said and then stops without a completion, so both
            // receivers must fail on this very frame.
            return s.send(FrameKind::ChunkData, kChunkStream, chunk_payload(0, 10));
        });
        MemoryDestination failing;
        failing.fail_writes = true;
        auto got = recv_file_stream(receiver(), hooks_to(instant ? nullptr : &failing));
        ASSERT_TRUE(sent.get());
        ASSERT_FALSE(got);
        if (instant) {
            EXPECT_EQ(got.error(), KestroError::invalid_argument(
                                       "对方仍在发送数据块，但本次接收声明为秒传（未提供落盘目标）"));
        } else {
            // The system's text for the error is built the same way the destination built it, so
            // the test does not depend on how the platform words it.
            EXPECT_EQ(got.error(), KestroError::io("写盘失败：" + KestroError::from_errno(ENOSPC).detail));
        }
    }
}

TEST_F(Exchange, StreamingIntoALandingFile) {
    const test::TempDir tmp;
    const auto& dir = tmp.path();
    const Bytes content = random_bytes(3 << 20, 10);
    const Manifest m = manifest_of(content, "photo.jpg");
    {
        auto zone = LandingZone::create(dir / "photo.jpg");
        ASSERT_TRUE(zone) << zone.error().display();
        // Refers to the zone instead of owning it, so the zone has to stay alive until the
        // transfer has ended.
        LandingDestination dest(*zone);
        auto sent = in_background([&](SecureSession& s) { return send_file(s, m, content, kCfg, sha256()); });
        auto got = recv_file_stream(receiver(), hooks_to(&dest));
        ASSERT_TRUE(sent.get());
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_TRUE(got->verified);
        // Commit takes the zone as an rvalue and uses it up. It comes after the digest check, so
        // unverified content does not get its final name.
        auto final_path = std::move(*zone).commit();
        ASSERT_TRUE(final_path) << final_path.error().display();
        // Opens the path that commit returned, not the one asked for: the returned path is what
        // tells the caller where the file is.
        std::ifstream in(*final_path, std::ios::binary);
        // The extra parentheses round the first argument keep this line from being parsed as the
        // declaration of a function.
        const Bytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(on_disk == content);
    }
}

// The receiver's verdict on a file (protocol 2) as the sender reads it: ok,
// a failure with its reason (from a verdict or an Error frame), and every
// malformed or unexpected answer refused.
TEST_F(Exchange, FileVerdictsAsTheSenderReadsThem) {
    const std::string long_reason(5000, 'x');
    // All three verdicts are sent before any is read, so one thread is enough; they are read back
    // in the order sent.
    ASSERT_TRUE(send_file_verdict(receiver(), {}));
    ASSERT_TRUE(send_file_verdict(receiver(), fail(KestroError::io("写盘失败：磁盘已满"))));
    ASSERT_TRUE(send_file_verdict(receiver(), fail(KestroError::io(long_reason))));
    EXPECT_TRUE(recv_file_verdict(sender()));
    auto refused = recv_file_verdict(sender());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "I/O 错误：对端无法接收：I/O 错误：写盘失败：磁盘已满");
    // A long reason is cut to 4096 bytes, and the cut verdict still reads.
    auto cut = recv_file_verdict(sender());
    ASSERT_FALSE(cut);
    // The cut applies to the displayed text with its kind in front. That prefix takes 13 bytes in
    // UTF-8, so 4083 of the 5000 letters remain. The sender then adds its own words before the cut
    // text.
    EXPECT_EQ(cut.error().display(), "I/O 错误：对端无法接收：" + ("I/O 错误：" + long_reason).substr(0, 4096));

    auto bytes_of = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    struct Case {
        FrameKind kind;
        Bytes payload;
        const char* expected;
    } cases[] = {
        {FrameKind::Error, bytes_of("没有空间"), "I/O 错误：对端无法接收：没有空间"},
        {FrameKind::ManifestResponse, {0, 0}, "协议错误：文件结论帧非法（2 字节）"},
        {FrameKind::ManifestResponse, {2}, "协议错误：文件结论帧非法（1 字节）"},
        {FrameKind::ResumeReply, {0}, "协议错误：期望 ManifestResponse，实际 ResumeReply"},
    };
    for (const auto& c : cases) {
        // Each bad answer uses up one frame and leaves the session working, so the cases can
        // follow one another on the same pair.
        ASSERT_TRUE(receiver().send(c.kind, kControlStream, c.payload));
        auto got = recv_file_verdict(sender());
        ASSERT_FALSE(got) << c.expected;
        EXPECT_EQ(got.error().display(), c.expected);
    }
    // A verdict whose reason is longer than 4096 bytes is malformed.
    Bytes over{1};
    // One leading byte and 4097 bytes of reason, which is one more than allowed.
    over.resize(4098, 'y');
    ASSERT_TRUE(receiver().send(FrameKind::ManifestResponse, kControlStream, over));
    auto got = recv_file_verdict(sender());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "协议错误：文件结论帧非法（4098 字节）");
}

// Over protocol 2 a receiver that starts from chunks it holds says it is
// still there while it prepares, asks only for the rest, and, when what it
// held turns out wrong, asks once for every chunk.
TEST(HeldChunksExchange, AsksForTheRestThenOnceForEverythingWhenTheHeldChunksFail) {
    KESTRO_REQUIRE_NETNS();
    const Bytes content = random_bytes(3 << 20, 42);
    const Manifest m = manifest_of(content);
    const auto chunks = split(content, kCfg);
    ASSERT_GT(chunks.size(), 6u);
    TransferBitmap held(m.chunk_count());
    std::uint64_t held_bytes = 0;
    // Marks chunks 0, 2, 4 and so on as held, so held and wanted chunks alternate. Chunk 2, spoilt
    // further down, is among the held ones.
    for (std::uint32_t i = 0; i < m.chunk_count(); i += 2) {
        ASSERT_TRUE(held.set(i));
        held_bytes += chunks[i].len;
    }
    for (bool restartable : {true, false}) {
        SCOPED_TRACE(restartable ? "restartable" : "not restartable");
        auto sp = testing::make_session_pair(CryptoSuiteId::International, Frame::kVersion2);
        SecureSession& sender = *sp.a;
        SecureSession& receiver = *sp.b;
        // Used for both rounds: the first skips the held chunks, and the second gets a bitmap with
        // no bits set and so sends everything. Each round ends with a completion.
        auto send_chunks = [&](const TransferBitmap& have) -> Status {
            ChunkPayload p;
            for (std::uint32_t i = 0; i < m.chunk_count(); ++i) {
                if (have.is_set(i)) continue;
                auto area = p.chunk_area(chunks[i].len);
                std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(chunks[i].offset), chunks[i].len,
                            area.begin());
                if (auto st = send_chunk(sender, i, p); !st) return st;
            }
            return send_file_complete(sender);
        };
        auto sent = std::async(std::launch::async, [&]() -> Status {
            if (auto st = send_manifest(sender, m); !st) return st;
            auto have = recv_resume_reply(sender, m.chunk_count());
            if (!have) return fail(have.error());
            // Stops here if keep-alives were mistaken for the answer or the bitmap was changed on
            // its way.
            if (*have != held) return fail(KestroError::protocol("unexpected bitmap"));
            if (auto st = send_chunks(*have); !st) return st;
            auto outcome = recv_file_outcome(sender, m.chunk_count());
            if (!outcome) return fail(outcome.error());
            // The request for everything is a bitmap with no bit set, which is not the same as an
            // empty outcome: that would mean the receiver is content.
            if (!*outcome || (*outcome)->count_set() != 0) return fail(KestroError::protocol("no full resend asked"));
            if (auto st = send_chunks(**outcome); !st) return st;
            return recv_file_verdict(sender);
        });
        // What the receiver holds: the file, with one held chunk spoilt.
        MemoryDestination dest;
        dest.data = content;
        // The damage lies in a held chunk, so the first round does not overwrite it, and only the
        // digest over the whole file can reveal it.
        dest.data[chunks[2].offset + 7] ^= 1;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        int restarts = 0;
        StreamHooks hooks;
        hooks.destination = [&](const Manifest&) -> Result<DestinationChoice> {
            for (int i = 0; i < 2; ++i) {
                // The sender is waiting for the bitmap meanwhile and must read past both of these
                // frames before it gets the real answer.
                if (auto st = send_keep_alive(receiver); !st) return fail(st.error());
            }
            return DestinationChoice{PartlyHeld{&dest, held}};
        };
        hooks.progress = [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); };
        // Setting this hook is what allows a second round. Left empty, the same damage ends in the
        // digest error, as the other pass of the loop expects.
        if (restartable) {
            hooks.restart_in_full = [&]() -> Status {
                ++restarts;
                return {};
            };
        }
        auto got = recv_file_stream(receiver, hooks);
        if (!restartable) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().detail, "接收完成但内容摘要与清单不符：传输途中内容可能被改动或存在磁盘故障");
            // The background task is still waiting for the outcome of the file. Closing both ends
            // makes that wait fail, so that sent.get() can return.
            sender.close();
            receiver.close();
            EXPECT_FALSE(sent.get());
            continue;
        }
        ASSERT_TRUE(got) << got.error().display();
        // recv_file_stream does not send the verdict itself. The sender waits for it after the
        // second round, so sent.get() must come after this.
        ASSERT_TRUE(send_file_verdict(receiver, {}));
        auto st = sent.get();
        ASSERT_TRUE(st) << st.error().display();
        EXPECT_TRUE(got->verified);
        EXPECT_TRUE(got->report.restarted);
        EXPECT_EQ(restarts, 1);
        EXPECT_TRUE(dest.data == content);
        // The held counts describe the first answer and are not reset by the restart, although the
        // held chunks were sent again afterwards.
        EXPECT_EQ(got->report.chunks_held, held.count_set());
        EXPECT_EQ(got->report.bytes_held, held_bytes);
        // Both rounds add up: the rest, then the whole file. If 1 of 3 MiB were held, this would
        // be 2 + 3 = 5 MiB, more than the size of the file.
        EXPECT_EQ(got->report.bytes_received, content.size() - held_bytes + content.size());
        // Progress counts the wire against what was asked for: first the
        // rest, then everything.
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front().second, content.size() - held_bytes);
        EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{content.size()}, std::uint64_t{content.size()}));
    }
}

}  // namespace
}  // namespace kestro
