// progress_test.cpp: the progress line on a terminal (a pseudo-terminal
// here) and its silence everywhere else.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "progress.h"
#include "zfxutil_test.h"

namespace {

// What a run that counts to total in steps of one draws on the terminal.
std::string drawn_on_terminal(const std::string& label, uint64_t total, uint64_t steps) {
  terminal t;
  EXPECT_TRUE(open_terminal(&t));
  int slave = open(t.name.c_str(), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  std::FILE* out = fdopen(slave, "w");
  progress p;
  progress_start(&p, out, label, total);
  for (uint64_t i = 1; i <= steps; i++) progress_update(&p, i);
  progress_end(&p);
  std::fclose(out);
  return terminal_seen(&t);
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

}  // namespace

TEST(Progress, RewritesOneLineOnATerminal) {
  std::string seen = drawn_on_terminal("exporting", 250000, 250000);
  EXPECT_EQ(seen.rfind("\rexporting: 0 of 250000 (0%)", 0), 0u) << seen.substr(0, 40);
  EXPECT_NE(seen.find("\rexporting: 2500 of 250000 (1%)"), std::string::npos);
  EXPECT_NE(seen.find("\rexporting: 250000 of 250000 (100%)"), std::string::npos);
  EXPECT_EQ(count(seen, "\r"), 101u + 2u) << "start, one a percent, and the blanking";
  EXPECT_EQ(seen.find('\n'), std::string::npos);
  // The line is blanked at the end: spaces over the longest text, back to
  // the start.
  std::string blank = "\r" + std::string(std::string("exporting: 250000 of 250000 (100%)").size(), ' ') + "\r";
  EXPECT_EQ(seen.substr(seen.size() - blank.size()), blank);
}

TEST(Progress, WithoutATotalCountsInSteps) {
  std::string seen = drawn_on_terminal("importing", 0, 2500);
  EXPECT_EQ(count(seen, "\r"), 3u + 2u) << seen;
  EXPECT_NE(seen.find("\rimporting: 2000"), std::string::npos);
  EXPECT_EQ(seen.find(" of "), std::string::npos);
}

TEST(Progress, QuietWhereTheOutputIsNoTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "w");
  progress p;
  progress_start(&p, out, "exporting", 100);
  for (uint64_t i = 1; i <= 100; i++) progress_update(&p, i);
  progress_end(&p);
  std::fclose(out);
  char buf[16];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);
  close(fds[0]);
  std::FILE* file = std::tmpfile();
  progress_start(&p, file, "exporting", 100);
  progress_update(&p, 50);
  progress_end(&p);
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}
