// syscall_guard.h: a test that replaces system calls of the platform layer
// holds a guard; when the guard goes out of scope the system-call table is
// put back as it was when the guard was made, whatever the test replaced
// and however it ended. A fixture holds one as a member, a test body in a
// block around the calls it replaces. POSIX systems only.
#ifndef ZFX_SYSCALL_GUARD_H
#define ZFX_SYSCALL_GUARD_H

#include <cerrno>

#include "platform/posix/syscalls.h"

struct syscall_guard {
  zp_posix_calls saved = zp_posix;
  syscall_guard() = default;
  syscall_guard(const syscall_guard&) = delete;
  syscall_guard& operator=(const syscall_guard&) = delete;
  ~syscall_guard() { zp_posix = saved; }
};

// Flushes to the disk, for tests that make one fail: put counted_sync in
// zp_posix.sync and it counts every flush in sync_calls and fails the one
// numbered fail_sync_at (1 is the first; 0: none) with EIO.
inline int sync_calls = 0;
inline int fail_sync_at = 0;
inline int counted_sync(int fd) {
  if (++sync_calls == fail_sync_at) {
    errno = EIO;
    return -1;
  }
  return zp_posix_defaults.sync(fd);
}

#endif
