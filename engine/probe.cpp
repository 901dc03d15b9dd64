// The probe engine: what a data root, display name and suite would give,
// without a network.
#include "engine/probe.h"

#include "core/classify.h"
#include "core/hex.h"
#include "engine/identity_file.h"

namespace kestro::engine {

namespace {

// FNV-1a over "root|name", folding bits 32..39 of the state into the id.
std::array<std::uint8_t, 16> probe_device_id(std::string_view root, std::string_view name) {
    std::array<std::uint8_t, 16> id{};
    std::uint64_t state = 0xcbf29ce484222325ULL;
    std::string text = std::string(root) + "|" + std::string(name);
    for (std::size_t i = 0; i < text.size(); ++i) {
        state = (state ^ static_cast<std::uint8_t>(text[i])) * 0x100000001b3ULL;
        id[i % 16] ^= static_cast<std::uint8_t>(state >> 32);
    }
    return id;
}

}  // namespace

Probe::Probe(std::string data_root, ObjectStore store, std::string display_name, bool gm)
    : data_root_(std::move(data_root)),
      store_(std::move(store)),
      display_name_(std::move(display_name)),
      device_id_(probe_device_id(data_root_, display_name_)),
      gm_(gm) {}

Result<std::unique_ptr<Probe>> Probe::open(std::string_view data_root, std::string_view display_name, bool gm) {
    auto store = ObjectStore::open(path_from_utf8(data_root));
    if (!store) return fail(store.error());
    // The counters are meant to describe the root's index, so read it.
    (void)store->load();
    return std::unique_ptr<Probe>(
        new Probe(std::string(data_root), std::move(*store), std::string(display_name), gm));
}

std::string Probe::crypto_suite() const {
    return suite_description(gm_ ? CryptoSuiteId::Gm : CryptoSuiteId::International);
}

std::string Probe::device_id() const { return to_hex(device_id_); }

}  // namespace kestro::engine
