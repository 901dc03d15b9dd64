// The commands of kestro-cli; each returns the process exit code
// (0 success, 1 failure with the reason on stderr).
#pragma once

#include <string>

#include "cli/args.h"
#include "cli/event_loop.h"

namespace kestro::cli {

// --data-root, else KESTRO_DATA_ROOT when set and not empty, else the default.
std::string choose_data_root(const Options& opt);

// Runs the parsed command (help and version included).
int run_command(const Options& opt, Signals& signals);

}  // namespace kestro::cli
