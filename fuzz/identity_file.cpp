// Fuzz target: identity.txt as the engine reads it at start. A file whose
// secret can be read gives that identity, one whose secret cannot is refused
// and left exactly as it was (never replaced: every pairing hangs on it).
// Each run works in its own data root; whatever loads must load again as the
// same identity.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/dataroot.h"
#include "crypto/registry.h"
#include "engine/shared_state.h"
#include "fuzz/fuzz_support.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The suite of a new identity follows the environment: keep it fixed.
    ::unsetenv("KESTRO_CRYPTO_SUITE");
    const fs::path root = fuzz::scratch() / "identity-root";
    std::error_code ec;
    fs::remove_all(root, ec);
    fuzz::write_bytes(identity_file(root), data, size);
    auto first = engine::load_or_create_identity(root);
    if (!first) {
        KESTRO_FUZZ_CHECK(fuzz::read_bytes(identity_file(root)) == std::string(reinterpret_cast<const char*>(data), size));
        return 0;
    }
    KESTRO_FUZZ_CHECK(first->device_id.size() == 32);
    KESTRO_FUZZ_CHECK(first->device_id == engine::device_id_of(first->public_key));
    KESTRO_FUZZ_CHECK(first->secret && !first->secret->view().empty());
    // The secret belongs to the public key: an agreement with a fresh key
    // pair gives the same secret from both ends.
    auto kx = key_exchange_for(first->suite);
    KESTRO_FUZZ_CHECK(kx.has_value());
    auto probe = (*kx)->generate_ephemeral();
    KESTRO_FUZZ_CHECK(probe.has_value());
    auto mine = (*kx)->agree(first->secret->view(), probe->public_key);
    auto theirs = (*kx)->agree(probe->secret.view(), first->public_key);
    KESTRO_FUZZ_CHECK(mine && theirs && *mine == *theirs);
    auto second = engine::load_or_create_identity(root);
    KESTRO_FUZZ_CHECK(second.has_value());
    KESTRO_FUZZ_CHECK(second->device_id == first->device_id);
    KESTRO_FUZZ_CHECK(second->suite == first->suite);
    return 0;
}
