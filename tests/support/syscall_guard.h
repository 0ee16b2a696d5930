// syscall_guard.h: a test that replaces system calls of the platform layer
// holds a guard; when the guard goes out of scope the system-call table is
// put back as it was when the guard was made, whatever the test replaced
// and however it ended. A fixture holds one as a member, a test body in a
// block around the calls it replaces. POSIX systems only.
#ifndef ZFX_SYSCALL_GUARD_H
#define ZFX_SYSCALL_GUARD_H

#include "platform/posix/syscalls.h"

struct syscall_guard {
  zp_posix_calls saved = zp_posix;
  syscall_guard() = default;
  syscall_guard(const syscall_guard&) = delete;
  syscall_guard& operator=(const syscall_guard&) = delete;
  ~syscall_guard() { zp_posix = saved; }
};

#endif
