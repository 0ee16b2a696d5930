// Base creation and header-file truncation.
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include "syscall_guard.h"
#endif
#include "zfx_test.h"

namespace {

base_status created(uint32_t a, uint32_t b, uint16_t c, uint16_t attributes) {
  base_status st = new_status(attributes);
  st.setting_a = a;
  st.setting_b = b;
  st.setting_c = c;
  return st;
}

// A process that opens the base and holds its status lock.
holder hold_status_lock() { return hold_status_elsewhere(); }

#ifndef _WIN32
// Failing system calls exist on POSIX systems only.

// Size changes fail with this error; after `fail_size_changes` refusals
// they work again (a negative count: never).
int size_error = 0;
int fail_size_changes = 0;
int refuse_size_change(int fd, off_t size) {
  if (fail_size_changes == 0) return zp_posix_defaults.ftruncate(fd, size);
  if (fail_size_changes > 0) fail_size_changes--;
  errno = size_error;
  return -1;
}
#endif

class CreateTest : public BaseTest {
 protected:
#ifndef _WIN32
  syscall_guard calls_;
  void refuse_size_changes(int error, int times) {
    size_error = error;
    fail_size_changes = times;
    zp_posix.ftruncate = refuse_size_change;
  }
#endif

  // A base with two messages, data, index entries, both maps and a history.
  void write_existing_base() {
    base_status st = new_status();
    st.last_number = 2;
    st.message_count = 2;
    st.setting_a = 0xDEADBEEF;
    bytes hdr = base_prefix(st);
    append(hdr, header_bytes(simple_header(1, "Ann", "Bob", "Hi")));
    append(hdr, header_bytes(simple_header(2, "Bob", "Ann", "Re: Hi")));
    write_file(file("ZHD"), hdr);
    write_file(file("ZDT"), bytes(700, 0x44));
    write_file(file("ZID"), bytes(40, 0x11));
    write_file(file("ZDA"), bytes{1, 0, 1, 0, 1, 0});
    write_file(file("ZHA"), bytes{1, 1});
    write_file(file("ZCH"), bytes{7, 0, 0, 0});
  }

  struct snapshot {
    bytes hdr, dat, idx, da, ha, ch;
    bool operator==(const snapshot&) const = default;
  };
  snapshot files() const {
    return {read_file(file("ZHD")), read_file(file("ZDT")), read_file(file("ZID")),
            read_file(file("ZDA")), read_file(file("ZHA")), read_file(file("ZCH"))};
  }
};

TEST_F(CreateTest, InitbaseWritesShortHeaderFileWithoutLock) {
  // A header file shorter than the status region is written even while
  // another process holds the status lock: no lock is asked for. Where
  // locks refuse other opens' writes (Windows), the system refuses the
  // write instead, and nothing is changed.
  for (size_t length : {0u, 8u, 31u}) {
    SCOPED_TRACE(length);
    bytes start = base_prefix(new_status());
    start.resize(length);
    write_file(file("ZHD"), start);
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    holder h = hold_status_lock();
    if (mandatory_locks()) {
      EXPECT_EQ(zfx_initbase(0x11223344, 0x55667788, 0x99AA, 0x0002, 0), ZFX_INIT_FAILED);
      EXPECT_EQ(read_file(file("ZHD")), start);
    } else {
      EXPECT_EQ(zfx_initbase(0x11223344, 0x55667788, 0x99AA, 0x0002, 0), ZFX_INIT_OK);
      EXPECT_EQ(read_file(file("ZHD")), base_prefix(created(0x11223344, 0x55667788, 0x99AA, 0x0002)));
    }
    release(h);
    zfx_close();
  }
}

TEST_F(CreateTest, InitbaseEmptiesExistingBase) {
  write_existing_base();
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  ASSERT_EQ(zfx_initbase(1, 2, 3, 4, 10), ZFX_INIT_OK);

  bytes hdr = read_file(file("ZHD"));
  EXPECT_EQ(hdr, base_prefix(created(1, 2, 3, 4)));
  ASSERT_EQ(hdr.size(), ZFX_STATUS_REGION_LEN);
  EXPECT_EQ(std::string(hdr.begin(), hdr.begin() + 4), std::string(ZFX_BASE_ID, ZFX_ID_LEN));
  EXPECT_EQ(get16(hdr, 4), ZFX_FORMAT_VERSION);
  EXPECT_EQ(get16(hdr, 6), ZFX_STATUS_REGION_LEN);
  EXPECT_EQ(get32(hdr, 16), ZFX_STATUS_REGION_LEN);  // headers_start
  EXPECT_EQ(file_size(file("ZDT")), 0);
  EXPECT_EQ(file_size(file("ZID")), 0);
  EXPECT_FALSE(file_exists(file("ZDA")));
  EXPECT_FALSE(file_exists(file("ZHA")));
  EXPECT_FALSE(file_exists(file("ZCH")));

  // The status lock is free again for other processes.
  EXPECT_TRUE(status_lock_free_elsewhere());

  // Through the same streams the new status reads back.
  base_status st;
  ASSERT_EQ(zfx_getstatus(&st), ZFX_STATUS_OK);
  EXPECT_EQ(bytes(reinterpret_cast<uint8_t*>(&st), reinterpret_cast<uint8_t*>(&st) + 24),
            bytes(hdr.begin() + 8, hdr.end()));

  // The maps and the history come back empty at their next opening.
  ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
  ASSERT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_OK);
  EXPECT_EQ(file_size(file("ZDA")), 0);
  EXPECT_EQ(file_size(file("ZHA")), 0);
  EXPECT_EQ(zfx_addhistory(3, 7, 0), ZFX_HISTORY_RECORDED);  // 7 was in the old history
  EXPECT_EQ(read_file(file("ZCH")), (bytes{7, 0, 0, 0}));

