// Command-line arguments of kestro-cli: the command, its operands and the
// options, checked before any engine is created.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kestro::cli {

enum class Command { Help, Version, Id, Name, Listen, Pair, Send, Msg, Friends, Chat, Unfriend, Scan };

struct Options {
    Command command = Command::Help;
    std::vector<std::string> operands;  // after the command word
    std::optional<std::string> data_root;
    bool yes = false;
    bool json = false;
    std::uint16_t port = 47811;
    int seconds = 10;
};

// The parsed command line, or a usage error text (exit code 2).
std::expected<Options, std::string> parse_args(const std::vector<std::string>& args);

// The help text printed by `kestro-cli help` and after usage errors.
std::string help_text();

}  // namespace kestro::cli
