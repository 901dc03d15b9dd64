// The files of an outgoing batch, from the paths the user chose: a file is
// sent under its own name, a folder as every file inside it, each under its
// path from the folder's parent ("项目/图纸/a.dwg"), so that the receiver
// lands it in a folder of that name.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace kestro::engine {

struct BatchFile {
    std::string path;  // UTF-8, as given or found
    std::string name;  // what the manifest carries; folders joined by '/'
};

// Folders are walked in name order, through their subfolders but never
// through a link to a folder (a loop would never end). A folder with no
// file in it, or one that cannot be read, is an error that names it.
Result<std::vector<BatchFile>> batch_files(const std::vector<std::string>& paths);

// The name a file is sent under when it was chosen on its own.
std::string file_name_of(const std::string& path);

}  // namespace kestro::engine
