// Fuzz target: the manifest text a sender announces for each file, and the
// landing place its name would get: always inside the data root.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/classify.h"
#include "fuzz/fuzz_support.h"
#include "transport/transfer.h"

using namespace kestro;

namespace {

std::string_view drop_cr(std::string_view s) {
    while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

void check_landing_stays_inside(const std::string& name) {
    const fs::path base = "/data/root";
    const fs::path planned = plan_destination(base, name, true, true);
    auto it = planned.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++it) KESTRO_FUZZ_CHECK(it != planned.end() && *it == *b);
    std::size_t below = 0;
    for (; it != planned.end(); ++it, ++below) {
        const std::string part = path_to_utf8(*it);
        KESTRO_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
        KESTRO_FUZZ_CHECK(part.find('/') == std::string::npos && part.find('\\') == std::string::npos);
        KESTRO_FUZZ_CHECK(part.find('\0') == std::string::npos);
    }
    KESTRO_FUZZ_CHECK(below >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = Manifest::decode(ByteView(data, size));
    if (!m) {
        KESTRO_FUZZ_CHECK(!m.error().detail.empty());
        return 0;
    }
    // What was accepted survives its own text form.
    const std::string text = m->encode();
    auto back = Manifest::decode(as_bytes(text));
    KESTRO_FUZZ_CHECK(back.has_value());
    KESTRO_FUZZ_CHECK(back->size == m->size);
    KESTRO_FUZZ_CHECK(back->lens == m->lens);
    KESTRO_FUZZ_CHECK(drop_cr(back->digest) == drop_cr(m->digest));
    // A value's trailing carriage returns are not kept exactly (a line end
    // may be "\r\n"); everything else survives.
    const auto offsets = chunk_offsets(*m);
    KESTRO_FUZZ_CHECK(offsets.size() == m->lens.size() + 1);
    KESTRO_FUZZ_CHECK(offsets.back() == m->lens_total());
    check_landing_stays_inside(m->name);
    return 0;
}
