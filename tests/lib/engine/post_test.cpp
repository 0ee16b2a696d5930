// Posting, reading and deleting through a handle: the keys a rebuild would
// make, refusals that change nothing, bases that may only be read, and the
// blocks a deletion gives back.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_test.h"
#ifndef _WIN32
#include "syscall_guard.h"
#endif

namespace {

class PostTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    ASSERT_EQ(zfx_base_create(base().c_str(), nullptr, &b_), ZFX_OK);
  }
  void TearDown() override {
    zfx_base_close(b_);
    BaseTest::TearDown();
  }
  uint32_t post(const char* subject, const std::string& body) {
    zfx_post_fields p = post_of("Ann", "All", subject, body);
    uint32_t n = 0;
    EXPECT_EQ(zfx_post(b_, &p, &n), ZFX_OK) << failure_line(b_);
    return n;
  }
  zfx_base* b_ = nullptr;
#ifndef _WIN32
  syscall_guard guard_;
#endif
};

TEST_F(PostTest, APostReadsBackWholeAndADeleteMarksIt) {
  std::string body = "at noon\nin the hall";
  zfx_post_fields p = post_of("Anna Berg", "Bo", "Meeting", body);
  p.from_number = "17";
  p.to_number = "4";
  p.attr = 0x0001;
  uint32_t n = 0;
  ASSERT_EQ(zfx_post(b_, &p, &n), ZFX_OK);
  EXPECT_EQ(n, 1u);

  zfx_msg m;
  ASSERT_EQ(zfx_read(b_, 1, &m), ZFX_OK);
  EXPECT_STREQ(m.record.from, "Anna Berg");
  EXPECT_STREQ(m.record.to, "Bo");
  EXPECT_STREQ(m.record.subject, "Meeting");
  EXPECT_STREQ(m.record.from_number, "17");
  EXPECT_STREQ(m.record.to_number, "4");
  EXPECT_EQ(+m.record.header.index_time, 1700000000u);
  EXPECT_EQ(+m.record.index.attr, 0x0001);
  EXPECT_EQ(body_of(m), "at noon\nin the hall");
  EXPECT_EQ(m.body[m.body_length], 0);
  zfx_msg_release(&m);
  EXPECT_EQ(m.body, nullptr);

  EXPECT_EQ(zfx_read(b_, 2, &m), ZFX_E_NO_MESSAGE);
  EXPECT_EQ(zfx_read(b_, 0, &m), ZFX_E_NO_MESSAGE);

  ASSERT_EQ(zfx_delete(b_, 1, 0), ZFX_OK);
  ASSERT_EQ(zfx_read(b_, 1, &m), ZFX_OK);  // still there, marked
  EXPECT_TRUE(m.record.index.attr & MSG_DELETED);
  EXPECT_TRUE(m.record.header.attr & MSG_DELETED);
  zfx_msg_release(&m);
  EXPECT_EQ(zfx_delete(b_, 1, 0), ZFX_E_DELETED);
  EXPECT_EQ(zfx_delete(b_, 9, 0), ZFX_E_NO_MESSAGE);
}

// Whatever the texts, the index a post writes is the one a rebuild writes
// for the same headers, in both key modes.
TEST_F(PostTest, TheKeysAreTheOnesARebuildMakes) {
  struct mode_case {
    uint16_t mode;
    std::vector<std::string> reknit_args;
  };
  for (const mode_case& c : {mode_case{ZFX_KEYS_BOARD, {"BASE"}}, mode_case{ZFX_KEYS_MAIL, {"/M", "BASE"}}}) {
    zfx_base_close(b_);
    zfx_options o;
    zfx_options_default(&o);
    o.force = 1;
    o.key_mode = c.mode;
    ASSERT_EQ(zfx_base_create(base().c_str(), &o, &b_), ZFX_OK);
    const char* subjects[] = {"Hello", "Re: Hello", "RE:  re:hello", "", "MiXeD CaSe", "Re:"};
    int i = 0;
    for (const char* s : subjects) {
      std::string body = "body";
      zfx_post_fields p = post_of(i % 2 ? "Anna" : "ANNA", i % 3 ? "All" : "bo", s, body);
      std::string from = std::to_string(100 + i), to = std::to_string(70000 + i);
      p.from_number = from.c_str();
      p.to_number = i == 2 ? nullptr : to.c_str();
      ASSERT_EQ(zfx_post(b_, &p, nullptr), ZFX_OK) << failure_line(b_);
      i++;
    }
    bytes index = read_file(file("ZID"));
    run_result r = run_reknit(c.reknit_args, dir_);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(read_file(file("ZID")), index) << c.mode;
  }
}

