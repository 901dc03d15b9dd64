// The C++ face of engine/kestro.h for hosts (kestro-cli, the desktop shell,
// tests and benchmarks): an owning engine handle, owned-string helpers and
// events as plain values. Header-only, so hosts still link only the C API.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "engine/kestro.h"

namespace kestro {

// Takes a string returned by the C interface and releases it at once; a null
// pointer gives the empty string.
inline std::string take_string(char* owned) {
    std::string out = owned != nullptr ? owned : "";
    kestro_string_free(owned);
    return out;
}

// The calling thread's last error of the C interface ("" when none).
inline std::string last_error() { return take_string(kestro_last_error()); }

// What kestro_gui_poll reports, with its texts copied out of the fixed record.
struct Event {
    std::uint32_t kind = 0;
    std::int64_t value1 = 0;
    std::int64_t value2 = 0;
    std::string text;
    std::string detail;
};

namespace detail {
// A fixed text field of KestroEvent up to its NUL, or all of it.
inline std::string field(const char* data, std::size_t size) {
    return std::string(data, std::find(data, data + size, '\0'));
}
}  // namespace detail

inline Event to_event(const KestroEvent& raw) {
    return Event{raw.kind, raw.value1, raw.value2, detail::field(raw.text, sizeof raw.text),
                 detail::field(raw.detail, sizeof raw.detail)};
}

// The engine's names of the event kinds, for logs and JSON output (kestro-cli
// --json prints them, so scripts may rely on them).
constexpr std::string_view event_kind_name(std::uint32_t kind) {
    switch (kind) {
        case KESTRO_EVENT_LISTENING: return "Listening";
        case KESTRO_EVENT_PEER_CONNECTED: return "PeerConnected";
        case KESTRO_EVENT_SAS_CODE: return "SasCode";
        case KESTRO_EVENT_PROGRESS: return "Progress";
        case KESTRO_EVENT_FILE_DONE: return "FileDone";
        case KESTRO_EVENT_BATCH_DONE: return "BatchDone";
        case KESTRO_EVENT_ERROR: return "Error";
        case KESTRO_EVENT_NOTICE: return "Notice";
        case KESTRO_EVENT_FILE_STARTED: return "FileStarted";
        case KESTRO_EVENT_PEER_FOUND: return "PeerFound";
        case KESTRO_EVENT_SCAN_ENDED: return "ScanEnded";
        case KESTRO_EVENT_INCOMING_FRIEND_REQUEST: return "IncomingFriendRequest";
        case KESTRO_EVENT_FRIEND_ADDED: return "FriendAdded";
        case KESTRO_EVENT_MESSAGE_RECEIVED: return "MessageReceived";
        case KESTRO_EVENT_REFRESH: return "Refresh";
        case KESTRO_EVENT_POLICY_REFUSED: return "PolicyRefused";
        default: return "Unknown";
    }
}

// Owns one main engine from kestro_gui_engine_new to kestro_gui_engine_free.
class EngineHandle {
public:
    EngineHandle() = default;
    explicit EngineHandle(KestroGuiEngine* h) noexcept : h_(h) {}
    EngineHandle(EngineHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    EngineHandle& operator=(EngineHandle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, nullptr);
        }
        return *this;
    }
    EngineHandle(const EngineHandle&) = delete;
    EngineHandle& operator=(const EngineHandle&) = delete;
    ~EngineHandle() { reset(); }

    // Creates the engine on a data root; the error is the engine's own text.
    static std::expected<EngineHandle, std::string> open(const std::string& data_root) {
        KestroGuiEngine* h = kestro_gui_engine_new(data_root.c_str());
        if (h == nullptr) return std::unexpected(last_error());
        return EngineHandle(h);
    }

    // Stops and releases the engine.
    void reset() noexcept {
        if (h_ != nullptr) kestro_gui_engine_free(h_);
        h_ = nullptr;
    }

    KestroGuiEngine* get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }

    // The oldest queued event, if any.
    bool poll(Event& out) const {
        KestroEvent raw{};
        if (h_ == nullptr || kestro_gui_poll(h_, &raw) != 1) return false;
        out = to_event(raw);
        return true;
    }

private:
    KestroGuiEngine* h_ = nullptr;
};

}  // namespace kestro
