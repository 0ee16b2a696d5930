// zfxutil pack killed, or cut by a power failure, at many points of its run,
// then run again: the base ends as one uninterrupted pack leaves it, byte
// for byte, and what the recovery alone leaves is the base before the pack
// or the packed one, never a mix.
//
// The kills come from inside the run: the n-th write, size change, rename
// or removal of the platform layer kills the process (before the call, or
// halfway through a write's bytes), and every third run is killed once more
// while it repairs. The power cuts come from the power-cut layer, at the
// n-th change, each tried with several subsets of what was not flushed, and
// now and then cut again during the repair.
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>

#include <random>
#include <set>

#include "base_check.h"
#include "kill_point.h"
#include "pack.h"
#include "pack_bases.h"
#include "power_cut.h"
#include "zfxutil_test.h"

namespace {

// Under the sanitizers every run is several times slower: fewer points
// there, the breadth comes from the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr long SPREAD = 40;
constexpr unsigned SUBSETS = 3;
#else
constexpr long SPREAD = 150;
constexpr unsigned SUBSETS = 6;
#endif

// Pieces of the new files: small, so that a pack of a few hundred messages
// makes a couple of hundred writes.
constexpr uint32_t PIECE = 2048;
const char* const FIVE[] = {"ZHD", "ZDT", "ZID", "ZDA", "ZHA"};

const std::vector<std::string> PACK_ARGS = {"BASE", "--number-map", "MAP", "--wait", "0"};

class PackCutTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    changes_seen = static_cast<long*>(shared_with_children(sizeof(long)));
    pack_write_bytes = PIECE;
  }
  void TearDown() override {
    power_off();
    pack_write_bytes = PACK_WRITE_BYTES;
    stop_sharing(changes_seen, sizeof(long));
    BaseTest::TearDown();
  }

  // The used base in dir_ (never changed), and its packed copy in ref, made
  // by one whole run; the changes of that run.
  void make_bases() {
    ASSERT_EQ(make_used_base(300, 7), "");
    std::vector<carried> want = in_number_order(carried_messages());
    for (const char* d : {"ref", "work"}) ASSERT_EQ(mkdir(path(d).c_str(), 0777), 0);
    copy_folder(dir_, path("ref"));
    ASSERT_EQ(pack_dying(path("ref"), 0, false), 0);
    changes = *changes_seen;
    reference = snapshot(path("ref"));
    std::strcpy(zfx_file, (path("ref") + "/BASE").c_str());
    check_options c;
    c.rebuilt = true;
    base_report r = check_base(c);
    EXPECT_TRUE(r.ok()) << r.summary();
    EXPECT_TRUE(carried_messages() == want);
    kept = want.size();
    std::strcpy(zfx_file, base().c_str());
    run_result audit = run_zfxutil({"check", "BASE"}, path("ref"));
    EXPECT_EQ(audit.status, 0) << audit.out;
    before = snapshot(dir_);
  }

  // Packs the base in dir in a forked child, killed at change `at` (0:
  // never). The child's exit status (128 + the signal).
  int pack_dying(const std::string& dir, long at, bool half) {
    *changes_seen = 0;
    return in_child([&] {
      if (chdir(dir.c_str()) != 0) return 126;
      kill_on({.kill_at = at, .torn = half, .changes_seen = changes_seen});
      return zfxutil_here(pack_command, PACK_ARGS);
    });
  }

  // "" when dir holds exactly the files of the reference, else the first
  // difference.
  std::string differs(const std::string& dir, const folder& want) {
    folder got = snapshot(dir);
    for (const auto& [name, content] : want) {
      if (!got.count(name)) return name + " is missing";
      if (got[name] != content) return name + " differs";
    }
    for (const auto& [name, content] : got) {
      if (!want.count(name)) return name + " is left over";
    }
    return "";
  }

  // What the five files of the base in dir are: "before", "packed", or a
  // description of the mix; a file of the switch left over is a mix too.
  std::string which_base(const std::string& dir) {
    folder got = snapshot(dir);
    bool old = true, packed = true;
    for (const char* ext : FIVE) {
      std::string name = std::string("BASE.") + ext;
      old &= got.count(name) && got[name] == before[name];
      packed &= got.count(name) && got[name] == reference[name];
    }
    for (const auto& [name, content] : got) {
      if (name.find('~') != std::string::npos) return name + " is left over";
    }
    if (old) return "before";
    if (packed) return "packed";
    std::string mix;
    for (const char* ext : FIVE) {
      std::string name = std::string("BASE.") + ext;
      mix += std::string(" ") + ext + (got[name] == before[name] ? " old" : got[name] == reference[name] ? " new" : " other");
    }
    return "a mix:" + mix;
  }

  // The recovery alone, as pack begins it, in this process, on the base in
  // dir: zfx_replace_recover's code.
  int16_t recover_only(const std::string& dir) {
    std::strcpy(zfx_file, (dir + "/BASE").c_str());
    int16_t r = zfx_open_alone(0);
    if (r == ZFX_ALONE_OK) {
      zfx_open_da(0);
      zfx_open_ha(0);
      r = zfx_replace_recover();
    } else {
      r = 100 + r;
    }
    zfx_close_da();
    zfx_close_ha();
    zfx_close();
    std::strcpy(zfx_file, base().c_str());
    return r;
  }

  // Pack run in this process in dir.
  int pack_here(const std::string& dir) {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(dir.c_str()) != 0) return -1;
    int rc = zfxutil_here(pack_command, PACK_ARGS);
    if (chdir(cwd) != 0) return -1;
    return rc;
  }

  // The kill or cut points among a run's changes: the first few, every one
  // of the switch at the end, the others spread evenly.
  static std::set<long> points(long changes) {
    return choose_points(changes, {.first = 6, .last = 21, .spread = SPREAD});
  }

  long* changes_seen = nullptr;  // shared with the forked runs: it survives a run's death
  long changes = 0;
  size_t kept = 0;  // messages
  folder before, reference;
};

