// How kestro-cli shows events: lines a person can read, or one JSON line per
// event, and a progress bar while a file moves when stdout is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/friend_list.h"

namespace kestro::cli {

// Whether this process sends or receives files: it decides the wording of
// the file lines.
enum class Role { Sender, Receiver };

// {"kind":5,"name":"FileDone","value1":…,"value2":…,"text":"…","detail":"…"}
std::string event_json_line(const Event& ev);

// A line for a person's terminal with everything that could drive the
// terminal made visible instead: C0 controls (line breaks included, so a
// peer's text cannot fake a line of ours), DEL, C1 controls and the
// bidirectional embeddings and overrides become escapes such as "\x1b",
// "\n" or "\u202e"; a backslash stays as it is. Tabs stay tabs.
std::string shown(std::string_view line);

// 1536 -> "1.5 KiB"; below 1 KiB in bytes.
std::string human_bytes(std::int64_t bytes);
// Seconds as "m:ss" or "h:mm:ss".
std::string human_duration(std::int64_t seconds);
// Milliseconds since 1970 as local "yyyy-mm-dd HH:MM:SS" ("" for 0).
std::string local_time(std::int64_t ms);
// The progress line: name, percent, bar, rate and remaining time.
std::string progress_line(std::string_view name, std::int64_t done, std::int64_t total, double seconds);

class Printer {
public:
    Printer(bool json, bool terminal, Role role) : json_(json), terminal_(terminal), role_(role) {}

    bool json() const { return json_; }
    // One event as its line(s); kind 7 and 17 go to stderr.
    void event(const Event& ev);
    // A line of the command's own output on stdout / stderr; lines for a
    // person pass through `shown`, JSON lines are JSON-escaped already.
    void out(std::string_view line);
    void err(std::string_view line);
    // Ends a progress bar line so that other text starts on a clean line.
    void clear_bar();

private:
    std::string human_line(const Event& ev) const;

    bool json_;
    bool terminal_;
    Role role_;
    bool bar_shown_ = false;
    std::string file_name_;
    std::int64_t file_size_ = 0;
    std::chrono::steady_clock::time_point file_start_{};
};

}  // namespace kestro::cli
