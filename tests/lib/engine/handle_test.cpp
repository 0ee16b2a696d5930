// A base's handle: opening without creating, creating without leaving
// anything behind, several handles at once in one process and on several
// threads, and the failure record.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "engine_test.h"
#ifndef _WIN32
#include "syscall_guard.h"
#endif

namespace {

class HandleTest : public BaseTest {};

TEST_F(HandleTest, OpenRefusesAMissingBaseAndCreatesNothing) {
  zfx_base* b = reinterpret_cast<zfx_base*>(1);
  EXPECT_EQ(zfx_base_open(base().c_str(), nullptr, &b), ZFX_E_NO_BASE);
  EXPECT_EQ(b, nullptr);
  // No handle is left to hold the record: the thread keeps it.
  EXPECT_EQ(failure_line(nullptr), "open: there is no base of that name (ZFX_E_NO_BASE (-202)): " + file("ZHD"));
  for (const std::string& ext : base_extensions()) EXPECT_FALSE(file_exists(file(ext.c_str()))) << ext;

  zfx_options o;
  zfx_options_default(&o);
  o.create = 1;
  ASSERT_EQ(zfx_base_open(base().c_str(), &o, &b), ZFX_OK);
  EXPECT_STREQ(zfx_base_name(b), base().c_str());
  base_status st;
  ASSERT_EQ(zfx_base_status(b, &st), ZFX_OK);
  EXPECT_EQ(+st.message_count, 0u);
  EXPECT_EQ(+st.headers_start, ZFX_STATUS_REGION_LEN);
  EXPECT_EQ(zfx_base_close(b), ZFX_OK);
  EXPECT_EQ(file_size(file("ZHD")), ZFX_STATUS_REGION_LEN);
}

TEST_F(HandleTest, NamesThatCannotBeABaseAreRefused) {
  zfx_base* b = nullptr;
  std::string long_name(ZFX_NAME_MAX + 1, 'x');
  for (const char* name : {"", long_name.c_str()}) {
    EXPECT_EQ(zfx_base_open(name, nullptr, &b), ZFX_E_NAME) << name;
    EXPECT_EQ(zfx_base_create(name, nullptr, &b), ZFX_E_NAME) << name;
  }
  EXPECT_EQ(zfx_base_open(nullptr, nullptr, &b), ZFX_E_NAME);
  EXPECT_EQ(zfx_base_open(base().c_str(), nullptr, nullptr), ZFX_E_ARGUMENT);
}

TEST_F(HandleTest, CreateRefusesAnExistingBaseUnlessForced) {
  zfx_base* b = nullptr;
  ASSERT_EQ(zfx_base_create(base().c_str(), nullptr, &b), ZFX_OK);
  ASSERT_EQ(zfx_post(b, nullptr, nullptr), ZFX_E_ARGUMENT);
  std::string body = "body";
  zfx_post_fields p = post_of("Ann", "All", "kept?", body);
  ASSERT_EQ(zfx_post(b, &p, nullptr), ZFX_OK);
  zfx_base_close(b);
  base_files before = read_base_files(dir_);

  EXPECT_EQ(zfx_base_create(base().c_str(), nullptr, &b), ZFX_E_EXISTS);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");

  zfx_options o;
  zfx_options_default(&o);
  o.force = 1;
  ASSERT_EQ(zfx_base_create(base().c_str(), &o, &b), ZFX_OK);
  base_status st;
  ASSERT_EQ(zfx_base_status(b, &st), ZFX_OK);
  EXPECT_EQ(+st.message_count, 0u);
  zfx_base_close(b);
}

// The data file's name is a folder: the create fails at opening it, and the
// header file it had made by then is gone again.
TEST_F(HandleTest, AFailedCreateLeavesNoFileBehind) {
  ASSERT_EQ(mkdir(file("ZDT").c_str(), 0755), 0);
  zfx_base* b = nullptr;
  EXPECT_EQ(zfx_base_create(base().c_str(), nullptr, &b), ZFX_E_IO);
  EXPECT_EQ(b, nullptr);
  EXPECT_FALSE(file_exists(file("ZHD")));
  EXPECT_FALSE(file_exists(file("ZID")));

  // In a folder that is not there, nothing at all; the reason is the system's.
  std::string nowhere = path("no/such/folder/BASE");
  EXPECT_EQ(zfx_base_create(nowhere.c_str(), nullptr, &b), ZFX_E_IO);
  EXPECT_EQ(zfx_last_failure(nullptr)->operation, ZFX_OP_BASE_CREATE);
  EXPECT_EQ(zfx_last_failure(nullptr)->step, ZFX_OP_OPEN);
  EXPECT_NE(zfx_last_failure(nullptr)->os_error, 0);
#ifndef _WIN32
  EXPECT_STREQ(zfx_last_failure(nullptr)->os_text, "No such file or directory");
#endif
}

#ifndef _WIN32
// Removals of files whose names end with one of these are refused.
std::vector<std::string> unremovable;
int refuse_unlink(const char* path) {
  std::string name = path;
  for (const std::string& ext : unremovable) {
    if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      errno = EACCES;
      return -1;
    }
  }
  return zp_posix_defaults.unlink(path);
}