  // And the base opens again with its header checked.
  zfx_close();
  EXPECT_EQ(zfx_open(0), ZFX_OPEN_OK);
}

TEST_F(CreateTest, InitbaseGivesUpWhileStatusIsLocked) {
  write_existing_base();
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  snapshot before = files();
  holder h = hold_status_lock();
  for (int16_t retry : {0, 1}) {
    SCOPED_TRACE(retry);
    EXPECT_EQ(zfx_initbase(1, 2, 3, 4, retry), ZFX_INIT_LOCKED);
    EXPECT_TRUE(files() == before);
  }
  release(h);
  EXPECT_EQ(zfx_initbase(1, 2, 3, 4, 0), ZFX_INIT_OK);
}

#ifndef _WIN32
TEST_F(CreateTest, InitbaseReportsFailedWrite) {
  // Files may not grow past 16 bytes: the 32 bytes of the new base header
  // and status cannot all be written, nor the file be set to 32 bytes.
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    if (existing) write_existing_base();
    int16_t r = with_file_limit(16, [] {
      if (zfx_open(0) != ZFX_OPEN_OK) return int16_t{-100};
      return zfx_initbase(1, 2, 3, 4, 0);
    });
    EXPECT_EQ(r, ZFX_INIT_FAILED);
  }
}

// The new status reaches the disk before anything is cut: when that flush
// fails, the old headers and data stay; a later flush that fails leaves the
// new base, not yet on the disk.
TEST_F(CreateTest, InitbaseReportsFailedFlushesToTheDisk) {
  for (int failing : {1, 2, 3, 4}) {
    SCOPED_TRACE(failing);
    write_existing_base();
    snapshot old = files();
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    sync_calls = 0;
    fail_sync_at = failing;
    {
      syscall_guard calls;
      zp_posix.sync = counted_sync;
      EXPECT_EQ(zfx_initbase(1, 2, 3, 4, 0), ZFX_INIT_FAILED);
    }
    EXPECT_EQ(sync_calls, failing == 1 ? 1 : 4);  // the header file's, then data, index, header file
    EXPECT_TRUE(status_lock_free_elsewhere());
    bytes hdr = read_file(file("ZHD"));
    EXPECT_EQ(slice(hdr, 0, 32), base_prefix(created(1, 2, 3, 4)));
    if (failing == 1) {
      EXPECT_EQ(slice(hdr, 32, hdr.size() - 32), slice(old.hdr, 32, old.hdr.size() - 32));
      EXPECT_EQ(read_file(file("ZDT")), old.dat);
      EXPECT_EQ(read_file(file("ZHA")), old.ha);
    } else {
      EXPECT_EQ(hdr.size(), 32u);
      EXPECT_EQ(file_size(file("ZDT")), 0);
      EXPECT_FALSE(file_exists(file("ZHA")));
    }
    zfx_close();
  }
}

