// Data-root placement rule and migration of the older layout.
#include "core/dataroot.h"

#include <system_error>
#include <vector>

#include "core/text.h"
#include "platform/files.h"

namespace kestro {

namespace {

const char* kSystemDriveText =
    "Kestro 禁止将数据目录或去重索引放在系统盘（C:）。请在首次运行时另选数据目录。";
const char* kNotAbsoluteText = "数据目录必须使用绝对路径，且不得位于系统盘。";

bool is_sep(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool windows_absolute(std::string_view t) {
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    // UNC (\\server\share), extended-length (\\?\...) and device (\\.\...)
    // prefixes carry their root with them.
    if (t.size() > 2 && sep(t[0]) && sep(t[1]) && !sep(t[2])) return true;
    // Drive prefix plus root separator; "D:x" is drive-relative.
    return t.size() >= 3 && is_ascii_alpha(t[0]) && t[1] == ':' && sep(t[2]);
}

// Whether the text names drive C: of this machine: "C:..." directly, or
// through the Win32 device namespaces ("\\?\C:", "\\.\C:"), or through the
// local machine's administrative share ("\\localhost\C$", also inside
// "\\?\UNC\"). Case does not matter; on Windows "/" separates like "\".
bool names_system_drive(std::string_view text, PathStyle style) {
    std::string t(text);
    for (char& c : t) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (style == PathStyle::Windows && c == '/') c = '\\';
    }
    std::string_view v = t;
    if (v.starts_with("C:")) return true;
    std::string_view unc;  // "server\share\..." of a UNC path
    if (v.starts_with("\\\\?\\") || v.starts_with("\\\\.\\")) {
        v.remove_prefix(4);
        if (v.starts_with("C:")) return true;
        if (!v.starts_with("UNC\\")) return false;
        unc = v.substr(4);
    } else if (v.starts_with("\\\\")) {
        unc = v.substr(2);
    } else {
        return false;
    }
    const std::size_t sep = unc.find('\\');
    if (sep == std::string_view::npos) return false;
    const std::string_view server = unc.substr(0, sep);
    std::string_view share = unc.substr(sep + 1);
    share = share.substr(0, share.find('\\'));
    const bool this_machine = server == "LOCALHOST" || server == "127.0.0.1" || server == "." ||
                              server == "0--1.IPV6-LITERAL.NET";
    return this_machine && share == "C$";
}

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Strips trailing separators so that "a/b/" and "a/b" have one parent.
fs::path normalized(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

// 0: missing or cannot be listed or empty; 1: holds at least one entry.
bool has_entries(const fs::path& p) {
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    return !ec && it != fs::directory_iterator();
}

std::string shown(const fs::path& p) { return to_valid_utf8(p.string()); }

ResolvedRoot stay(const fs::path& root) { return {root, std::nullopt, false}; }

// One file's bytes to `to`, through its sibling and one rename, in pieces:
// a reader never sees half a file. std::filesystem::copy_file cannot stand
// in: built for Windows by MinGW it refuses to replace any file, taking
// every two files there for one and the same.
Status copy_one(const fs::path& from, const fs::path& to, std::uint32_t mode, bool durable) {
    auto in = platform::File::open(from, platform::File::Access::Read);
    if (!in) return fail(in.error());
    return platform::replace_file(to, {.mode = mode, .durable = durable}, [&](platform::File& out) -> Status {
        std::vector<std::uint8_t> buf(256 * 1024);
        for (;;) {
            auto n = in->read(buf);
            if (!n) return fail(n.error());
            if (*n == 0) return {};
            if (auto w = out.write(ByteView(buf.data(), *n)); !w) return w;
        }
    });
}

// Puts a copy of root/.lodra/identity.txt where the engine reads the
// identity, when nothing is there yet. The older file stays: if this root is
// the legacy one, a later start still finds it and migrates. Owner-only, as
// the identity holds the device's secret key.
void place_legacy_identity(const fs::path& root) {
    const fs::path from = legacy_identity_file(root);
    const fs::path to = identity_file(root);
    if (exists_quietly(to) || !exists_quietly(from)) return;
    // Flushed: on the disk before the engine relies on it.
    (void)copy_one(from, to, 0600, true);
}

// The legacy root stays in use. The engine reads the identity from the
// current metadata folder only, so the older identity is placed there first;
// without it the engine would start with a new identity and every pairing
// would be lost.
ResolvedRoot keep_legacy(const fs::path& legacy, std::string notice) {
    place_legacy_identity(legacy);
    return {legacy, std::move(notice), false};
}

ResolvedRoot migrate_identity_only(const fs::path& root, const fs::path& legacy) {
    auto copied = copy_tree(legacy / kLegacyMetaDir, root / kMetaDir);
    if (copied && exists_quietly(identity_file(root))) {
        return {root,
                shown(root) + " 已有文件，仅迁移了身份数据；原目录 " + shown(legacy) +
                    " 中的历史文件未移动",
                true};
    }
    return keep_legacy(legacy, "身份数据迁移失败，继续使用原目录 " + shown(legacy));
}

ResolvedRoot migrate_whole_root(const fs::path& root, const fs::path& legacy) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) fs::remove(root, ec);  // rmdir: only an empty folder goes
    ec.clear();
    fs::rename(legacy, root, ec);
    if (!ec) {
        // The legacy root is gone now: from here on only `root` may be
        // returned. When the moved root already had a current metadata
        // folder, promotion does nothing and the identity is copied into it.
        (void)promote_meta_dir(root);
        place_legacy_identity(root);
        if (exists_quietly(identity_file(root))) return {root, std::nullopt, true};
        // The identity could not be placed: move everything back, so that
        // the legacy root below is real and a later start tries again.
        fs::rename(root, legacy, ec);
        if (ec) return {root, std::nullopt, true};
    }
    auto copied = copy_tree(legacy, root);
    if (copied) {
        (void)promote_meta_dir(root);
        place_legacy_identity(root);
        if (exists_quietly(identity_file(root))) {
            return {root,
                    "数据已复制到 " + shown(root) + "，原目录 " + shown(legacy) +
                        " 已保留，确认无误后可手动删除",
                    true};
        }
    }
    return keep_legacy(legacy, "数据根迁移未完成，继续使用原目录 " + shown(legacy) + "（身份密钥未受影响）");
}

}  // namespace

