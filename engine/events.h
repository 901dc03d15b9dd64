// The bounded event queue through which engine threads report to the host,
// and the answer slots through which the host's user answers questions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "engine/kestro.h"

namespace kestro::engine {

enum class EventKind : std::uint32_t {
    Listening = 1,
    PeerConnected = 2,
    SasCode = 3,
    Progress = 4,
    FileDone = 5,
    BatchDone = 6,
    Error = 7,
    Notice = 8,
    FileStarted = 9,
    PeerFound = 10,
    ScanEnded = 11,
    IncomingFriendRequest = 12,
    FriendAdded = 13,
    MessageReceived = 14,
    Refresh = 16,
    PolicyRefused = 17,
};

inline constexpr std::size_t kEventQueueCap = 4096;

// A record with both texts cut at a UTF-8 boundary to fit their fields.
KestroEvent make_event(EventKind kind, std::string_view text, std::string_view detail,
                       std::int64_t value1, std::int64_t value2);

class EventQueue {
public:
    // Never blocks, never fails: the oldest record goes when the queue is full.
    void push(const KestroEvent& ev);
    bool pop(KestroEvent& out);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::deque<KestroEvent> q_;
};

// 2 = no answer yet, 0 = no, 1 = yes.
inline constexpr int kNoAnswer = 2;

class AnswerSlot {
public:
    void reset();
    // Records the answer when none is recorded; notifies `signal`.
    bool submit(bool yes, std::condition_variable_any& signal);
    // Waits up to `timeout` in slices of `slice`, giving up early on `stop`.
    int wait(std::condition_variable_any& signal, const std::atomic<bool>& stop,
             std::chrono::milliseconds timeout, std::chrono::milliseconds slice);

private:
    std::mutex mu_;
    int value_ = kNoAnswer;
};

}  // namespace kestro::engine
