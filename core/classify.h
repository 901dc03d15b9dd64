// Where a received file goes: its category folder, the cleaning of the
// sender's relative name so that it stays under the base folder, and the
// choice of a free name when the target already exists.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

namespace fs = std::filesystem;

class Category {
public:
    enum Kind : std::uint8_t { Document, Image, Video, Audio, Archive, Program, Other };

    constexpr Category(Kind kind) : kind_(kind) {}

    // Text after the last dot of the last component (split at / and \),
    // ASCII letters lowered; empty for "README", ".profile" and "notes.".
    static std::string extension_of(std::string_view file_name);
    // The first table (Document .. Program) that lists the lowercase
    // extension decides; anything else is Other.
    static Category of_extension(std::string_view extension);
    static Category of_file_name(std::string_view file_name);

    // The folder under the data root: 文档, 图片, 视频, 音频, 压缩包, 程序, 其他.
    std::string_view folder_name() const;
    Kind kind() const { return kind_; }

    static constexpr std::array<Kind, 7> all() {
        return {Document, Image, Video, Audio, Archive, Program, Other};
    }

    bool operator==(const Category&) const = default;

private:
    Kind kind_;
};

// One safe path component, possibly empty: no control or reserved
// characters, no trailing dots, never "." or "..", device names prefixed
// with "_". Invalid UTF-8 becomes U+FFFD so that the result is always text.
std::string sanitize_component(std::string_view name);

// The non-empty cleaned pieces of `text` split at every / and \.
std::vector<std::string> sanitize_relative_path(std::string_view text);

// The longest file or folder name, in bytes, that the file systems received
// files land on accept.
inline constexpr std::size_t kMaxNameBytes = 255;

// `name` cut to at most `limit` bytes at a character boundary, keeping its
// extension when that is short (up to 16 bytes); unchanged when it fits.
std::string fit_name(std::string_view name, std::size_t limit = kMaxNameBytes);

// base[/category folder][/sender's folders]/file name; base/received.bin
// when nothing usable is left of the relative name.
fs::path plan_destination(const fs::path& base, std::string_view relative, bool by_category,
                          bool keep_folders);

// `path` when nothing exists there, else the first free "stem (n).ext"
// sibling for n in 1..9999, else a name stamped with the current time; the
// stem is shortened where the number would make the name too long.
fs::path unique_within(const fs::path& path);
// The same choice of names, with the caller deciding what counts as taken.
fs::path unique_within(const fs::path& path, const std::function<bool(const fs::path&)>& occupied);

// Paths from and to UTF-8 text, the form every name takes in the core.
fs::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const fs::path& path);

// True when anything, even a dangling link, occupies `path`; an entry that
// cannot be examined counts as occupied.
bool path_occupied(const fs::path& path);

}  // namespace kestro
