// Fuzz target: loading the dedup index objects.idx, then using what loaded
// for the lookups a receiver makes.
#include <cstddef>
#include <cstdint>

#include "crypto/registry.h"
#include "dedup/store.h"
#include "fuzz/fuzz_support.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path root = fuzz::scratch() / "root";
    auto store = ObjectStore::open(root);
    KESTRO_FUZZ_CHECK(store.has_value());
    fuzz::write_bytes(store->index_file(), data, size);
    auto loaded = store->load();
    if (!loaded) return 0;
    KESTRO_FUZZ_CHECK(*loaded == store->entry_count());
    // A file offered by a peer is judged against whatever loaded.
    static const CryptoProvider provider = provider_for(CryptoSuiteId::International);
    const Digest& sha = *provider.digest;
    const ObjectEntry offered = ObjectStore::index_bytes("x", ByteView(data, size), sha, ChunkerConfig::standard());
    KESTRO_FUZZ_CHECK(store->plan_against(offered).has_value());
    (void)store->instant_transfer(offered.digest);
    return 0;
}
