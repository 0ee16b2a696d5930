// The rebuild cut by a power failure at many points of its run, then run
// again: the second run must leave a sound base that holds every message
// that was live before, none lost and none twice, whatever part of the
// first run's unflushed writes the disk kept (torn ones included).
//
// The first run goes in a child with the power-cut layer in its system-call
// table; at the chosen change the child saves what it recorded and ends,
// and this process puts on the disk, for several subsets of what was not
// flushed, what a disk could hold after the cut. The changes are counted as
// the run makes them, so the points follow the rebuild however it writes.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "base_check.h"
#include "power_cut.h"
#include "engine/rebuild/rebuild.h"
#include "sample_base.h"
#include "zfx_test.h"

namespace {

// The exit status of a child whose power went.
constexpr int POWER_CUT = 86;

#if defined(__SANITIZE_ADDRESS__)
constexpr long CUT_POINTS = 30;
constexpr unsigned SUBSETS = 3;
#else
constexpr long CUT_POINTS = 110;
constexpr unsigned SUBSETS = 6;
#endif

class RebuildPowerCutTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    changes = static_cast<long*>(shared_with_children(sizeof(long)));
  }
  void TearDown() override {
    stop_sharing(changes, sizeof(long));
    BaseTest::TearDown();
  }

  // The first difference between the base in dir and the one in ref, or "".
  std::string differs(const std::string& dir) { return first_difference(read_base_files(path("ref")), read_base_files(dir)); }

  // The rebuild in a child in dir, the power going at change cut_at (0:
  // never); the trace goes to trace_path. The child's exit status.
  int rebuild_cut(const std::string& dir, long cut_at, const std::string& trace_path) {
    *changes = 0;
    run_result r = rebuild_in_child(dir, {"BASE"}, [&] {
      rebuild_run_bytes = run_bytes;
      power_options o;
      o.cut_at = cut_at;
      o.changes_seen = changes;
      o.on_cut = [trace_path] { _exit(power_save(power_now(), trace_path) ? POWER_CUT : 125); };
      power_on(o);
    });
    return r.status;
  }

  long* changes = nullptr;
  uint32_t run_bytes = REBUILD_RUN_BYTES;  // the first run's runs
};

// The first run one header at a time, in runs of a few blocks (so that cuts
// land in many runs' writes) and in runs of the usual length.
TEST_F(RebuildPowerCutTest, ASecondRunAfterACutAnywhereKeepsEveryMessageOnce) {
  sample_options o;
  o.messages = 400;
  o.seed = 17;
  o.deleted_every = 9;
  o.broken_every = 53;
  sample_base sample = make_sample_base(o);
  ASSERT_TRUE(sample.made) << sample.error;
  for (const char* d : {"ref", "work"}) ASSERT_EQ(mkdir(path(d).c_str(), 0777), 0);
  for (uint32_t bytes_per_run : {0u, 2048u, REBUILD_RUN_BYTES}) {
    run_bytes = bytes_per_run;
    copy_base(dir_, path("ref"));
    std::string trace_path = path("trace");
    ASSERT_EQ(rebuild_cut(path("ref"), 0, trace_path), 0);
    long run_changes = *changes;
    ASSERT_GT(run_changes, 0);

    std::set<long> points = choose_points(run_changes, {.first = 5, .last = 5, .step_share = CUT_POINTS});

    std::string work_base = path("work") + "/BASE";
    unsigned tried = 0, outcomes = 0, sound = 0, identical = 0, torn = 0;
    for (long cut : points) {
      copy_base(dir_, path("work"));
      int status = rebuild_cut(path("work"), cut, trace_path);
      if (status == 0) break;  // the run made fewer changes this time: it ended first
      ASSERT_EQ(status, POWER_CUT) << "cut at change " << cut;
      power_trace t;
      ASSERT_TRUE(power_load(trace_path, &t));
      tried++;
      for (unsigned subset = 0; subset < SUBSETS; subset++) {
        uint64_t seed = static_cast<uint64_t>(cut);
        power_outcome po = power_cut_apply(t, subset, seed);
        std::string what = "runs of " + std::to_string(run_bytes) + " bytes, cut at change " + std::to_string(cut) +
                           " of " + std::to_string(run_changes) + "; " + power_describe(po, subset, seed);
        outcomes++;
        torn += po.writes_torn;
        run_result again = run_reknit({"BASE"}, path("work"));
        ASSERT_EQ(again.status, 0) << what << "\n" << again.out;
        std::strcpy(zfx_file, work_base.c_str());
        check_options c;
        c.rebuilt = true;
        base_report r = check_base(c);
        std::strcpy(zfx_file, base().c_str());
        EXPECT_TRUE(r.ok()) << what << "\n" << r.summary();
        std::vector<std::string> subjects;
        for (const checked_message& m : r.messages) subjects.push_back(m.subject);
        EXPECT_EQ(subjects, sample.live) << what;
        bool ok = r.ok() && subjects == sample.live;
        sound += ok;
        std::string diff = differs(path("work"));
        identical += diff.empty();
        EXPECT_EQ(diff, "") << what;
        if (HasFailure()) return;
      }
    }
    std::printf("power cuts during a rebuild of %zu messages (%u deleted, %u broken headers), runs of %u bytes,\n"
                "  %ld changes per run: cut points: %u, subsets tried: %u (%u writes torn)\n"
                "  sound after a second run, every live message once: %u of %u; identical to one whole run: %u\n",
                sample.live.size() + sample.deleted + sample.broken, sample.deleted, sample.broken, run_bytes,
                run_changes, tried, outcomes, torn, sound, outcomes, identical);
    EXPECT_EQ(tried, points.size());
    EXPECT_EQ(sound, outcomes);
  }
}

