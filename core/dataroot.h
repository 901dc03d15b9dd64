// The data root: where everything lives, the placement rule it must pass,
// and the one-time move of the older "LodraData"/".lodra" layout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestro {

namespace fs = std::filesystem;

inline constexpr const char* kMetaDir = ".kestro";
inline constexpr const char* kLegacyMetaDir = ".lodra";
inline constexpr const char* kLegacyRootName = "LodraData";

fs::path identity_file(const fs::path& root);
fs::path legacy_identity_file(const fs::path& root);

// Renames root/.lodra to root/.kestro when only the first exists.
Status promote_meta_dir(const fs::path& root);

// Recursive copy; the first failing entry ends it, what was copied stays.
Status copy_tree(const fs::path& from, const fs::path& to);

struct ResolvedRoot {
    fs::path path;
    std::optional<std::string> notice;
    bool migrated = false;
};

// Picks the root to use, migrating an older sibling layout once. Never fails.
ResolvedRoot resolve(const fs::path& root);

enum class PathStyle { Windows, Posix };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// Absoluteness as the given platform defines it, judged on the text alone.
bool is_absolute_path_text(std::string_view text, PathStyle style);

// Placement rule for the data root and the dedup index folder: absolute,
// and never on drive C: (checked on the text, on every platform).
Status ensure_not_system_drive_text(std::string_view text, PathStyle style);
Status ensure_not_system_drive(const fs::path& path);

}  // namespace kestro
