// setenv and unsetenv for the Windows test programs: tests set the
// program's environment variables the POSIX way, and the C runtime of
// Windows offers _putenv_s instead. Included first in every Windows test
// source by tests/CMakeLists.txt.
#pragma once

#if defined(_WIN32)
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name) != nullptr) return 0;
    return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif
