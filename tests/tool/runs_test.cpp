// Runs of header blocks change nothing but the speed: the same damaged
// bases rebuilt one header at a time and in runs of many lengths give the
// same listing, the same exit status and every file byte for byte.
#ifndef _WIN32
#include <unistd.h>

#include <cstring>

#include "odd_bases.h"
#include "reknit.h"
#include "sample_base.h"
#include "zfx_test.h"

namespace {

// Run lengths around a block, a few blocks, a usual stream buffer and more.
const uint32_t RUN_LENGTHS[] = {256, 512, 768, 1024, 2304, 4096, 65536, REKNIT_RUN_BYTES};

struct outcome {
  run_result run;
  base_files files;
};

class RunsTest : public BaseTest {
 protected:
  // The base as it stands in dir_ is copied to a folder of its own and
  // rebuilt there with runs of run_bytes (0: one header at a time).
  std::string copy(uint32_t run_bytes) {
    std::string dir = path("r");
    dir += std::to_string(run_bytes);
    mkdir(dir.c_str(), 0777);
    copy_base(dir_, dir);
    return dir;
  }
  outcome rebuilt(uint32_t run_bytes, const std::vector<std::string>& args) { return rebuilt_in(copy(run_bytes), run_bytes, args); }
  outcome rebuilt_in(const std::string& dir, uint32_t run_bytes, const std::vector<std::string>& args) {
    outcome o;
    o.run = rebuild_in_child(dir, args, [run_bytes] { reknit_run_bytes = run_bytes; });
    o.files = read_base_files(dir);
    return o;
  }

  // Rebuilds the base in dir_ every way and compares each with one header
  // at a time.
  void same_every_way(const std::string& what, const std::vector<std::string>& args = {"BASE"}) {
    outcome one = rebuilt(0, args);
    ASSERT_EQ(one.run.status, 0) << what;
    for (uint32_t n : RUN_LENGTHS) {
      outcome o = rebuilt(n, args);
      EXPECT_EQ(o.run.status, one.run.status) << what << ", runs of " << n;
      EXPECT_EQ(o.run.out, one.run.out) << what << ", runs of " << n;
      EXPECT_EQ(first_difference(o.files, one.files), "") << what << ", runs of " << n;
      compared++;
    }
  }

  unsigned compared = 0;
};

TEST_F(RunsTest, OddBasesAreRebuiltAlikeEveryWay) {
  for (const odd_base& o : odd_bases()) {
    write_odd_base(o, base());
    same_every_way(o.name);
    same_every_way(std::string(o.name) + ", mail", {"/M", "BASE"});
  }
  std::printf("odd bases rebuilt one header at a time and in runs: %u comparisons\n", compared);
}

TEST_F(RunsTest, LongUsedBasesAreRebuiltAlikeEveryWay) {
  struct row {
    const char* name;
    sample_options o;
  } rows[] = {
      {"deleted and broken headers", [] {
         sample_options o;
         o.messages = 600;
         o.seed = 3;
         o.broken_every = 23;
         return o;
       }()},
      {"mail base", [] {
         sample_options o;
         o.messages = 300;
         o.seed = 8;
         o.mail_mode = true;
         o.deleted_every = 4;
         return o;
       }()},
      {"no maps", [] {
         sample_options o;
         o.messages = 300;
         o.seed = 9;
         o.attributes = STATUS_APPEND_ONLY;
         o.broken_every = 17;
         return o;
       }()},
  };
  for (const row& r : rows) {
    for (const std::string& ext : base_extensions()) unlink(file(ext.c_str()).c_str());
    sample_base s = make_sample_base(r.o);
    ASSERT_TRUE(s.made) << s.error;
    if (r.o.mail_mode) same_every_way(r.name, {"/M", "BASE"});
    else same_every_way(r.name);
  }
}

// The renumbering in the order of the old numbers rewrites the headers in
// runs too: one header at a time and in runs of every length it gives the
// same files and hands on the same numbers.
TEST_F(RunsTest, KeepOrderRenumbersAlikeEveryWay) {
  sample_options so;
  so.messages = 300;
  so.seed = 5;
  so.broken_every = 29;
  sample_base s = make_sample_base(so);
  ASSERT_TRUE(s.made) << s.error;
  struct renumbered {
    rebuild_outcome out;
    base_files files;
    std::vector<std::pair<uint32_t, uint32_t>> kept;  // old and new numbers
  };
  auto rebuild = [this](uint32_t run_bytes, bool keep_order) {
    renumbered r;
    std::string name = keep_order ? "keep" : "file";
    name += std::to_string(run_bytes);
    std::string dir = path(name);
    mkdir(dir.c_str(), 0777);
    copy_base(dir_, dir);
    std::strcpy(zfx_file, (dir + "/BASE").c_str());
    rebuild_options o;
    o.keep_order = keep_order;
    o.kept = [](uint32_t old_number, uint32_t new_number, void* context) {
      static_cast<renumbered*>(context)->kept.emplace_back(old_number, new_number);
    };
    o.context = &r;
    reknit_run_bytes = run_bytes;
    r.out = rebuild_base(o);
    reknit_run_bytes = REKNIT_RUN_BYTES;
    r.files = read_base_files(dir);
    return r;
  };
  renumbered one = rebuild(0, true);
  ASSERT_EQ(one.out.stop, REBUILD_RAN);
  ASSERT_EQ(one.out.renumbered, 0);
  ASSERT_EQ(one.kept.size(), s.live.size());
  EXPECT_NE(first_difference(one.files, rebuild(0, false).files), "") << "the old order is not the file order";
  for (uint32_t n : RUN_LENGTHS) {
    renumbered o = rebuild(n, true);
    EXPECT_EQ(o.out.renumbered, 0) << "runs of " << n;
    EXPECT_EQ(o.kept, one.kept) << "runs of " << n;
    EXPECT_EQ(first_difference(o.files, one.files), "") << "runs of " << n;
  }
}

// A header that another program holds locked keeps its run from being
// locked: that run goes one header at a time and reports the header as
// one header at a time does, while the runs before and after it are runs.
TEST_F(RunsTest, ARunWithAHeaderLockedElsewhereGoesOneHeaderAtATime) {
  sample_options so;
  so.messages = 40;
  so.deleted_every = 0;
  so.stale = false;
  sample_base s = make_sample_base(so);
  ASSERT_TRUE(s.made) << s.error;
  // The tenth message's header: runs of 4 blocks put it in the third run
  // or later.
  const uint32_t held = get32(read_file(file("ZID")), 9 * 20 + 8);
  ASSERT_GE(held, 32u + 8 * 256);
  std::string dir = copy(1024);
  std::strcpy(zfx_file, (dir + "/BASE").c_str());
  holder h = hold_header_elsewhere(held);
  std::strcpy(zfx_file, base().c_str());
  outcome o = rebuilt_in(dir, 1024, {"BASE"});
  release(h);
  char line[64];
  std::snprintf(line, sizeof line, "\n(%06X) zfx_lockmsghdr returned -1\n", held);
  EXPECT_NE(o.run.out.find(line), std::string::npos) << o.run.out;
  outcome one = rebuilt(0, {"BASE"});
  // Without the lock, one header at a time indexes one message more.
  EXPECT_EQ(get32(o.files[0].second, 12) + 1, get32(one.files[0].second, 12));
}

}  // namespace
#endif
