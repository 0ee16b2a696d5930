// Runs of header blocks change nothing but the speed: the same damaged
// bases rebuilt one header at a time and in runs of many lengths give the
// same listing, the same exit status and every file byte for byte.
#ifndef _WIN32
#include <unistd.h>

#include <cstring>

#include "odd_bases.h"
#include "engine/rebuild/rebuild.h"
#include "sample_base.h"
#include "zfx_test.h"

namespace {

// Run lengths around a block, a few blocks, a usual stream buffer and more.
const uint32_t RUN_LENGTHS[] = {256, 512, 768, 1024, 2304, 4096, 65536, REBUILD_RUN_BYTES};

struct outcome {
  run_result run;
  base_files files;
};

// A rebuild through the library, on a handle opened as reknit opens it.
struct through_library {
  int16_t code = -1;
  zfx_rebuild_result result = {};
  std::string listing;                                // as the callback received it
  std::vector<std::pair<uint32_t, uint32_t>> kept;   // old and new numbers
  base_files files;
};

through_library rebuild_through_library(const std::string& dir, uint16_t key_mode, bool keep_order, uint32_t run_bytes) {
  through_library r;
  zfx_options options;
  zfx_options_default(&options);
  options.key_mode = key_mode;
  options.open_missing = 1;
  zfx_base* base = nullptr;
  if (zfx_base_open((dir + "/BASE").c_str(), &options, &base) != ZFX_OK) return r;
  zfx_rebuild_options o = {};
  o.keep_order = keep_order;
  o.listing = [](void* context, const char* text, size_t length) {
    static_cast<through_library*>(context)->listing.append(text, length);
  };
  o.kept = [](void* context, uint32_t old_number, uint32_t new_number) {
    static_cast<through_library*>(context)->kept.emplace_back(old_number, new_number);
  };
  o.context = &r;
  rebuild_run_bytes = run_bytes;
  r.code = zfx_rebuild(base, &o, &r.result);
  rebuild_run_bytes = REBUILD_RUN_BYTES;
  EXPECT_EQ(zfx_base_close(base), ZFX_OK);
  r.files = read_base_files(dir);
  return r;
}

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
    o.run = rebuild_in_child(dir, args, [run_bytes] { rebuild_run_bytes = run_bytes; });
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

// The library's rebuild on a handle, its listing taken by the callback,
// and reknit give the same files and the same listing, byte for byte, in
// runs and one header at a time; the counts are those the listing shows.
TEST_F(RunsTest, OddBasesAreRebuiltAlikeThroughTheLibraryAndReknit) {
  for (const odd_base& o : odd_bases()) {
    write_odd_base(o, base());
    for (bool mail : {false, true}) {
      for (uint32_t run_bytes : {0u, 1024u, REBUILD_RUN_BYTES}) {
        std::string what = std::string(o.name) + (mail ? ", mail" : "") + ", runs of " + std::to_string(run_bytes);
        outcome tool = rebuilt(run_bytes, mail ? std::vector<std::string>{"/M", "BASE"} : std::vector<std::string>{"BASE"});
        std::string dir = path("lib" + std::to_string(run_bytes));
        mkdir(dir.c_str(), 0777);
        copy_base(dir_, dir);
        through_library lib = rebuild_through_library(dir, mail ? ZFX_KEYS_MAIL : ZFX_KEYS_BOARD, false, run_bytes);
        EXPECT_EQ(tool.run.status, 0) << what;
        EXPECT_EQ(lib.code, ZFX_OK) << what;
        EXPECT_EQ(BANNER + lib.listing, tool.run.out) << what;
        EXPECT_EQ(first_difference(lib.files, tool.files), "") << what;
        // The status holds the count; every live message was handed on.
        EXPECT_EQ(lib.result.indexed, get32(lib.files[ZFX_HEADER_FILE].second, 12)) << what;
        EXPECT_EQ(lib.kept.size(), lib.result.indexed) << what;
        size_t deleted = 0, unreadable = 0;
        for (size_t at = lib.listing.find("Not indexing deleted message"); at != std::string::npos;
             at = lib.listing.find("Not indexing deleted message", at + 1))
          deleted++;
        for (size_t at = lib.listing.find(") zfx_getmsghdr returned"); at != std::string::npos;
             at = lib.listing.find(") zfx_getmsghdr returned", at + 1))
          unreadable++;
        EXPECT_EQ(lib.result.deleted, deleted) << what;
        EXPECT_EQ(lib.result.unreadable, unreadable) << what;
        EXPECT_EQ(lib.result.unwritten, 0u) << what;
        compared++;
      }
    }
  }
  std::printf("odd bases rebuilt through the library and by reknit: %u comparisons\n", compared);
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
  auto rebuild = [this](uint32_t run_bytes, bool keep_order) {
    std::string name = keep_order ? "keep" : "file";
    name += std::to_string(run_bytes);
    std::string dir = path(name);
    mkdir(dir.c_str(), 0777);
    copy_base(dir_, dir);
    return rebuild_through_library(dir, ZFX_KEYS_BOARD, keep_order, run_bytes);
  };
  through_library one = rebuild(0, true);
  ASSERT_EQ(one.code, ZFX_OK);
  ASSERT_EQ(one.result.renumber_failed, 0);
  ASSERT_EQ(one.kept.size(), s.live.size());
  EXPECT_NE(first_difference(one.files, rebuild(0, false).files), "") << "the old order is not the file order";
  for (uint32_t n : RUN_LENGTHS) {
    through_library o = rebuild(n, true);
    EXPECT_EQ(o.code, ZFX_OK) << "runs of " << n;
    EXPECT_EQ(o.result.renumber_failed, 0) << "runs of " << n;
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
