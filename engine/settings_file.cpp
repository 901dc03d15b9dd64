// The settings file: the display name, stored as hex so that any text
// survives a line-based file.
#include "engine/settings_file.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/dataroot.h"
#include "core/hex.h"
#include "core/text.h"
#include "platform/files.h"

namespace kestro::engine {

// Saving replaces the whole file with a single name line. Loading scans line by line until one
// decodes to a usable name, and otherwise falls back to an environment variable or a built-in
// name, so a caller is not told about a missing or damaged file. Both directions build their path
// here, which keeps reader and writer on the same file.
fs::path settings_file(const fs::path& root) { return root / kMetaDir / "settings.txt"; }

namespace {

// An empty file gives an empty string, not nullopt: inserting no characters sets failbit on ss,
// while only in is checked.
std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string trimmed_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return {};
    return std::string(trim_unicode_space(v));
}

}  // namespace

std::string default_display_name() {
    if (auto n = trimmed_env("COMPUTERNAME"); !n.empty()) return n;
    if (auto n = trimmed_env("HOSTNAME"); !n.empty()) return n;
    return "Kestro 用户";
}

std::string load_display_name(const fs::path& root) {
    auto text = read_whole(settings_file(root));
    if (!text) return default_display_name();
    std::string_view all = *text;
    while (!all.empty()) {
        auto nl = all.find('\n');
        // Without a final newline nl is npos, so substr takes the rest and the last line still
        // counts.
        std::string_view line = strip_cr(all.substr(0, nl));
        all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
        if (line.size() <= 4 || !line.starts_with("name=")) continue;
        auto bytes = from_hex(line.substr(5));
        if (!bytes) continue;
        std::string name(bytes->begin(), bytes->end());
        // Trimming only tests for visible text; the name is returned with its outer spaces intact.
        if (!is_valid_utf8(name) || trim_unicode_space(name).empty()) continue;
        return name;
    }
    return default_display_name();
}

Status save_display_name(const fs::path& root, std::string_view name) {
    return platform::replace_file(settings_file(root), "name=" + to_hex(as_bytes(name)) + "\n");
}

}  // namespace kestro::engine
