// zfxutil backup: a byte-for-byte copy of every file of the set, taken under
// the base's locks, so that a copy made while messages are being posted is
// itself a sound base; it never overwrites a file.
#include <sys/wait.h>

#include "built_base.h"
#include "zfxutil_test.h"

namespace {

class BackupCommandTest : public BaseTest {};

const char* const EXTS[] = {"ZHD", "ZDT", "ZID", "ZDA", "ZHA", "ZCH"};

TEST_F(BackupCommandTest, CopiesEveryFileOfTheSet) {
  write_base(build_base(sample_messages()), base());
  ASSERT_EQ(zfx_addhistory(10, 4711, 0), ZFX_HISTORY_RECORDED);
  run_result r = run_zfxutil({"backup", "BASE", "saved/today"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "copied 6 files of BASE to saved/today\n");
  for (const char* ext : EXTS) {
    EXPECT_EQ(read_file(path("saved/today/BASE.") + ext), read_file(file(ext))) << ext;
  }
  EXPECT_EQ(snapshot(path("saved/today")).size(), 6u);
  EXPECT_EQ(run_zfxutil({"check", "saved/today/BASE"}, dir_).status, 0);
}

TEST_F(BackupCommandTest, CopiesOnlyTheFilesThereAre) {
  ASSERT_EQ(run_zfxutil({"create", "BASE"}, dir_).status, 0);
  folder before = snapshot(dir_);
  run_result r = run_zfxutil({"backup", "BASE", path("copy")}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(path("copy")).size(), 3u);
  EXPECT_EQ(snapshot(dir_), before);  // no map or history file created
}

TEST_F(BackupCommandTest, NeverOverwrites) {
  write_base(build_base(sample_messages()), base());
  mkdir(path("copy").c_str(), 0755);
  write_file(path("copy/base.zid"), bytes{1, 2, 3});  // the same name to the library
  folder before = snapshot(path("copy"));
  run_result r = run_zfxutil({"backup", "BASE", "copy"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil backup: copy already holds BASE.ZID; a backup never overwrites a file\n");
  EXPECT_EQ(snapshot(path("copy")), before);

  write_file(path("plain"), bytes{1});
  r = run_zfxutil({"backup", "BASE", "plain"}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zfxutil backup: plain is not a folder\n");
}

TEST_F(BackupCommandTest, LeavesNothingWhenItCannotHoldTheBase) {
  write_base(build_base(sample_messages()), base());
  holder h = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
  });
  run_result r = run_zfxutil({"backup", "BASE", "copy", "--wait", "0"}, dir_);
  release(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil backup: BASE.ZDA is in use by another program\n");
  EXPECT_TRUE(snapshot(path("copy")).empty());
}

// Another program holds a message header's lock for a moment, as a board
// does while it changes the header: where locks refuse other opens' reads
// (Windows) the copy waits for it, and it is whole either way.
TEST_F(BackupCommandTest, WaitsForAHeaderLockedElsewhere) {
  built_base b = build_base(sample_messages());
  write_base(b, base());
  holder board = hold_header_elsewhere_for(b.header_at[1], 1);
  run_result r = run_zfxutil({"backup", "BASE", "copy", "--wait", "5"}, dir_);
  wait_ended(board);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* ext : {"ZHD", "ZDT", "ZID"}) EXPECT_EQ(read_file(path("copy/BASE.") + ext), read_file(file(ext))) << ext;
}

// Backups taken while another process posts: each one is a whole base.
TEST_F(BackupCommandTest, CopiesTakenDuringPostsAreSound) {
  ASSERT_EQ(run_zfxutil({"create", "BASE"}, dir_).status, 0);
  pid_t poster = fork();
  if (poster == 0) {
    for (int i = 0; i < 40; i++) {
      std::string body(static_cast<size_t>(50 + i * 37), 'q');
      if (run_zfxutil({"post", "BASE", "--from", "P", "--to", "All", "--subject", std::to_string(i)}, dir_, body).status != 0)
        _exit(1);
      if (i % 9 == 4 && run_zfxutil({"delete", "BASE", std::to_string(i), "--free"}, dir_).status != 0) _exit(2);
    }
    _exit(0);
  }
  for (int k = 0; k < 8; k++) {
    std::string copy = "copy" + std::to_string(k);
    run_result r = run_zfxutil({"backup", "BASE", copy}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    run_result c = run_zfxutil({"check", copy + "/BASE"}, dir_);
    EXPECT_EQ(c.status, 0) << copy << ": " << c.out;
  }
  int status = 0;
  waitpid(poster, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
