// Replacing a file by one rename from its sibling, on every system; the
// system's part (where a write reached, the rename itself) is in files.cpp
// and files_win32.cpp.
#include "platform/files.h"

namespace kestro::platform {

fs::path replace_sibling(const fs::path& path) {
    fs::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

Status replace_file(const fs::path& path, const ReplaceOptions& options,
                    const std::function<Status(File&)>& compose) {
    const fs::path folder = path.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(KestroError::from_error_code(ec));
    }
    const fs::path tmp = replace_sibling(path);
    // The exchange writes over the previous-but-one version in place instead
    // of creating a file; the new length is set once the content is written.
    auto opened = File::open(tmp, File::Access::Write,
                             options.keep_previous ? File::Create::IfMissing : File::Create::Truncate, options.mode);
    if (!opened) return fail(opened.error());
    File& file = *opened;
    Status st = file.set_mode(options.mode);
    if (st) st = compose(file);
    if (st && options.keep_previous) {
        auto end = detail::write_position(file);
        st = end ? file.truncate(*end) : fail(end.error());
    }
    if (st && options.durable) st = file.sync();
    if (Status closed = file.close(); st && !closed) st = closed;
    if (st) st = detail::rename_over(tmp, path, options);
    if (!st) {
        detail::remove_quietly(tmp);
        return st;
    }
    return {};
}

Status replace_file(const fs::path& path, std::string_view bytes, const ReplaceOptions& options) {
    return replace_file(path, options, [bytes](File& f) { return f.write(bytes); });
}

}  // namespace kestro::platform
