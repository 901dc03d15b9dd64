// Fuzz target: settings.txt and the display name read from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/dataroot.h"
#include "core/text.h"
#include "engine/settings_file.h"
#include "engine/shared_state.h"
#include "fuzz/fuzz_support.h"

using namespace kestro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ::setenv("COMPUTERNAME", "fuzz-host", 1);
    const fs::path root = fuzz::scratch() / "settings-root";
    fuzz::write_bytes(engine::settings_file(root), data, size);
    const std::string name = engine::load_display_name(root);
    KESTRO_FUZZ_CHECK(is_valid_utf8(name));
    KESTRO_FUZZ_CHECK(!trim_unicode_space(name).empty());
    // A name that was read from the file is saved and read back as it is.
    if (name != "fuzz-host") {
        KESTRO_FUZZ_CHECK(engine::save_display_name(root, name).has_value());
        KESTRO_FUZZ_CHECK(engine::load_display_name(root) == name);
    }
    return 0;
}
