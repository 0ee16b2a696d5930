// zfxutil delete: the deleted flag in the header and the index entry under
// both locks; --free gives the blocks back once and never twice.
#include "built_base.h"
#include "zfxutil_test.h"

namespace {

// Runs the delete command on a base built in memory and written to disk, then checks the exit
// status, the message and the bytes left behind. The fixture keeps the image it wrote, so a test
// forms the expected files by editing a copy of it at the few places delete may touch. Where a run
// must change nothing, snapshots of the folder from before and after are compared. Several deletes
// that succeed are followed by a check run, which must still pass.
class DeleteCommandTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    b_ = build_base(sample_messages());
    write_base(b_, base());
  }
  // Puts --wait 0 ahead of the test's own arguments, so that a run that meets a held lock ends
  // while the holder still has it; the holder is released only after the run returns.
  run_result del(const std::vector<std::string>& more) {
    std::vector<std::string> a = {"delete", "BASE", "--wait", "0"};
    a.insert(a.end(), more.begin(), more.end());
    return run_zfxutil(a, dir_);
  }
  // The image as SetUp wrote it; the command changes the files, not this copy. Its arrays count
  // from 0, so header_at[1] belongs to message 2.
  built_base b_;
};

TEST_F(DeleteCommandTest, MarksHeaderAndEntryOnly) {
  run_result r = del({"2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "message 2 deleted\n");
  // Message 2 is entry 1 of the index and entries are 20 bytes long, so its flag word is at 20 + 6
  // = byte 26 of the ZID file. In the ZHD file the same flag is 10 bytes into its header.
  bytes zhd = b_.zhd, zid = b_.zid;
  set16(zhd, b_.header_at[1] + 10, MSG_DELETED);
  set16(zid, 20 + 6, MSG_DELETED);
  EXPECT_EQ(read_file(file("ZHD")), zhd);  // every other byte as it was
  EXPECT_EQ(read_file(file("ZID")), zid);
  EXPECT_EQ(read_file(file("ZDA")), b_.zda);
  EXPECT_EQ(read_file(file("ZHA")), b_.zha);
  EXPECT_EQ(run_zfxutil({"check", "BASE"}, dir_).status, 0);

  // Deleting again changes nothing and says so.
  folder before = snapshot(dir_);
  r = del({"2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil delete: message 2 is already deleted\n");
  EXPECT_EQ(snapshot(dir_), before);
}

TEST_F(DeleteCommandTest, FreeReleasesTheBlocksOnce) {
  run_result r = del({"2", "--free"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "message 2 deleted; its storage released\n");
  bytes zha = b_.zha, zda = b_.zda;
  // The header map has one byte for a block, the data map a 16-bit word. Message 2 holds header
  // block 1 and data blocks 1 and 2, so byte 1 of ZHA and the words at bytes 2 and 4 of ZDA become
  // 0.
  zha[1] = 0;
  set16(zda, 2, 0);
  set16(zda, 4, 0);
  EXPECT_EQ(read_file(file("ZHA")), zha);
  EXPECT_EQ(read_file(file("ZDA")), zda);
  EXPECT_EQ(run_zfxutil({"check", "BASE"}, dir_).status, 0);

  folder before = snapshot(dir_);
  r = del({"2", "--free"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil delete: message 2 is already deleted and its storage released\n");
  EXPECT_EQ(snapshot(dir_), before);

  // Message 3 was deleted before, its storage still held: --free frees it.
  r = del({"3", "--free"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "message 3 was deleted already; its storage released\n");
  // By the same count message 3 has header block 2 and data block 3, whose word begins at byte 6.
  EXPECT_EQ(read_file(file("ZHA"))[2], 0);
  EXPECT_EQ(get16(read_file(file("ZDA")), 6), 0);
  EXPECT_EQ(run_zfxutil({"check", "BASE"}, dir_).status, 0);
}

TEST_F(DeleteCommandTest, RefusesAndChangesNothing) {
  folder before = snapshot(dir_);
  struct refusal {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  // Status 2 goes with arguments that cannot be used, 1 with a proper number that the base does
  // not hold. 4294967296 is one more than 32 bits can hold, so it must be refused and not wrap
  // round to 0.
  const std::vector<refusal> cases = {
      {{"9"}, 1, "there is no message 9 in the index"},
      {{"0"}, 2, "'0' is not a message number (1 to 4294967295)"},
      {{"4294967296"}, 2, "'4294967296' is not a message number"},
      {{"two"}, 2, "'two' is not a message number"},
      {{}, 2, "usage: zfxutil delete BASE NUMBER [--free]"},
  };
  for (const refusal& c : cases) {
    run_result r = del(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.err, "zfxutil delete: " + c.error)) << r.err;
    EXPECT_EQ(snapshot(dir_), before);
  }

  // An entry whose header holds another message is never followed blindly.
  bytes zid = b_.zid;
  // Byte 8 of an entry holds the header offset, so bytes 28 to 31 now lead from message 2 to the
  // header of message 4. Following them would delete and free the wrong message.
  set32(zid, 20 * 1 + 8, b_.header_at[3]);
  write_file(file("ZID"), zid);
  before = snapshot(dir_);
  run_result r = del({"2", "--free"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil delete: the index entry of message 2 points at the header of message 4; run reknit\n");
  EXPECT_EQ(snapshot(dir_), before);
}

TEST_F(DeleteCommandTest, WaitsForTheLocks) {
  folder before = snapshot(dir_);
  message m = {};
  m.index.header_offset = b_.header_at[1];
  holder h = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_lockmsghdr(m, 0), ZFX_LOCK_OK);
  });
  run_result r = del({"2"});
  release(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil delete: the header of message 2 is locked by another program\n");
  EXPECT_EQ(snapshot(dir_), before);

  h = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
  });
  r = del({"2"});
  release(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(snapshot(dir_), before);

  // A board holding a map: --free is refused before anything is marked.
  h = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_OK);
  });
  r = del({"2", "--free"});
  release(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil delete: BASE.ZHA is in use by another program\n");
  EXPECT_EQ(snapshot(dir_), before);
  // With the map free the same command works, and it says "deleted", not "was deleted already":
  // the refused run had left no mark.
  r = del({"2", "--free"});
  EXPECT_EQ(r.out, "message 2 deleted; its storage released\n");
}

// A message whose storage was released and whose header block another
// message took is gone: deleting or freeing it again changes nothing (the
// blocks are the other message's now), and reading it says so.
TEST_F(DeleteCommandTest, AMessageWhoseBlocksWereReusedIsGone) {
  ASSERT_EQ(del({"2", "--free"}).status, 0);
  run_result p = run_zfxutil({"post", "BASE", "--from", "A", "--to", "B", "--subject", "in 2's place"}, dir_, "x");
  ASSERT_EQ(p.status, 0) << p.err;
  // The base ended at 6, so the new message is 7; the number 2 is not given out again with its
  // blocks.
  EXPECT_EQ(p.out, "7\n");
  folder before = snapshot(dir_);
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"2"}, "zfxutil delete: message 2 is already deleted\n"},
      {{"2", "--free"}, "zfxutil delete: message 2 is already deleted and its storage released\n"},
  };
  for (const auto& [args, error] : cases) {
    run_result r = del(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, error);
    EXPECT_EQ(snapshot(dir_), before);
  }
  run_result r = run_zfxutil({"read", "BASE", "2"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil read: message 2 is deleted and its header is gone\n");
  EXPECT_TRUE(contains(run_zfxutil({"read", "BASE", "7"}, dir_).out, "Subject:     in 2's place\n"));
  EXPECT_EQ(run_zfxutil({"check", "BASE"}, dir_).status, 0);
}

TEST_F(DeleteCommandTest, AppendOnlyBaseHasNoStorageToFree) {
  ASSERT_EQ(run_zfxutil({"create", "AO", "--append-only"}, dir_).status, 0);
  ASSERT_EQ(run_zfxutil({"post", "AO", "--from", "A", "--to", "B", "--subject", "s"}, dir_, "x").status, 0);
  run_result r = run_zfxutil({"delete", "AO", "1", "--free"}, dir_);
  // A --free with nothing to release still succeeds, and it must not create the map files that
  // such a base does without.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "message 1 deleted; an append-only base keeps no maps, so no storage to release\n");
  EXPECT_FALSE(file_exists(path("AO.ZDA")));
  EXPECT_FALSE(file_exists(path("AO.ZHA")));
}

}  // namespace
