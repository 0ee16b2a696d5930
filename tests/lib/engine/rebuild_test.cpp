// The rebuild on a handle: what a run that stops before it changes anything
// records and leaves behind, the files an open of missing ones creates and
// removes again, and a run that goes through but cannot write everything.
// How it rebuilds, byte for byte, is tested through reknit (tests/tool/),
// against which tests/tool/runs_test.cpp holds it.
#ifndef _WIN32
#include <fcntl.h>
#endif

#include <functional>

#include "engine_test.h"
#ifndef _WIN32
#include "platform/posix/syscalls.h"
#endif

namespace {

class HandleRebuildTest : public BaseTest {
 protected:
  // A base of two messages, the first deleted.
  void make_base() {
    zfx_base* b = nullptr;
    ASSERT_EQ(zfx_base_create(base().c_str(), nullptr, &b), ZFX_OK);
    std::string body = "body";
    zfx_post_fields p = post_of("Ann", "All", "one", body);
    ASSERT_EQ(zfx_post(b, &p, nullptr), ZFX_OK);
    p.subject = "two";
    ASSERT_EQ(zfx_post(b, &p, nullptr), ZFX_OK);
    ASSERT_EQ(zfx_delete(b, 1, 0), ZFX_OK);
    ASSERT_EQ(zfx_base_close(b), ZFX_OK);
  }
  // Opens the base as reknit does, retrying nothing.
  zfx_base* open_as_found(int read_only = 0) {
    zfx_options o;
    zfx_options_default(&o);
    o.retry_time = 0;
    o.open_missing = 1;
    o.read_only = read_only;
    zfx_base* b = nullptr;
    EXPECT_EQ(zfx_base_open(base().c_str(), &o, &b), read_only ? ZFX_E_ARGUMENT : ZFX_OK) << failure_line(nullptr);
    return b;
  }
};

TEST_F(HandleRebuildTest, AHealthyBaseIsRebuiltWithItsCounts) {
  make_base();
  zfx_base* b = open_as_found();
  ASSERT_NE(b, nullptr);
  zfx_rebuild_result r;
  ASSERT_EQ(zfx_rebuild(b, nullptr, &r), ZFX_OK) << failure_line(b);
  EXPECT_EQ(r.indexed, 1u);
  EXPECT_EQ(r.deleted, 1u);
  EXPECT_EQ(r.unreadable + r.unwritten, 0u);
  EXPECT_EQ(r.put_status, ZFX_STATUS_OK);
  EXPECT_EQ(r.close_ha + r.close_da, ZFX_CLOSE_OK);
  // The handle stays open and usable: the one message left is number 1.
  zfx_msg m;
  ASSERT_EQ(zfx_read(b, 1, &m), ZFX_OK);
  EXPECT_STREQ(m.record.subject, "two");
  zfx_msg_release(&m);
  EXPECT_EQ(zfx_base_close(b), ZFX_OK);
  EXPECT_EQ(zfx_rebuild(nullptr, nullptr, nullptr), ZFX_E_ARGUMENT);
}

// Each way a run stops before it changes anything: the code, the step the
// failure record names, and the files as they were, those that the open
// or the run created by opening them gone again.
TEST_F(HandleRebuildTest, ARunThatStopsChangesNothingAndLeavesNothingItCreated) {
  struct stop {
    const char* what;
    std::function<void()> make;     // the files before the open
    std::function<holder()> hold;   // another program's hold after the open, or none
    int16_t code;
    std::string failure;            // the record's line after "rebuild: ", up to the system's text
  };
  std::string data_map = file("ZDA");
  const std::vector<stop> stops = {
      {"no base at all", [] {}, nullptr, ZFX_E_DAMAGED,
       "the base's status cannot be read (ZFX_E_DAMAGED (-220); zfx_getstatus returned ZFX_STATUS_FAILED (1)): " +
           file("ZHD")},
      {"a header file one byte short of the status",
       [this] { write_file(file("ZHD"), slice(base_prefix(new_status()), 0, ZFX_STATUS_REGION_LEN - 1)); }, nullptr,
       ZFX_E_DAMAGED,
       "the base's status cannot be read (ZFX_E_DAMAGED (-220); zfx_getstatus returned ZFX_STATUS_FAILED (1)): " +
           file("ZHD")},
      {"the status lock held elsewhere", [this] { make_base(); }, [] { return hold_status_elsewhere(); }, ZFX_E_LOCKED,
       "the base is locked by another program (ZFX_E_LOCKED (-207); zfx_lockzfxhdr returned ZFX_LOCK_TIMEOUT (-1)): " +
           file("ZHD")},
      {"the data map held elsewhere, the header map missing",
       [this] {
         make_base();
         unlink(file("ZHA").c_str());
       },
       [&] { return hold_open_elsewhere(data_map, ZP_DENY_RW); }, ZFX_E_IN_USE,
       "a file of the base is held by another program (ZFX_E_IN_USE (-208); zfx_open_da returned "
       "ZFX_EXCLUSIVE_IN_USE (-2)): " + file("ZDA")},
  };
  for (const stop& s : stops) {
    SCOPED_TRACE(s.what);
    for (const std::string& ext : base_extensions()) unlink(file(ext.c_str()).c_str());
    s.make();
    base_files before = read_base_files(dir_);
    zfx_base* b = open_as_found();
    ASSERT_NE(b, nullptr);
    holder h;
    if (s.hold) h = s.hold();
    EXPECT_EQ(zfx_rebuild(b, nullptr, nullptr), s.code);
    std::string line = failure_line(b);
    EXPECT_EQ(line.substr(0, s.failure.size() + 9), "rebuild: " + s.failure);
    if (s.hold) release(h);
    EXPECT_EQ(zfx_base_close(b), ZFX_OK);
    EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");
  }
}

// The files an open of missing ones creates stay only once a rebuild on the
// handle changed the base; a handle opened so and closed leaves none, and
// a handle opened read-only cannot open so.
TEST_F(HandleRebuildTest, FilesCreatedByTheOpenStayOnlyWithARebuild) {
  write_file(file("ZHD"), base_prefix(new_status()));
  base_files before = read_base_files(dir_);
  EXPECT_EQ(open_as_found(1), nullptr);
  zfx_base* b = open_as_found();
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(file_exists(file("ZDT")));
  EXPECT_EQ(zfx_base_close(b), ZFX_OK);
  EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");

  b = open_as_found();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(zfx_rebuild(b, nullptr, nullptr), ZFX_OK) << failure_line(b);
  EXPECT_EQ(zfx_base_close(b), ZFX_OK);
  for (const char* ext : {"ZDT", "ZID", "ZDA"}) EXPECT_EQ(file_size(file(ext)), 0) << ext;
  EXPECT_EQ(file_size(file("ZHA")), 1);
}

TEST_F(HandleRebuildTest, AHandleOpenedReadOnlyIsRefused) {
  make_base();
  base_files before = read_base_files(dir_);
  zfx_options o;
  zfx_options_default(&o);
  o.read_only = 1;
  zfx_base* b = nullptr;
  ASSERT_EQ(zfx_base_open(base().c_str(), &o, &b), ZFX_OK);
  EXPECT_EQ(zfx_rebuild(b, nullptr, nullptr), ZFX_E_READ_ONLY);
  EXPECT_EQ(zfx_last_failure(b)->step, ZFX_OP_NONE);
  zfx_base_close(b);
  EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");
}

#ifndef _WIN32
// Failing system calls are put in place on POSIX systems only.

// The status's write at the end fails: the run went through and says so
// with its own code, the step and its line in the listing; the next run
// makes the base whole.
TEST_F(HandleRebuildTest, ARunThatCannotWriteEverythingIsIncomplete) {
  make_base();
  zfx_base* b = open_as_found();
  ASSERT_NE(b, nullptr);
  zp_posix.pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
    if (at == ZFX_STATUS_OFFSET && n == ZFX_BASE_STATUS_LEN) {
      errno = EIO;
      return -1;
    }
    return zp_posix_defaults.pwrite(fd, buf, n, at);
  };
  std::string listing;
  zfx_rebuild_options o = {};
  o.listing = [](void* context, const char* text, size_t length) {
    static_cast<std::string*>(context)->append(text, length);
  };
  o.context = &listing;
  zfx_rebuild_result r;
  int16_t code = zfx_rebuild(b, &o, &r);
  zp_posix.pwrite = zp_posix_defaults.pwrite;
  EXPECT_EQ(code, ZFX_E_INCOMPLETE);
  EXPECT_EQ(r.put_status, ZFX_STATUS_FAILED);
  EXPECT_EQ(r.indexed, 1u);
  EXPECT_EQ(zfx_last_failure(b)->step, ZFX_OP_PUTSTATUS);
  EXPECT_EQ(zfx_last_failure(b)->step_code, ZFX_STATUS_FAILED);
  const std::string end = "\nDone.\n\nzfx_putstatus returned 1\n";
  ASSERT_GE(listing.size(), end.size());
  EXPECT_EQ(listing.substr(listing.size() - end.size()), end);
  EXPECT_EQ(zfx_rebuild(b, &o, &r), ZFX_OK) << failure_line(b);
  base_status st;
  ASSERT_EQ(zfx_base_status(b, &st), ZFX_OK);
  EXPECT_EQ(+st.message_count, 1u);
  zfx_base_close(b);
}
#endif

}  // namespace
