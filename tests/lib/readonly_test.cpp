// Bases that may only be read: files opened for reading only where the
// system refuses writing, shared locks through them that keep adders out
// (across processes), the system's reasons for opens and removals that
// failed, and the file lookup that the opens use.
//
// On POSIX systems, where the system refuses writing is decided by the
// system-call table (open with O_RDWR fails with the error a read-only file
// or file system gives), so that the tests do not depend on who runs them:
// the superuser may write files of mode 0444. On Windows the files get the
// read-only attribute.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

#include "post_message.h"
#ifndef _WIN32
#include "syscall_guard.h"
#endif
#include "zfx_test.h"

namespace {

// A base of three messages in zfx_file, closed again.
void make_three_messages() {
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  ASSERT_EQ(zfx_initbase(0, 0, 0, 0, 0), ZFX_INIT_OK);
  for (const char* s : {"one", "two", "three"}) {
    post_spec p;
    p.from = "Anna";
    p.to = "All";
    p.subject = s;
    p.body = std::string("body of ") + s;
    ASSERT_EQ(post_message(p, 0).stage, POST_DONE) << s;
  }
  zfx_close();
}

#ifdef _WIN32
// The read-only attribute on the base's header, data and index files, or
// off again: whether the system now refuses writing them (Wine run by the
// superuser lets it write them all the same).
bool set_read_only(bool read_only) {
  for (int file : {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE}) {
    std::string name = std::string(zfx_file) + "." + zfx_fileext(file);
    SetFileAttributesA(name.c_str(), read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
  }
  std::string header = std::string(zfx_file) + ".ZHD";
  HANDLE h = CreateFileA(header.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return true;
  CloseHandle(h);
  return false;
}
#else
// The error that read-write opens get; 0: none.
int refuse_writing_with = 0;

int refusing_open(const char* path, int flags, mode_t mode) {
  if (refuse_writing_with != 0 && (flags & O_ACCMODE) != O_RDONLY) {
    errno = refuse_writing_with;
    return -1;
  }
  return zp_posix_defaults.open(path, flags, mode);
}

// From now on, in this process, the system refuses writing with err.
void refuse_writing(int err) {
  refuse_writing_with = err;
  zp_posix.open = refusing_open;
}

bool set_read_only(bool read_only) {
  if (read_only) refuse_writing(EACCES);
  else zp_posix.open = zp_posix_defaults.open;
  return read_only;
}
#endif

class ReadOnlyLockTest : public BaseTest {
 protected:
  void TearDown() override {
    set_read_only(false);
    BaseTest::TearDown();
  }
};

// Both systems: the status lock taken through a base open for reading only
// keeps a set open for writing (the same base opened once more, here in the
// same process) from taking it, and so from adding; once it is given up,
// the writer gets it.
TEST_F(ReadOnlyLockTest, ASharedLockKeepsWritersOut) {
  make_three_messages();
  if (!set_read_only(true)) GTEST_SKIP() << "this system lets the program write read-only files";
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  ASSERT_EQ(zfx_access(ZFX_HEADER_FILE), ZFX_ACCESS_READ_ONLY);
  EXPECT_NE(zfx_oserror(ZFX_HEADER_FILE, nullptr, 0), ZFX_OSERROR_NONE);
  ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
  base_status st;
  ASSERT_EQ(zfx_getstatus(&st), ZFX_STATUS_OK);
  EXPECT_EQ(st.message_count, 3u);
  EXPECT_EQ(zfx_putstatus(st), ZFX_STATUS_FAILED);
  set_read_only(false);

  ASSERT_EQ(zfx_fileset_stack(FILESET_PUSH), ZFX_STACK_OK);
  EXPECT_EQ(zfx_open(0), ZFX_OPEN_LOCKED);  // opening checks the base under the status lock
  ASSERT_EQ(zfx_fileset_stack(FILESET_POP), ZFX_STACK_OK);
  EXPECT_EQ(zfx_unlockzfxhdr(), ZFX_LOCK_OK);

  ASSERT_EQ(zfx_fileset_stack(FILESET_PUSH), ZFX_STACK_OK);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  EXPECT_EQ(zfx_access(ZFX_HEADER_FILE), ZFX_ACCESS_READ_WRITE);
  post_spec p;
  p.from = "Bo";
  p.to = "All";
  p.subject = "four";
  EXPECT_EQ(post_message(p, 0).stage, POST_DONE);
  zfx_close();
  ASSERT_EQ(zfx_fileset_stack(FILESET_POP), ZFX_STACK_OK);
  zfx_close();
}

}  // namespace

#ifndef _WIN32
namespace {

std::string reason_text(int file) {
  char text[200];
  zfx_oserror(file, text, sizeof text);
  return text;
}

class ReadOnlyTest : public BaseTest {
 protected:
  syscall_guard calls;

  void make_base() { make_three_messages(); }
};

TEST_F(ReadOnlyTest, RefusedWritingOpensForReadingOnly) {
  make_base();
  base_files before = read_base_files(dir_);
  struct row {
    int err;
    const char* text;
  } rows[] = {{EACCES, "Permission denied"}, {EROFS, "Read-only file system"}, {EPERM, "Operation not permitted"}};
  for (const row& r : rows) {
    syscall_guard inner;
    refuse_writing(r.err);
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK) << r.text;
    for (int file : {ZFX_HEADER_FILE, ZFX_DATA_FILE, ZFX_INDEX_FILE}) {
      EXPECT_EQ(zfx_access(file), ZFX_ACCESS_READ_ONLY) << r.text;
      EXPECT_EQ(zfx_oserror(file, nullptr, 0), r.err) << r.text;
      EXPECT_EQ(reason_text(file), r.text);
    }
    EXPECT_EQ(zfx_access(ZFX_DATA_MAP), ZFX_ACCESS_NOT_OPEN);

    // Everything reads as before; every write fails and changes nothing.
    base_status st;
    ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
    ASSERT_EQ(zfx_getstatus(&st), ZFX_STATUS_OK);
    EXPECT_EQ(st.message_count, 3u);
    message m = {};
    m.header.number = 2;
    ASSERT_EQ(zfx_findidx(&m), ZFX_FIND_OK);
    ASSERT_EQ(zfx_lockmsghdr(m, 0), ZFX_LOCK_OK);
    ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
    EXPECT_STREQ(m.subject, "two");
    char body[32] = {};
    EXPECT_EQ(zfx_readdata(m, 0, 0, body, 11, nullptr), ZFX_DATA_OK);
    EXPECT_STREQ(body, "body of two");
    m.header.attr |= MSG_DELETED;
    EXPECT_NE(zfx_putmsg(m), ZFX_WRITE_OK);
    EXPECT_EQ(zfx_putstatus(st), ZFX_STATUS_FAILED);
    EXPECT_EQ(zfx_unlockmsghdr(m), ZFX_LOCK_OK);
    zfx_releasemsg(m);

    // The maps open for reading only as well.
    EXPECT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
    EXPECT_EQ(zfx_access(ZFX_DATA_MAP), ZFX_ACCESS_READ_ONLY);
    zfx_allocdata(10, 1);  // the map's stream keeps the entries until the close, which fails
    EXPECT_EQ(zfx_close_da(), ZFX_CLOSE_UNWRITTEN);
    EXPECT_EQ(zfx_unlockzfxhdr(), ZFX_LOCK_OK);
    zfx_close();
    EXPECT_EQ(first_difference(read_base_files(dir_), before), "") << r.text;
  }
  // Once writing is allowed again, the files open for it.
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  EXPECT_EQ(zfx_access(ZFX_HEADER_FILE), ZFX_ACCESS_READ_WRITE);
  EXPECT_EQ(zfx_oserror(ZFX_HEADER_FILE, nullptr, 0), ZFX_OSERROR_NONE);
  EXPECT_EQ(reason_text(ZFX_HEADER_FILE), "");
}

TEST_F(ReadOnlyTest, OpensThatFailSayWhy) {
  // Another failure than refused writing is no read-only open.
  make_base();
  {
    syscall_guard inner;
    refuse_writing(EIO);
    EXPECT_EQ(zfx_open(0), ZFX_OPEN_NO_HEADER_FILE);
    EXPECT_EQ(zfx_oserror(ZFX_HEADER_FILE, nullptr, 0), EIO);
    EXPECT_EQ(reason_text(ZFX_HEADER_FILE), "Input/output error");
  }
  // A missing file in a folder that may not be written: it could not be
  // created, which is the reason given.
  ASSERT_EQ(unlink(file("ZID").c_str()), 0);
  {
    syscall_guard inner;
    refuse_writing(EACCES);
    EXPECT_EQ(zfx_open(0), ZFX_OPEN_NO_INDEX_FILE);
    EXPECT_EQ(reason_text(ZFX_INDEX_FILE), "Permission denied");
    EXPECT_EQ(zfx_access(ZFX_HEADER_FILE), ZFX_ACCESS_NOT_OPEN);  // nothing stays open
  }
  // A folder where the data file should be.
  ASSERT_EQ(unlink(file("ZDT").c_str()), 0);
  ASSERT_EQ(mkdir(file("ZDT").c_str(), 0777), 0);
  EXPECT_EQ(zfx_open(0), ZFX_OPEN_NO_DATA_FILE);
  EXPECT_EQ(zfx_oserror(ZFX_DATA_FILE, nullptr, 0), EISDIR);
  EXPECT_EQ(reason_text(ZFX_DATA_FILE), "Is a directory");
  // Two files that match the name equally well.
  ASSERT_EQ(rmdir(file("ZDT").c_str()), 0);
  write_file(path("BASE.zdt"), {});
  write_file(path("BASE.Zdt"), {});
  EXPECT_EQ(zfx_open(0), ZFX_OPEN_NO_DATA_FILE);
  EXPECT_EQ(zfx_oserror(ZFX_DATA_FILE, nullptr, 0), ZFX_OSERROR_AMBIGUOUS);
  EXPECT_EQ(reason_text(ZFX_DATA_FILE), "more than one file matches the name without regard to letter case");
  // A base name too long to open; a text cut to fit.
  std::strcpy(zfx_file, path(std::string(123 - dir_.size(), 'A')).c_str());
  EXPECT_EQ(zfx_open(0), ZFX_OPEN_NO_HEADER_FILE);
  EXPECT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_FAILED);
  EXPECT_EQ(zfx_oserror(ZFX_HEADER_MAP, nullptr, 0), ZFX_OSERROR_TOO_LONG);
  char small[5];
  EXPECT_EQ(zfx_oserror(ZFX_HEADER_FILE, small, sizeof small), ZFX_OSERROR_TOO_LONG);
  EXPECT_STREQ(small, "the ");
  EXPECT_EQ(zfx_oserror(99, small, sizeof small), ZFX_OSERROR_NONE);
  EXPECT_STREQ(small, "");
}

TEST_F(ReadOnlyTest, ReadOnlyLocksKeepAddersOutAcrossProcesses) {
  make_base();
  base_files before = read_base_files(dir_);
  // Another process opens the base for reading only and holds the status
  // lock and the header lock of message 1.
  uint32_t first_header = ZFX_STATUS_REGION_LEN;
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);  // opening checks the base under the status lock
  holder reader = start_holder([&] {
    refuse_writing(EROFS);
    message m = {};
    m.index.header_offset = first_header;
    if (zfx_open(0) != ZFX_OPEN_OK || zfx_access(ZFX_HEADER_FILE) != ZFX_ACCESS_READ_ONLY ||
        zfx_lockzfxhdr(0) != ZFX_LOCK_OK || zfx_lockmsghdr(m, 0) != ZFX_LOCK_OK)
      _exit(9);
  });
  ASSERT_EQ(zfx_access(ZFX_HEADER_FILE), ZFX_ACCESS_READ_WRITE);
  EXPECT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_TIMEOUT);
  message m = {};
  m.index.header_offset = first_header;
  EXPECT_EQ(zfx_lockmsghdr(m, 0), ZFX_LOCK_TIMEOUT);
  post_spec p;
  p.from = "Bo";
  p.to = "All";
  p.subject = "kept out";
  p.body = "nothing";
  post_outcome o = post_message(p, 1);
  EXPECT_EQ(o.stage, POST_LOCK);
  EXPECT_TRUE(post_timed_out(o));
  EXPECT_EQ(first_difference(read_base_files(dir_), before), "");

  // Other readers share the locks meanwhile (their open takes the status
  // lock too).
  EXPECT_EQ(in_child([&] {
              refuse_writing(EACCES);
              message h = {};
              h.index.header_offset = first_header;
              return zfx_open(0) == ZFX_OPEN_OK && zfx_lockzfxhdr(0) == ZFX_LOCK_OK && zfx_lockmsghdr(h, 0) == ZFX_LOCK_OK
                         ? 0
                         : 1;
            }),
            0);
  release(reader);
  EXPECT_EQ(post_message(p, 0).stage, POST_DONE);
}

