// check_fuzz.cpp: zfxutil check, in this process, on a base whose six files
// come from the input; then the rebuild, and the check once more.
//
// The check ends with 0, 1 or 2 and changes no file, creating none. After a
// completed rebuild the check finds nothing that a rebuild would repair:
// its last line is "clean", or says that reknit would not repair what it
// found (unless the rebuild made readable a header it could not read, which
// a rebuild would then index: base_input.h).
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base_input.h"
#include "cli.h"
#include "zfx.h"

namespace {

const char TARGET[] = "check_fuzz";
int real_stderr = -1;

std::string slurp_fd(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the check; its exit status, and what it printed (both streams).
int check(std::string* out) {
  std::string name = scratch_file("CHECK.OUT");
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) broken(TARGET, "cannot catch the check's output");
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = dup(1), saved_err = dup(2);
  dup2(fd, 1);
  dup2(fd, 2);
  std::string base = scratch_base();
  char wait_option[] = "--wait=0";
  char* argv[] = {base.data(), wait_option};
  int rc = run_command(check_command, 2, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  *out = slurp_fd(fd);
  close(fd);
  unlink(name.c_str());
  close_everything();
  return rc;
}

std::string last_line(const std::string& s) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '\n') end--;
  size_t start = s.rfind('\n', end == 0 ? 0 : end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return s.substr(start, end - start);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Sanitizer reports reach the real standard error also while the check's
  // output is being caught.
  real_stderr = dup(2);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(real_stderr)));
  enter_scratch_folder("check");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base_input in = split_input(data, size);
  if (!write_base(in)) broken(TARGET, "the base could not be written");
  base_input before = read_base();
  std::string out;
  int rc = check(&out);
  if (rc < 0 || rc > 2) broken(TARGET, "exit status " + std::to_string(rc) + ":\n" + out);
  std::string diff = compare_bases(before, read_base());
  if (!diff.empty()) broken(TARGET, "the check changed the base: " + diff);

  scratch_rebuild rebuilt = rebuild_here(in.mail_mode, in.run_bytes);
  // A header that the run made readable is one that a rebuild would index
  // (base_input.h): the check rightly says so.
  if (rebuilt.status != 0 || rebuilt.made_readable) return 0;

  rc = check(&out);
  std::string last = last_line(out);
  bool settled = (rc == 0 && last.rfind("clean", 0) == 0) ||
                 (rc == 1 && last.find("reknit would not repair") != std::string::npos);
  if (!settled)
    broken(TARGET, "after a rebuild the check still finds what a rebuild repairs (exit status " +
                       std::to_string(rc) + "):\n" + out.substr(0, 4000));
  return 0;
}
