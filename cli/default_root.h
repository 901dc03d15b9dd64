// The data root a host uses when the user named none.
#pragma once

#include <string>
#include <string_view>

namespace kestro::cli {

// "D:/KestroData" when drive D: exists, else the documents folder plus
// "/KestroData". On Linux the documents folder is the one the desktop names
// (XDG_DOCUMENTS_DIR in the user-dirs file, "~/文档" on a Chinese desktop),
// else ~/Documents: the window asks Qt for the same folder, so both hosts
// open the same root.
std::string default_data_root();

// XDG_DOCUMENTS_DIR from the text of a user-dirs.dirs file, with a leading
// "$HOME" replaced by `home`; "" when the file does not name it.
std::string documents_dir_from_user_dirs(std::string_view text, std::string_view home);

}  // namespace kestro::cli
