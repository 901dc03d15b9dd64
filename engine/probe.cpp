// The probe engine: what a data root, name and suite would give, with no
// network: suite description, a device id, and the dedup store's size.
#include <array>
#include <string>

#include "core/friends.h"
#include "core/classify.h"
#include "core/text.h"
#include "crypto/registry.h"
#include "dedup/store.h"
#include "engine/gui.h"
#include "engine/kestro.h"
#include "engine/last_error.h"

using namespace kestro;

struct KestroEngine {
    std::string data_root;
    ObjectStore store;
    CryptoProvider provider;
    std::string display_name;
    std::array<std::uint8_t, 16> device_id{};
    bool gm = false;
};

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

std::string probe_suite(const KestroEngine& e) {
    return engine::suite_description(e.gm ? CryptoSuiteId::Gm : CryptoSuiteId::International);
}

char* getter(const KestroEngine* e, std::string (*text)(const KestroEngine&)) {
    capi::clear_error();
    if (e == nullptr) {
        capi::set_error("引擎句柄为空");
        return nullptr;
    }
    return capi::to_cstring_owned(text(*e));
}

}  // namespace

extern "C" {

KestroEngine* kestro_engine_new(const char* data_root, const char* display_name, int32_t gm) {
    capi::clear_error();
    auto root = capi::read_c_text(data_root);
    if (!root.ok) {
        capi::set_error("数据目录参数为空或非法 UTF-8");
        return nullptr;
    }
    auto name_arg = capi::read_c_text(display_name);
    std::string name = name_arg.ok ? std::string(name_arg.text) : "Kestro 设备";
    auto store = ObjectStore::open(path_from_utf8(root.text));
    if (!store) {
        capi::set_error(store.error().display());
        return nullptr;
    }
    // The counters are meant to describe the root's index, so read it; an
    // unreadable index counts as empty rather than failing the probe.
    (void)store->load();
    CryptoSuiteId suite = gm != 0 ? CryptoSuiteId::Gm : CryptoSuiteId::International;
    return new KestroEngine{std::string(root.text), std::move(*store), provider_for(suite), name,
                            probe_device_id(root.text, name), gm != 0};
}

void kestro_engine_free(KestroEngine* engine) { delete engine; }
void kestro_engine_free_v2(KestroEngine* engine) { delete engine; }

char* kestro_engine_crypto_suite(const KestroEngine* engine) { return getter(engine, probe_suite); }

char* kestro_engine_data_root(const KestroEngine* engine) {
    return getter(engine, [](const KestroEngine& e) { return e.data_root; });
}

char* kestro_engine_device_id(const KestroEngine* engine) {
    return getter(engine, [](const KestroEngine& e) { return to_hex(e.device_id); });
}

char* kestro_engine_display_name(const KestroEngine* engine) {
    return getter(engine, [](const KestroEngine& e) { return e.display_name; });
}

uint64_t kestro_engine_indexed_objects(const KestroEngine* engine) {
    return engine == nullptr ? 0 : engine->store.entry_count();
}

uint64_t kestro_engine_unique_chunks(const KestroEngine* engine) {
    return engine == nullptr ? 0 : engine->store.chunk_digest_count();
}

}  // extern "C"