// Every refusal is found before anything is taken or written.
TEST_F(PostTest, ARefusedPostChangesNothing) {
  post("first", "one");
  struct refusal {
    const char* what;
    int16_t code;
    std::function<holder()> hold;  // another program's hold, or none
    zfx_post_fields post;
  };
  std::string long_subject(70000, 's');
  std::string body = "body";
  zfx_post_fields fine = post_of("Ann", "All", "fine", body);
  zfx_post_fields no_subject = fine;
  no_subject.subject = nullptr;
  zfx_post_fields too_long = fine;
  too_long.subject = long_subject.c_str();
  std::string header_map = file("ZHA"), data_map = file("ZDA");
  std::vector<refusal> cases = {
      {"no subject", ZFX_E_INVALID, nullptr, no_subject},
      {"a subject longer than a header", ZFX_E_TOO_LONG, nullptr, too_long},
      {"the status lock held elsewhere", ZFX_E_LOCKED, [] { return hold_status_elsewhere(); }, fine},
      {"the header map held elsewhere", ZFX_E_IN_USE, [&] { return hold_open_elsewhere(header_map, ZP_DENY_RW); }, fine},
      {"the data map held elsewhere", ZFX_E_IN_USE, [&] { return hold_open_elsewhere(data_map, ZP_DENY_RW); }, fine},
  };
  zfx_base_close(b_);
  zfx_options o;
  zfx_options_default(&o);
  o.retry_time = 0;
  ASSERT_EQ(zfx_base_open(base().c_str(), &o, &b_), ZFX_OK);
  for (refusal& c : cases) {
    base_files before = read_base_files(dir_);
    holder h;
    if (c.hold) h = c.hold();
    EXPECT_EQ(zfx_post(b_, &c.post, nullptr), c.code) << c.what << ": " << failure_line(b_);
    if (c.hold) release(h);
    EXPECT_EQ(first_difference(before, read_base_files(dir_)), "") << c.what;
  }
  // A handle opened read-only refuses too, and so does every change.
  zfx_base_close(b_);
  o.read_only = 1;
  ASSERT_EQ(zfx_base_open(base().c_str(), &o, &b_), ZFX_OK);
  base_files before = read_base_files(dir_);
  EXPECT_EQ(zfx_post(b_, &fine, nullptr), ZFX_E_READ_ONLY);
  EXPECT_EQ(zfx_delete(b_, 1, 1), ZFX_E_READ_ONLY);
  EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");
  zfx_msg m;
  ASSERT_EQ(zfx_read(b_, 1, &m), ZFX_OK);
  zfx_msg_release(&m);
}

#ifndef _WIN32
// Where the system lets the base be read but not written, a post and a
// delete are refused before any change, naming the file and the reason.
// (The system-call table decides it, so that the superuser is refused too.)
int refusing_open(const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return -1;
  }
  return zp_posix_defaults.open(path, flags, mode);
}

