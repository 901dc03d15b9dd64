// The settings file: the display name the device shows its peers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestro::engine {

namespace fs = std::filesystem;

fs::path settings_file(const fs::path& root);
// The first usable "name=" line of settings.txt, else the default name.
std::string load_display_name(const fs::path& root);
Status save_display_name(const fs::path& root, std::string_view name);
std::string default_display_name();

}  // namespace kestro::engine
