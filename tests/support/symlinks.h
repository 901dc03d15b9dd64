// Whether this process can make symbolic links: always on POSIX; on Windows
// only with the privilege administrators or developer mode grant, and never
// under Wine, which does not implement them. Tests of how a link is treated
// skip that step where links cannot be made, saying so.
#pragma once

#include <filesystem>
#include <system_error>

namespace kestro::test {

inline bool symlinks_available() {
#if defined(_WIN32)
    static const bool available = [] {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path dir = fs::temp_directory_path(ec);
        if (ec) return false;
        const fs::path link = dir / "kestro-symlink-probe";
        fs::remove(link, ec);
        fs::create_symlink(dir / "kestro-symlink-target", link, ec);
        const bool made = !ec;
        fs::remove(link, ec);
        return made;
    }();
    return available;
#else
    return true;
#endif
}

inline constexpr const char* kNoSymlinks = "this process cannot make symbolic links (Windows without the privilege, or Wine)";

}  // namespace kestro::test
