// Categories of received files, cleaning of sender-supplied names and the
// choice of a free destination name.
#include "core/classify.h"

#include <chrono>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include "core/text.h"

namespace kestro {

namespace {

struct ExtensionList {
    Category::Kind kind;
    std::initializer_list<std::string_view> extensions;
};

// Precedence order: the first list that names an extension wins, so a name
// listed twice keeps its earlier category.
const std::unordered_map<std::string_view, Category::Kind>& extension_table() {
    static const auto table = [] {
        const ExtensionList lists[] = {
            {Category::Document,
             {"pdf", "doc", "docx", "docm", "xls", "xlsx", "xlsm", "ppt", "pptx", "pps", "ppsx", "txt",
              "md", "markdown", "rtf", "odt", "ods", "odp", "csv", "tsv", "wps", "et", "dps", "caj",
              "epub", "mobi", "azw3", "xmind", "vsd", "vsdx", "one", "log", "ini", "json", "xml", "yaml",
              "yml", "tex"}},
            {Category::Image,
             {"jpg", "jpe", "jpeg", "jfif", "png", "gif", "bmp", "tif", "tiff", "svg", "webp", "heic",
              "heif", "avif", "raw", "cr2", "cr3", "nef", "arw", "dng", "psd", "psb", "eps", "ico", "wmf",
              "emf", "ai"}},
            {Category::Video,
             {"mp4", "m4v", "mkv", "avi", "mov", "wmv", "flv", "f4v", "mpg", "mpe", "mpeg", "mts", "m2ts",
              "ts", "3gp", "3g2", "vob", "asf", "ogv", "webm", "rmvb", "rm", "dv"}},
            {Category::Audio,
             {"mp3", "wav", "aac", "ogg", "oga", "wma", "m4a", "m4b", "ape", "aif", "aiff", "amr", "mid",
              "midi", "ac3", "dts", "flac", "opus", "alac"}},
            {Category::Archive,
             {"zip", "rar", "tar", "tgz", "tbz2", "bz2", "txz", "zst", "lz4", "lzh", "iso", "cab", "arj",
              "apk", "ipa", "jar", "war", "ear", "deb", "rpm", "whl", "crx", "7z", "gz", "xz", "z"}},
            {Category::Program,
             {"exe", "msi", "msix", "appx", "msp", "com", "scr", "bat", "cmd", "ps1", "psm1", "sh", "bash",
              "zsh", "dmg", "pkg", "appimage", "app", "dll", "so", "dylib", "sys", "ocx", "lib", "a", "o",
              "bin", "dat", "py", "js", "mjs", "cjs", "java", "class", "c", "cpp", "h", "hpp", "rs", "go",
              "rb", "php", "sql"}},
        };
        std::unordered_map<std::string_view, Category::Kind> map;
        for (const auto& list : lists) {
            for (auto ext : list.extensions) map.emplace(ext, list.kind);  // keeps the first
        }
        return map;
    }();
    return table;
}

std::string_view last_component(std::string_view name) {
    auto cut = name.find_last_of("/\\");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_reserved_char(unsigned char c) {
    if (c < 0x20) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            return false;
    }
}

bool is_device_name(std::string_view stem) {
    static constexpr std::string_view kPlain[] = {"con", "prn", "aux", "nul"};
    std::string lower;
    for (char c : stem) lower.push_back(ascii_lower(c));
    for (auto name : kPlain) {
        if (lower == name) return true;
    }
    // COM1..COM9 and LPT1..LPT9; COM0 and LPT0 are ordinary names.
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
           lower[3] <= '9';
}

std::string_view trim_end_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string Category::extension_of(std::string_view file_name) {
    std::string_view name = last_component(file_name);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    std::string ext;
    for (char c : name.substr(dot + 1)) ext.push_back(ascii_lower(c));
    return ext;
}

Category Category::of_extension(std::string_view extension) {
    if (extension.empty()) return Other;
    const auto& table = extension_table();
    auto it = table.find(extension);
    return it == table.end() ? Category(Other) : Category(it->second);
}

Category Category::of_file_name(std::string_view file_name) { return of_extension(extension_of(file_name)); }

std::string_view Category::folder_name() const {
    switch (kind_) {
        case Document: return "文档";
        case Image: return "图片";
        case Video: return "视频";
        case Audio: return "音频";
        case Archive: return "压缩包";
        case Program: return "程序";
        case Other: return "其他";
    }
    return "其他";
}

namespace {

// The explicit bidirectional controls (embeddings, overrides, isolates and
// their ends): in a name they only serve to show it reversed, so that
// "invoice\u202Efdp.exe" reads as a PDF in a file manager. Three bytes each.
bool is_bidi_control_at(std::string_view s, std::size_t i) {
    if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xE2) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const auto b2 = static_cast<unsigned char>(s[i + 2]);
    return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

}  // namespace

std::string sanitize_component(std::string_view name) {
    const std::string valid = to_valid_utf8(name);
    std::string replaced;
    replaced.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if (is_bidi_control_at(valid, i)) {
            i += 2;
            continue;
        }
        const char c = valid[i];
        replaced.push_back(is_reserved_char(static_cast<unsigned char>(c)) ? '_' : c);
    }
    std::string_view cleaned = trim_unicode_space(trim_end_dots(trim_unicode_space(replaced)));
    if (cleaned.empty() || cleaned == "." || cleaned == "..") return {};
    std::string_view stem = cleaned.substr(0, cleaned.find('.'));
    if (is_device_name(stem)) return "_" + std::string(cleaned);
    return std::string(cleaned);
}

std::vector<std::string> sanitize_relative_path(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto cut = text.find_first_of("/\\", start);
        std::size_t end = cut == std::string_view::npos ? text.size() : cut;
        std::string piece = sanitize_component(text.substr(start, end - start));
        if (!piece.empty()) parts.push_back(std::move(piece));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return parts;
}

std::string fit_name(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return std::string(name);
    std::string_view ext;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0 && name.size() - dot <= 16 &&
                                    name.size() - dot < limit) {
        ext = name.substr(dot);
    }
    std::string_view stem = name.substr(0, name.size() - ext.size());
    std::string out(utf8_prefix(stem, limit - ext.size()));
    out += ext;
    return out;
}

fs::path plan_destination(const fs::path& base, std::string_view relative, bool by_category,
                          bool keep_folders) {
    std::vector<std::string> parts = sanitize_relative_path(relative);
    if (parts.empty()) return base / "received.bin";
    const std::string& file_name = parts.back();
    fs::path target = base;
    if (by_category) target /= path_from_utf8(Category::of_file_name(file_name).folder_name());
    if (keep_folders) {
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) target /= path_from_utf8(parts[i]);
    }
    target /= path_from_utf8(file_name);
    return target;
}

fs::path unique_within(const fs::path& path) { return unique_within(path, path_occupied); }

fs::path unique_within(const fs::path& path, const std::function<bool(const fs::path&)>& occupied) {
    if (!occupied(path)) return path;
    std::string name = path.has_filename() ? path_to_utf8(path.filename()) : "received.bin";
    auto dot = name.rfind('.');
    std::string stem = name;
    std::string ext;
    if (dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    fs::path folder = path.parent_path();
    // A name that fits the limit stays within it when numbered; one that
    // does not is left as long as it is, and its landing fails as it would.
    const bool fits = name.size() <= kMaxNameBytes;
    auto numbered = [&](std::int64_t n) {
        std::string mark = " (" + std::to_string(n) + ")";
        std::string room = fits && kMaxNameBytes > mark.size() + ext.size()
                               ? fit_name(stem, kMaxNameBytes - mark.size() - ext.size())
                               : stem;
        return folder / path_from_utf8(room + mark + ext);
    };
    for (int n = 1; n <= 9999; ++n) {
        fs::path candidate = numbered(n);
        if (!occupied(candidate)) return candidate;
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return numbered(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const fs::path& path) {
    std::u8string s = path.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

bool path_occupied(const fs::path& path) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    return st.type() != fs::file_type::not_found;
}

}  // namespace kestro
