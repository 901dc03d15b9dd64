// Hostile manifests from a pinned friend.
// Names that try to leave the data root or use names the system refuses,
// declared sizes that disagree with the chunk lengths, huge chunk counts and
// sizes. Each is refused with its message or lands inside the data root;
// nothing is written outside it, no part file stays behind, and memory does
// not follow the claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/classify.h"
#include "e2e_support.h"

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;

namespace {

struct HostileFile {
    std::string name;
    std::string content;
};

std::string manifest_text(const std::string& name, const std::string& content) {
    Manifest m{name, content.size(), sha256_hex(content), {}, {}};
    if (!content.empty()) m.lens.push_back(static_cast<std::uint32_t>(content.size()));
    return m.encode();
}

// Peak resident memory of this process in KiB, and a way to restart the peak.
std::uint64_t peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class HostileManifests : public ::testing::Test {
protected:
    void SetUp() override {
        KESTRO_REQUIRE_NETNS();
        root = rb.path() / "b";
        fake.pin_with(root);
        b = std::make_unique<TestEngine>(root);
        port = b->listen();
    }

    // A batch announced by the fake friend; returns the open session after
    // the batch start.
    std::optional<engine::OpenedSession> start_batch(std::uint32_t count) {
        auto opened = fake.open_as_friend(port);
        EXPECT_TRUE(opened) << opened.error().display();
        if (!opened) return std::nullopt;
        EXPECT_TRUE(send_batch_start(opened->session, count));
        return std::move(*opened);
    }

    // The manifest as text, then (when the receiver answers) the chunks and
    // the completion.
    void send_file(SecureSession& s, const std::string& manifest, const std::string& content) {
        ASSERT_TRUE(s.send(FrameKind::ManifestRequest, kControlStream, as_bytes(manifest)));
        auto reply = s.recv();
        // Refused at the manifest, with its reason (a failing verdict under protocol 2).
        if (!reply || reply->kind == FrameKind::Error || reply->kind == FrameKind::ManifestResponse) return;
        ASSERT_EQ(reply->kind, FrameKind::ResumeReply);
        // The receiver may refuse a chunk and hang up: later sends may fail.
        if (!content.empty()) {
            Bytes payload(4, 0);
            payload.insert(payload.end(), content.begin(), content.end());
            (void)send_chunk(s, 0, payload);
        }
        (void)send_file_complete(s);
        if (s.version() >= Frame::kVersion2) (void)recv_file_verdict(s);
    }

    // The receiver's verdict on the connection: its error, or empty when the
    // batch ended well.
    std::string verdict() {
        auto end = b->wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR}, 60s);
        EXPECT_TRUE(b->wait_idle(60s));
        if (!end) return "<no end>";
        return end->kind == KESTRO_EVENT_ERROR ? end->text : std::string();
    }

    DialingPeer fake{"恶意好友"};
    TempDir rb;
    fs::path root;
    std::unique_ptr<TestEngine> b;
    std::uint16_t port = 0;
};

}  // namespace