TEST_F(PostTest, ABaseThatMayOnlyBeReadIsRefusedBeforeAnyChange) {
  post("first", "one");
  zfx_base_close(b_);
  base_files before = read_base_files(dir_);
  zp_posix.open = refusing_open;
  ASSERT_EQ(zfx_base_open(base().c_str(), nullptr, &b_), ZFX_OK);
  std::string two = "two";
  zfx_post_fields p = post_of("Ann", "All", "second", two);
  EXPECT_EQ(zfx_post(b_, &p, nullptr), ZFX_E_READ_ONLY);
  EXPECT_EQ(failure_line(b_), "post: the base may only be read (ZFX_E_READ_ONLY (-209); zfx_access returned "
                              "ZFX_ACCESS_READ_ONLY (1)): " + file("ZHD") + ": Permission denied");
  EXPECT_EQ(zfx_delete(b_, 1, 1), ZFX_E_READ_ONLY);
  zfx_msg m;
  ASSERT_EQ(zfx_read(b_, 1, &m), ZFX_OK);
  EXPECT_EQ(body_of(m), "one");
  zfx_msg_release(&m);
  zp_posix.open = zp_posix_defaults.open;
  EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");
}

// A post whose add fails after its data blocks were taken gives them back:
// the next post takes the same blocks.
TEST_F(PostTest, APostThatFailsGivesItsDataBlocksBack) {
  post("first", "one");
  sync_calls = 0;
  fail_sync_at = 1;  // the data file's flush, before any header is written
  zp_posix.sync = counted_sync;
  std::string lost(600, 'x');
  zfx_post_fields p = post_of("Ann", "All", "lost", lost);
  EXPECT_EQ(zfx_post(b_, &p, nullptr), ZFX_E_IO) << failure_line(b_);
  EXPECT_EQ(zfx_last_failure(b_)->step, ZFX_OP_ADDMSG);
  EXPECT_EQ(zfx_last_failure(b_)->step_code, ZFX_ADD_BODY_NOT_ON_DISK);
  zp_posix.sync = zp_posix_defaults.sync;
  bytes map = read_file(file("ZDA"));
  for (size_t at = 2; at < map.size(); at++) EXPECT_EQ(map[at], 0) << "data map byte " << at;
  uint32_t n = post("second", std::string(600, 'y'));
  zfx_msg m;
  ASSERT_EQ(zfx_read(b_, n, &m), ZFX_OK);
  EXPECT_EQ(+m.record.header.data_offset, uint32_t{DATA_BLOCK_LEN});
  zfx_msg_release(&m);
}

#endif

// After a deletion that frees the storage, the next post takes the header
// block: the deleted entry then points at another message's header, and
// the base reads on as if the deleted message were gone.
TEST_F(PostTest, ADeletionThatFreesLetsTheNextPostReuseTheBlocks) {
  post("one", "1");
  post("two", "2");
  post("three", "3");
  zfx_msg m;
  ASSERT_EQ(zfx_read(b_, 2, &m), ZFX_OK);
  uint32_t offset = m.record.index.header_offset;
  zfx_msg_release(&m);
  ASSERT_EQ(zfx_delete(b_, 2, 1), ZFX_OK);
  EXPECT_EQ(zfx_delete(b_, 2, 1), ZFX_E_DELETED);  // freeing twice would give away other messages' blocks
  uint32_t n = post("four", "4");
  ASSERT_EQ(zfx_read(b_, n, &m), ZFX_OK);
  EXPECT_EQ(+m.record.index.header_offset, offset);
  zfx_msg_release(&m);
  EXPECT_EQ(zfx_read(b_, 2, &m), ZFX_E_DELETED);
  EXPECT_EQ(zfx_delete(b_, 2, 1), ZFX_E_DELETED);

  struct walk {
    uint32_t flags;
    std::vector<uint32_t> numbers;  // index numbers given, in order
  };
  for (const walk& w : {walk{ZFX_CURSOR_LIVE | ZFX_CURSOR_BODIES, {1, 3, 4}}, walk{0, {1, 2, 3, 4}}}) {
    zfx_cursor* c = nullptr;
    ASSERT_EQ(zfx_cursor_open(b_, w.flags, &c), ZFX_OK);
    std::vector<uint32_t> got;
    int16_t r;
    while ((r = zfx_cursor_next(c, &m)) == ZFX_OK) {
      got.push_back(+m.record.index.number);
      if (m.record.index.number == 2) {
        EXPECT_EQ(m.record.header_field_count, 0);  // the entry alone
      }
      zfx_msg_release(&m);
    }
    EXPECT_EQ(r, ZFX_END);
    EXPECT_EQ(got, w.numbers) << w.flags;
    zfx_cursor_close(c);
  }
}

}  // namespace

