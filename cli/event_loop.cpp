// Signal collection, the event pump, terminal questions and the wait for a
// background operation.
#include "cli/event_loop.h"

#include <cstdio>

#include "cli/json.h"
#include "platform/console.h"

namespace kestro::cli {

namespace {

constexpr std::chrono::milliseconds kPollPause{30};

bool is_yes(std::string answer) {
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r' || answer.back() == '\t')) answer.pop_back();
    while (!answer.empty() && (answer.front() == ' ' || answer.front() == '\t')) answer.erase(0, 1);
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes" || answer == "是";
}

}  // namespace

Signals::Signals() { platform::console::collect_stop_requests(); }

bool Signals::wait(std::chrono::milliseconds timeout) { return platform::console::wait_stop_request(timeout); }

void Signals::release() { platform::console::release_stop_requests(); }

bool EventLoop::pause() {
    if (!interrupted_ && signals_.wait(kPollPause)) interrupted_ = true;
    return interrupted_;
}

std::vector<Event> EventLoop::pump() {
    std::vector<Event> seen;
    Event ev;
    while (engine_.poll(ev)) {
        if (printer_.json() || !keep_ || keep_(ev)) printer_.event(ev);
        answer(ev);
        seen.push_back(std::move(ev));
    }
    return seen;
}

void EventLoop::answer(const Event& ev) {
    int32_t status = 0;
    if (ev.kind == KESTRO_EVENT_SAS_CODE) {
        bool yes = yes_;
        if (yes) {
            if (!printer_.json()) printer_.out("已自动确认比对码（--yes）");
        } else {
            yes = ask("比对码 " + ev.text + " 与对方屏幕一致吗？[y/N]");
        }
        status = kestro_gui_confirm_code(engine_.get(), ev.text.c_str(), yes ? 1 : 0);
    } else if (ev.kind == KESTRO_EVENT_INCOMING_FRIEND_REQUEST) {
        auto peer = parse_json(ev.text);
        bool yes = yes_;
        if (yes) {
            if (!printer_.json()) printer_.out("已自动同意好友申请（--yes）");
        } else {
            std::string who = peer ? "「" + peer->text("name") + "」（" + peer->text("fingerprint") + "）" : ev.text;
            yes = ask(who + " 请求添加你为好友，同意吗？[y/N]");
        }
        // The answer names the requester it was asked about.
        std::string device_id = peer ? peer->text("device_id") : std::string();
        status = kestro_gui_answer_friend_request_from(engine_.get(), device_id.c_str(), yes ? 1 : 0);
    } else {
        return;
    }
    // Too late (the engine gave up waiting) or already answered by a stop.
    if (status != 0) printer_.err(last_error());
}

// Asks on the terminal and reads one line from stdin; end of input, a stop
// signal or anything but yes counts as no.
bool EventLoop::ask(const std::string& question) {
    if (interrupted_) return false;
    printer_.clear_bar();
    std::fputs((question + " ").c_str(), stderr);
    std::fflush(stderr);
    std::string line;
    while (true) {
        const auto in = platform::console::read_input(std::chrono::milliseconds(50));
        if (signals_.wait(std::chrono::milliseconds(0))) {
            interrupted_ = true;
            std::fputc('\n', stderr);
            return false;
        }
        if (in.kind == platform::console::InputKind::Nothing) continue;
        if (in.kind == platform::console::InputKind::End) {
            std::fputc('\n', stderr);
            return false;
        }
        if (in.byte == '\n') return is_yes(line);
        line += in.byte;
    }
}

int EventLoop::wait_operation(const std::function<std::optional<int>(const Event&)>& decide,
                            const std::function<int()>& finished) {
    // The operation's thread sets `busy` before its first event and clears
    // it after its last one. Once it is known to have started, "not busy"
    // read before a drain therefore means that the drain saw every event.
    bool started = false;
    bool cancelled = false;
    while (true) {
        const bool was_started = started;
        const bool busy = kestro_gui_is_busy(engine_.get());
        for (const auto& ev : pump()) {
            started = true;
            if (auto code = decide(ev)) return *code;
        }
        if (busy) started = true;
        if (was_started && !busy) return finished();
        if (pause() && !cancelled) {
            cancelled = true;
            printer_.err("正在取消…（再按一次 Ctrl+C 立即退出）");
            kestro_gui_stop(engine_.get());
            signals_.release();
        }
    }
}

}  // namespace kestro::cli
