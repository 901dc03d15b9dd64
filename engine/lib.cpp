// The engine-free functions of the C interface.
#include <cstdlib>
#include <optional>
#include <string>

#include "core/dataroot.h"
#include "core/classify.h"
#include "engine/kestro.h"
#include "core/frame.h"
#include "engine/last_error.h"

using namespace kestro;

extern "C" {

// Answers the calls that need no engine handle: version facts, the thread's last error, the
// release of strings and the check of a data root.
const char* kestro_version(void) { return "0.1.0-alpha.1"; }

uint8_t kestro_protocol_version(void) { return kestro::Frame::kVersion; }

char* kestro_last_error(void) {
    auto text = capi::last_error_text();
    if (!text) return nullptr;
    return capi::to_cstring_owned(*text);
}

// Pairs with the std::malloc in to_cstring_owned; changing one allocator means changing the other.
void kestro_string_free(char* text) { std::free(text); }

int32_t kestro_check_data_root(const char* path) {
    // Clearing first means a result of 0 leaves no message from an earlier call behind.
    capi::clear_error();
    auto arg = capi::read_c_text(path);
    if (!arg.ok) {
        capi::set_error("路径参数为空或非法 UTF-8");
        return -2;
    }
    if (auto r = ensure_not_system_drive(path_from_utf8(arg.text)); !r) {
        capi::set_error(r.error().display());
        return -3;
    }
    return 0;
}

}  // extern "C"
