// The rebuild killed at many points of its run, then run again: the base
// ends byte for byte as after one uninterrupted run, with every message kept.
//
// The kills come from inside the run (the n-th write or size change of the
// platform layer kills the process, before the call or halfway through its
// bytes) and from outside (SIGKILL to the shipped tool at a random time).
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>

#include "base_check.h"
#include "kill_point.h"
#include "power_cut.h"
#include "engine/rebuild/rebuild.h"
#include "sample_base.h"
#include "zfx_test.h"
#include "zfxutil_run.h"

namespace {

// Under the sanitizers every run is several times slower: fewer points
// there, the breadth comes from the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr long SPREAD = 36;
constexpr unsigned ROUNDS = 16;
#else
constexpr long SPREAD = 110;
constexpr unsigned ROUNDS = 40;
#endif

long* writes_seen = nullptr;  // shared with the forked runs: it survives a run's death

uint32_t run_bytes = REBUILD_RUN_BYTES;  // the rebuild's runs, in the forked runs too

// Runs the rebuild in a forked child in the folder dir, killed at the
// write or size change `at` (0: never; a rebuild renames and removes
// nothing). The child's exit status (128 + the signal).
int run_dying(const std::string& dir, long at, bool half) {
  *writes_seen = 0;
  return rebuild_in_child(dir, {"BASE"}, [at, half] {
                           rebuild_run_bytes = run_bytes;
                           kill_on({.kill_at = at, .torn = half, .changes_seen = writes_seen});
                         })
      .status;
}

bool killed(int status) { return status == 128 + SIGKILL; }
bool finished(int status) { return status == 0; }

class CrashTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    writes_seen = static_cast<long*>(shared_with_children(sizeof(long)));
  }
  void TearDown() override {
    stop_sharing(writes_seen, sizeof(long));
    BaseTest::TearDown();
  }

  // The damaged base in dir_ (never changed), a rebuilt copy in ref and the
  // number of writes of that uninterrupted run.
  void make_bases() {
    sample_options o;
    o.messages = 3000;
    o.seed = 11;
    o.deleted_every = 9;
    o.broken_every = 97;
    sample = make_sample_base(o);
    ASSERT_TRUE(sample.made) << sample.error;
    ASSERT_EQ(mkdir(path("ref").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path("work").c_str(), 0777), 0);
    copy_base(dir_, path("ref"));
    int status = run_dying(path("ref"), 0, false);
    ASSERT_TRUE(finished(status));
    writes = *writes_seen;

    std::strcpy(zfx_file, (path("ref") + "/BASE").c_str());
    check_options c;
    c.rebuilt = true;
    base_report r = check_base(c);
    ASSERT_TRUE(r.ok()) << r.summary();
    std::vector<std::string> subjects;
    for (const checked_message& m : r.messages) subjects.push_back(m.subject);
    ASSERT_EQ(subjects, sample.live);
    std::strcpy(zfx_file, base().c_str());
    run_result audit = run_zfxutil({"check", "BASE"}, path("ref"));
    ASSERT_EQ(audit.status, 0) << audit.out;
    ASSERT_EQ(last_line(audit.out).rfind("clean: ", 0), 0u) << audit.out;
  }

  // The first difference between the base in dir and the reference, or "".
  std::string differs(const std::string& dir) {
    if (reference.empty()) reference = read_base_files(path("ref"));
    return first_difference(reference, read_base_files(dir));
  }

  sample_base sample;
  long writes = 0;
  base_files reference;  // the files of ref
};

