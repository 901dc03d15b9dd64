# Test files left out of the Windows build: each drives POSIX itself, and
# what it checks on Linux is either Linux's (namespaces, mounts, signals) or
# has a Windows counterpart named *_win32_test.cpp beside it.
set(KESTRO_POSIX_TESTS
  # Processes by fork and kill, resource limits by setrlimit.
  e2e/kill_test.cpp
  engine/bounds_test.cpp
  # A full disk made with a tmpfs mount.
  e2e/disk_full_test.cpp
  # Beacons and scans between network namespaces joined by veth pairs.
  transport/beacon_test.cpp
  engine/scan_test.cpp
  # Permission bits, file times set with utimensat, named pipes, the root
  # user, raw descriptors: what these check on Windows (owner-only ACLs,
  # the NTFS change time, sharing) is in the *_win32_test.cpp files.
  platform/files_test.cpp
  engine/chunk_reuse_test.cpp
  engine/digest_cache_test.cpp
  engine/lifecycle_test.cpp
  e2e/remembered_digests_test.cpp
  # Half-closed sockets and raw socket calls on the engine's descriptors.
  engine/strangers_test.cpp
  e2e/mitm_test.cpp
)
