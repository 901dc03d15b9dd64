// Whether a Windows test program runs under Wine (the CI's Windows host):
// for the few tests that check what Wine does not do as Windows does, each
// of which says what and keeps running on Windows and Linux.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

namespace kestro::test {

inline bool under_wine() {
#if defined(_WIN32)
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace kestro::test
