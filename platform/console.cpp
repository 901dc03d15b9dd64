// POSIX side of the console: SIGINT and SIGTERM blocked in every thread and
// taken by sigtimedwait, standard input polled.
#include "platform/console.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace kestro::platform::console {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void collect_stop_requests() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer or a reader that goes away must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

bool wait_stop_request(std::chrono::milliseconds timeout) {
    sigset_t set = stop_signals();
    timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000000L};
    while (true) {
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGINT || sig == SIGTERM) return true;
        if (sig < 0 && errno == EINTR) continue;
        return false;
    }
}

void release_stop_requests() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Input read_input(std::chrono::milliseconds timeout) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r == 0 || (r < 0 && errno == EINTR)) return {InputKind::Nothing, 0};
    if (r < 0) return {InputKind::End, 0};
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) return {InputKind::Nothing, 0};
    if (n <= 0) return {InputKind::End, 0};
    return {InputKind::Byte, c};
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void use_utf8() {}

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

std::optional<std::string> documents_folder() { return std::nullopt; }

}  // namespace kestro::platform::console
