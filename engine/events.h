// The bounded event queue through which engine threads report to the host,
// and the answer slots through which the host's user answers questions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "engine/kestro.h"

namespace kestro::engine {

// The kinds as the host sees them; the C header is the one source of the codes.
enum class EventKind : std::uint32_t {
    Listening = KESTRO_EVENT_LISTENING,
    PeerConnected = KESTRO_EVENT_PEER_CONNECTED,
    SasCode = KESTRO_EVENT_SAS_CODE,
    Progress = KESTRO_EVENT_PROGRESS,
    FileDone = KESTRO_EVENT_FILE_DONE,
    BatchDone = KESTRO_EVENT_BATCH_DONE,
    Error = KESTRO_EVENT_ERROR,
    Notice = KESTRO_EVENT_NOTICE,
    FileStarted = KESTRO_EVENT_FILE_STARTED,
    PeerFound = KESTRO_EVENT_PEER_FOUND,
    ScanEnded = KESTRO_EVENT_SCAN_ENDED,
    IncomingFriendRequest = KESTRO_EVENT_INCOMING_FRIEND_REQUEST,
    FriendAdded = KESTRO_EVENT_FRIEND_ADDED,
    MessageReceived = KESTRO_EVENT_MESSAGE_RECEIVED,
    Refresh = KESTRO_EVENT_REFRESH,
    PolicyRefused = KESTRO_EVENT_POLICY_REFUSED,
};

// The longest text a record's `text` field carries (one byte is the NUL).
inline constexpr std::size_t kEventTextMax = sizeof(KestroEvent{}.text) - 1;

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

// Questions of one kind put to the user (comparison codes, or friend
// requests). Each question is opened when it is shown and takes exactly one
// answer: an answer given while nothing is open is refused, and two
// questions open at once (the receive loop and a worker may both compare
// codes) are answered one at a time, oldest first.
class Questions {
public:
    using Ticket = std::uint64_t;

    Ticket ask();
    // Answers the oldest open question; false when none is open.
    bool answer(bool yes, std::condition_variable_any& signal);
    // Answers every open question with no (the engine is stopping).
    void decline_all(std::condition_variable_any& signal);
    // Waits for the answer to `ticket` up to `timeout`, looking at `stop`
    // every `slice`, and closes the question. A stop outranks an answer.
    int wait(Ticket ticket, std::condition_variable_any& signal, const std::atomic<bool>& stop,
             std::chrono::milliseconds timeout, std::chrono::milliseconds slice);

private:
    struct Open {
        Ticket ticket;
        int value;
    };
    std::mutex mu_;
    std::deque<Open> open_;
    Ticket next_ = 0;
};

}  // namespace kestro::engine
