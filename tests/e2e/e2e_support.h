// Helpers of the fault and attack tests: data roots, devices driven by hand, raw records.
// Files under data roots, devices built from the engine's own pieces (a
// real identity that a real engine has pinned), and raw access to what goes
// over the wire.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/dataroot.h"
#include "core/friends.h"
#include "core/hex.h"
#include "crypto/registry.h"
#include "engine/connect.h"
#include "engine/engine_harness.h"
#include "engine/shared_state.h"
#include "platform/socket.h"
#include "support/netns.h"
#include "support/stream_pair.h"
#include "transport/session.h"
#include "transport/transfer.h"

namespace kestro::test {

inline std::vector<fs::path> part_files(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& f : landed_files(root)) {
        if (f.extension() == ".kestropart") out.push_back(f);
    }
    return out;
}

inline std::uint64_t indexed_objects(const fs::path& root) {
    KestroEngine* probe = kestro_engine_new(root.string().c_str(), nullptr, 0);
    std::uint64_t n = kestro_engine_indexed_objects(probe);
    kestro_engine_free(probe);
    return n;
}

inline std::string addr_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

inline platform::SocketAddr loopback(std::uint16_t port) { return {platform::IpAddr::loopback_v4(), port}; }

inline std::string sha256_hex(std::string_view content) {
    return to_hex(provider_for(CryptoSuiteId::International).digest->digest(as_bytes(content)));
}

// A device that exists only inside the test and only dials: a real identity
// on its own data root and the engine's shared state, driven through the
// engine's internal connection pieces instead of its threads. It takes the
// set-up as far as the test asks (the handshake alone, the introductions,
// the key confirmation of a friend) and leaves what follows to the test.
class DialingPeer {
public:
    explicit DialingPeer(std::string name = "伪装设备") {
        auto id = engine::load_or_create_identity(root_.path());
        EXPECT_TRUE(id) << id.error().display();
        engine::Social social{FriendBook{}, ChatLog{}, engine::friends_file(root_.path()),
                              engine::chat_file(root_.path())};
        shared_ = std::make_unique<engine::Shared>(std::move(*id), std::move(name), std::move(social));
    }

    engine::Shared& shared() { return *shared_; }
    CryptoSuiteId suite() const { return shared_->identity().suite; }
    const std::string& device_id() const { return shared_->device_id(); }
    std::string public_hex() const { return to_hex(shared_->identity().public_key.raw()); }

    // Makes this device and the engine that will run on `real_root` pinned
    // friends of each other, before that engine is created.
    // `addr_in_real_book` is where the real engine will look for this device.
    void pin_with(const fs::path& real_root, std::uint16_t real_port = 0, std::string addr_in_real_book = "") {
        auto real = engine::load_or_create_identity(real_root);
        ASSERT_TRUE(real);
        FriendBook book = FriendBook::load(engine::friends_file(real_root));
        book.upsert(Friend{device_id(), shared_->display_name(), addr_in_real_book, public_hex(), 1});
        ASSERT_TRUE(book.save(engine::friends_file(real_root)));
        shared_->with_social([&](engine::Social& s) {
            s.book.upsert(Friend{real->device_id, "真机", real_port ? addr_of(real_port) : "",
                                 to_hex(real->public_key.raw()), 1});
        });
    }

    // The handshake alone with the engine listening on `port`.
    Result<engine::OpenedSession> open_raw(std::uint16_t port) {
        auto stream = platform::TcpStream::connect(loopback(port));
        if (!stream) return fail(stream.error());
        return engine::open_session(suite(), std::move(*stream), true);
    }

    // Handshake and introductions.
    Result<engine::OpenedSession> open(std::uint16_t port, engine::PeerIdent* peer = nullptr) {
        auto opened = open_raw(port);
        if (!opened) return fail(opened.error());
        auto ident = engine::exchange_intro(*shared_, opened->session);
        if (!ident) return fail(ident.error());
        if (peer) *peer = *ident;
        return opened;
    }

