// run.cpp: reknit's command line: the banner, the options and the base
// name, then the rebuild with its listing on standard output.
#include <cstdio>
#include <cstring>

#include "reknit.h"

namespace {

const char BANNER[] = "\nREKNIT v1.20 \xFA Rebuild Orvalent Message Base\n";
const char USAGE[] =
    "usage: reknit [/opts] <zfx_file>\n\n"
    " opts:\n"
    "       m - mail format instead of sub-board format\n\n"
    "   ex: REKNIT /M MAIL\n"
    "   or: REKNIT DEBATE\n";

int usage() {
  std::fputs(USAGE, stdout);
  return 1;
}

void upper_case(char* s) {
  for (; *s; s++) {
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 32);
  }
}

}  // namespace

int reknit_main(int argc, char** argv) {
  std::fputs(BANNER, stdout);

  rebuild_options options;
  options.listing = stdout;
  const char* name = "";
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (arg[0] == '/') {
      char opt = arg[1];
      if (opt >= 'a' && opt <= 'z') opt = static_cast<char>(opt - 32);
      if (opt != 'M') return usage();
      options.mail_mode = true;
    } else {
      name = arg;
    }
  }
  if (name[0] == '\0') return usage();
  if (std::strlen(name) > ZFX_NAME_MAX) {
    std::fputs("base name too long (at most 123 characters)\n", stdout);
    return 1;
  }
  std::memset(zfx_file, 0, sizeof zfx_file);
  std::strcpy(zfx_file, name);
  upper_case(zfx_file);

  rebuild_outcome out = rebuild_base(options);
  if (out.stop != REBUILD_RAN) {
    std::printf("%s returned %d\n", rebuild_stop_name(out.stop), out.code);
    return 1;
  }
  return 0;
}