TEST_F(PackCutTest, KilledAnywhereThenRunAgainGivesTheSamePackedBase) {
  make_bases();
  if (HasFatalFailure()) return;
  std::mt19937 pick(20261224);
  unsigned tried = 0, half_written = 0, twice = 0, identical = 0, pending = 0;
  for (long n : points(changes)) {
    bool half = tried % 2 == 1;
    copy_folder(dir_, path("work"));
    ASSERT_EQ(pack_dying(path("work"), n, half), 128 + SIGKILL) << "the pack was not killed at change " << n;
    tried++;
    half_written += half;
    // Until the next pack, other programs keep out of a base whose switch
    // may be half done, and change nothing.
    if (file_exists(path("work/BASE.~SW"))) {
      folder killed = snapshot(path("work"));
      EXPECT_EQ(run_reknit({"BASE"}, path("work")).status, 1) << "killed at change " << n;
      EXPECT_EQ(snapshot(path("work")), killed) << "killed at change " << n;
      pending++;
    }
    // Run again until a run ends: the first run that ends has finished the
    // pack (a further one would pack the packed base and write a number map
    // of its own).
    bool done = false;
    if (tried % 3 == 0) {
      // At one of the repair's first changes (its removals or renames), or
      // anywhere.
      long range = tried % 2 ? 8 : changes;
      long again = 1 + static_cast<long>(pick() % static_cast<unsigned long>(range));
      int status = pack_dying(path("work"), again, !half);
      if (status == 128 + SIGKILL) {
        twice++;
      } else {
        ASSERT_EQ(status, 0) << "killed at change " << n;
        done = true;
      }
    }
    if (!done) {
      ASSERT_EQ(pack_dying(path("work"), 0, false), 0) << "killed at change " << n;
    }
    std::string diff = differs(path("work"), reference);
    EXPECT_EQ(diff, "") << "killed at change " << n << (half ? " (half written)" : "");
    identical += diff.empty();
    if (HasFailure()) return;
  }
  std::printf("pack killed and run again, %zu messages kept of a used base, %ld changes per run:\n"
              "  kill points tried: %u (%u halfway through a write, %u killed again while repairing;\n"
              "  %u left a switch pending, which reknit refused)\n"
              "  bases identical to the uninterrupted pack: %u of %u\n",
              kept, changes, tried, half_written, twice, pending, identical, tried);
  EXPECT_EQ(identical, tried);
}