    // open(), then the key confirmation of a known friend.
    Result<engine::OpenedSession> open_as_friend(std::uint16_t port) {
        engine::PeerIdent peer;
        auto opened = open(port, &peer);
        if (!opened) return opened;
        if (auto r = engine::key_confirm_as_initiator(*shared_, opened->session, opened->outcome, peer); !r) {
            return fail(r.error());
        }
        return opened;
    }

private:
    TempDir root_;
    std::unique_ptr<engine::Shared> shared_;
};

// Pairs two engines over the C interface, both users confirming; `b` listens.
inline void pair_engines(TestEngine& a, TestEngine& b, std::uint16_t port_b) {
    ASSERT_EQ(kestro_gui_add_friend(a.h(), addr_of(port_b).c_str()), 0) << last_error();
    ASSERT_TRUE(a.wait_for(KESTRO_EVENT_SAS_CODE));
    ASSERT_TRUE(b.wait_for(KESTRO_EVENT_SAS_CODE));
    ASSERT_EQ(kestro_gui_confirm(a.h(), 1), 0);
    ASSERT_EQ(kestro_gui_confirm(b.h(), 1), 0);
    ASSERT_TRUE(b.wait_for(KESTRO_EVENT_INCOMING_FRIEND_REQUEST));
    ASSERT_EQ(kestro_gui_answer_friend_request(b.h(), 1), 0);
    ASSERT_TRUE(a.wait_for(KESTRO_EVENT_FRIEND_ADDED));
    ASSERT_TRUE(a.wait_idle());
    ASSERT_TRUE(b.wait_for(KESTRO_EVENT_FRIEND_ADDED));
    ASSERT_TRUE(b.wait_idle());
}

// Sends files from `a` to its friend `peer_id` and waits for the batch to end
// on both sides; returns the sender's closing event.
inline std::optional<Event> send_and_wait(TestEngine& a, TestEngine& b, const std::string& peer_id,
                                          const std::vector<fs::path>& files) {
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.string());
    std::vector<const char*> ptrs;
    for (const auto& p : paths) ptrs.push_back(p.c_str());
    EXPECT_EQ(kestro_gui_send_files(a.h(), peer_id.c_str(), ptrs.data(), static_cast<int32_t>(ptrs.size())), 0)
        << last_error();
    auto end = a.wait_for_any({KESTRO_EVENT_BATCH_DONE, KESTRO_EVENT_ERROR, KESTRO_EVENT_POLICY_REFUSED},
                              std::chrono::seconds(120));
    EXPECT_TRUE(a.wait_idle(std::chrono::seconds(60)));
    EXPECT_TRUE(b.wait_idle(std::chrono::seconds(60)));
    return end;
}

// The events of one kind seen so far.
inline std::vector<Event> events_of(TestEngine& e, std::uint32_t kind) {
    std::vector<Event> out;
    for (const auto& ev : e.all_events()) {
        if (ev.kind == kind) out.push_back(ev);
    }
    return out;
}

// Records exactly as a session with `key` would write them, for a test that
// then damages, repeats or cuts them before putting them on the wire.
class RecordMaker {
public:
    RecordMaker(CryptoSuiteId suite, const SessionKey& key) {
        auto [near, far] = stream_pair();
        sealer_.emplace(SecureSession::make(std::move(near), provider_for(suite), suite, ChannelKind::LanDirect, key));
        tap_.emplace(std::move(far));
    }

    // One whole record, length prefix included.
    Bytes record(FrameKind kind, std::uint64_t stream, ByteView payload) {
        EXPECT_TRUE(sealer_->send_permitting_empty(kind, stream, payload));
        Bytes prefix(4);
        EXPECT_TRUE(tap_->read_exact(prefix));
        const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                  (std::uint32_t{prefix[2]} << 8) | prefix[3];
        Bytes rec(4 + len);
        std::copy(prefix.begin(), prefix.end(), rec.begin());
        EXPECT_TRUE(tap_->read_exact(std::span<std::uint8_t>(rec).subspan(4)));
        return rec;
    }

private:
    std::optional<SecureSession> sealer_;
    std::optional<platform::TcpStream> tap_;
};

}  // namespace kestro::test
