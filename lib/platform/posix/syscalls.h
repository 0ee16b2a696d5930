// syscalls.h: the system calls under the POSIX handle services, gathered in
// one table so that tests can put failing versions in their place (or a
// layer that records what reaches the disk). The handle services make no
// system call on a file except through this table; only the reading of a
// directory's entries in the name lookup goes to the C library's own.
#ifndef ZFX_POSIX_SYSCALLS_H
#define ZFX_POSIX_SYSCALLS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

struct zp_posix_calls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  int (*ftruncate)(int fd, off_t size);
  int (*fstat)(int fd, struct stat* st);
  long (*fs_type)(int fd);  // the file system's type (statfs's f_type), or -1 where not known
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*sync)(int fd);  // fdatasync where the system has it, else fsync
  int (*unlink)(const char* path);
  int (*rename)(const char* from, const char* to);
  int (*setlk)(int fd, struct flock* fl);  // fcntl(fd, F_OFD_SETLK, fl)
  int (*getlk)(int fd, struct flock* fl);  // fcntl(fd, F_OFD_GETLK, fl)
};

// The calls in use; zp_posix_defaults holds the system's own.
extern zp_posix_calls zp_posix;
extern const zp_posix_calls zp_posix_defaults;

#endif
