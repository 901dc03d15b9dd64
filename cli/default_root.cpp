#include "cli/default_root.h"

#include <cstdlib>
#include <filesystem>

namespace kestro::cli {

std::string default_data_root() {
#ifdef _WIN32
    std::error_code ec;
    if (std::filesystem::is_directory("D:/", ec)) return "D:/KestroData";
    const char* profile = std::getenv("USERPROFILE");
    std::string home = profile ? profile : "D:";
#else
    const char* h = std::getenv("HOME");
    std::string home = h && *h ? h : "/tmp";
#endif
    return home + "/Documents/KestroData";
}

}  // namespace kestro::cli