TEST_F(CreateTest, InitbaseReportsFailedSizeChange) {
  write_existing_base();
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  {
    syscall_guard calls;
    refuse_size_changes(EIO, -1);
    EXPECT_EQ(zfx_initbase(1, 2, 3, 4, 0), ZFX_INIT_FAILED);
  }
  // The failure left the status lock free.
  EXPECT_TRUE(status_lock_free_elsewhere());
}
#endif

TEST_F(CreateTest, InitbaseNeedsOpenSet) {
  EXPECT_EQ(zfx_initbase(1, 2, 3, 4, 0), ZFX_INIT_FAILED);
  EXPECT_FALSE(file_exists(file("ZHD")));
}

TEST_F(CreateTest, TruncateEmptiesHeaderFile) {
  write_existing_base();
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  // Output still buffered in the header stream is written out, then cut.
  ASSERT_EQ(zp_stream_seek(zfx_set.hdr, 600, ZP_SEEK_SET), 0);
  ASSERT_EQ(zp_stream_write(zfx_set.hdr, "xyz", 1, 3), 3u);
  EXPECT_EQ(zfx_truncate_hdrfile(0), ZFX_TRUNCATE_OK);
  EXPECT_EQ(file_size(file("ZHD")), 0);
  EXPECT_EQ(file_size(file("ZDT")), 700);
  zfx_close();
  EXPECT_EQ(file_size(file("ZHD")), 0);

  // An empty header file holds no base header: it opens without a check and
  // is written without the status lock, even while another process holds it
  // (where the system lets it).
  holder h = hold_status_lock();
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  if (!mandatory_locks()) {
    EXPECT_EQ(zfx_initbase(5, 6, 7, 8, 0), ZFX_INIT_OK);
    EXPECT_EQ(read_file(file("ZHD")), base_prefix(created(5, 6, 7, 8)));
  }
  release(h);
}

#ifndef _WIN32
TEST_F(CreateTest, TruncateWaitsWhileAccessIsDenied) {
  write_existing_base();
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  bytes before = read_file(file("ZHD"));

  struct row {
    int error;
    int times;
    int16_t retry;
    int16_t result;
  };
  for (const row& r : {row{EACCES, -1, 0, ZFX_TRUNCATE_DENIED}, row{EACCES, -1, 1, ZFX_TRUNCATE_DENIED},
                       row{EACCES, -1, -1, ZFX_TRUNCATE_DENIED}, row{EIO, -1, 10, ZFX_TRUNCATE_FAILED},
                       row{EIO, 1, 10, ZFX_TRUNCATE_FAILED}}) {
    SCOPED_TRACE(r.retry);
    SCOPED_TRACE(r.error);
    {
      syscall_guard calls;
      refuse_size_changes(r.error, r.times);
      EXPECT_EQ(zfx_truncate_hdrfile(r.retry), r.result);
    }
    EXPECT_EQ(read_file(file("ZHD")), before);
  }

  // Refused twice, then granted within the retry time.
  refuse_size_changes(EACCES, 2);
  EXPECT_EQ(zfx_truncate_hdrfile(10), ZFX_TRUNCATE_OK);
  EXPECT_EQ(fail_size_changes, 0);
  EXPECT_EQ(file_size(file("ZHD")), 0);
}
#endif

TEST_F(CreateTest, TruncateNeedsOpenSet) { EXPECT_EQ(zfx_truncate_hdrfile(0), ZFX_TRUNCATE_FAILED); }

}  // namespace
