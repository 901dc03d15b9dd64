// ScriptedPeer: the other side of a connection, its every step scripted by the test.
// Built from the engine's own connection pieces, for tests that need one side
// to misbehave at an exact step of a file exchange.
#pragma once

#include <deque>
#include <fstream>
#include <memory>
#include <thread>

#include "core/chunk.h"
#include "core/friends.h"
#include "core/hex.h"
#include "crypto/registry.h"
#include "engine/connect.h"
#include "engine/shared_state.h"
#include "engine_harness.h"
#include "platform/socket.h"
#include "transport/transfer.h"

namespace kestro::test {

inline std::string public_hex_of(const fs::path& root) {
    std::ifstream in(root / ".kestro" / "identity.txt", std::ios::binary);
    std::string secret, pub;
    std::getline(in, secret);
    std::getline(in, pub);
    return pub;
}

// A real identity and the engine's shared state without the engine's
// threads: the test dials (connect_as_friend) or accepts (accept_as_friend)
// as a friend the engine has pinned, or as a stranger, and then writes the
// exchange itself (send_file_part).
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::string name) {
        auto id = engine::load_or_create_identity(root_.path());
        if (!id) ADD_FAILURE() << id.error().display();
        engine::Social social{FriendBook{}, ChatLog{}, engine::friends_file(root_.path()),
                              engine::chat_file(root_.path())};
        shared_ = std::make_shared<engine::Shared>(std::move(*id), std::move(name), std::move(social));
    }

    engine::Shared& shared() { return *shared_; }
    std::string device_id() const { return shared_->device_id(); }
    std::string public_hex() const { return to_hex(shared_->identity().public_key.raw()); }

    // Pins a real engine (by its data root) as this peer's friend.
    void trust(const std::string& device_id, const fs::path& engine_root, const std::string& addr) {
        Friend f{device_id, "engine", addr, public_hex_of(engine_root), 1};
        shared_->with_social([&](engine::Social& s) { s.book.upsert(f); });
    }

    // Writes this peer into an engine's friend book file; the engine must be
    // (re)started afterwards to load it.
    void write_into_book(const fs::path& engine_root, const std::string& addr) {
        FriendBook book = FriendBook::load(engine::friends_file(engine_root));
        book.upsert(Friend{device_id(), "scripted", addr, public_hex(), 1});
        ASSERT_TRUE(book.save(engine::friends_file(engine_root)).has_value());
    }

private:
    TempDir root_;
    std::shared_ptr<engine::Shared> shared_;
};

// An engine on `root` that sends to the scripted peer: the peer listens on
// `listener`, is in the engine's book at that address, and trusts it.
struct EngineSendingTo {
    platform::TcpListener listener;
    std::unique_ptr<TestEngine> engine;
};

inline Result<EngineSendingTo> engine_sending_to(ScriptedPeer& peer, const fs::path& root) {
    auto listener = platform::TcpListener::bind(*platform::SocketAddr::parse("127.0.0.1:0"));
    if (!listener) return fail(listener.error());
    auto local = listener->local_addr();
    if (!local) return fail(local.error());
    { TestEngine first(root); }
    peer.write_into_book(root, "127.0.0.1:" + std::to_string(local->port));
    auto engine = std::make_unique<TestEngine>(root);
    peer.trust(engine->device_id(), root, "");
    return EngineSendingTo{std::move(*listener), std::move(engine)};
}

// The scripted side's part of a connection up to the batch: session,
// introductions, key confirmation.
inline Result<engine::OpenedSession> accept_as_friend(ScriptedPeer& peer, platform::TcpListener& listener) {
    std::optional<platform::TcpStream> stream;
    for (int i = 0; i < 500 && !stream; ++i) {
        auto got = listener.accept();
        if (!got) return fail(got.error());
        if (*got) stream = std::move(**got);
        else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!stream) return fail(KestroError::io("nobody connected"));
    auto opened = engine::open_session(peer.shared().identity().suite, std::move(*stream), false);
    if (!opened) return fail(opened.error());
    auto ident = engine::exchange_intro(peer.shared(), opened->session);
    if (!ident) return fail(ident.error());
    auto confirm = opened->session.recv();
    if (!confirm) return fail(confirm.error());
    if (auto r = engine::key_confirm_as_responder(peer.shared(), opened->session, opened->outcome, *ident,
                                                  confirm->payload);
        !r)
        return fail(r.error());
    return opened;
}

