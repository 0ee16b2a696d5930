// Opening and closing a base, the maps, the locks and the status record.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#ifndef _WIN32
#include "syscall_guard.h"
#endif
#include "zfx_test.h"

namespace {

// Fixture for tests of a base's three main files: ZHD with the headers and status, ZDT with the
// data and ZID with the index.
class OpenTest : public BaseTest {
 protected:
  // Writes just the ZHD file: 8 bytes of base header and 24 of status. The ZDT and ZID files are
  // left for zfx_open to create.
  void make_base(const base_status& st, uint16_t version = ZFX_FORMAT_VERSION) {
    write_file(file("ZHD"), base_prefix(st, version));
  }
  // The maps, da and ha, are left out on purpose, since zfx_close does not close them.
  bool set_closed() const { return !zfx_set.hdr && !zfx_set.dat && !zfx_set.idx; }
};

TEST_F(OpenTest, MissingBaseIsCreatedEmptyWithoutCheck) {
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  for (const char* ext : {"ZHD", "ZDT", "ZID"}) EXPECT_EQ(file_size(file(ext)), 0) << ext;
  EXPECT_FALSE(file_exists(file("ZDA")));
  base_status st;
  // The new ZHD file holds no bytes, so there is no status record to read until one has been
  // written.
  EXPECT_EQ(zfx_getstatus(&st), ZFX_STATUS_FAILED);
}

TEST_F(OpenTest, BaseHeaderIsChecked) {
  // The check needs the 8 bytes of the base header. The 7-byte row has a wrong id and still opens
  // because it is too short to be checked, while the full 8 bytes with a wrong id are refused.
  struct row {
    const char* what;
    bytes content;
    int16_t expected;
  } rows[] = {
      {"7 bytes: no check", {'X', 'X', 'X', 'X', 0, 0, 0}, ZFX_OPEN_OK},
      {"wrong id", {'Z', 'F', 'Y', 0x1a, 0x20, 0x01, 32, 0}, ZFX_OPEN_NOT_A_BASE},
      {"version 0x010F", base_prefix(new_status(), ZFX_OLDEST_VERSION - 1), ZFX_OPEN_TOO_OLD},
      {"version 0x0110", base_prefix(new_status(), ZFX_OLDEST_VERSION), ZFX_OPEN_OK},
      {"version 0x0120", base_prefix(new_status(), ZFX_FORMAT_VERSION), ZFX_OPEN_OK},
  };
  for (const row& r : rows) {
    write_file(file("ZHD"), r.content);
    EXPECT_EQ(zfx_open(0), r.expected) << r.what;
    if (r.expected == ZFX_OPEN_OK) {
      EXPECT_FALSE(set_closed()) << r.what;
      EXPECT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK) << r.what << ": the check gave the lock up";
      zfx_unlockzfxhdr();
    } else {
      EXPECT_TRUE(set_closed()) << r.what;
    }
    zfx_close();
  }
}

TEST_F(OpenTest, EachFileThatCannotBeOpenedHasItsCode) {
  struct row {
    const char* ext;
    int16_t expected;
  } rows[] = {{"ZHD", ZFX_OPEN_NO_HEADER_FILE}, {"ZDT", ZFX_OPEN_NO_DATA_FILE}, {"ZID", ZFX_OPEN_NO_INDEX_FILE}};
  // A pass can leave ZDT or ZID behind as a file. unlink clears files and rmdir clears
  // directories, so whichever call does not fit simply fails. The header is rewritten each time
  // because the ZHD pass removes it, and mkdir needs the name to be free.
  for (const row& r : rows) {
    make_base(new_status());
    unlink(file("ZDT").c_str());
    unlink(file("ZID").c_str());
    rmdir(file("ZDT").c_str());
    rmdir(file("ZID").c_str());
    if (std::strcmp(r.ext, "ZHD") == 0) unlink(file("ZHD").c_str());
    mkdir(file(r.ext).c_str(), 0777);  // a directory where the file should be
    EXPECT_EQ(zfx_open(0), r.expected) << r.ext;
    EXPECT_TRUE(set_closed()) << r.ext;
    rmdir(file(r.ext).c_str());
  }
}

TEST_F(OpenTest, TooLongBaseNameOpensNothing) {
  // The folder and one separator count too: with a folder of 20 characters, 103 letters are added,
  // and 20 + 1 + 103 = 124.
  std::string name = path(std::string(123 - dir_.size(), 'A'));  // 124 characters
  ASSERT_EQ(name.size(), 124u);
  std::strcpy(zfx_file, name.c_str());
  EXPECT_EQ(zfx_open(0), ZFX_OPEN_NO_HEADER_FILE);
  EXPECT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_FAILED);
  EXPECT_FALSE(file_exists(name + ".ZHD"));
  // A name cut to 123 characters would open some other base, so the shortened name must not have
  // been created either.
  EXPECT_FALSE(file_exists(name.substr(0, 123) + ".ZHD"));
  name.pop_back();  // 123 characters are fine
  std::strcpy(zfx_file, name.c_str());
  EXPECT_EQ(zfx_open(0), ZFX_OPEN_OK);
  EXPECT_TRUE(file_exists(name + ".ZHD"));
}

