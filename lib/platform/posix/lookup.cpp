// lookup.cpp: finding a file name without regard to letter case.
//
// Bases come from file systems that ignore case, so a program may ask for
// MAIL.ZHD where the disk holds mail.zhd. A name that exists as given is
// used as it is; otherwise each missing component is looked up among its
// directory's entries with ASCII letters folded. A missing last component
// keeps the spelling it was given (the file is then created under it).
#include "lookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "../platform.h"
#include "syscalls.h"

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool same_folded(const char* a, const char* b, size_t blen) {
  for (size_t i = 0; i < blen; i++) {
    if (a[i] == '\0' || fold(a[i]) != fold(b[i])) return false;
  }
  return a[blen] == '\0';
}

bool exists(const char* path) {
  struct stat st;
  return zp_posix.lstat(path, &st) == 0;
}

// Appends n bytes of s to out (at *used); false when it does not fit.
bool append(char* out, size_t cap, size_t* used, const char* s, size_t n) {
  if (*used + n + 1 > cap) return false;
  std::memcpy(out + *used, s, n);
  *used += n;
  out[*used] = '\0';
  return true;
}

// Looks for the one entry of directory dir (the empty text is ".") whose name
// folds to comp. 1 found (copied to match), 0 none (or the directory cannot
// be read), ZP_ERROR_AMBIGUOUS more than one, ZP_ERROR_TOO_LONG a match that
// does not fit.
int find_folded(const char* dir, const char* comp, size_t clen, char* match, size_t cap) {
  DIR* d = opendir(dir[0] ? dir : ".");
  if (!d) return 0;
  int found = 0;
  while (struct dirent* e = readdir(d)) {
    if (!same_folded(e->d_name, comp, clen)) continue;
    if (++found > 1) break;
    if (std::strlen(e->d_name) + 1 > cap) {
      closedir(d);
      return ZP_ERROR_TOO_LONG;
    }
    std::strcpy(match, e->d_name);
  }
  closedir(d);
  return found > 1 ? ZP_ERROR_AMBIGUOUS : found;
}

}  // namespace

int zp_lookup(const char* name, char* out, size_t cap) {
  size_t len = std::strlen(name);
  if (len + 1 > cap) return ZP_ERROR_TOO_LONG;
  if (exists(name) || errno != ENOENT) {
    std::memcpy(out, name, len + 1);
    return 0;
  }
  size_t used = 0;
  out[0] = '\0';
  const char* p = name;
  if (*p == '/') {
    append(out, cap, &used, "/", 1);
    while (*p == '/') p++;
  }
  char match[256];
  while (*p) {
    const char* end = std::strchr(p, '/');
    size_t clen = end ? static_cast<size_t>(end - p) : std::strlen(p);
    bool last = true;
    for (const char* q = p + clen; *q; q++) {
      if (*q != '/') { last = false; break; }
    }
    size_t before = used;
    if (!append(out, cap, &used, p, clen)) return ZP_ERROR_TOO_LONG;
    if (!exists(out)) {
      out[before] = '\0';
      int r = find_folded(out, p, clen, match, sizeof match);
      if (r < 0) return r;
      used = before;
      if (r == 1) {
        if (!append(out, cap, &used, match, std::strlen(match))) return ZP_ERROR_TOO_LONG;
      } else {
        // Nothing matches: keep the name as given; a missing directory makes
        // the open fail, a missing last component is created.
        if (!append(out, cap, &used, p, clen)) return ZP_ERROR_TOO_LONG;
      }
    }
    if (last) break;
    if (!append(out, cap, &used, "/", 1)) return ZP_ERROR_TOO_LONG;
    p += clen;
    while (*p == '/') p++;
  }
  return 0;
}
