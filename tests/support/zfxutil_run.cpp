// zfxutil_run.cpp: running zfxutil from the tests.
#include "zfxutil_run.h"

#ifndef _WIN32
#include <unistd.h>
#endif

std::string last_line(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') end--;
  // For a text of line feeds only, end - 1 would wrap around; npos then gives "". "a\nb\n" gives
  // "b".
  size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end - start);
}

run_result run_zfxutil(const std::vector<std::string>& args, const std::string& cwd, const std::string& input) {
#ifndef _WIN32
  // Tells a program not yet built (status -1) from one that ran and failed.
  if (access(ZFXUTIL_PATH, X_OK) != 0) return run_result{};
  child_io io;
  // Set even for empty input, so the program never reads the test's own.
  io.input = &input;
  io.take_errors = true;
  return run_program(ZFXUTIL_PATH, args, cwd, io);
#else
  (void)args;
  (void)cwd;
  (void)input;
  return run_result{};
#endif
}
