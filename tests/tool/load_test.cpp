// A busy board: several processes add messages in a loop, each holding the
// status lock from its data allocation to the end of zfx_addmsg, while the
// shipped tool rebuilds the same base again and again. Afterwards every add
// that returned 0 is in the base exactly once, with its body, the numbers
// run 1..n and the base is sound (by our own checker and by zfxutil check);
// adds that timed out are counted, and are not in the base.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "base_check.h"
#include "post_message.h"
#include "sample_base.h"
#include "zfx_test.h"
#include "zfxutil_run.h"

namespace {

constexpr int POSTERS = 6;
constexpr int ADDS = 400;  // by each poster
// Seconds, for every lock and map open. Poster 0 does not wait at all for
// every other add, so that some adds time out.
constexpr int16_t RETRY = 2;
int16_t retry_of(int poster, int k) { return poster == 0 && k % 2 == 0 ? 0 : RETRY; }

struct add_result {
  int stage;
  int code;
  bool tried;
};

// Shared with the posters and the rebuilder.
struct load_state {
  add_result adds[POSTERS][ADDS];
  int open_failures[POSTERS];
  int posters_done;
  int rebuilds;
  int rebuilds_failed;  // exit status not 0, or a write reported failing
  char first_bad_output[512];
};
load_state* shared = nullptr;

std::string subject_of(int poster, int k) { return "load " + std::to_string(poster) + "/" + std::to_string(k); }
size_t body_length(int poster, int k) { return static_cast<size_t>((poster * 977 + k * 131) % 1900); }

void poster(int i, const std::string& base) {
  forget_fileset();
  std::strcpy(zfx_file, base.c_str());
  while (zfx_open(RETRY) != 0) shared->open_failures[i]++;
  for (int k = 0; k < ADDS; k++) {
    post_spec p;
    p.from = "Poster " + std::to_string(i);
    p.to = k % 3 ? "All" : "Sysop";
    p.subject = subject_of(i, k);
    p.body = sample_body(p.subject, body_length(i, k));
    p.index_time = 1800000000u + static_cast<uint32_t>(k);
    post_outcome got = post_message(p, retry_of(i, k));
    shared->adds[i][k] = {got.stage, got.code, true};
  }
  zfx_close();
  __atomic_add_fetch(&shared->posters_done, 1, __ATOMIC_SEQ_CST);
}

void rebuilder(const std::string& dir) {
  forget_fileset();
  while (__atomic_load_n(&shared->posters_done, __ATOMIC_SEQ_CST) < POSTERS) {
    run_result r = run_reknit({"BASE"}, dir);
    shared->rebuilds++;
    bool bad = r.status != 0;
    // Stale blocks that new headers left of freed ones are reported as
    // unreadable, rightly; a write or a header lock must never fail.
    for (const char* failure : {"zfx_putmsg returned", "zfx_putstatus returned", "zfx_close_", "zfx_lockmsghdr"})
      bad |= r.out.find(failure) != std::string::npos;
    if (bad && shared->rebuilds_failed++ == 0)
      std::snprintf(shared->first_bad_output, sizeof shared->first_bad_output, "status %d: %s", r.status,
                    r.out.substr(0, 400).c_str());
  }
}

class LoadTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    shared = static_cast<load_state*>(shared_with_children(sizeof(load_state)));
  }
  void TearDown() override {
    stop_sharing(shared, sizeof(load_state));
    BaseTest::TearDown();
  }

  // Every message of the base by subject, checked against what was added.
  void expect_all_adds(const base_report& r, const std::vector<std::string>& before, const char* when) {
    std::map<std::string, int> found;
    for (const checked_message& m : r.messages) found[m.subject]++;
    for (const std::string& s : before) EXPECT_EQ(found[s], 1) << when << ": " << s;
    for (int i = 0; i < POSTERS; i++) {
      for (int k = 0; k < ADDS; k++) {
        const add_result& a = shared->adds[i][k];
        int want = a.stage == POST_DONE && a.code == 0 ? 1 : 0;
        EXPECT_EQ(found[subject_of(i, k)], want) << when << ": " << subject_of(i, k) << " stage " << a.stage;
      }
    }
    size_t expected = before.size();
    for (int i = 0; i < POSTERS; i++)
      for (int k = 0; k < ADDS; k++) expected += shared->adds[i][k].stage == POST_DONE;
    EXPECT_EQ(r.messages.size(), expected) << when;
    // Each body is where its header says, whole.
    bytes data = read_file(file("ZDT"));
    for (const checked_message& m : r.messages) {
      ASSERT_LE(uint64_t{m.data_offset} + m.data_length, data.size()) << m.subject;
      std::string body(data.begin() + m.data_offset, data.begin() + m.data_offset + m.data_length);
      EXPECT_EQ(body, sample_body(m.subject, m.data_length)) << when << ": the body of " << m.subject;
    }
  }
};