TEST_F(PackCutTest, APowerCutAnywhereLeavesTheOldBaseOrThePackedOne) {
  make_bases();
  if (HasFatalFailure()) return;
  std::mt19937 pick(4711);
  unsigned tried = 0, outcomes = 0, old = 0, packed = 0, torn = 0, cut_twice = 0;
  std::string work = path("work");
  // The layer counts creations too: a whole run under it first.
  copy_folder(dir_, work);
  int whole_run = -1;
  long power_changes = power_run(0, [&] { whole_run = pack_here(work); }).changes;
  ASSERT_EQ(whole_run, 0);
  for (long cut : points(power_changes)) {
    copy_folder(dir_, work);
    int rc = -1;
    power_trace t = power_run(cut, [&] { rc = pack_here(work); });
    ASSERT_TRUE(t.cut) << "the pack made fewer changes (" << rc << ")";
    tried++;
    // Once the journal has been flushed the switch is made, whatever else
    // the disk kept.
    bool made = false;
    for (const power_event& e : t.events) {
      const std::string& p = t.files[e.file].path;
      made |= e.kind == power_event::SYNC && p.size() > 4 && p.compare(p.size() - 4, 4, ".~SW") == 0;
    }
    for (unsigned subset = 0; subset < SUBSETS; subset++) {
      // The files as the cut run found them, then what the disk kept of its
      // changes.
      copy_folder(dir_, work);
      uint64_t seed = static_cast<uint64_t>(cut);
      power_outcome po = power_cut_apply(t, subset, seed);
      std::string what = "cut at change " + std::to_string(cut) + " of " + std::to_string(power_changes) + "; " +
                         power_describe(po, subset, seed);
      outcomes++;
      torn += po.writes_torn;
      if (outcomes % 5 == 0) {
        // Cut again while the next pack repairs.
        long again = 1 + static_cast<long>(pick() % 40);
        power_trace t2 = power_run(again, [&] { pack_here(work); });
        if (t2.cut) {
          cut_twice++;
          power_cut_apply(t2, 2 + subset, seed + 1);
          what += "; cut again at change " + std::to_string(again) + " of the repair";
        }
      }
      int16_t r = recover_only(work);
      EXPECT_TRUE(r == ZFX_RECOVER_NONE || r == ZFX_RECOVER_FINISHED || r == ZFX_RECOVER_UNDONE) << what << ": " << r;
      std::string state = which_base(work);
      EXPECT_TRUE(state == "before" || state == "packed") << what << ": " << state;
      if (made) {
        EXPECT_EQ(state, "packed") << what << ": the journal was on the disk";
      }
      old += state == "before";
      packed += state == "packed";
      ASSERT_EQ(pack_here(work), 0) << what;
      folder got = snapshot(work), want = reference;
      got.erase("MAP");  // written outside the layer's view
      want.erase("MAP");
      EXPECT_TRUE(got == want) << what << ": not the packed base after the next pack";
      if (HasFailure()) return;
    }
  }
  std::printf("power cuts during a pack of %zu messages, %ld changes per run:\n"
              "  cut points: %u, subsets tried: %u (%u writes torn, %u cut again while repairing)\n"
              "  after the recovery: the base before the pack %u times, the packed base %u times, a mix never;\n"
              "  the next pack left the packed base every time\n",
              kept, power_changes, tried, outcomes, torn, cut_twice, old, packed);
  EXPECT_EQ(old + packed, outcomes);
}

}  // namespace
#endif
