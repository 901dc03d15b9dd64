// Writes the seed corpora of the fuzz targets: real encodings made by the
// same code that produces them in use (records sealed with the targets'
// session key, manifests, beacons, introductions, the engine's own files).
//   kestro_fuzz_seeds OUT_DIR   ->  OUT_DIR/<target>/seed-<n>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/dataroot.h"
#include "core/friends.h"
#include "core/hex.h"
#include "crypto/registry.h"
#include "dedup/store.h"
#include "engine/connect.h"
#include "engine/settings_file.h"
#include "engine/shared_state.h"
#include "fuzz/fuzz_support.h"
#include "transport/beacon.h"
#include "transport/content_identity.h"
#include "transport/transfer.h"

using namespace kestro;
namespace fs = std::filesystem;

namespace {

std::map<std::string, int> counters;
fs::path out_dir;

void seed(const std::string& target, ByteView bytes) {
    const fs::path dir = out_dir / target;
    fs::create_directories(dir);
    const fs::path file = dir / ("seed-" + std::to_string(counters[target]++));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}
void seed(const std::string& target, std::string_view text) { seed(target, as_bytes(text)); }

// A connection-setup payload, behind the byte that tells the target which
// message it is.
void setup_seed(std::uint8_t message, ByteView payload) {
    Bytes input{message};
    input.insert(input.end(), payload.begin(), payload.end());
    seed("setup_messages", input);
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sha_hex(ByteView content) {
    return to_hex(provider_for(CryptoSuiteId::International).digest->digest(content));
}

struct PlainFrame {
    FrameKind kind;
    std::uint64_t stream;
    Bytes payload;
};

// The bytes a sending session puts on the wire for `frames`.
Bytes sealed(CryptoSuiteId suite, const std::vector<PlainFrame>& frames) {
    auto [a, b] = fuzz::local_pair();
    SecureSession s = SecureSession::make(std::move(a), provider_for(suite), suite, ChannelKind::LanDirect,
                                          fuzz::fixed_key());
    for (const auto& f : frames) {
        if (!s.send_permitting_empty(f.kind, f.stream, f.payload)) std::abort();
    }
    (void)s.stream().shutdown();
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
        auto n = b.read_some(buf);
        if (!n || *n == 0) break;
        out.insert(out.end(), buf, buf + *n);
    }
    return out;
}

// The stream receiver's input form: [kind][2-byte length][payload] per frame.
Bytes framed(const std::vector<PlainFrame>& frames) {
    Bytes out;
    for (const auto& f : frames) {
        out.push_back(static_cast<std::uint8_t>(f.kind));
        out.push_back(static_cast<std::uint8_t>(f.payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(f.payload.size()));
        out.insert(out.end(), f.payload.begin(), f.payload.end());
    }
    return out;
}

Bytes chunk_payload(std::uint32_t index, ByteView bytes) {
    Bytes p{static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
            static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    p.insert(p.end(), bytes.begin(), bytes.end());
    return p;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A small file described by hand-picked chunk lengths, with its frames.
struct SmallFile {
    Manifest manifest;
    std::vector<PlainFrame> frames;
};

SmallFile small_file(std::string name, std::string content, std::vector<std::uint32_t> lens, bool sums = false) {
    SmallFile f;
    f.manifest = Manifest{std::move(name), content.size(), sha_hex(as_bytes(content)), lens, {}};
    for (std::size_t i = 0, at = 0; sums && i < lens.size(); at += lens[i++]) {
        f.manifest.sums.push_back(
            provider_for(CryptoSuiteId::International).digest->digest(as_bytes(content).subspan(at, lens[i])));
    }
    f.frames.push_back({FrameKind::ManifestRequest, kControlStream, text_bytes(f.manifest.encode())});
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < lens.size(); ++i) {
        f.frames.push_back({FrameKind::ChunkData, kChunkStream, chunk_payload(i, as_bytes(content).subspan(at, lens[i]))});
        at += lens[i];
    }
    f.frames.push_back({FrameKind::FileComplete, kControlStream, {}});
    return f;
}

void record_seeds() {
    const SmallFile file = small_file("报告.pdf", "hello, chunked world", {5, 7, 8});
    std::vector<PlainFrame> setup = {
        {FrameKind::PeerIntro, kControlStream, Bytes(60, 0x11)},
        {FrameKind::KeyConfirm, kControlStream, Bytes(32, 0x22)},
        {FrameKind::BatchStart, kControlStream, {0, 0, 0, 1}},
        {FrameKind::SessionText, kControlStream, text_bytes("你好")},
        {FrameKind::Close, kControlStream, {}},
    };
    for (CryptoSuiteId suite : {CryptoSuiteId::International, CryptoSuiteId::Gm}) {
        const std::uint8_t tag = suite == CryptoSuiteId::Gm ? 1 : 0;
        for (const auto& frames : {setup, file.frames}) {
            Bytes wire = sealed(suite, frames);
            Bytes input{tag};
            input.insert(input.end(), wire.begin(), wire.end());
            seed("record_layer", input);
            // Each record's header alone.
            std::size_t at = 0;
            while (at + 4 <= wire.size()) {
                const std::size_t len = (std::size_t{wire[at]} << 24) | (std::size_t{wire[at + 1]} << 16) |
                                        (std::size_t{wire[at + 2]} << 8) | wire[at + 3];
                if (at == 0) seed("frame_header", ByteView(wire).subspan(at + 4, Frame::kHeaderLen));
                at += 4 + len;
            }
        }
        // The same record twice: the replay path.
        Bytes one = sealed(suite, {setup[3]});
        Bytes twice{tag};
        twice.insert(twice.end(), one.begin(), one.end());
        twice.insert(twice.end(), one.begin(), one.end());
        seed("record_layer", twice);
    }
    for (const auto& f : file.frames) {
        Bytes wire = sealed(CryptoSuiteId::International, {f});
        seed("frame_header", ByteView(wire).subspan(4, Frame::kHeaderLen));
    }
}

void transfer_seeds() {
    const SmallFile file = small_file("报告.pdf", "hello, chunked world", {5, 7, 8});
    seed("stream_receiver", framed(file.frames));
    // Content already held: a digest that begins with "0" plays it.
    for (int i = 0;; ++i) {
        std::string content = "held content " + std::to_string(i);
        if (sha_hex(as_bytes(content)).front() != '0') continue;
        const SmallFile held = small_file("held.bin", content, {static_cast<std::uint32_t>(content.size())});
        seed("stream_receiver", framed({held.frames.front(), held.frames.back()}));
        break;
    }
    const SmallFile empty = small_file("empty.txt", "", {});
    seed("stream_receiver", framed(empty.frames));
    const SmallFile nested = small_file("../sub/dir/../../x.txt", "abc", {1, 2});
    seed("stream_receiver", framed(nested.frames));
    // Protocol 2: every chunk checked against its digest as it arrives.
    const SmallFile summed_file = small_file("表格.xlsx", "chunks with their own digests", {9, 10, 10}, true);
    seed("stream_receiver", framed(summed_file.frames));

    // Protocol 2, a streamed file: its first chunk in the manifest, the
    // second offered after it, the content's identity at the end. Odd in
    // length, so that the target receives it over protocol 2.
    {
        std::string body;
        for (int i = 0; i < 40000; ++i) body.push_back(static_cast<char>('a' + i % 23));
        const CryptoProvider provider = provider_for(CryptoSuiteId::International);
        const Digest& sha = *provider.digest;
        const ByteView bytes = as_bytes(body);
        Manifest first{"流.bin", body.size(), "", {20000}, {sha.digest(bytes.first(20000))}};
        first.more = true;
        Bytes offer{0, 0, 0x4e, 0x20};  // 20000
        const Digest32 second = sha.digest(bytes.subspan(20000));
        offer.insert(offer.end(), second.begin(), second.end());
        const std::vector<Digest32> sums{first.sums[0], second};
        const Digest32 named = content_identity(body.size(), sums);
        Bytes streamed = framed({{FrameKind::ManifestRequest, kControlStream, text_bytes(first.encode())},
                                 {FrameKind::ResumeQuery, kControlStream, offer},
                                 {FrameKind::ChunkData, kChunkStream, chunk_payload(0, bytes.first(20000))},
                                 {FrameKind::ChunkData, kChunkStream, chunk_payload(1, bytes.subspan(20000))},
                                 {FrameKind::FileComplete, kControlStream, Bytes(named.begin(), named.end())}});
        if (streamed.size() % 2 == 0) streamed.push_back(0);
        seed("stream_receiver", streamed);

        // The same content sent again by a sender that remembered it: a
        // whole manifest naming it by that identity, without chunk digests.
        Manifest remembered{"流.bin", body.size(), to_hex(named), {20000, 20000}, {}};
        remembered.by_identity = true;
        Bytes again = framed({{FrameKind::ManifestRequest, kControlStream, text_bytes(remembered.encode())},
                              {FrameKind::ChunkData, kChunkStream, chunk_payload(1, bytes.subspan(20000))},
                              {FrameKind::ChunkData, kChunkStream, chunk_payload(0, bytes.first(20000))},
                              {FrameKind::FileComplete, kControlStream, {}}});
        if (again.size() % 2 == 0) again.push_back(0);
        seed("stream_receiver", again);
    }

    const std::string content(200000, 'k');
    const Manifest real = build_manifest("photo.jpg", as_bytes(content), ChunkerConfig::standard(),
                                         *provider_for(CryptoSuiteId::International).digest);
    // The protocol-2 form, with every chunk's digest.
    Manifest summed = real;
    for (const auto& r : split(as_bytes(content), ChunkerConfig::standard())) {
        summed.sums.push_back(provider_for(CryptoSuiteId::International)
                                  .digest->digest(as_bytes(content).subspan(r.offset, r.len)));
    }
    for (const Manifest& m : {real, summed, file.manifest, nested.manifest}) {
        const std::string text = m.encode();
        seed("manifest", text);
        auto with = [&](Bytes payload) {
            Bytes in{static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
            in.insert(in.end(), text.begin(), text.end());
            in.insert(in.end(), payload.begin(), payload.end());
            seed("transfer_payloads", in);
        };
        TransferBitmap half(m.chunk_count());
        for (std::uint32_t i = 0; i < m.chunk_count(); i += 2) (void)half.set(i);
        with(half.to_bytes());
        with(TransferBitmap(m.chunk_count()).to_bytes());
        if (!m.lens.empty()) with(chunk_payload(0, Bytes(m.lens[0] > 64 ? 64 : m.lens[0], 'c')));
        with({0, 0, 0, 3});
    }
    seed("manifest", "KESTRO-MANIFEST-1\r\nname=C:\\Windows\\con.txt\r\nsize=+3\r\ndigest=ab\r\ncount=2\r\nlens=1,,2\r\n");
}

void beacon_seeds() {
    Beacon b;
    b.display_name = "前台\n电脑\\1";
    b.host_name = "desk-01";
    b.device_id = *DeviceId::from_hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    b.port = 47811;
    b.platform = Platform::Windows;
    seed("beacon", b.encode());
    b.platform = Platform::Linux;
    b.protocol_version = 7;
    b.display_name = "";
    seed("beacon", b.encode());
}

engine::Shared make_shared(const fs::path& root, const char* suite) {
    if (suite) {
        ::setenv("KESTRO_CRYPTO_SUITE", suite, 1);
    } else {
        ::unsetenv("KESTRO_CRYPTO_SUITE");
    }
    auto id = engine::load_or_create_identity(root);
    if (!id) std::abort();
    ::unsetenv("KESTRO_CRYPTO_SUITE");
    return engine::Shared(std::move(*id), "设备 " + root.filename().string(), engine::Social{});
}

void engine_file_seeds(const fs::path& tmp) {
    for (const char* suite : {static_cast<const char*>(nullptr), "GM"}) {
        const fs::path root = tmp / (suite ? "gm" : "intl");
        engine::Shared shared = make_shared(root, suite);
        shared.listen_port = 47811;
        setup_seed(0, engine::encode_intro(engine::own_intro(shared)));
        seed("identity_file", read_text(identity_file(root)));
        if (!engine::save_display_name(root, shared.display_name())) std::abort();
        seed("settings_file", read_text(engine::settings_file(root)));
    }
    seed("settings_file", "# comment\r\nname=\nname=zz\nname=e4bda0e5a5bd\n");
    setup_seed(1, engine::encode_friend_request("甲 请求添加你为好友"));
    setup_seed(2, engine::encode_pairing_confirm(ConfirmToken{1, 2, 3}));
    setup_seed(3, engine::encode_friend_reply(true));
    setup_seed(4, engine::encode_key_confirm(engine::ConfirmTag{9, 8, 7}));

    FriendBook book;
    book.upsert(Friend{"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "甲机", "10.0.0.5:47811", std::string(64, 'b'), 1700000000000});
    book.upsert(Friend{"00112233445566778899aabbccddeeff", "tab\there", "", std::string(130, 'c'), 0});
    if (!book.save(tmp / "friends.txt")) std::abort();
    seed("friends_file", read_text(tmp / "friends.txt"));

    ChatLog chat;
    chat.append(ChatMsg{"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", ChatSide::Me, ChatKind::Text, "你好\n世界", "sent", 1});
    chat.append(ChatMsg{"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", ChatSide::Peer, ChatKind::File, "a.pdf", "delivered", 2});
    chat.append(ChatMsg{"00112233445566778899aabbccddeeff", ChatSide::Peer, ChatKind::Notice, "已成为好友", "ok", 3});
    if (!chat.save(tmp / "chat.log")) std::abort();
    seed("chat_log", read_text(tmp / "chat.log"));

    const fs::path store_root = tmp / "store";
    auto store = ObjectStore::open(store_root);
    if (!store) std::abort();
    const CryptoProvider provider = provider_for(CryptoSuiteId::International);
    const Digest& sha = *provider.digest;
    std::string big(300000, 'q');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
    ObjectEntry e1 = ObjectStore::index_bytes("报告|1.pdf", as_bytes(big), sha, ChunkerConfig::standard());
    e1.landing_path = (store_root / "文档" / "报告_1.pdf").string();
    ObjectEntry e2 = ObjectStore::index_bytes("empty", {}, sha, ChunkerConfig::standard());
    store->insert(std::move(e1));
    store->insert(std::move(e2));
    // A landed file that exists: its line carries the eighth field, the
    // landed file's modification time.
    const fs::path landed = store_root / "其他" / "landed.bin";
    fs::create_directories(landed.parent_path());
    std::ofstream(landed, std::ios::binary) << big.substr(0, 70000);
    auto e3 = entry_for_landed_file("landed.bin", landed);
    if (!e3 || !e3->landed_mtime_ns) std::abort();
    store->insert(std::move(*e3));
    if (!store->save()) std::abort();
    seed("objects_idx", read_text(store->index_file()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kestro_fuzz_seeds OUT_DIR\n");
        return 2;
    }
    out_dir = argv[1];
    fs::create_directories(out_dir);
    const fs::path tmp = fuzz::scratch();
    record_seeds();
    transfer_seeds();
    beacon_seeds();
    engine_file_seeds(tmp);
    for (const auto& [target, n] : counters) std::printf("%-18s %d seeds\n", target.c_str(), n);
    return 0;
}
