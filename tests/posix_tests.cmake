# Test files left out of the Windows build: each drives POSIX itself, and
# what it checks on Linux is either Linux's (namespaces, mounts, signals) or
# has a Windows counterpart named *_win32_test.cpp beside it.
set(KESTRO_POSIX_TESTS
  # Processes by fork and kill, resource limits by setrlimit.
  e2e/kill_test.cpp
  engine/bounds_test.cpp
  engine/shared_root_test.cpp
  # A full disk made with a tmpfs mount.
  e2e/disk_full_test.cpp
  # Beacons between network namespaces joined by veth pairs.
  transport/discovery_test.cpp
)
