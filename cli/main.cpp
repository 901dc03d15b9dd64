// kestro-cli: sends and receives files and texts from a terminal or a script,
// driving the engine through its C interface only.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/event_loop.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    // Before any engine thread exists, so that every thread inherits the mask.
    kestro::cli::Signals signals;
    kestro::platform::console::use_utf8();
    std::vector<std::string> args = kestro::platform::console::arguments(argc, argv);
    auto opt = kestro::cli::parse_args(args);
    if (!opt) {
        std::fprintf(stderr, "kestro-cli：%s\n用 kestro-cli --help 查看用法。\n", opt.error().c_str());
        return 2;
    }
    return kestro::cli::run_command(*opt, signals);
}
