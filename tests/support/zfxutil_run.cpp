// zfxutil_run.cpp: running zfxutil from the tests.
#include "zfxutil_run.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

std::string zfxutil_path() {
  std::string reknit = REKNIT_PATH;
  size_t slash = reknit.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "." : reknit.substr(0, slash);
#ifdef _WIN32
  return dir + "\\zfxutil.exe";
#else
  return dir + "/zfxutil";
#endif
}

std::string last_line(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') end--;
  size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end - start);
}

run_result run_zfxutil(const std::vector<std::string>& args, const std::string& cwd) {
#ifndef _WIN32
  std::string program = zfxutil_path();
  if (access(program.c_str(), X_OK) != 0) return run_result{};
  return run_program(program, args, cwd);
#else
  (void)args;
  (void)cwd;
  return run_result{};
#endif
}
