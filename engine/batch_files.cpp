#include "engine/batch_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/classify.h"
#include "core/text.h"

namespace kestro::engine {

namespace fs = std::filesystem;

namespace {

// `relative`'s components joined by '/', whatever the system's separator.
std::string joined(const std::string& top, const fs::path& relative) {
    std::string name = top;
    for (const auto& part : relative) name += "/" + path_to_utf8(part);
    return to_valid_utf8(name);
}

Status add_folder(const std::string& folder, std::vector<BatchFile>& out) {
    const fs::path root = path_from_utf8(folder);
    const std::string top = file_name_of(folder);
    auto unreadable = [&](const std::error_code& ec) {
        return fail(KestroError::io("读取文件夹失败（" + folder + "）：" + KestroError::from_error_code(ec).detail));
    };
    std::vector<BatchFile> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec) return unreadable(ec);
    for (; it != end; it.increment(ec)) {
        if (ec) return unreadable(ec);
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        const fs::path relative = it->path().lexically_relative(root);
        found.push_back({path_to_utf8(it->path()), joined(top, relative)});
    }
    if (ec) return unreadable(ec);
    if (found.empty()) return fail(KestroError::policy("文件夹里没有可发送的文件：" + folder));
    std::sort(found.begin(), found.end(), [](const BatchFile& a, const BatchFile& b) { return a.name < b.name; });
    out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return {};
}

}  // namespace

std::string file_name_of(const std::string& path) {
    fs::path p = path_from_utf8(path);
    // "D:/项目/" names the folder 项目, not an empty last part.
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
    std::string name = path_to_utf8(p.filename());
    return name.empty() ? "unnamed" : to_valid_utf8(name);
}

Result<std::vector<BatchFile>> batch_files(const std::vector<std::string>& paths) {
    std::vector<BatchFile> out;
    for (const auto& path : paths) {
        std::error_code ec;
        if (fs::is_directory(path_from_utf8(path), ec)) {
            if (auto r = add_folder(path, out); !r) return fail(r.error());
        } else {
            out.push_back({path, file_name_of(path)});
        }
    }
    return out;
}

}  // namespace kestro::engine
