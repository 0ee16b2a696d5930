// fileset.cpp: the current file set, file names and the waiting rule.
#include "fileset.h"

#include <cstdio>
#include <cstring>

char zfx_file[128];
zfx_fileset zfx_set;

bool zfx_filename(char out[128], const char* ext) {
  size_t len = strnlen(zfx_file, sizeof zfx_file);
  if (len > ZFX_NAME_MAX) return false;
  std::snprintf(out, 128, "%.*s.%s", static_cast<int>(len), zfx_file, ext);
  return true;
}

bool zfx_try_again(uint32_t start, int16_t retry_time, zfx_compare compare) {
  uint32_t elapsed = zp_seconds() - start;
  int32_t limit = retry_time;
  if (compare == ZFX_UNSIGNED) return elapsed < static_cast<uint32_t>(limit);
  return static_cast<int32_t>(elapsed) < limit;
}

int16_t zfx_open_exclusive(const char* ext, int16_t retry_time, zp_file** out) {
  uint32_t start = zp_seconds();
  char name[128];
  if (!zfx_filename(name, ext)) return -1;
  for (;;) {
    int r = zp_open(name, ZP_DENY_RW, out);
    if (r == ZP_OK) return 0;
    if (r != ZP_ACCESS_DENIED) return -1;
    if (!zfx_try_again(start, retry_time, ZFX_SIGNED)) return -2;
  }
}