TEST_F(HostileManifests, HostileNamesLandInsideTheDataRoot) {
    // Absolute paths that would be harmless to write are made unique, so
    // that an escape shows as a file that must not exist.
    const std::string tag = "kestro-escape-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
    const fs::path outside = fs::temp_directory_path();
    // Where the folders of that absolute path land: a drive "D:" becomes a
    // folder "D_".
    fs::path outside_within = outside.relative_path();
    if (outside.has_root_name()) outside_within = fs::path(outside.root_name().string().substr(0, 1) + "_") / outside_within;
    std::string outside_text = outside.generic_string();
    if (!outside_text.starts_with('/')) outside_text.insert(0, "/");
    const std::vector<std::pair<HostileFile, fs::path>> cases = {
        {{"../../../../../../../../../.." + outside_text + "/" + tag + "-1.txt", "dots"},
         path_from_utf8("文档") / outside_within / (tag + "-1.txt")},
        {{outside.string() + "/" + tag + "-2.txt", "absolute"}, path_from_utf8("文档") / outside_within / (tag + "-2.txt")},
        {{"..\\..\\..\\" + tag + "-3.txt", "backslashes"}, path_from_utf8("文档") / (tag + "-3.txt")},
        {{"C:\\Windows\\System32\\" + tag + "-4.dll", "drive"}, path_from_utf8("程序") / "C_" / "Windows" / "System32" / (tag + "-4.dll")},
        {{"\\\\server\\share\\" + tag + "-5.txt", "unc"}, path_from_utf8("文档") / "server" / "share" / (tag + "-5.txt")},
        {{"CON.txt", "device"}, path_from_utf8("文档") / "_CON.txt"},
        {{"sub/nul", "device in folder"}, path_from_utf8("其他") / "sub" / "_nul"},
        {{"COM1.log", "port"}, path_from_utf8("文档") / "_COM1.log"},
        {{"a/./b/../c.txt", "dot parts"}, path_from_utf8("文档") / "a" / "b" / "c.txt"},
        {{"..", "only dots"}, fs::path("received.bin")},
        {{"", "empty name"}, fs::path("received (1).bin")},
        {{"trailing.txt...", "trailing dots"}, path_from_utf8("文档") / "trailing.txt"},
        {{"ctl\x01\x1f<>:|?*\".txt", "reserved characters"}, path_from_utf8("文档") / ("ctl" + std::string(9, '_') + ".txt")},
    };
    auto opened = start_batch(static_cast<std::uint32_t>(cases.size()));
    ASSERT_TRUE(opened);
    for (const auto& [file, where] : cases) send_file(opened->session, manifest_text(file.name, file.content), file.content);
    EXPECT_EQ(verdict(), "");

    for (const auto& [file, where] : cases) {
        SCOPED_TRACE(file.name);
        ASSERT_TRUE(fs::is_regular_file(root / where)) << ::testing::PrintToString(landed_files(root));
        EXPECT_EQ(read_file(root / where), file.content);
    }
    EXPECT_EQ(landed_files(root).size(), cases.size());
    for (int i = 1; i <= 5; ++i) {
        EXPECT_FALSE(fs::exists(outside / (tag + "-" + std::to_string(i) + ".txt")));
        EXPECT_FALSE(fs::exists(fs::path("/") / (tag + "-" + std::to_string(i) + ".txt")));
    }
    // The data root's parent holds nothing but the data root.
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(rb.path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<fs::path>{"b"});
}

TEST_F(HostileManifests, AFileNamedLikeAPartFileSurvivesTheFileItBelongsTo) {
    // "x.txt.kestropart" arrives first and lands as an ordinary file; then
    // "x.txt" arrives, whose part file would have that very name.
    auto opened = start_batch(2);
    ASSERT_TRUE(opened);
    send_file(opened->session, manifest_text("x.txt.kestropart", "earlier file"), "earlier file");
    send_file(opened->session, manifest_text("x.txt", "later file"), "later file");
    EXPECT_EQ(verdict(), "");
    const fs::path folder = root / path_from_utf8("其他");
    ASSERT_TRUE(fs::exists(folder / "x.txt.kestropart")) << ::testing::PrintToString(landed_files(root));
    EXPECT_EQ(read_file(folder / "x.txt.kestropart"), "earlier file");
    std::vector<fs::path> later;
    for (const auto& f : landed_files(root)) {
        if (read_file(root / f) == "later file") later.push_back(f);
    }
    EXPECT_EQ(later.size(), 1u) << ::testing::PrintToString(landed_files(root));
    EXPECT_EQ(indexed_objects(root), 2u);
}

// On a file system that ignores case (Windows) the second name is the first
// file: it must land beside it, numbered, and never over it.
TEST_F(HostileManifests, NamesThatDifferOnlyInCaseNeverOverwriteEachOther) {
    auto opened = start_batch(2);
    ASSERT_TRUE(opened);
    send_file(opened->session, manifest_text("Report.pdf", "first report"), "first report");
    send_file(opened->session, manifest_text("REPORT.PDF", "second report"), "second report");
    EXPECT_EQ(verdict(), "");
    std::vector<std::string> contents;
    for (const auto& f : landed_files(root)) contents.push_back(read_file(root / f));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"first report", "second report"}))
        << ::testing::PrintToString(landed_files(root));
}

