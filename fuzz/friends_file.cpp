// Fuzz target: loading friends.txt, whatever a damaged or edited file holds;
// what loads must save and load back unchanged.
#include <cstddef>
#include <cstdint>

#include "core/friends.h"
#include "fuzz/fuzz_support.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = fuzz::scratch() / "social" / "friends.txt";
    const fs::path again = fuzz::scratch() / "social" / "friends-again.txt";
    fuzz::write_bytes(file, data, size);
    FriendBook book = FriendBook::load(file);
    for (const auto& f : book.friends()) (void)book.get(f.device_id);
    KESTRO_FUZZ_CHECK(book.save(again).has_value());
    FriendBook back = FriendBook::load(again);
    KESTRO_FUZZ_CHECK(back.friends() == book.friends());
    return 0;
}
