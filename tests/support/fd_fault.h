// fd_fault.h: makes the system calls on a file that this process holds open
// fail, by putting another descriptor under the same descriptor number. The
// library's stream keeps using the number, so its next reads or writes of
// the file go to the replacement. Linux only (/proc/self/fd).
#ifndef ZFX_FD_FAULT_H
#define ZFX_FD_FAULT_H

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

// The descriptor under which this process holds path open, or -1.
inline int fd_holding(const std::string& path) {
  char want[PATH_MAX];
  if (!realpath(path.c_str(), want)) return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char got[PATH_MAX];
    ssize_t n = readlink(link.c_str(), got, sizeof got - 1);
    if (n < 0) continue;
    got[n] = '\0';
    if (std::strcmp(got, want) == 0) {
      found = std::atoi(e->d_name);
      break;
    }
  }
  closedir(dir);
  return found;
}

// Puts a descriptor opened from replacement with flags under the descriptor
// that holds path. False when path is not held or the swap failed.
inline bool swap_descriptor(const std::string& path, const std::string& replacement, int flags) {
  int fd = fd_holding(path);
  if (fd < 0) return false;
  int other = open(replacement.c_str(), flags | O_CLOEXEC);
  if (other < 0) return false;
  bool ok = dup2(other, fd) == fd;
  close(other);
  return ok;
}

// Reads of path still work; every write fails.
inline bool make_unwritable(const std::string& path) { return swap_descriptor(path, path, O_RDONLY); }

// Every read and write of path fails (the descriptor is a directory's).
inline bool make_unreadable(const std::string& path, const std::string& some_dir) {
  return swap_descriptor(path, some_dir, O_RDONLY | O_DIRECTORY);
}

#endif