TEST_F(HostileManifests, ImpossibleManifestsAreRefusedAndLeaveNothingBehind) {
    const std::string long_name = std::string(10000, 'n') + ".txt";
    std::string long_path;
    for (int i = 0; i < 100; ++i) long_path += std::string(99, 'd') + "/";
    long_path += "deep.txt";
    struct Case {
        const char* what;
        std::string manifest;
        std::string content;
        std::string message;  // exact, or a prefix when it ends in "…"
    };
    const Case cases[] = {
        {"a 10,000-character name", manifest_text(long_name, "x"), "x",
         "I/O 错误：创建落盘文件失败（…"},
        {"a 10,000-character path", manifest_text(long_path, "x"), "x", "I/O 错误：创建目录失败（…"},
        {"size larger than the chunks",
         "KESTRO-MANIFEST-1\nname=a.txt\nsize=10\ndigest=" + sha256_hex("abc") + "\ncount=1\nlens=3\n", "abc",
         "协议错误：清单自相矛盾：块长度合计 3，声明大小 10"},
        {"size smaller than the chunks",
         "KESTRO-MANIFEST-1\nname=a.txt\nsize=1\ndigest=" + sha256_hex("abc") + "\ncount=2\nlens=2,1\n", "abc",
         "协议错误：清单自相矛盾：块长度合计 3，声明大小 1"},
        {"a chunk longer than declared",
         "KESTRO-MANIFEST-1\nname=a.txt\nsize=2\ndigest=" + sha256_hex("ab") + "\ncount=1\nlens=2\n", "abc",
         "协议错误：块 0 长度 3 与清单声明 2 不符"},
        {"content that does not match the digest",
         "KESTRO-MANIFEST-1\nname=a.txt\nsize=3\ndigest=" + sha256_hex("abd") + "\ncount=1\nlens=3\n", "abc",
         "协议错误：接收完成但内容摘要与清单不符：传输途中内容可能被改动或存在磁盘故障"},
        {"no name", "KESTRO-MANIFEST-1\nsize=0\ndigest=00\nlens=\n", "", "协议错误：清单缺少 name"},
        {"chunk lengths beyond 32 bits",
         "KESTRO-MANIFEST-1\nname=a.txt\nsize=4294967296\ndigest=00\nlens=4294967296\n", "", "协议错误：块长度列表非法"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto opened = start_batch(1);
        ASSERT_TRUE(opened);
        send_file(opened->session, c.manifest, c.content);
        const std::string got = verdict();
        if (c.message.ends_with("…")) {
            EXPECT_EQ(got.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << got;
        } else {
            EXPECT_EQ(got, c.message);
        }
        EXPECT_TRUE(part_files(root).empty()) << ::testing::PrintToString(part_files(root));
    }
    EXPECT_TRUE(landed_files(root).empty()) << ::testing::PrintToString(landed_files(root));
    EXPECT_EQ(indexed_objects(root), 0u);
}

TEST_F(HostileManifests, HugeChunkCountsAndSizesDoNotCostWhatTheyClaim) {
    // Two million empty chunks: a 4 MB manifest that claims a lot of work.
    std::string lens;
    const std::uint32_t count = 2'000'000;
    for (std::uint32_t i = 0; i < count; ++i) lens += i ? ",0" : "0";
    const std::string many = "KESTRO-MANIFEST-1\nname=many.bin\nsize=0\ndigest=" + sha256_hex("") +
                             "\ncount=" + std::to_string(count) + "\nlens=" + lens + "\n";
    // A thousand chunks of 4 GiB each: about 4 TiB declared.
    std::string big_lens;
    std::uint64_t big_size = 0;
    for (int i = 0; i < 1000; ++i) {
        big_lens += "4294967295,";
        big_size += 4294967295u;
    }
    big_lens += "3";
    big_size += 3;
    const std::string huge = "KESTRO-MANIFEST-1\nname=huge.bin\nsize=" + std::to_string(big_size) +
                             "\ndigest=" + sha256_hex("abc") + "\ncount=1001\nlens=" + big_lens + "\n";

    reset_peak();
    const std::uint64_t before = peak_kib();
    {
        auto opened = start_batch(1);
        ASSERT_TRUE(opened);
        // Nothing is sent: completion comes at once.
        ASSERT_TRUE(opened->session.send(FrameKind::ManifestRequest, kControlStream, as_bytes(many)));
        auto reply = opened->session.recv();
        ASSERT_TRUE(reply) << reply.error().display();
        EXPECT_EQ(reply->payload.size(), count / 8);
        ASSERT_TRUE(send_file_complete(opened->session));
        EXPECT_EQ(verdict(), "续传错误：接收完成但仍有 2000000 个块缺失（首个索引 0）");
    }
    {
        auto opened = start_batch(1);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->session.send(FrameKind::ManifestRequest, kControlStream, as_bytes(huge)));
        auto reply = opened->session.recv();
        ASSERT_TRUE(reply) << reply.error().display();
        // The last chunk, about 4 TiB into the file.
        Bytes payload = {0, 0, 0x03, 0xE8, 'a', 'b', 'c'};
        ASSERT_TRUE(send_chunk(opened->session, 1000, payload));
        ASSERT_TRUE(send_file_complete(opened->session));
        const std::string got = verdict();
        EXPECT_TRUE(got == "续传错误：接收完成但仍有 1000 个块缺失（首个索引 0）" ||
                    got.rfind("I/O 错误：写盘失败：", 0) == 0)
            << got;
    }
#if defined(__linux__)
    // The claims were millions of chunks and terabytes; what they cost stays
    // a small multiple of the manifest text. The peak comes from /proc, so
    // elsewhere only the refusals are checked.
    const std::uint64_t grown_kib = peak_kib() - before;
    EXPECT_LT(grown_kib, 256u * 1024u) << "peak memory grew by " << grown_kib << " KiB";
#else
    (void)before;
#endif
    EXPECT_TRUE(part_files(root).empty());
    EXPECT_TRUE(landed_files(root).empty());
    // The receiver is still at work for its friends.
    auto opened = start_batch(1);
    ASSERT_TRUE(opened);
    send_file(opened->session, manifest_text("after.txt", "still here"), "still here");
    EXPECT_EQ(verdict(), "");
    EXPECT_EQ(read_file(root / path_from_utf8("文档") / "after.txt"), "still here");
}

// A friend that knows one chunk this machine holds repeats its digest all
// through a protocol-2 manifest, then hangs up without sending a byte: the
// receiver copies that chunk once, and no part file outgrows it.
TEST_F(HostileManifests, ARepeatedHeldDigestIsCopiedOnceWhateverTheManifestClaims) {
    const std::string held = random_bytes(1 << 20, 31);
    {
        auto opened = start_batch(1);
        ASSERT_TRUE(opened);
        send_file(opened->session, manifest_text("held.bin", held), held);
        ASSERT_EQ(verdict(), "");
    }
    const auto first = split(as_bytes(held), ChunkerConfig::standard()).front();
    const std::string chunk = held.substr(0, first.len);
    const std::uint32_t repeats = (8u << 20) / first.len + 1;
    const Digest32 sum = provider_for(CryptoSuiteId::International).digest->digest(as_bytes(chunk));
    Manifest m{"repeated.bin", std::uint64_t{first.len} * repeats, sha256_hex("never sent"),
               std::vector<std::uint32_t>(repeats, first.len), std::vector<Digest32>(repeats, sum)};
    {
        auto opened = start_batch(1);
        ASSERT_TRUE(opened);
        ASSERT_GE(opened->session.version(), Frame::kVersion2);
        ASSERT_TRUE(send_manifest(opened->session, m));
        auto have = recv_resume_reply(opened->session, m.chunk_count());
        ASSERT_TRUE(have) << have.error().display();
        EXPECT_EQ(have->count_set(), 1u);
    }
    EXPECT_NE(verdict(), "");
    for (const auto& p : landed_files(root)) {
        EXPECT_LE(fs::file_size(root / p), held.size()) << p;
    }
}

namespace {

// A one-chunk file's manifest with its chunk digest, as a protocol-2 sender
// writes it.
Manifest summed(const std::string& name, const std::string& content) {
    Manifest m{name, content.size(), sha256_hex(content), {static_cast<std::uint32_t>(content.size())}, {}};
    m.sums.push_back(provider_for(CryptoSuiteId::International).digest->digest(as_bytes(content)));
    return m;
}

Status send_one_chunk(SecureSession& s, const std::string& content) {
    Bytes payload(4, 0);
    payload.insert(payload.end(), content.begin(), content.end());
    if (auto st = send_chunk(s, 0, payload); !st) return st;
    return send_file_complete(s);
}

}  // namespace

// A sender may announce small files' manifests while an earlier file with
// chunk digests is under way: each is answered at once, in order, and the
// files land in order. Only such manifests may come ahead, and only beside
// such a file; a batch that fails drops the files answered ahead with it.
TEST_F(HostileManifests, ManifestsAnnouncedAheadLandInOrderAndNothingElseMayComeAhead) {
    struct Case {
        const char* what;
        bool first_without_digests = false;  // the file under way has no chunk digests
        bool announce_streamed = false;       // the second manifest is a streamed file's
        bool spoil_first = false;             // the first file's chunk is not its content
        std::string message;                  // empty: all three land
    };
    const Case cases[] = {
        {"small files ahead", false, false, false, ""},
        {"a streamed file's manifest ahead", false, true, false, "协议错误：分段文件的清单不能提前发来"},
        {"ahead of a file without chunk digests", true, false, false, "协议错误：传输过程中收到意外帧类型 ManifestRequest"},
        {"the file under way fails", false, false, true,
         "协议错误：块 0 的内容与清单给出的块摘要不符：传输途中内容可能被改动"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tag = std::to_string(&c - cases);
        const std::string contents[] = {"first " + tag, "second " + tag, "third " + tag};
        auto opened = start_batch(3);
        ASSERT_TRUE(opened);
        SecureSession& s = opened->session;
        ASSERT_EQ(s.version(), Frame::kVersion2);
        Manifest first = summed("one-" + tag + ".txt", contents[0]);
        if (c.first_without_digests) first.sums.clear();
        Manifest second = summed("two-" + tag + ".txt", contents[1]);
        second.more = c.announce_streamed;
        if (second.more) second.digest.clear();
        ASSERT_TRUE(send_manifest(s, first));
        ASSERT_TRUE(send_manifest(s, second));
        ASSERT_TRUE(send_manifest(s, summed("three-" + tag + ".txt", contents[2])));
        // The answers, in order, until the receiver gives up.
        int answers = 0;
        for (; answers < 3; ++answers) {
            auto reply = s.recv();
            if (!reply || reply->kind != FrameKind::ResumeReply) break;
        }
        if (answers == 3) {
            for (int i = 0; i < 3; ++i) {
                const std::string sent = i == 0 && c.spoil_first ? "First " + tag : contents[i];
                if (!send_one_chunk(s, sent)) break;
            }
        }
        const std::string got = verdict();
        EXPECT_EQ(got, c.message);
        EXPECT_EQ(answers, c.message.empty() || c.spoil_first ? 3 : 1);
        EXPECT_TRUE(part_files(root).empty()) << ::testing::PrintToString(part_files(root));
        std::vector<std::string> landed;
        for (const auto& p : landed_files(root)) {
            if (p.filename().string().ends_with("-" + tag + ".txt")) landed.push_back(read_file(root / p));
        }
        std::sort(landed.begin(), landed.end());
        if (c.message.empty()) {
            EXPECT_EQ(landed, (std::vector<std::string>{contents[0], contents[1], contents[2]}));
        } else {
            EXPECT_TRUE(landed.empty()) << ::testing::PrintToString(landed);
        }
    }
}
