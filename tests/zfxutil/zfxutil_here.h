// zfxutil_here.h: running a command of zfxutil in this process, for tests
// that count or cut the system calls it makes (a child process would have
// its own system-call table).
#ifndef ZFXUTIL_ZFXUTIL_HERE_H
#define ZFXUTIL_ZFXUTIL_HERE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

// Runs cmd with the words that follow its name, its output going nowhere
// (or, with quiet false, where this process's goes): its exit status.
inline int zfxutil_here(const command& cmd, const std::vector<std::string>& words, bool quiet = true) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  std::fflush(stdout);
  std::fflush(stderr);
  int out = dup(1), err = dup(2), null = open("/dev/null", O_WRONLY);
  if (quiet) {
    dup2(null, 1);
    dup2(null, 2);
  }
  int rc = run_command(cmd, static_cast<int>(argv.size()), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  close(err);
  close(null);
  return rc;
}

#endif