// A damaged header file that ends inside its last header: were that header's
// zero fill written past the end, the zeros would let an earlier header whose
// last field ran past the old end read on the next run, which would then step
// over the header this run indexed: "Hello" indexed and "Last" lost. The
// rebuild writes no fill past the end, so no cut loses anything.
TEST_F(RebuildPowerCutTest, ACutNearTheEndOfAShortHeaderFileLosesNothing) {
  header_spec longer = simple_header(1, "Ann", "Bob", "Hello");
  longer.fields.push_back({0x77, std::string(400, 'z')});  // ends at 529, past the file's end
  bytes hdr = base_prefix(new_status());
  append(hdr, header_bytes(longer));
  hdr.resize(288);
  bytes last = header_bytes(simple_header(2, "Cid", "Dan", "Last"));
  last.resize(200);  // the file ends 56 bytes short of this header's block
  append(hdr, last);
  write_file(file("ZHD"), hdr);
  ASSERT_EQ(mkdir(path("work").c_str(), 0777), 0);
  std::string trace_path = path("trace");
  ASSERT_EQ(rebuild_cut(dir_, 0, trace_path), 0);
  long run_changes = *changes;
  unsigned outcomes = 0;
  for (long cut = 1; cut <= run_changes; cut++) {
    write_file(file("ZHD"), hdr);
    for (const char* ext : {"ZDT", "ZID", "ZDA", "ZHA"}) unlink(file(ext).c_str());
    ASSERT_EQ(rebuild_cut(dir_, cut, trace_path), POWER_CUT);
    power_trace t;
    ASSERT_TRUE(power_load(trace_path, &t));
    for (unsigned subset = 0; subset < 4 * SUBSETS; subset++) {
      power_outcome po = power_cut_apply(t, subset, static_cast<uint64_t>(cut));
      std::string what = "cut at change " + std::to_string(cut) + "; " + power_describe(po, subset, cut);
      outcomes++;
      ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0) << what;
      check_options c;
      c.rebuilt = true;
      base_report r = check_base(c);
      std::vector<std::string> subjects;
      for (const checked_message& m : r.messages) subjects.push_back(m.subject);
      EXPECT_EQ(subjects, std::vector<std::string>{"Last"}) << what;
      if (HasFailure()) return;
    }
  }
  std::printf("power cuts around the zero fill past the end: %ld cut points, %u subsets tried\n", run_changes, outcomes);
}

}  // namespace
#endif
