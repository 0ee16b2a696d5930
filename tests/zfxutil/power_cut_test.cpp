// zfxutil's changes cut by a power failure: posts and deletions run one
// after another in this process, the power going at every change that they
// make. After a rebuild every command that had reported success before the
// cut has its effect (a posted message whole, a deleted one gone), the one
// under way has its effect or none, and nothing else changed.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "base_check.h"
#include "cli.h"
#include "power_cut.h"
#include "sample_base.h"
#include "zfx_test.h"
#include "zfxutil_here.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Runs a fixed script of posts and deletions once without a cut to count the changes it makes,
// then again from the same starting files for each change, with the power going there. Every trace
// is applied in several variants, each followed by a rebuild and a comparison of the messages
// found with those expected. The script and the checks share the counter done, which splits the
// steps into finished, under way and not begun.
constexpr unsigned SUBSETS = 3;
#else
// Variants tried for each cut point; builds with AddressSanitizer run slower and try fewer.
constexpr unsigned SUBSETS = 8;
#endif

// Exactly one of posted and deleted is filled in, and the checks tell the two kinds apart by
// whether posted is empty.
struct step {
  const command* cmd;
  std::vector<std::string> args;  // after the command's name
  std::string posted;             // post: the subject
  std::string deleted;            // delete: the subject of the message
};

class ZfxutilPowerCutTest : public BaseTest {
 protected:
  // Also runs when an ASSERT has left the test early, so power_off is called before the base class
  // cleans up either way.
  void TearDown() override {
    power_off();
    BaseTest::TearDown();
  }
};

TEST_F(ZfxutilPowerCutTest, EveryCommandThatReportedSuccessKeepsItsEffect) {
  sample_options o;
  o.messages = 80;
  o.seed = 9;
  // The deletions find a subject as s.live[number - 1], which holds only if no message in the
  // sample is deleted already.
  o.deleted_every = 0;
  o.stale = false;
  sample_base s = make_sample_base(o);
  ASSERT_TRUE(s.made) << s.error;
  base_files before = read_base_files(dir_);

  std::vector<step> steps;
  // The body file is written while the steps are collected, outside the script, so it isn't among
  // the counted changes and is there for every replay.
  auto post = [&](const std::string& subject, size_t length, const std::string& from) {
    std::string body = path(subject + ".txt");
    bytes text;
    append(text, sample_body(subject, length));
    write_file(body, text);
    steps.push_back({&post_command, {base(), "--from", from, "--to", "All", "--subject", subject, "--file", body, "--wait", "0"},
                     subject, ""});
  };
  auto del = [&](uint32_t number, bool free) {
    step st{&delete_command, {base(), std::to_string(number), "--wait", "0"}, "", s.live[number - 1]};
    if (free) st.args.push_back("--free");
    steps.push_back(st);
  };
  // Freed first, so that the post after it has blocks to reuse.
  del(7, true);
  post("posted over freed blocks", 900, "Poster");
  del(20, false);
  // A sender of 407 bytes makes the header longer than one 256-byte block.
  post("posted with a long sender", 300, "Poster " + std::string(400, 'p'));
  del(21, true);
  del(40, true);
  post("posted last", 1700, "Poster");

  size_t done = 0;  // steps that reported success
  auto script = [&] {
    done = 0;
    for (const step& st : steps) {
      int rc = zfxutil_here(*st.cmd, st.args);
      // Tested before rc, because the result of a command that was cut says nothing. done is not
      // raised either, so steps[done] is the command under way.
      if (power_now().cut) return;
      ASSERT_EQ(rc, 0) << st.cmd->name;
      done++;
    }
  };
  long changes = power_run(0, script).changes;
  // An ASSERT inside the script leaves only the lambda, so this check catches a step that failed
  // without a cut.
  ASSERT_EQ(done, steps.size());

  unsigned points = 0, outcomes = 0, sound = 0;
  for (long cut = 1; cut <= changes; cut++) {
    // Each run must start from the same files, or the change numbers counted above would no longer
    // fit.
    write_base_files(dir_, before);
    power_trace t = power_run(cut, script);
    ASSERT_TRUE(t.cut);
    points++;
    for (unsigned subset = 0; subset < SUBSETS; subset++) {
      power_outcome out = power_cut_apply(t, subset, static_cast<uint64_t>(cut));
      std::string what = "cut at change " + std::to_string(cut) + " of " + std::to_string(changes) + ", during " +
                         steps[done].cmd->name + " (step " + std::to_string(done + 1) + "); " +
                         power_describe(out, subset, static_cast<uint64_t>(cut));
      outcomes++;
      ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0) << what;
      check_options c;
      c.rebuilt = true;
      base_report r = check_base(c);
      EXPECT_TRUE(r.ok()) << what << "\n" << r.summary();
      std::map<std::string, int> found;
      for (const checked_message& m : r.messages) found[m.subject]++;
      // Done: posted ones added, deleted ones gone; under way: either way.
      std::set<std::string> gone, added, either;
      // With done at 1, message 7 must be gone, "posted over freed blocks" may be there or not,
      // and the later steps must have left no trace.
      for (size_t i = 0; i < done; i++) {
        if (steps[i].posted.empty()) gone.insert(steps[i].deleted);
        else added.insert(steps[i].posted);
      }
      if (done < steps.size()) either.insert(steps[done].posted.empty() ? steps[done].deleted : steps[done].posted);
      bool ok = r.ok();
      for (const std::string& subject : s.live) {
        int want = gone.count(subject) ? 0 : 1;
        // Whatever was found is taken as wanted, so the comparison accepts both outcomes.
        if (either.count(subject)) want = found[subject];
        EXPECT_EQ(found[subject], want) << what << ": " << subject;
        ok &= found[subject] == want;
      }
      for (const step& st : steps) {
        if (st.posted.empty()) continue;
        int want = added.count(st.posted) ? 1 : either.count(st.posted) ? found[st.posted] : 0;
        EXPECT_EQ(found[st.posted], want) << what << ": " << st.posted;
        // A post under way is compared with its own count, so only this line would notice it
        // stored twice.
        EXPECT_LE(found[st.posted], 1) << what << ": " << st.posted;
        ok &= found[st.posted] == want;
      }
      bytes data = read_file(file("ZDT"));
      for (const checked_message& m : r.messages) {
        // The sum is made in 64 bits so that it can't wrap, and the bound is tested first so that
        // the slice stays inside the data.
        bool whole = uint64_t{m.data_offset} + m.data_length <= data.size() &&
                     std::string(data.begin() + m.data_offset, data.begin() + m.data_offset + m.data_length) ==
                         sample_body(m.subject, m.data_length);
        EXPECT_TRUE(whole) << what << ": the body of " << m.subject;
        ok &= whole;
      }
      sound += ok;
      // Stops at the first bad outcome, whose description names the cut and the subset.
      if (HasFailure()) return;
    }
  }
  std::printf("power cuts during zfxutil post and delete (%zu commands, %ld changes in all):\n"
              "  cut points: %u, subsets tried: %u; every reported success kept after a rebuild: %u of %u\n",
              steps.size(), changes, points, outcomes, sound, outcomes);
  EXPECT_EQ(sound, outcomes);
}

}  // namespace
