// body.cpp: reading a message body.
#include "body.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli.h"

namespace {

// The most a message's data can hold: its offset and length are 32-bit.
constexpr size_t BODY_MAX = 0xFFFFFF00u;

}  // namespace

// Appends chunks to *out until fread returns 0, which means either end of file or an error. After
// a failure *out may hold part of the body, or its old contents if the file did not open.
int read_body(const char* path, std::string* out) {
  bool from_stdin = !path || std::strcmp(path, "-") == 0;
  std::FILE* f = stdin;
  if (from_stdin) {
#ifdef _WIN32
    // In text mode Windows would turn CR LF into LF and change the body's bytes.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
  } else {
    f = std::fopen(path, "rb");
    if (!f) return fail(EXIT_USAGE, "cannot read the body file '%s': %s", path, std::strerror(errno));
  }
  const char* what = from_stdin ? "standard input" : path;
  out->clear();
  char buf[65536];
  size_t n;
  errno = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    // Tested before the append, so *out never grows past BODY_MAX.
    if (out->size() + n > BODY_MAX) {
      if (!from_stdin) std::fclose(f);
      return fail(EXIT_USAGE, "the body from %s is too long (at most %lu bytes)", what,
                  static_cast<unsigned long>(BODY_MAX));
    }
    out->append(buf, n);
  }
  bool bad = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int err = errno;
  if (!from_stdin) std::fclose(f);
  if (bad) return fail(EXIT_USAGE, "cannot read the body from %s: %s", what, std::strerror(err ? err : EIO));
  return 0;
}
