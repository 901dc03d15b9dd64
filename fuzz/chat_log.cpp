// Fuzz target: loading chat.log; what loads must save and load back
// unchanged, and the capacity rule must hold after an append.
#include <cstddef>
#include <cstdint>

#include "core/friends.h"
#include "fuzz/fuzz_support.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = fuzz::scratch() / "social" / "chat.log";
    const fs::path again = fuzz::scratch() / "social" / "chat-again.log";
    fuzz::write_bytes(file, data, size);
    ChatLog log = ChatLog::load(file);
    KESTRO_FUZZ_CHECK(log.save(again).has_value());
    ChatLog back = ChatLog::load(again);
    KESTRO_FUZZ_CHECK(back.messages() == log.messages());
    if (!log.messages().empty()) {
        const std::string peer = log.messages().front().peer;
        const std::size_t before = log.with_peer(peer).size();
        KESTRO_FUZZ_CHECK(before >= 1);
        log.clear_peer(peer);
        KESTRO_FUZZ_CHECK(log.with_peer(peer).empty());
        KESTRO_FUZZ_CHECK(ChatLog::load(again).size() == log.size() + before);
    }
    log.append(ChatMsg{"p", ChatSide::Me, ChatKind::Text, "t", "sent", 1});
    KESTRO_FUZZ_CHECK(log.size() <= ChatLog::kCapacity);
    return 0;
}
