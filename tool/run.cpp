// run.cpp: reknit's command line: the banner, the options and the base
// name, then the rebuild on a handle with its listing on standard output.
#include <cstdio>
#include <cstring>

#include "reknit.h"
#include "zfx.h"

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

void to_stdout(void*, const char* text, size_t length) { std::fwrite(text, 1, length, stdout); }

// The line for a rebuild that stopped before it changed anything: the
// library operation that failed and its result. A file that may only be
// read stops the run as a file that could not be opened does, with that
// open's code.
void say_stop(const zfx_failure& f) {
  int step = f.step;
  int code = f.step_code;
  if (f.code == ZFX_E_READ_ONLY && step == ZFX_OP_ACCESS) {
    switch (f.file) {
      case ZFX_HEADER_FILE: step = ZFX_OP_OPEN, code = ZFX_OPEN_NO_HEADER_FILE; break;
      case ZFX_DATA_FILE: step = ZFX_OP_OPEN, code = ZFX_OPEN_NO_DATA_FILE; break;
      case ZFX_INDEX_FILE: step = ZFX_OP_OPEN, code = ZFX_OPEN_NO_INDEX_FILE; break;
      case ZFX_HEADER_MAP: step = ZFX_OP_OPEN_HA, code = ZFX_EXCLUSIVE_FAILED; break;
      default: step = ZFX_OP_OPEN_DA, code = ZFX_EXCLUSIVE_FAILED; break;
    }
  }
  if (step == ZFX_OP_NONE) step = f.operation, code = f.code;
  std::printf("%s returned %d\n", zfx_op_name(step), code);
}

}  // namespace

int reknit_main(int argc, char** argv) {
  std::fputs(BANNER, stdout);

  zfx_options options;
  zfx_options_default(&options);
  options.open_missing = 1;  // a missing file is rebuilt empty, as it always was
  const char* arg_name = "";
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (arg[0] == '/') {
      char opt = arg[1];
      if (opt >= 'a' && opt <= 'z') opt = static_cast<char>(opt - 32);
      if (opt != 'M') return usage();
      options.key_mode = ZFX_KEYS_MAIL;
    } else {
      arg_name = arg;
    }
  }
  if (arg_name[0] == '\0') return usage();
  if (std::strlen(arg_name) > ZFX_NAME_MAX) {
    std::fputs("base name too long (at most 123 characters)\n", stdout);
    return 1;
  }
  char name[ZFX_NAME_MAX + 1];
  std::strcpy(name, arg_name);
  upper_case(name);

  zfx_base* base;
  int16_t r = zfx_base_open(name, &options, &base);
  if (r != ZFX_OK) {
    say_stop(*zfx_last_failure(nullptr));
    return 1;
  }
  zfx_rebuild_options rebuild = {};
  rebuild.listing = to_stdout;
  r = zfx_rebuild(base, &rebuild, nullptr);
  if (r != ZFX_OK && r != ZFX_E_INCOMPLETE) say_stop(*zfx_last_failure(base));
  zfx_base_close(base);
  return r == ZFX_OK || r == ZFX_E_INCOMPLETE ? 0 : 1;
}
