// syscalls.h: the system calls under the POSIX handle services, gathered in
// one table so that tests can put failing versions in their place.
#ifndef ZFX_POSIX_SYSCALLS_H
#define ZFX_POSIX_SYSCALLS_H

#include <fcntl.h>
#include <sys/types.h>

struct zp_posix_calls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  int (*ftruncate)(int fd, off_t size);
  int (*setlk)(int fd, struct flock* fl);  // fcntl(fd, F_OFD_SETLK, fl)
};

// The calls in use; zp_posix_defaults holds the system's own.
extern zp_posix_calls zp_posix;
extern const zp_posix_calls zp_posix_defaults;

#endif
