// zfxutil create: a new empty base; a base that holds messages only with
// --force, and never while another program holds it.
#include <unistd.h>

#include "built_base.h"
#include "restricted.h"
#include "zfxutil_test.h"

namespace {

// The tests compare the header file with base_prefix(new_status()), byte for byte what an empty
// base must hold, and use folder snapshots to show that a refused create has touched nothing.
// Status 1 is a refusal for the sake of existing messages, a lock or a file that stays; status 2
// means that the name or the file cannot serve as a base.
class CreateCommandTest : public BaseTest {};

TEST_F(CreateCommandTest, MakesAnEmptyBase) {
  run_result r = run_zfxutil({"create", "BASE"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(file("ZHD")), base_prefix(new_status()));
  EXPECT_EQ(file_size(file("ZDT")), 0);
  EXPECT_EQ(file_size(file("ZID")), 0);
  EXPECT_FALSE(file_exists(file("ZDA")));

  r = run_zfxutil({"create", "AO", "--append-only"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created AO, an empty append-only base\n");
  EXPECT_EQ(read_file(path("AO.ZHD")), base_prefix(new_status(STATUS_APPEND_ONLY)));

  // An empty base may be made anew without --force.
  r = run_zfxutil({"create", "AO"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  // The append-only flag is not carried over from the old base; without the option the new one is
  // an ordinary base.
  EXPECT_EQ(read_file(path("AO.ZHD")), base_prefix(new_status()));
}

TEST_F(CreateCommandTest, WipesMessagesOnlyWithForce) {
  write_base(build_base(sample_messages()), base());
  // Adds a history file, so that all three extra files are there for --force to remove at the end.
  ASSERT_EQ(zfx_addhistory(5, 1, 0), ZFX_HISTORY_RECORDED);
  folder before = snapshot(dir_);
  run_result r = run_zfxutil({"create", "BASE"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil create: BASE holds messages (6 in its index); give --force to wipe it\n");
  EXPECT_EQ(snapshot(dir_), before);

  // Headers without index entries still count as messages.
  bytes zhd = read_file(file("ZHD"));
  // Sets the message count in the status to 0 and empties the index below. Only the header file
  // still shows that there are messages, and that must be enough to refuse.
  set32(zhd, 12, 0);
  write_file(file("ZHD"), zhd);
  write_file(file("ZID"), {});
  before = snapshot(dir_);
  EXPECT_EQ(run_zfxutil({"create", "BASE"}, dir_).status, 1);
  EXPECT_EQ(snapshot(dir_), before);

  r = run_zfxutil({"create", "BASE", "--force"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created BASE anew, an empty base\n");
  EXPECT_EQ(read_file(file("ZHD")), base_prefix(new_status()));
  for (const char* gone : {"ZDA", "ZHA", "ZCH"}) EXPECT_FALSE(file_exists(file(gone))) << gone;
}

TEST_F(CreateCommandTest, RefusesWhileTheBaseIsHeld) {
  write_base(build_base(sample_messages()), base());
  folder before = snapshot(dir_);
  // --force overrides the question about messages but not another program's lock, and --wait 0
  // makes the refusal immediate.
  holder h = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
  });
  run_result r = run_zfxutil({"create", "BASE", "--force", "--wait", "0"}, dir_);
  release(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil create: the base is busy: another program holds its status lock\n");
  EXPECT_EQ(snapshot(dir_), before);

  h = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_OK);
  });
  r = run_zfxutil({"create", "BASE", "--force", "--wait", "0"}, dir_);
  release(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil create: BASE.ZHA is in use by another program\n");
  // The header map is held here, not the status, and still no file has changed: create must find
  // out about such a holder before it starts to wipe.
  EXPECT_EQ(snapshot(dir_), before);
}

// A folder whose files may be written but not removed: the maps and the
// history file stay, and create names them, the first with the system's
// reason, and does not say it created the base.
TEST_F(CreateCommandTest, ReportsWhatItCouldNotRemove) {
  chmod(dir_.c_str(), 0755);
  std::string area = path("area");
  mkdir(area.c_str(), 0755);
  write_base(build_base(sample_messages()), area + "/BASE");
  write_file(area + "/BASE.ZCH", bytes{1, 0, 0, 0});
  for (const auto& [name, content] : snapshot(area)) {
    // When run as root, the files are handed to the user the command will run as, or it could not
    // write them. Any other user owns them already.
    if (geteuid() == 0 && chown((area + "/" + name).c_str(), NOBODY, NOBODY) != 0) FAIL() << name;
  }
  // Removing a file needs write permission on its folder, emptying it only on the file itself.
  // Without the former, create can reset the base but not delete the maps.
  chmod(area.c_str(), 0555);
  run_result r = run_restricted(AS_ANOTHER_USER, area, {"create", "area/BASE", "--force"}, dir_);
  // Permissions come back before the first expectation, as the unlink calls below need them too.
  chmod(area.c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zfxutil create: cannot remove area/BASE.ZDA: Permission denied\n"
            "zfxutil create: area/BASE is empty now, but what is left of the old base stays in area/BASE.ZDA, "
            "area/BASE.ZHA and area/BASE.ZCH; remove them before the base is used\n");
  EXPECT_EQ(read_file(area + "/BASE.ZHD"), base_prefix(new_status()));
  EXPECT_EQ(file_size(area + "/BASE.ZID"), 0);
  // Once they are gone, the base is whole.
  for (const char* ext : {"ZDA", "ZHA", "ZCH"}) unlink((area + "/BASE." + ext).c_str());
  EXPECT_EQ(run_zfxutil({"check", "area/BASE"}, dir_).status, 0);
}

TEST_F(CreateCommandTest, RefusesWhatIsNoBase) {
  // 64 bytes are more than enough for a status, so it is the content and not the length that is
  // refused, even with --force.
  write_file(file("ZHD"), bytes(64, 'x'));
  folder before = snapshot(dir_);
  run_result r = run_zfxutil({"create", "BASE", "--force"}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zfxutil create: BASE.ZHD is not a message base\n");
  EXPECT_EQ(snapshot(dir_), before);

  r = run_zfxutil({"create", "no/such/folder/BASE"}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zfxutil create: cannot open no/such/folder/BASE.ZHD: No such file or directory\n");
  // One character over the limit of 123.
  r = run_zfxutil({"create", std::string(124, 'n')}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zfxutil create: base name too long (at most 123 characters)\n");
  EXPECT_EQ(snapshot(dir_), before);
}

}  // namespace