inline Result<engine::OpenedSession> connect_as_friend(ScriptedPeer& peer, uint16_t port) {
    auto stream = platform::TcpStream::connect(*platform::SocketAddr::parse("127.0.0.1:" + std::to_string(port)));
    if (!stream) return fail(stream.error());
    auto opened = engine::open_session(peer.shared().identity().suite, std::move(*stream), true);
    if (!opened) return fail(opened.error());
    auto ident = engine::exchange_intro(peer.shared(), opened->session);
    if (!ident) return fail(ident.error());
    if (auto r = engine::key_confirm_as_initiator(peer.shared(), opened->session, opened->outcome, *ident); !r)
        return fail(r.error());
    return opened;
}

inline Manifest manifest_of(const std::string& name, const std::string& content) {
    CryptoProvider sha = provider_for(CryptoSuiteId::International);
    return build_manifest(name, as_bytes(content), ChunkerConfig::standard(), *sha.digest);
}

// The manifest a protocol-2 sender writes: with every chunk's digest.
inline Manifest manifest_with_sums(const std::string& name, const std::string& content) {
    CryptoProvider sha = provider_for(CryptoSuiteId::International);
    Manifest m = manifest_of(name, content);
    std::size_t offset = 0;
    for (std::uint32_t len : m.lens) {
        m.sums.push_back(sha.digest->digest(as_bytes(std::string_view(content).substr(offset, len))));
        offset += len;
    }
    return m;
}

// Sends a file's manifest and then its first `chunks` chunks (all of them
// and the completion when `chunks` is at least the chunk count); over
// protocol 2 then waits for the verdict unless `verdict` is false.
inline Status send_file_part(SecureSession& session, const std::string& name, const std::string& content,
                             std::size_t chunks = SIZE_MAX, bool with_sums = false, bool verdict = true) {
    Manifest m = with_sums ? manifest_with_sums(name, content) : manifest_of(name, content);
    if (auto r = send_manifest(session, m); !r) return r;
    auto have = recv_resume_reply(session, m.chunk_count());
    if (!have) return fail(have.error());
    ChunkPayload payload;
    std::size_t offset = 0;
    for (std::uint32_t i = 0; i < m.chunk_count() && i < chunks; ++i) {
        auto area = payload.chunk_area(m.lens[i]);
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(offset), m.lens[i], area.begin());
        offset += m.lens[i];
        if (auto r = send_chunk(session, i, payload); !r) return r;
    }
    if (chunks < m.chunk_count()) return {};
    if (auto r = send_file_complete(session); !r) return r;
    // Protocol 2 receivers answer each whole file with their verdict.
    if (session.version() >= Frame::kVersion2 && verdict) return recv_file_verdict(session);
    return {};
}

// The receiving side of a protocol-2 batch at its simplest: every manifest,
// on its turn or announced ahead while an earlier file is under way, is
// answered at once with nothing held; the chunks and ends come in file
// order and are only counted.
class ScriptedFiles {
public:
    explicit ScriptedFiles(SecureSession& session) : s_(session) {}

    // The next file, up to and with its FileComplete.
    Result<Manifest> next() {
        if (answered_.empty()) {
            auto m = recv_manifest(s_);
            if (!m) return fail(m.error());
            if (auto st = answer(std::move(*m)); !st) return fail(st.error());
        }
        Manifest current = std::move(answered_.front());
        answered_.pop_front();
        for (;;) {
            auto f = s_.recv();
            if (!f) return fail(f.error());
            if (f->kind == FrameKind::FileComplete) return current;
            if (f->kind == FrameKind::ChunkData) continue;
            if (f->kind != FrameKind::ManifestRequest) {
                return fail(KestroError::protocol("unexpected frame " + std::to_string(static_cast<int>(f->kind))));
            }
            auto later = manifest_from(s_, f->payload);
            if (!later) return fail(later.error());
            ++ahead_;
            if (auto st = answer(std::move(*later)); !st) return fail(st.error());
        }
    }

    // Manifests that came while an earlier file was under way.
    std::size_t ahead() const { return ahead_; }

private:
    Status answer(Manifest m) {
        if (auto st = send_resume_reply(s_, TransferBitmap(m.chunk_count())); !st) return st;
        answered_.push_back(std::move(m));
        return {};
    }

    SecureSession& s_;
    std::deque<Manifest> answered_;
    std::size_t ahead_ = 0;
};

}  // namespace kestro::test
