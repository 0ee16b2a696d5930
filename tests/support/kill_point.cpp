// kill_point.cpp: the counting layer that kills a run (see kill_point.h).
#ifndef _WIN32
#include "kill_point.h"

#include <signal.h>
#include <unistd.h>

#include "platform/posix/syscalls.h"

namespace {

kill_options options;
long changes = 0;

// Counts a change, and dies at the chosen one.
void count_or_die(int fd, const void* buf, size_t n, off_t at) {
  // The count goes up before the comparison, so the first change is number 1 and a kill_at of 0
  // matches none. It is also handed out before the kill, so the parent sees the killing change
  // counted.
  changes++;
  if (options.changes_seen) *options.changes_seen = changes;
  if (changes != options.kill_at) return;
  // The half goes straight to the real call, since zp_posix.pwrite is this layer and would count
  // again. A 5-byte write puts down 2 bytes; a 1-byte write has no half.
  if (options.torn && buf && n > 1) zp_posix_defaults.pwrite(fd, buf, n / 2, at);
  kill(getpid(), SIGKILL);
}

ssize_t dying_pwrite(int fd, const void* buf, size_t n, off_t at) {
  count_or_die(fd, buf, n, at);
  return zp_posix_defaults.pwrite(fd, buf, n, at);
}

int dying_ftruncate(int fd, off_t size) {
  count_or_die(-1, nullptr, 0, 0);
  return zp_posix_defaults.ftruncate(fd, size);
}

int dying_rename(const char* from, const char* to) {
  count_or_die(-1, nullptr, 0, 0);
  return zp_posix_defaults.rename(from, to);
}

int dying_unlink(const char* path) {
  count_or_die(-1, nullptr, 0, 0);
  return zp_posix_defaults.unlink(path);
}

}  // namespace

void kill_on(const kill_options& o) {
  options = o;
  changes = 0;
  if (options.changes_seen) *options.changes_seen = 0;
  zp_posix.pwrite = dying_pwrite;
  zp_posix.ftruncate = dying_ftruncate;
  zp_posix.rename = dying_rename;
  zp_posix.unlink = dying_unlink;
}
#endif
