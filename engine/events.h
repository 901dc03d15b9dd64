// The bounded event queue through which engine threads report to the host,
// and the answer slots through which the host's user answers questions.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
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
    QuestionClosed = KESTRO_EVENT_QUESTION_CLOSED,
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

// How a question ended for the thread that asked it.
enum class Verdict { Yes, No, TimedOut, Stopped, PeerLeft };

// What became of an answer the host gave.
enum class Answered {
    Taken,      // it settled the question it named
    NoneOpen,   // nothing of this kind is on display
    NotOpen,    // the question it named is no longer open
    Ambiguous,  // it named none, and more than one is open
};

// Questions of one kind put to the user (comparison codes, or friend
// requests). Each question is opened when it is shown, under the subject
// the user sees (the grouped code, the requester's device id), and takes
// exactly one answer. An answer goes to the question whose subject it
// names, never to another one that happens to be older: the receive loop
// and a worker may both compare codes at once, and a stranger must not be
// able to collect the yes that was meant for the code on screen. An answer
// that names no subject is taken only while one question is open.
class Questions {
public:
    using Ticket = std::uint64_t;

    Ticket ask(std::string subject);
    // `subject` nullopt: the only open question. Subjects compare by their
    // digits and letters, so "123 456" and "123456" name the same code.
    Answered answer(std::optional<std::string_view> subject, bool yes, std::condition_variable_any& signal);
    // Answers every open question with no (the engine is stopping).
    void decline_all(std::condition_variable_any& signal);
    // Waits for the answer to `ticket` up to `timeout`, looking at `stop`
    // and `gone` (the peer hung up) every `slice`, and closes the question.
    // A stop outranks an answer.
    Verdict wait(Ticket ticket, std::condition_variable_any& signal, const std::atomic<bool>& stop,
                 std::chrono::milliseconds timeout, std::chrono::milliseconds slice,
                 const std::function<bool()>& gone = {});

private:
    struct Open {
        Ticket ticket;
        std::string subject;
        int value;
    };
    std::mutex mu_;
    std::deque<Open> open_;
    Ticket next_ = 0;
};

}  // namespace kestro::engine
