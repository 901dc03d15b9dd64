// Event records, the bounded queue and the answer slots.
#include "engine/events.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "core/text.h"

namespace kestro::engine {

namespace {
// `cap` counts the terminating NUL and must be at least 1, since `cap - 1` would wrap at zero.
// With a cap of 8, three 3-byte characters are cut to two: 6 bytes, then the NUL at index 6.
void copy_text(char* dst, std::size_t cap, std::string_view text) {
    std::string_view cut = utf8_prefix(text, cap - 1);
    // An empty view may carry a null pointer, which memcpy must never get.
    if (!cut.empty()) std::memcpy(dst, cut.data(), cut.size());
    dst[cut.size()] = '\0';
}
}  // namespace

KestroEvent make_event(EventKind kind, std::string_view text, std::string_view detail,
                       std::int64_t value1, std::int64_t value2) {
    KestroEvent ev;
    // Clears the whole record, so the bytes behind each text's NUL are zero and not leftovers from
    // the stack.
    std::memset(&ev, 0, sizeof ev);
    ev.kind = static_cast<std::uint32_t>(kind);
    ev.value1 = value1;
    ev.value2 = value2;
    copy_text(ev.text, sizeof ev.text, text);
    copy_text(ev.detail, sizeof ev.detail, detail);
    return ev;
}

void EventQueue::push(const KestroEvent& ev) {
    std::lock_guard lock(mu_);
    if (q_.size() >= kEventQueueCap) q_.pop_front();
    q_.push_back(ev);
}

bool EventQueue::pop(KestroEvent& out) {
    std::lock_guard lock(mu_);
    if (q_.empty()) {
        // On an empty queue only `kind` is written; the other fields of `out` keep what they held.
        out.kind = 0;
        return false;
    }
    out = q_.front();
    q_.pop_front();
    return true;
}

std::size_t EventQueue::size() const {
    std::lock_guard lock(mu_);
    return q_.size();
}

namespace {
// The letters and digits of a subject, lower case: the form two subjects
// are compared in.
std::string subject_key(std::string_view subject) {
    std::string key;
    for (char c : subject) {
        // The casts to unsigned char are needed because the ctype functions are undefined for
        // negative values other than EOF. "AB-12 cd" becomes "ab12cd".
        if (std::isalnum(static_cast<unsigned char>(c))) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return key;
}
}  // namespace

Questions::Ticket Questions::ask(std::string subject) {
    std::lock_guard lock(mu_);
    // Tickets count up and are not handed out again, so a ticket whose question was closed cannot
    // match a later one. The question can be answered from here on, even before `wait` is called
    // for it.
    const Ticket t = next_++;
    open_.push_back({t, subject_key(subject), kNoAnswer});
    return t;
}

Answered Questions::answer(std::optional<std::string_view> subject, bool yes, std::condition_variable_any& signal) {
    {
        std::lock_guard lock(mu_);
        // An answered question stays in `open_` until its waiter erases it, so it has to be passed
        // over here; otherwise a second answer could overwrite the first.
        auto unanswered = [](const Open& q) { return q.value == kNoAnswer; };
        auto it = open_.end();
        if (subject) {
            std::string key = subject_key(*subject);
            it = std::find_if(open_.begin(), open_.end(), [&](const Open& q) { return unanswered(q) && q.subject == key; });
            if (it == open_.end()) {
                return std::any_of(open_.begin(), open_.end(), unanswered) ? Answered::NotOpen : Answered::NoneOpen;
            }
        } else {
            auto n = std::count_if(open_.begin(), open_.end(), unanswered);
            if (n == 0) return Answered::NoneOpen;
            if (n > 1) return Answered::Ambiguous;
            it = std::find_if(open_.begin(), open_.end(), unanswered);
        }
        it->value = yes ? 1 : 0;
    }
    // Waiters for different tickets may share this signal, so all are woken and each checks its
    // own slot. The lock is already released, so they need not queue behind this call.
    signal.notify_all();
    return Answered::Taken;
}

void Questions::decline_all(std::condition_variable_any& signal) {
    {
        std::lock_guard lock(mu_);
        for (auto& q : open_) {
            // Answers already given are kept.
            if (q.value == kNoAnswer) q.value = 0;
        }
    }
    signal.notify_all();
}

Verdict Questions::wait(Ticket ticket, std::condition_variable_any& signal, const std::atomic<bool>& stop,
                        std::chrono::milliseconds timeout, std::chrono::milliseconds slice,
                        const std::function<bool()>& gone) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looked up afresh on each pass: while the lock is released, `ask` or another waiter may
    // change the deque and invalidate iterators.
    auto mine = [&] { return std::find_if(open_.begin(), open_.end(), [&](const Open& q) { return q.ticket == ticket; }); };
    Verdict result = Verdict::TimedOut;
    while (true) {
        auto it = mine();
        if (it == open_.end()) break;
        // A stop request outranks an answer recorded by the stop itself: the
        // question ends as unanswered.
        if (stop.load()) {
            result = Verdict::Stopped;
            break;
        }
        if (it->value != kNoAnswer) {
            result = it->value == 1 ? Verdict::Yes : Verdict::No;
            break;
        }
        auto now = std::chrono::steady_clock::now();
        // Tested after the answer, so one recorded just before the deadline still counts.
        if (now >= deadline) break;
        if (gone) {
            // Looking at the socket must not hold the questions' lock: the
            // host's answer would wait behind it.
            lock.unlock();
            // An answer that arrives during this call has already sent its signal; the loop finds
            // it after the next wait, at most one slice later, unless the peer has left.
            bool left = gone();
            lock.lock();
            if (left) {
                result = Verdict::PeerLeft;
                break;
            }
        }
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // With 250 ms left and a slice of 100 ms, the waits last up to 100, 100 and 50 ms. A
        // spurious wake only repeats the checks.
        signal.wait_for(lock, std::min(remaining, slice));
    }
    if (auto it = mine(); it != open_.end()) open_.erase(it);
    return result;
}

}  // namespace kestro::engine