// Killed inside the run: one header at a time, runs of a few blocks (so that
// kills land in runs' writes, in the index entries that follow them and in
// the headers done again one at a time) and runs of the usual length.
TEST_F(CrashTest, KilledAtTheNthWriteThenRunAgainGivesTheSameBase) {
  for (uint32_t bytes_per_run : {0u, 4096u, REBUILD_RUN_BYTES}) {
    SCOPED_TRACE("runs of " + std::to_string(bytes_per_run) + " bytes");
    run_bytes = bytes_per_run;
    reference.clear();
    for (const char* dir : {"ref", "work"}) {
      for (const std::string& ext : base_extensions()) unlink((path(dir) + "/BASE." + ext).c_str());
      rmdir(path(dir).c_str());
    }
    make_bases();
    if (HasFatalFailure()) return;
    // Every write of the first and last few, the others spread evenly.
    std::set<long> points = choose_points(writes, {.first = 6, .last = 6, .spread = SPREAD});

    std::mt19937 pick(20261222);
    unsigned tried = 0, half_written = 0, twice = 0, identical = 0;
    for (long n : points) {
      bool half = tried % 2 == 1;
      copy_base(dir_, path("work"));
      int status = run_dying(path("work"), n, half);
      ASSERT_TRUE(killed(status)) << "the run was not killed at write " << n;
      tried++;
      half_written += half;
      if (tried % 3 == 0) {
        // Killed once more while it repairs, at some other write.
        long again = 1 + static_cast<long>(pick() % static_cast<unsigned long>(writes));
        if (killed(run_dying(path("work"), again, !half))) twice++;
      }
      ASSERT_TRUE(finished(run_dying(path("work"), 0, false)));
      std::string diff = differs(path("work"));
      EXPECT_EQ(diff, "") << "killed at write " << n << (half ? " (half written)" : "");
      if (diff.empty()) identical++;
    }
    std::printf("crash and restart, %zu messages (%u deleted, %u broken headers), runs of %u bytes,\n"
                "  %ld writes per run:\n"
                "  kill points tried: %u (%u halfway through a write, %u killed again while repairing)\n"
                "  bases identical to the uninterrupted run: %u of %u\n",
                sample.live.size() + sample.deleted + sample.broken, sample.deleted, sample.broken, bytes_per_run,
                writes, tried, half_written, twice, identical, tried);
    EXPECT_EQ(identical, tried);
  }
  run_bytes = REBUILD_RUN_BYTES;
}

TEST_F(CrashTest, KilledAtRandomTimesThenRunAgainGivesTheSameBase) {
  make_bases();
  if (HasFatalFailure()) return;
  // How long the shipped tool takes for this base.
  std::vector<double> took;
  for (int i = 0; i < 3; i++) {
    copy_base(dir_, path("work"));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_reknit({"BASE"}, path("work")).status, 0);
    took.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(took.begin(), took.end());
  double run_us = took[1];

  std::mt19937 pick(424242);
  std::uniform_real_distribution<double> when(0.0, run_us);
  const unsigned rounds = ROUNDS;
  unsigned mid_run = 0, identical = 0;
  for (unsigned i = 0; i < rounds; i++) {
    copy_base(dir_, path("work"));
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      if (chdir(path("work").c_str()) != 0) _exit(126);
      execl(REKNIT_PATH, "reknit", "BASE", static_cast<char*>(nullptr));
      _exit(127);
    }
    double wait_us = when(pick);
    struct timespec ts = {static_cast<time_t>(wait_us / 1e6), static_cast<long>(wait_us * 1000) % 1000000000L};
    nanosleep(&ts, nullptr);
    kill(pid, SIGKILL);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    if (killed(status)) mid_run++;
    else ASSERT_TRUE(finished(status));
    ASSERT_EQ(run_reknit({"BASE"}, path("work")).status, 0);
    std::string diff = differs(path("work"));
    EXPECT_EQ(diff, "") << "round " << i << ", killed after " << wait_us << " us";
    if (diff.empty()) identical++;
  }
  std::printf("crash and restart of the shipped tool, one run taking %.0f ms:\n"
              "  SIGKILL at random times: %u rounds, %u killed mid-run, %u finished first\n"
              "  bases identical to the uninterrupted run: %u of %u\n",
              run_us / 1000, rounds, mid_run, rounds - mid_run, identical, rounds);
  EXPECT_EQ(identical, rounds);
}

}  // namespace
#endif