TEST_F(OpenTest, StatusLockHeldElsewhereFailsTheOpen) {
  make_base(new_status());
  holder h = hold_status_elsewhere();
  // The check of the base header needs the status lock. When the retry time runs out, the open
  // fails as a whole and leaves none of the three streams open.
  EXPECT_EQ(zfx_open(1), ZFX_OPEN_LOCKED);
  EXPECT_TRUE(set_closed());
  release(h);
  EXPECT_EQ(zfx_open(1), ZFX_OPEN_OK);
}

TEST_F(OpenTest, LockWaitingFollowsRetryTime) {
  make_base(new_status());
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  holder h = hold_status_elsewhere();
  EXPECT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_TIMEOUT);  // one attempt
  uint32_t before = zp_seconds();
  EXPECT_EQ(zfx_lockzfxhdr(1), ZFX_LOCK_TIMEOUT);
  EXPECT_GE(zp_seconds() - before, 1u);  // it kept trying for its retry time
  release(h);
  EXPECT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
  EXPECT_EQ(zfx_unlockzfxhdr(), ZFX_LOCK_OK);
  EXPECT_EQ(zfx_unlockzfxhdr(), ZFX_LOCK_NOT_HELD);  // not held any more
}

TEST_F(OpenTest, NegativeRetryTimeWaitsUntilTheLockIsFree) {
  make_base(new_status());
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  holder h = hold_status_elsewhere_for(1);  // then it ends
  // Shows that the lock is really taken at this point; otherwise the next call could succeed
  // without having waited.
  EXPECT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_TIMEOUT);
  EXPECT_EQ(zfx_lockzfxhdr(-1), ZFX_LOCK_OK);
  wait_ended(h);
}

TEST_F(OpenTest, MessageHeaderLocks) {
  make_base(new_status());
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  message m = {};
  m.index.header_offset = 288;
  holder h = hold_header_elsewhere(288);
  EXPECT_EQ(zfx_lockmsghdr(m, 0), ZFX_LOCK_TIMEOUT);
  // 288 + 70 = 358 is the first byte after the held region 288 to 357, so this lock succeeds while
  // the other process still holds its own.
  m.index.header_offset = 288 + 70;  // the region is the fixed part only
  EXPECT_EQ(zfx_lockmsghdr(m, 0), ZFX_LOCK_OK);
  EXPECT_EQ(zfx_unlockmsghdr(m), ZFX_LOCK_OK);
  EXPECT_EQ(zfx_unlockmsghdr(m), ZFX_LOCK_NOT_HELD);
  release(h);
  // A region reaching into the status region is refused at once, even with
  // a retry time that never runs out, and the status lock stays held.
  ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
  m.index.header_offset = 0;
  EXPECT_EQ(zfx_lockmsghdr(m, -1), ZFX_LOCK_TIMEOUT);
  // The status region is bytes 0 to 31, so a header at 31 overlaps its last byte. The platform
  // layer grants a handle ranges that overlap its own locks, so the refusal has to come from
  // zfx_lockmsghdr itself.
  m.index.header_offset = 31;
  EXPECT_EQ(zfx_lockmsghdr(m, -1), ZFX_LOCK_TIMEOUT);
  std::string hdr = file("ZHD");
  EXPECT_EQ(lock_elsewhere(hdr, 0, 32), -1);
}

TEST_F(OpenTest, StatusIsReadFreshAfterAnotherProcessWroteIt) {
  base_status st = new_status();
  st.setting_a = 0x11223344;
  st.setting_c = 0x5566;
  make_base(st);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  base_status got = {};
  ASSERT_EQ(zfx_getstatus(&got), ZFX_STATUS_OK);
  EXPECT_EQ(std::memcmp(&got, &st, sizeof st), 0);
#ifdef _WIN32
  EXPECT_EQ(run_helper({"put-status", zfx_file, "77", "5"}), 0);
#else
  // The child changes two fields of a record it has just read, under the status lock, so the other
  // settings go back as they were. Its result tells a failed preparation (1) from a failed write
  // (2).
  EXPECT_EQ(in_child([] {
              base_status s;
              if (zfx_open(0) != ZFX_OPEN_OK || zfx_lockzfxhdr(0) != ZFX_LOCK_OK || zfx_getstatus(&s) != ZFX_STATUS_OK) return 1;
              s.last_number = 77;
              s.message_count = 5;
              return zfx_putstatus(s) == ZFX_STATUS_OK ? 0 : 2;
            }),
            0);
#endif
  // This process has read the status before, so a buffered copy would still show the old numbers
  // here.
  ASSERT_EQ(zfx_getstatus(&got), ZFX_STATUS_OK);
  EXPECT_EQ(got.last_number, 77u);
  EXPECT_EQ(got.message_count, 5u);
  EXPECT_EQ(got.setting_a, 0x11223344u);
  bytes hdr = read_file(file("ZHD"));
  ASSERT_EQ(hdr.size(), 32u);
  // last_number is the first status field, right after the 8 bytes of the base header. The size of
  // 32 above shows that the record was overwritten in place.
  EXPECT_EQ(get32(hdr, 8), 77u);
}

