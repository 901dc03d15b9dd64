# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model,
# so std::thread and std::mutex come from winpthreads) and tests run under
# Wine through CTest. The Windows libraries (OpenSSL's libcrypto, GoogleTest)
# come from scripts/win-deps, which builds them from Debian's source packages
# into a cache folder outside the tree.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRO_MINGW}-windres)
set(CMAKE_AR ${KESTRO_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTRO_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# The dependency cache; the environment carries it into try_compile projects,
# which see this file again without the cache variables of the outer build.
if(NOT KESTRO_WIN_DEPS)
  if(DEFINED ENV{KESTRO_WIN_DEPS})
    set(KESTRO_WIN_DEPS $ENV{KESTRO_WIN_DEPS})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(KESTRO_WIN_DEPS $ENV{XDG_CACHE_HOME}/kestro-win)
  else()
    set(KESTRO_WIN_DEPS $ENV{HOME}/.cache/kestro-win)
  endif()
endif()
set(ENV{KESTRO_WIN_DEPS} ${KESTRO_WIN_DEPS})

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRO_MINGW} ${KESTRO_WIN_DEPS}/openssl ${KESTRO_WIN_DEPS}/googletest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# kestro-cli.exe and the test programs run on a bare Windows: the C++ runtime,
# libgcc and winpthreads are linked in, so no DLL has to travel beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine runs the test programs; its wrapper only turns CRLF output into LF.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