fs::path identity_file(const fs::path& root) { return root / kMetaDir / "identity.txt"; }

fs::path legacy_identity_file(const fs::path& root) { return root / kLegacyMetaDir / "identity.txt"; }

Status promote_meta_dir(const fs::path& root) {
    fs::path from = root / kLegacyMetaDir;
    fs::path to = root / kMetaDir;
    if (!exists_quietly(from) || exists_quietly(to)) return {};
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail(KestroError::from_error_code(ec));
    return {};
}

Status copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return fail(KestroError::from_error_code(ec));
    fs::directory_iterator it(from, ec);
    if (ec) return fail(KestroError::from_error_code(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(KestroError::from_error_code(ec));
        const fs::directory_entry& entry = *it;
        fs::path target = to / entry.path().filename();
        std::error_code kind_ec;
        if (entry.is_directory(kind_ec) && !entry.is_symlink(kind_ec)) {
            if (auto r = copy_tree(entry.path(), target); !r) return r;
            continue;
        }
        // Only plain files have bytes to copy (a named pipe would wait for
        // a writer for good).
        if (!entry.is_regular_file(kind_ec)) {
            return fail(KestroError::from_error_code(std::make_error_code(std::errc::not_supported)));
        }
        // The copy keeps the original's permission bits (the identity's 0600).
        const auto perms = static_cast<std::uint32_t>(entry.status(kind_ec).permissions()) & 0777u;
        if (auto r = copy_one(entry.path(), target, perms != 0 ? perms : 0644u, false); !r) return r;
    }
    if (ec) return fail(KestroError::from_error_code(ec));
    return {};
}

ResolvedRoot resolve(const fs::path& chosen) {
    if (exists_quietly(identity_file(chosen))) return stay(chosen);
    fs::path root = normalized(chosen);
    fs::path parent = root.parent_path();
    if (parent.empty() || parent == root) return stay(chosen);
    fs::path legacy = parent / kLegacyRootName;
    if (normalized(legacy) == root) return stay(chosen);
    if (!exists_quietly(legacy_identity_file(legacy))) return stay(chosen);
    if (has_entries(root)) return migrate_identity_only(root, legacy);
    return migrate_whole_root(root, legacy);
}

bool is_absolute_path_text(std::string_view text, PathStyle style) {
    if (style == PathStyle::Windows) return windows_absolute(text);
    return !text.empty() && is_sep(text[0], style);
}

Status ensure_not_system_drive_text(std::string_view text, PathStyle style) {
    if (names_system_drive(text, style)) return fail(KestroError::policy(kSystemDriveText));
    if (!is_absolute_path_text(text, style)) return fail(KestroError::policy(kNotAbsoluteText));
    return {};
}

Status ensure_not_system_drive(const fs::path& path) {
    return ensure_not_system_drive_text(to_valid_utf8(path.string()), kNativePathStyle);
}

}  // namespace kestro