TEST_F(OpenTest, ShortStatusIsReportedAndPartlyRead) {
  bytes content = base_prefix(new_status());
  content.resize(20);  // base header and 12 bytes of the status
  write_file(file("ZHD"), content);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  base_status got;
  // With every byte set to 0xFF first, the 32 found in headers_start can only come from the file.
  // A failed read may therefore leave the caller's record partly overwritten.
  std::memset(&got, 0xFF, sizeof got);
  EXPECT_EQ(zfx_getstatus(&got), ZFX_STATUS_FAILED);
  EXPECT_EQ(got.headers_start, 32u);
}

#ifndef _WIN32
// Failing system calls are put in place on POSIX systems only.
TEST_F(OpenTest, FailedStatusWriteIsReported) {
  make_base(new_status());
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  {
    syscall_guard calls;
    zp_posix.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    };
    // The error must show in this very call, so the status has to reach the system before
    // zfx_putstatus returns. After the block the real call is back and the same write succeeds.
    EXPECT_EQ(zfx_putstatus(new_status()), ZFX_STATUS_FAILED);
  }
  EXPECT_EQ(zfx_putstatus(new_status()), ZFX_STATUS_OK);
}
#endif

TEST_F(OpenTest, MapsAreExclusiveAndWaitTheirRetryTime) {
  make_base(new_status());
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  std::string map = file("ZDA");
  holder h = hold_open_elsewhere(map, ZP_DENY_NONE);
  EXPECT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_IN_USE);
  // Unlike zfx_lockzfxhdr, where a negative retry time waits until the lock is free, a negative
  // time here gives up at once.
  EXPECT_EQ(zfx_open_da(-1), ZFX_EXCLUSIVE_IN_USE);  // signed comparison: one attempt
  uint32_t before = zp_seconds();
  EXPECT_EQ(zfx_open_da(1), ZFX_EXCLUSIVE_IN_USE);
  EXPECT_GE(zp_seconds() - before, 1u);
  EXPECT_EQ(zfx_set.da, nullptr);
  EXPECT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_OK);  // a missing map is created
  EXPECT_TRUE(file_exists(file("ZHA")));
  release(h);
  ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
  // While we hold it, nobody else can open it.
  EXPECT_EQ(open_elsewhere(map, ZP_DENY_NONE), ZP_ACCESS_DENIED);
}

TEST_F(OpenTest, CloseLeavesTheMapsOpenAndUsable) {
  make_base(new_status());
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
  ASSERT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_OK);
  zfx_close();
  EXPECT_TRUE(set_closed());
  zfx_close();  // nothing open: nothing happens
  // Writing after zfx_close proves that the map streams survived it. The bytes are checked in the
  // files once the maps have been closed, which writes out what was buffered.
  EXPECT_EQ(zp_stream_write(zfx_set.da, "\x01\x00", 2, 1), 1u);
  EXPECT_EQ(zp_stream_putc(zfx_set.ha, 1), 1);
  EXPECT_EQ(zfx_close_da(), ZFX_CLOSE_OK);
  EXPECT_EQ(zfx_close_ha(), ZFX_CLOSE_OK);
  EXPECT_EQ(zfx_close_ha(), ZFX_CLOSE_OK);  // already closed
  EXPECT_EQ(read_file(file("ZDA")), (bytes{1, 0}));
  EXPECT_EQ(read_file(file("ZHA")), (bytes{1}));
}

#ifndef _WIN32
TEST_F(OpenTest, ClosingAMapReportsOutputThatCouldNotBeWritten) {
  make_base(new_status());
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  ASSERT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_OK);
  // The byte stays in the stream's buffer, so the write error first appears when the close tries
  // to write it out.
  zp_stream_putc(zfx_set.ha, 1);
  {
    syscall_guard calls;
    zp_posix.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
      errno = EIO;
      return -1;
    };
    EXPECT_EQ(zfx_close_ha(), ZFX_CLOSE_UNWRITTEN);
  }
  // Closing an already closed map returns ZFX_CLOSE_OK, so a caller learns of the lost output from
  // the first close alone.
  EXPECT_EQ(zfx_set.ha, nullptr);  // closed all the same
}
#endif

TEST_F(OpenTest, OperationsWithoutAnOpenBaseFailCleanly) {
  base_status st;
  message m = {};
  // 32 is the first offset outside the status region, so the lock below is refused for want of an
  // open base and not for its range. The retry time of -1 would hang the test if a missing stream
  // were treated as a busy lock.
  m.index.header_offset = 32;
  EXPECT_EQ(zfx_lockzfxhdr(-1), ZFX_LOCK_TIMEOUT);
  EXPECT_EQ(zfx_unlockzfxhdr(), ZFX_LOCK_NOT_HELD);
  EXPECT_EQ(zfx_lockmsghdr(m, -1), ZFX_LOCK_TIMEOUT);
  EXPECT_EQ(zfx_getstatus(&st), ZFX_STATUS_FAILED);
  EXPECT_EQ(zfx_putstatus(st), ZFX_STATUS_FAILED);
}

}  // namespace
