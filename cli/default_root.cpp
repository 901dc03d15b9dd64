// The default data root: D:/KestroData where a D: drive exists, else the Documents folder.
#include "cli/default_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/console.h"

namespace kestro::cli {

std::string documents_dir_from_user_dirs(std::string_view text, std::string_view home) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    std::string found;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with(key)) continue;
        std::string_view value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The file's own convention: a value starting with $HOME is relative
        // to the home folder, any other is taken as written.
        found = value.starts_with("$HOME") ? std::string(home) + std::string(value.substr(5)) : std::string(value);
    }
    return found;
}

namespace {

#ifndef _WIN32
std::string documents_dir(const std::string& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string config_dir = config && *config == '/' ? config : home + "/.config";
    std::ifstream in(config_dir + "/user-dirs.dirs", std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        if (std::string dir = documents_dir_from_user_dirs(text.str(), home); !dir.empty()) return dir;
    }
    return home + "/Documents";
}
#endif

}  // namespace

std::string default_data_root() {
#ifdef _WIN32
    std::error_code ec;
    if (std::filesystem::is_directory("D:/", ec)) return "D:/KestroData";
    if (auto documents = platform::console::documents_folder()) return *documents + "/KestroData";
    const char* profile = std::getenv("USERPROFILE");
    std::string home = profile ? profile : "D:";
    return home + "/Documents/KestroData";
#else
    const char* h = std::getenv("HOME");
    const std::string home = h && *h ? h : "/tmp";
    return documents_dir(home) + "/KestroData";
#endif
}

}  // namespace kestro::cli
