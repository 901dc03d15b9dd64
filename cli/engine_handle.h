// The engine as kestro-cli sees it through engine/kestro.h: an owning handle,
// owned-string helpers, events as plain values, and friends read from the
// engine's JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kestro.h"

namespace kestro::cli {

// Takes ownership of a string returned by the C interface.
std::string take_string(char* owned);
// The calling thread's last error of the C interface ("" when none).
std::string last_error();

struct Event {
    std::uint32_t kind = 0;
    std::int64_t value1 = 0;
    std::int64_t value2 = 0;
    std::string text;
    std::string detail;
};

Event to_event(const KestroEvent& raw);

struct Friend {
    std::string device_id;
    std::string name;
    std::string addr;
    std::string fingerprint;
    std::int64_t paired_ms = 0;
    std::string last_text;
    std::int64_t last_ts = 0;
    std::string last_kind;
};

class EngineHandle {
public:
    // Creates the engine on a data root; the error is the engine's message.
    static std::expected<EngineHandle, std::string> open(const std::string& data_root);

    EngineHandle(EngineHandle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
    EngineHandle& operator=(EngineHandle&&) = delete;
    EngineHandle(const EngineHandle&) = delete;
    ~EngineHandle() { close(); }

    // Stops and releases the engine (waits for its worker and scan threads).
    void close();
    KestroGuiEngine* get() const { return h_; }

    // The oldest queued event, if any.
    bool poll(Event& out);

    std::expected<std::vector<Friend>, std::string> friends();

private:
    explicit EngineHandle(KestroGuiEngine* h) : h_(h) {}
    KestroGuiEngine* h_;
};

// Friends parsed from the text of kestro_gui_friends_json.
std::expected<std::vector<Friend>, std::string> parse_friends(std::string_view json);

// The friend named by `key`: its device id or fingerprint (any letter case),
// else its display name when exactly one friend carries it. The error says
// whether nobody or several friends matched.
std::expected<Friend, std::string> find_friend(const std::vector<Friend>& friends, std::string_view key);

}  // namespace kestro::cli
