// The terminal a command-line program runs in: stop requests (Ctrl+C) that
// are collected instead of ending the process, standard input read with a
// time limit, UTF-8 in and out, the program's arguments as UTF-8, and the
// user's documents folder. kestro-cli reaches the system through this file
// alone; the engine through engine/kestro.h.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestro::platform::console {

// From now on Ctrl+C and a termination request (SIGINT and SIGTERM; on
// Windows also Ctrl+Break and closing the console window) are held for
// wait_stop_request instead of ending the process. Call it before the first
// other thread starts: on POSIX threads inherit the blocked signals.
void collect_stop_requests();
// Sleeps up to `timeout`; true when a stop request arrived (it is consumed).
bool wait_stop_request(std::chrono::milliseconds timeout);
// The next stop request ends the process at once, for a person who does not
// want to wait for a clean stop.
void release_stop_requests();

enum class InputKind { Byte, Nothing, End };
struct Input {
    InputKind kind = InputKind::Nothing;
    char byte = 0;
};
// One byte of standard input (UTF-8 on every system), waiting at most
// `timeout`: Nothing when none came in time, End at the end of input.
Input read_input(std::chrono::milliseconds timeout);

bool stdout_is_terminal();

// A Windows console shows and reads UTF-8 from now on; elsewhere the
// terminal already does.
void use_utf8();
// The program's arguments (without its name) as UTF-8: on Windows from the
// wide command line, as argv is in the legacy code page there.
std::vector<std::string> arguments(int argc, char** argv);

// The user's documents folder (the known folder on Windows), nothing where
// the system has no such notion of its own.
std::optional<std::string> documents_folder();

}  // namespace kestro::platform::console
