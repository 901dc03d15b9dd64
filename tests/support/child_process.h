// This test program started again as a child process with one more
// environment variable, and its exit code: for tests where two processes
// work on one data root at once. The child recognises the variable in a
// static initialiser and exits before any test runs.
#pragma once

#include <iterator>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#include <process.h>
#include <stdlib.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <vector>
extern char** environ;
#endif

namespace kestro::test {

#if defined(_WIN32)
using ChildProcess = intptr_t;  // a process handle, as _spawn gives it

// `assignment` is NAME=VALUE. The child inherits the environment, so the
// variable is set for the moment of the spawn and removed again.
inline ChildProcess spawn_self(const std::string& assignment) {
    const auto eq = assignment.find('=');
    const std::string name = assignment.substr(0, eq);
    if (_putenv_s(name.c_str(), assignment.substr(eq + 1).c_str()) != 0) return -1;
    wchar_t self[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    ChildProcess child = -1;
    if (n > 0 && n < std::size(self)) {
        // The spawn joins its arguments with spaces and no quoting.
        const std::wstring arg0 = L"\"" + std::wstring(self, n) + L"\"";
        child = ::_wspawnl(_P_NOWAIT, self, arg0.c_str(), nullptr);
    }
    _putenv_s(name.c_str(), "");
    return child;
}

inline int exit_code_of(ChildProcess child) {
    int status = 0;
    if (::_cwait(&status, child, 0) == -1) return -1;
    return status;
}
#else
using ChildProcess = pid_t;

inline ChildProcess spawn_self(const std::string& assignment) {
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    std::string copy = assignment;
    envp.push_back(copy.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return child;
}

inline int exit_code_of(ChildProcess child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#endif

}  // namespace kestro::test
