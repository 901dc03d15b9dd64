// Prints the engine version and the data root this machine would use.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/default_root.h"
#include "engine/kestro.h"

int main() {
    const char* env = std::getenv("KESTRO_DATA_ROOT");
    std::string root = env && *env ? env : kestro::cli::default_data_root();
    std::printf("Kestro 引擎版本 %s（协议版本 %u）\n", kestro_version(),
                static_cast<unsigned>(kestro_protocol_version()));
    std::printf("数据目录：%s\n", root.c_str());
    if (kestro_check_data_root(root.c_str()) != 0) {
        char* e = kestro_last_error();
        std::printf("该目录不可用：%s\n", e ? e : "");
        kestro_string_free(e);
        return 1;
    }
    return 0;
}
