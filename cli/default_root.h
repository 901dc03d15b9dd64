// The data root a host uses when the user named none.
#pragma once

#include <string>

namespace kestro::cli {

// "D:/KestroData" when drive D: exists, else the documents folder plus
// "/KestroData" (~/Documents/KestroData on Linux).
std::string default_data_root();

}  // namespace kestro::cli
