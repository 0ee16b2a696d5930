// zfxutil_cli.h: running zfxutil as a process, and whole folders as bytes.
#ifndef ZFXUTIL_CLI_TEST_H
#define ZFXUTIL_CLI_TEST_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "zfx_test.h"

// Starts zfxutil as a child whose input and outputs are files, waits for its end and then reads
// the outputs back. Because files and not pipes take the output, the child never blocks on a full
// pipe while the parent just waits. Separate helpers turn a folder into a map from names to bytes,
// and a text into lines, for comparison.
struct cli_result {
  int status = -1;
  std::string out;
  std::string err;
};

namespace zfxutil_cli {

inline std::string temp_file(const std::string& content) {
  // mkstemp writes the name it picked over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/zfxutil-io-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return "";
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return name;
}

inline std::string take_file(const std::string& name) {
  bytes b = read_file(name);
  unlink(name.c_str());
  return std::string(b.begin(), b.end());
}

}  // namespace zfxutil_cli

// Runs zfxutil with the arguments in the folder cwd, standard input read
// from input (or /dev/null).
inline cli_result run_zfxutil(const std::vector<std::string>& args, const std::string& cwd,
                              const std::string* input = nullptr) {
  using namespace zfxutil_cli;
  std::string in = input ? temp_file(*input) : "";
  std::string out = temp_file(""), err = temp_file("");
  cli_result r;
  pid_t pid = fork();
  if (pid == 0) {
    int i = open(input ? in.c_str() : "/dev/null", O_RDONLY);
    // Without O_CREAT the file must exist already, which temp_file("") saw to before the fork.
    int o = open(out.c_str(), O_WRONLY | O_TRUNC);
    int e = open(err.c_str(), O_WRONLY | O_TRUNC);
    // _exit ends the child without flushing the stdio buffers copied from the parent, whose
    // content would otherwise come out twice.
    if (i < 0 || o < 0 || e < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZFXUTIL_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZFXUTIL_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An end by signal becomes 128 plus its number, so SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = take_file(out);
  r.err = take_file(err);
  if (input) unlink(in.c_str());
  return r;
}

// Even an empty input goes through a temporary file here, not /dev/null.
inline cli_result run_zfxutil(const std::vector<std::string>& args, const std::string& cwd, const std::string& input) {
  return run_zfxutil(args, cwd, &input);
}

// Every file in a folder (not below it), by name.
using folder = std::map<std::string, bytes>;

inline folder snapshot(const std::string& dir) {
  folder f;
  DIR* d = opendir(dir.c_str());
  if (!d) return f;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    // stat follows links, so a link to a regular file counts too, under the link's own name.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) f[name] = read_file(path);
  }
  closedir(d);
  return f;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a line feed still counts, while a final line feed adds no empty line; an
    // empty line in the middle is kept.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#endif
