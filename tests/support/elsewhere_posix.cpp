// elsewhere_posix.cpp: the holders that every system has, as forked children.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include "zfx_test.h"

namespace {

// How a holder ends when it could not take what it holds, or could not say
// that it did.
constexpr int NOT_TAKEN = 9;
constexpr int NOT_SAID = 8;

bool take_status_lock() { return zfx_open(0) == ZFX_OPEN_OK && zfx_lockzfxhdr(0) == ZFX_LOCK_OK; }

bool take_header_lock(uint32_t header_offset) {
  message m = {};
  m.index.header_offset = header_offset;
  return zfx_open(0) == ZFX_OPEN_OK && zfx_lockmsghdr(m, 0) == ZFX_LOCK_OK;
}

// A forked child (with a file set of its own) that takes what it holds,
// says so, holds it for the given seconds and ends by itself. Returns once
// it holds it.
holder hold_for(int seconds, const std::function<bool()>& take) {
  int ready[2];
  holder h;
  if (pipe(ready) != 0) return h;
  pid_t pid = fork();
  if (pid == 0) {
    forget_fileset();
    close(ready[0]);
    if (!take()) _exit(NOT_TAKEN);
    if (write(ready[1], "r", 1) != 1) _exit(NOT_SAID);
    sleep(static_cast<unsigned>(seconds));
    _exit(0);
  }
  close(ready[1]);
  h.pid = pid;
  h.from_child = ready[0];
  char c;
  if (read(h.from_child, &c, 1) != 1) ADD_FAILURE() << "holder did not start";
  return h;
}

}  // namespace

holder hold_status_elsewhere() {
  return start_holder([] {
    if (!take_status_lock()) _exit(NOT_TAKEN);
  });
}

holder hold_status_elsewhere_for(int seconds) { return hold_for(seconds, take_status_lock); }

holder hold_header_elsewhere(uint32_t header_offset) {
  return start_holder([header_offset] {
    if (!take_header_lock(header_offset)) _exit(NOT_TAKEN);
  });
}

holder hold_header_elsewhere_for(uint32_t header_offset, int seconds) {
  return hold_for(seconds, [header_offset] { return take_header_lock(header_offset); });
}

holder hold_open_elsewhere(const std::string& path, zp_share share) {
  return start_holder([&] {
    zp_file* f = nullptr;
    if (zp_open(path.c_str(), share, &f) != ZP_OK) _exit(NOT_TAKEN);
  });
}

holder hold_lock_elsewhere(const std::string& path, uint32_t offset, uint32_t length) {
  return start_holder([&] {
    zp_file* f = nullptr;
    if (zp_open(path.c_str(), ZP_DENY_NONE, &f) != ZP_OK || zp_lock(f, offset, length) != 0) _exit(NOT_TAKEN);
  });
}

void wait_ended(holder& h) {
  if (h.pid <= 0) return;
  int status = 0;
  waitpid(h.pid, &status, 0);
  close(h.from_child);
  h.pid = -1;
}

int open_elsewhere(const std::string& path, zp_share share) {
  return -in_child([&] {
    zp_file* f = nullptr;
    return -zp_open(path.c_str(), share, &f);
  });
}

int lock_elsewhere(const std::string& path, uint32_t offset, uint32_t length) {
  int code = in_child([&] {
    zp_file* f = nullptr;
    if (zp_open(path.c_str(), ZP_DENY_NONE, &f) != ZP_OK) return 100;
    return -zp_lock(f, offset, length);
  });
  return code == 100 ? -100 : -code;
}

bool status_lock_free_elsewhere() {
  return in_child([] { return zfx_open(0) == ZFX_OPEN_OK && zfx_lockzfxhdr(0) == ZFX_LOCK_OK ? 0 : 1; }) == 0;
}
#endif