#ifndef _WIN32
namespace {

int path_stats = 0;
int counted_stat(const char* path, struct stat* st) {
  path_stats++;
  return zp_posix_defaults.stat(path, st);
}
int counted_lstat(const char* path, struct stat* st) {
  path_stats++;
  return zp_posix_defaults.lstat(path, st);
}

// Posts, reads and deletions through an open handle look no file up by
// name: the files are opened where they were found (on a shared file
// system every look-up is a round trip to the server), also where the
// names on the disk are spelled otherwise than asked.
// A status that the system fails to read (a network file system that lost
// its server) is an I/O failure, not a damaged base; one that the header
// file is too short to hold is damage.
ssize_t status_read_fails(int fd, void* buf, size_t n, off_t at) {
  if (at == ZFX_STATUS_OFFSET && n == sizeof(base_status)) {
    errno = EIO;
    return -1;
  }
  return zp_posix_defaults.pread(fd, buf, n, at);
}

TEST_F(PostTest, AStatusThatCannotBeReadIsAnIoFailureAndAShortOneDamage) {
  std::string body = "text";
  zfx_post_fields p = post_of("Ann", "All", "s", body);
  {
    syscall_guard inner;
    zp_posix.pread = status_read_fails;
    EXPECT_EQ(zfx_post(b_, &p, nullptr), ZFX_E_IO);
    EXPECT_EQ(zfx_last_failure(b_)->os_error, EIO);
    base_status st;
    EXPECT_EQ(zfx_base_status(b_, &st), ZFX_E_IO);
  }
  zfx_base_close(b_);
  b_ = nullptr;
  ASSERT_EQ(truncate(file("ZHD").c_str(), 20), 0);
  ASSERT_EQ(zfx_base_open(base().c_str(), nullptr, &b_), ZFX_OK) << failure_line(nullptr);
  EXPECT_EQ(zfx_post(b_, &p, nullptr), ZFX_E_DAMAGED);
}

class PostLookups : public BaseTest {};

TEST_F(PostLookups, AnOpenHandleLooksNoFileUpByName) {
  for (bool lower_case : {false, true}) {
    std::string name = lower_case ? "LOWER" : "ASKED";
    std::string base = path(name);
    zfx_base* b = nullptr;
    ASSERT_EQ(zfx_base_create(base.c_str(), nullptr, &b), ZFX_OK);
    std::string body = "some text";
    zfx_post_fields p = post_of("Ann", "All", "first", body);
    ASSERT_EQ(zfx_post(b, &p, nullptr), ZFX_OK);
    zfx_base_close(b);
    if (lower_case) {
      for (const char* ext : {"ZHD", "ZDT", "ZID", "ZDA", "ZHA"}) {
        std::string from = base + "." + ext, to = path("lower.") + ext;
        for (size_t i = to.size() - 3; i < to.size(); i++) to[i] = static_cast<char>(to[i] + ('a' - 'A'));
        ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
      }
    }
    ASSERT_EQ(zfx_base_open(base.c_str(), nullptr, &b), ZFX_OK) << failure_line(nullptr);
    ASSERT_EQ(zfx_post(b, &p, nullptr), ZFX_OK);  // the maps are found once
    syscall_guard guard;
    path_stats = 0;
    zp_posix.stat = counted_stat;
    zp_posix.lstat = counted_lstat;
    uint32_t n = 0;
    for (int i = 0; i < 3; i++) ASSERT_EQ(zfx_post(b, &p, &n), ZFX_OK) << failure_line(b);
    zfx_msg m;
    ASSERT_EQ(zfx_read(b, n, &m), ZFX_OK);
    zfx_msg_release(&m);
    ASSERT_EQ(zfx_delete(b, n, 1), ZFX_OK);
    EXPECT_EQ(path_stats, 0) << (lower_case ? "lower-case names" : "names as asked");
    zfx_base_close(b);
  }
}

}  // namespace
#endif
