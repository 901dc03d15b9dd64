// The probe engine: what a data root, display name and suite would give,
// without a network: the suite's description, a device id, and the size of
// the root's dedup store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "dedup/store.h"

namespace kestro::engine {

class Probe {
public:
    // Opens the root's dedup store and reads its index; an unreadable index
    // counts as empty rather than failing the probe.
    static Result<std::unique_ptr<Probe>> open(std::string_view data_root, std::string_view display_name, bool gm);

    const std::string& data_root() const { return data_root_; }
    const std::string& display_name() const { return display_name_; }
    std::string crypto_suite() const;
    std::string device_id() const;
    std::uint64_t indexed_objects() const { return store_.entry_count(); }
    std::uint64_t unique_chunks() const { return store_.chunk_digest_count(); }

private:
    Probe(std::string data_root, ObjectStore store, std::string display_name, bool gm);

    std::string data_root_;
    ObjectStore store_;
    std::string display_name_;
    std::array<std::uint8_t, 16> device_id_{};
    bool gm_ = false;
};

}  // namespace kestro::engine
