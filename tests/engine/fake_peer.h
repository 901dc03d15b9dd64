// A scripted peer built from the engine's own connection pieces, for tests
// that need one side to misbehave at an exact step of a file exchange.
#pragma once

#include <fstream>

#include "core/friends.h"
#include "engine/connect.h"
#include "engine/gui.h"
#include "engine_harness.h"

namespace kestro::test {

inline std::string public_hex_of(const fs::path& root) {
    std::ifstream in(root / ".kestro" / "identity.txt", std::ios::binary);
    std::string secret, pub;
    std::getline(in, secret);
    std::getline(in, pub);
    return pub;
}

class FakePeer {
public:
    explicit FakePeer(std::string name) {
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
    TempRoot root_;
    std::shared_ptr<engine::Shared> shared_;
};

}  // namespace kestro::test
