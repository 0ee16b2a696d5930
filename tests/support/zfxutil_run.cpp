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
  run_result r;
#ifndef _WIN32
  std::string program = zfxutil_path();
  int out[2];
  if (access(program.c_str(), X_OK) != 0 || pipe(out) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#else
  (void)args;
  (void)cwd;
#endif
  return r;
}
