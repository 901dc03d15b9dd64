// Chinese texts for the operating-system errors a person meets most: the
// engine's messages are Chinese sentences, and an English system text inside
// them ("Connection refused") is one a person cannot read.
#pragma once

#include <string_view>
#include <system_error>

namespace kestro::platform {

// The text for a POSIX error number (errno), or empty for a number without
// one here (the caller keeps the system's own text then).
//
// Windows: platform/win32.cpp turns Win32 codes into these numbers
// (errno_of) before they reach this table. Winsock (WSA…) codes and Win32
// codes without a POSIX counterpart belong in a table of their own there,
// beside errno_of, in the same words as below.
std::string_view os_error_text(int posix_errno);
// The same for an error code: POSIX numbers in the generic category, and in
// the system category where that holds POSIX numbers (not on Windows, whose
// system category holds Win32 codes: empty there until they have a table).
std::string_view os_error_text(const std::error_code& ec);

}  // namespace kestro::platform
