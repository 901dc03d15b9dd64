// What the Win32 side of platform/ shares: UTF-8 <-> UTF-16 at the boundary
// (every path and text inside the program is UTF-8), the extended-length
// form of a path, and Windows error codes turned into the errno values the
// rest of the program compares against. Included only by *_win32.cpp.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kestro::platform::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The path as Windows' wide API takes it: absolute paths get the "\\?\"
// (or "\\?\UNC\") prefix, so a path longer than 260 characters works and
// names with trailing dots or blanks are taken literally; separators become
// backslashes, which that form requires.
std::wstring long_path(const std::filesystem::path& path);

// The errno value of a Windows error where one means the same (a missing
// file is ENOENT on both systems, so callers can compare), else 0.
int errno_of(DWORD code);

// A Windows error as the program's Io error: the errno form where one
// exists, else the system's own text and number.
KestroError error_of(DWORD code);
inline std::unexpected<KestroError> last_error() { return fail(error_of(::GetLastError())); }

// A sharing violation or a pending delete is another program (a scanner,
// an indexer, a reader that did not allow deletion) holding the file for a
// moment: worth a few retries before giving up.
bool is_transient(DWORD code);

}  // namespace kestro::platform::win32