// A forced create that the system does not let remove a map or the history
// file of the old base makes the base empty all the same, hands back the
// open handle, and fails naming the first file left with the system's
// reason.
TEST_F(HandleTest, ACreateNamesAMapItCouldNotRemove) {
  struct left_case {
    std::vector<std::string> refused;
    int16_t code;
    int file;  // the file named, or -1
  };
  const std::vector<left_case> cases = {
      {{".ZDA", ".ZHA", ".ZCH"}, ZFX_E_IO, ZFX_DATA_MAP},
      {{".ZHA"}, ZFX_E_IO, ZFX_HEADER_MAP},
      {{".ZCH"}, ZFX_E_IO, ZFX_HISTORY_FILE},
      {{}, ZFX_OK, -1},
  };
  zfx_options o;
  zfx_options_default(&o);
  o.create = 1;  // the old base, the first time
  o.force = 1;
  for (const left_case& c : cases) {
    SCOPED_TRACE(c.refused.empty() ? "none refused" : c.refused[0]);
    zfx_base* b = nullptr;
    ASSERT_EQ(zfx_base_open(base().c_str(), &o, &b), ZFX_OK);
    std::string body = "kept?";
    zfx_post_fields p = post_of("Ann", "All", "old", body);
    ASSERT_EQ(zfx_post(b, &p, nullptr), ZFX_OK);
    zfx_base_close(b);
    ASSERT_EQ(zfx_addhistory(5, 1, 0), ZFX_HISTORY_RECORDED);
    zfx_close();
    for (const char* ext : {"ZDA", "ZHA", "ZCH"}) ASSERT_TRUE(file_exists(file(ext))) << ext;

    int16_t r;
    {
      syscall_guard calls;
      unremovable = c.refused;
      zp_posix.unlink = refuse_unlink;
      r = zfx_base_create(base().c_str(), &o, &b);
    }
    EXPECT_EQ(r, c.code);
    ASSERT_NE(b, nullptr);
    const zfx_failure* f = zfx_last_failure(b);
    if (c.file < 0) {
      EXPECT_EQ(f->operation, ZFX_OP_NONE);
    } else {
      EXPECT_EQ(f->operation, ZFX_OP_BASE_CREATE);
      EXPECT_EQ(f->code, ZFX_E_IO);
      EXPECT_EQ(f->file, c.file);
      EXPECT_EQ(f->path, file(zfx_fileext(c.file)));
      EXPECT_EQ(f->os_error, EACCES);
      EXPECT_STREQ(f->os_text, std::strerror(EACCES));
    }
    // The base is empty and open all the same.
    base_status st;
    ASSERT_EQ(zfx_base_status(b, &st), ZFX_OK);
    EXPECT_EQ(st.message_count, 0u);
    EXPECT_EQ(file_size(file("ZHD")), ZFX_STATUS_REGION_LEN);
    EXPECT_EQ(file_size(file("ZDT")), 0);
    zfx_msg m;
    EXPECT_EQ(zfx_read(b, 1, &m), ZFX_E_NO_MESSAGE);
    EXPECT_EQ(zfx_base_close(b), ZFX_OK);
    for (const char* ext : {"ZDA", "ZHA", "ZCH"}) {
      bool refused = false;
      for (const std::string& e : c.refused) refused = refused || e == std::string(".") + ext;
      EXPECT_EQ(file_exists(file(ext)), refused) << ext;
      unlink(file(ext).c_str());
    }
  }
}
#endif