TEST_F(ReadOnlyTest, ReadOnlyMapDeniesWritersOnly) {
  make_base();
  std::string map = file("ZDA");
  // A reader holds the data map for reading only.
  holder reader = start_holder([] {
    refuse_writing(EACCES);
    if (zfx_open(0) != ZFX_OPEN_OK || zfx_open_da(0) != ZFX_EXCLUSIVE_OK || zfx_access(ZFX_DATA_MAP) != ZFX_ACCESS_READ_ONLY)
      _exit(9);
  });
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  EXPECT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_IN_USE);  // an allocator waits
  EXPECT_EQ(in_child([] {
              refuse_writing(EACCES);
              return zfx_open(0) == ZFX_OPEN_OK && zfx_open_da(0) == ZFX_EXCLUSIVE_OK ? 0 : 1;
            }),
            0);  // another reader does not
  release(reader);

  // While a writer holds it, a reader waits.
  ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
  EXPECT_EQ(in_child([] {
              refuse_writing(EACCES);
              return zfx_open(0) == ZFX_OPEN_OK ? -zfx_open_da(0) : 100;
            }),
            -ZFX_EXCLUSIVE_IN_USE);
  EXPECT_EQ(zfx_close_da(), ZFX_CLOSE_OK);
}

TEST_F(ReadOnlyTest, InitBaseTellsWhatItCouldNotRemove) {
  make_base();
  ASSERT_TRUE(file_exists(file("ZHA")));
  write_file(file("ZCH"), bytes{1, 0, 0, 0});
  zp_posix.unlink = [](const char* path) {
    std::string p = path;
    if (p.size() > 4 && p.substr(p.size() - 4) == ".ZHA") {
      errno = EACCES;
      return -1;
    }
    return zp_posix_defaults.unlink(path);
  };
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  EXPECT_EQ(zfx_initbase(0, 0, 0, 0, 0), ZFX_INIT_OK);
  EXPECT_TRUE(file_exists(file("ZHA")));
  EXPECT_FALSE(file_exists(file("ZDA")));
  EXPECT_FALSE(file_exists(file("ZCH")));
  EXPECT_EQ(zfx_oserror(ZFX_HEADER_MAP, nullptr, 0), EACCES);
  EXPECT_EQ(reason_text(ZFX_HEADER_MAP), "Permission denied");
  EXPECT_EQ(zfx_oserror(ZFX_DATA_MAP, nullptr, 0), ZFX_OSERROR_NONE);
  EXPECT_EQ(zfx_oserror(ZFX_HISTORY_FILE, nullptr, 0), ZFX_OSERROR_NONE);
  // Nothing to remove is no failure.
  zp_posix.unlink = zp_posix_defaults.unlink;
  EXPECT_EQ(zfx_initbase(0, 0, 0, 0, 0), ZFX_INIT_OK);
  EXPECT_EQ(zfx_oserror(ZFX_HEADER_MAP, nullptr, 0), ZFX_OSERROR_NONE);
  EXPECT_EQ(zfx_oserror(ZFX_DATA_MAP, nullptr, 0), ZFX_OSERROR_NONE);
}

