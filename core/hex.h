// Lowercase hex text for binary values: identity keys, device ids, and the
// free texts the state files store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestro {

std::string to_hex(ByteView bytes);
// Inverse of to_hex; accepts either case, trims white space, nothing on error.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace kestro
