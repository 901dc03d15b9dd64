// The polling side of kestro-cli: stop signals, draining the engine's events
// on a short timer, and the questions asked on the terminal.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/friend_list.h"
#include "cli/output.h"

namespace kestro::cli {

// SIGINT and SIGTERM are blocked in every thread and collected by the polling
// pause, so the engine's threads never see them and a stop is always clean.
// Construct it before the first engine thread starts (threads inherit the mask).
class Signals {
public:
    Signals();
    Signals(const Signals&) = delete;
    Signals& operator=(const Signals&) = delete;

    // Sleeps up to `timeout`; true when a stop signal arrived (it is consumed).
    bool wait(std::chrono::milliseconds timeout);
    // After the first stop: the next signal ends the process at once, for a
    // person who does not want to wait for a clean stop.
    void release();
};

class EventLoop {
public:
    EventLoop(EngineHandle& engine, Printer& printer, Signals& signals, bool yes)
        : engine_(engine), printer_(printer), signals_(signals), yes_(yes) {}

    // Moves every queued event out of the engine, prints it (unless the
    // filter says no) and answers comparison codes and friend requests.
    std::vector<Event> pump();
    // One polling pause (30 ms); true once a stop signal has arrived.
    bool pause();
    bool interrupted() const { return interrupted_; }
    // From now on a stop signal ends the process at once.
    void release_signals() { signals_.release(); }
    // Events the person should not see again (only in the readable form).
    void set_filter(std::function<bool(const Event&)> keep) { keep_ = std::move(keep); }

    // Waits for the background operation just started (a send, a text, a
    // pairing). `decide` may end the wait with an exit code for an event;
    // otherwise the wait ends when the operation's thread is done and
    // `finished` gives the code. A first stop signal cancels the operation
    // and keeps waiting for its end.
    int wait_operation(const std::function<std::optional<int>(const Event&)>& decide,
                       const std::function<int()>& finished);

private:
    bool ask(const std::string& question);
    void answer(const Event& ev);

    EngineHandle& engine_;
    Printer& printer_;
    Signals& signals_;
    bool yes_;
    bool interrupted_ = false;
    std::function<bool(const Event&)> keep_;
};

}  // namespace kestro::cli