TEST_F(ReadOnlyTest, LookupFindsFilesAsOpensDo) {
  ASSERT_EQ(mkdir(path("Areas").c_str(), 0777), 0);
  write_file(path("Areas/Mail.zhd"), {});
  write_file(path("Areas/two.x"), {});
  write_file(path("Areas/TWO.X"), {});
  struct row {
    std::string name;
    int16_t expected;
    std::string found;
  } rows[] = {
      {path("Areas/Mail.zhd"), ZFX_LOOKUP_FOUND, path("Areas/Mail.zhd")},
      {path("AREAS/MAIL.ZHD"), ZFX_LOOKUP_FOUND, path("Areas/Mail.zhd")},
      {path("areas/NEW.ZHD"), ZFX_LOOKUP_MISSING, path("Areas/NEW.ZHD")},
      {path("areas/two.x"), ZFX_LOOKUP_FOUND, path("Areas/two.x")},  // an exact match wins
      {path("areas/Two.x"), ZFX_LOOKUP_AMBIGUOUS, ""},
  };
  for (const row& r : rows) {
    char out[256];
    EXPECT_EQ(zfx_lookup(r.name.c_str(), out, sizeof out), r.expected) << r.name;
    if (!r.found.empty()) {
      EXPECT_EQ(std::string(out), r.found) << r.name;
    }
  }
  char tiny[8];
  EXPECT_EQ(zfx_lookup(path("Areas/Mail.zhd").c_str(), tiny, sizeof tiny), ZFX_LOOKUP_TOO_LONG);
  EXPECT_FALSE(file_exists(path("Areas/NEW.ZHD")));  // nothing is created
}

}  // namespace
#endif