TEST_F(HandleTest, TwoBasesOpenAtOnceKeepTheirOwnMessages) {
  std::string other = path("OTHER");
  zfx_base* a = nullptr;
  zfx_base* c = nullptr;
  ASSERT_EQ(zfx_base_create(base().c_str(), nullptr, &a), ZFX_OK);
  ASSERT_EQ(zfx_base_create(other.c_str(), nullptr, &c), ZFX_OK);
  for (int i = 0; i < 5; i++) {
    std::string to_a = "a" + std::to_string(i), to_c = "c" + std::to_string(i);
    zfx_post_fields p = post_of("Ann", "All", "to A", to_a);
    zfx_post_fields q = post_of("Bo", "All", "to C", to_c);
    uint32_t na = 0, nc = 0;
    ASSERT_EQ(zfx_post(a, &p, &na), ZFX_OK);
    ASSERT_EQ(zfx_post(c, &q, &nc), ZFX_OK);
    EXPECT_EQ(na, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(nc, static_cast<uint32_t>(i + 1));
  }
  // The current-base interface beside them is another handle again.
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
  base_status st;
  ASSERT_EQ(zfx_getstatus(&st), ZFX_STATUS_OK);
  EXPECT_EQ(+st.message_count, 5u);
  zfx_unlockzfxhdr();
  zfx_close();

  zfx_msg m;
  ASSERT_EQ(zfx_read(a, 3, &m), ZFX_OK);
  EXPECT_STREQ(m.record.subject, "to A");
  EXPECT_EQ(body_of(m), "a2");
  zfx_msg_release(&m);
  ASSERT_EQ(zfx_read(c, 3, &m), ZFX_OK);
  EXPECT_EQ(body_of(m), "c2");
  zfx_msg_release(&m);
  zfx_base_close(a);
  zfx_base_close(c);
}

// Four threads post to four bases at once, each through its own handle;
// a fifth handle on the first base reads alongside. Nothing is lost and
// every base reads back in order.
TEST_F(HandleTest, FourThreadsPostToFourBasesAtOnce) {
  constexpr int BASES = 4, POSTS = 150;
  std::vector<std::string> names;
  for (int k = 0; k < BASES; k++) names.push_back(path("B" + std::to_string(k)));
  std::vector<int16_t> failed(BASES, ZFX_OK);
  std::vector<std::thread> threads;
  for (int k = 0; k < BASES; k++) {
    threads.emplace_back([&, k] {
      zfx_options o;
      zfx_options_default(&o);
      o.create = 1;
      zfx_base* b = nullptr;
      int16_t r = zfx_base_open(names[k].c_str(), &o, &b);
      for (int i = 0; i < POSTS && r == ZFX_OK; i++) {
        std::string body = "base " + std::to_string(k) + " post " + std::to_string(i);
        zfx_post_fields p = post_of("Ann", "All", "threads", body);
        r = zfx_post(b, &p, nullptr);
      }
      failed[k] = r;
      zfx_base_close(b);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < BASES; k++) {
    ASSERT_EQ(failed[k], ZFX_OK) << k;
    zfx_base* b = nullptr;
    ASSERT_EQ(zfx_base_open(names[k].c_str(), nullptr, &b), ZFX_OK);
    zfx_cursor* c = nullptr;
    ASSERT_EQ(zfx_cursor_open(b, ZFX_CURSOR_BODIES, &c), ZFX_OK);
    zfx_msg m;
    int i = 0;
    for (int16_t r; (r = zfx_cursor_next(c, &m)) == ZFX_OK; i++) {
      EXPECT_EQ(+m.record.header.number, static_cast<uint32_t>(i + 1));
      EXPECT_EQ(body_of(m), "base " + std::to_string(k) + " post " + std::to_string(i));
      zfx_msg_release(&m);
    }
    EXPECT_EQ(i, POSTS) << k;
    zfx_cursor_close(c);
    zfx_base_close(b);
  }
}

// Two handles on one base lock against each other as two programs do; so
// do a handle and another process.
TEST_F(HandleTest, TwoHandlesOnOneBaseLockAgainstEachOther) {
  zfx_base* a = nullptr;
  ASSERT_EQ(zfx_base_create(base().c_str(), nullptr, &a), ZFX_OK);
  zfx_options o;
  zfx_options_default(&o);
  o.retry_time = 0;
  zfx_base* c = nullptr;
  ASSERT_EQ(zfx_base_open(base().c_str(), &o, &c), ZFX_OK);
  std::string body = "x";
  zfx_post_fields p = post_of("Ann", "All", "waits", body);

  ASSERT_EQ(zb_lockzfxhdr(a, 0), ZFX_LOCK_OK);
  EXPECT_EQ(zfx_post(c, &p, nullptr), ZFX_E_LOCKED);
  EXPECT_EQ(failure_line(c),
            "post: the base is locked by another program (ZFX_E_LOCKED (-207); zfx_lockzfxhdr returned "
            "ZFX_LOCK_TIMEOUT (-1)): " +
                file("ZHD"));
  ASSERT_EQ(zb_unlockzfxhdr(a), ZFX_LOCK_OK);
  EXPECT_EQ(zfx_post(c, &p, nullptr), ZFX_OK);

  holder h = hold_status_elsewhere();
  EXPECT_EQ(zfx_post(c, &p, nullptr), ZFX_E_LOCKED);
  zfx_msg m;
  EXPECT_EQ(zfx_read(c, 1, &m), ZFX_E_LOCKED);
  release(h);
  EXPECT_EQ(zfx_post(c, &p, nullptr), ZFX_OK);
  zfx_base_close(a);
  zfx_base_close(c);
}

TEST(FailureTest, ARecordNamesTheOperationTheStepAndTheSystemsReason) {
  zfx_base* b = nullptr;
  EXPECT_EQ(zfx_last_failure(b)->operation, ZFX_OP_NONE);
  char text[64];
  zfx_failure_text(zfx_last_failure(b), text, sizeof text);
  EXPECT_STREQ(text, "no failure");

  zfx_failure f = {};
  f.operation = ZFX_OP_POST;
  f.code = ZFX_E_READ_ONLY;
  f.step = ZFX_OP_OPEN_HA;
  f.step_code = ZFX_EXCLUSIVE_FAILED;
  f.file = ZFX_HEADER_MAP;
  std::strcpy(f.path, "BASE.ZHA");
  std::strcpy(f.os_text, "Permission denied");
  char line[300];
  size_t n = zfx_failure_text(&f, line, sizeof line);
  const char* want =
      "post: the base may only be read (ZFX_E_READ_ONLY (-209); zfx_open_ha returned ZFX_EXCLUSIVE_FAILED (-1)): "
      "BASE.ZHA: Permission denied";
  EXPECT_STREQ(line, want);
  EXPECT_EQ(n, std::strlen(want));
  // Cut to fit, always ended.
  char small[10];
  EXPECT_EQ(zfx_failure_text(&f, small, sizeof small), n);
  EXPECT_STREQ(small, "post: the");
}

}  // namespace
