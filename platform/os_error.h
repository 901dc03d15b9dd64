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
// Windows: platform/win32.cpp turns Win32 and Winsock codes into these
// numbers (errno_of) before they reach this table; a code without a POSIX
// counterpart keeps the system's own text, which Windows gives in the
// language of the installation (Chinese on a Chinese system).
std::string_view os_error_text(int posix_errno);
// The same for an error code: POSIX numbers in the generic category, and in
// the system category where that holds POSIX numbers (not on Windows, whose
// system category holds Win32 codes, read through errno_of).
std::string_view os_error_text(const std::error_code& ec);

}  // namespace kestro::platform