TEST_F(LoadTest, AddsDuringRepeatedRebuildsAreAllKeptOnceAndNumbered) {
  sample_options o;
  o.messages = 300;
  o.seed = 3;
  o.deleted_every = 7;
  o.stale = false;
  sample_base s = make_sample_base(o);
  ASSERT_TRUE(s.made) << s.error;
  ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);  // drops the deleted ones

  auto start = std::chrono::steady_clock::now();
  std::fflush(stdout);
  std::vector<pid_t> pids;
  for (int i = 0; i < POSTERS; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      poster(i, base());
      _exit(0);
    }
    pids.push_back(pid);
  }
  pid_t rebuilding = fork();
  if (rebuilding == 0) {
    rebuilder(dir_);
    _exit(0);
  }
  pids.push_back(rebuilding);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  unsigned ok = 0, timed_out = 0, failed = 0;
  std::map<std::string, unsigned> why;
  for (int i = 0; i < POSTERS; i++) {
    for (int k = 0; k < ADDS; k++) {
      const add_result& a = shared->adds[i][k];
      ASSERT_TRUE(a.tried);
      post_outcome got{static_cast<post_stage>(a.stage), a.code};
      if (got.stage == POST_DONE) ok++;
      else if (post_timed_out(got)) timed_out++;
      else failed++;
      if (got.stage != POST_DONE) {
        why[std::string(post_stage_name(got.stage)) + " returned " + std::to_string(a.code) +
            (post_timed_out(got) ? ", timed out" : "")]++;
      }
    }
  }
  int open_failures = 0;
  for (int i = 0; i < POSTERS; i++) open_failures += shared->open_failures[i];
  std::printf("load: %d posters adding %d messages each while reknit runs again and again (%.1f s)\n"
              "  adds: %d, returned 0: %u, timed out: %u, failed otherwise: %u; opens timed out: %d\n"
              "  rebuilds: %d, with a failure: %d\n",
              POSTERS, ADDS, seconds, POSTERS * ADDS, ok, timed_out, failed, open_failures, shared->rebuilds,
              shared->rebuilds_failed);
  for (const auto& [reason, n] : why) std::printf("  not added, %s: %u\n", reason.c_str(), n);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(shared->rebuilds_failed, 0) << shared->first_bad_output;
  EXPECT_GT(shared->rebuilds, 0);

  // As the last add or the last rebuild left it.
  base_report after = check_base(check_options{});
  ASSERT_TRUE(after.ok()) << after.summary();
  expect_all_adds(after, s.live, "after the load");
  run_result audit = run_zfxutil({"check", "BASE"}, dir_);
  EXPECT_EQ(audit.status, 0) << audit.out;
  EXPECT_EQ(last_line(audit.out).rfind("clean: " + std::to_string(after.messages.size()) + " index entries", 0), 0u)
      << audit.out;
  std::printf("  zfxutil check after the load: %s\n", last_line(audit.out).c_str());

  // One more rebuild keeps them all.
  ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
  check_options rebuilt;
  rebuilt.rebuilt = true;
  base_report last = check_base(rebuilt);
  ASSERT_TRUE(last.ok()) << last.summary();
  expect_all_adds(last, s.live, "after a last rebuild");
  audit = run_zfxutil({"check", "BASE"}, dir_);
  EXPECT_EQ(audit.status, 0) << audit.out;
}

}  // namespace
#endif
