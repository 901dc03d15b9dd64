// Friend book and chat log files, and the hex form in which they store
// binary values.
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
