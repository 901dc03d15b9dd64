// Windows side of the console: a console control handler collects Ctrl+C,
// Ctrl+Break and the closing of the window; standard input is read by one
// helper thread (a console gives UTF-16, turned into UTF-8 here) so that a
// read can have a time limit; the code pages of the console become UTF-8.
#include "platform/console.h"

#include "platform/win32.h"

#include <io.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kestro::platform::console {

namespace {

struct StopRequests {
    std::mutex m;
    std::condition_variable cv;
    int pending = 0;
    std::atomic<bool> released{false};
};

StopRequests& stops() {
    static StopRequests s;
    return s;
}

BOOL WINAPI on_control(DWORD type) {
    StopRequests& s = stops();
    // Released: the default handler ends the process at once.
    if (s.released.load()) return FALSE;
    {
        std::lock_guard lock(s.m);
        ++s.pending;
    }
    s.cv.notify_all();
    // Closing the window ends the process when this handler returns: give
    // the clean stop the few seconds the system allows.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(4000);
    return TRUE;
}

struct InputQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<char> bytes;
    bool ended = false;
};

InputQueue& input() {
    static InputQueue q;
    return q;
}

void push(const std::string& bytes, bool end) {
    InputQueue& q = input();
    {
        std::lock_guard lock(q.m);
        q.bytes.insert(q.bytes.end(), bytes.begin(), bytes.end());
        q.ended = q.ended || end;
    }
    q.cv.notify_all();
}

// Runs for the life of the process; it blocks in the read that nobody can
// interrupt portably, which is why it is a thread of its own.
void read_stdin() {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    const bool console = in != nullptr && in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &mode);
    for (;;) {
        if (console) {
            wchar_t buf[256];
            DWORD got = 0;
            if (!::ReadConsoleW(in, buf, 256, &got, nullptr)) {
                // Ctrl+C aborts a console read; the handler has it.
                if (::GetLastError() == ERROR_OPERATION_ABORTED) continue;
                return push({}, true);
            }
            if (got == 0) return push({}, true);
            std::string text = win32::narrow(std::wstring_view(buf, got));
            // Ctrl+Z at the start of a line is the console's end of input.
            if (text.starts_with("\x1a")) return push({}, true);
            std::erase(text, '\r');
            push(text, false);
        } else {
            char buf[256];
            DWORD got = 0;
            if (!::ReadFile(in, buf, sizeof buf, &got, nullptr) || got == 0) return push({}, true);
            push(std::string(buf, got), false);
        }
    }
}

}  // namespace

void collect_stop_requests() { ::SetConsoleCtrlHandler(on_control, TRUE); }

bool wait_stop_request(std::chrono::milliseconds timeout) {
    StopRequests& s = stops();
    std::unique_lock lock(s.m);
    if (!s.cv.wait_for(lock, timeout, [&] { return s.pending > 0; })) return false;
    --s.pending;
    return true;
}

void release_stop_requests() { stops().released = true; }

Input read_input(std::chrono::milliseconds timeout) {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(read_stdin).detach(); });
    InputQueue& q = input();
    std::unique_lock lock(q.m);
    if (!q.cv.wait_for(lock, timeout, [&] { return !q.bytes.empty() || q.ended; })) return {InputKind::Nothing, 0};
    if (q.bytes.empty()) return {InputKind::End, 0};
    const char c = q.bytes.front();
    q.bytes.pop_front();
    return {InputKind::Byte, c};
}

bool stdout_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void use_utf8() {
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

std::vector<std::string> arguments(int, char**) {
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 1; wide && i < n; ++i) out.push_back(win32::narrow(wide[i]));
    if (wide) ::LocalFree(wide);
    return out;
}

std::optional<std::string> documents_folder() {
    wchar_t* path = nullptr;
    std::optional<std::string> out;
    if (::SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path) {
        out = win32::narrow(path);
    }
    ::CoTaskMemFree(path);
    return out;
}

}  // namespace kestro::platform::console
