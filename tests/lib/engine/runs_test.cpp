// Reading many messages a run at a time: the cursor, the purge and the pack
// take headers from runs of header blocks and bodies from large reads, and
// must give, write and keep exactly what reading one message at a time
// does. The base mixes headers of one block with headers of about 30 KB
// (longer than a first run, so that headers reach past the end of a read),
// spreads over several of the cursor's batches and over more than one of
// the pack's reads, and holds a damaged header among the others.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_test.h"

namespace {

constexpr uint32_t MESSAGES = 160;
constexpr uint32_t DAMAGED = 43;  // its header's id is overwritten
constexpr uint32_t OLD_TIME = 1000, NEW_TIME = 2000;

std::string subject_of(uint32_t n) {
  std::string s = "subject " + std::to_string(n);
  if (n % 4 == 0) s += std::string(30000, static_cast<char>('a' + n % 26));  // a header of 118 blocks
  return s;
}

std::string body_for(uint32_t n) { return std::string((n * 37) % 2000, static_cast<char>('A' + n % 26)); }

// Messages 1 to 3 of every 7 are old, the rest new: the purge takes them in
// stretches with kept messages between.
uint32_t time_of(uint32_t n) { return n % 7 < 4 ? OLD_TIME : NEW_TIME; }

class RunReadingTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    zfx_options o;
    zfx_options_default(&o);
    o.retry_time = 0;
    ASSERT_EQ(zfx_base_create(base().c_str(), &o, &b_), ZFX_OK);
    for (uint32_t n = 1; n <= MESSAGES; n++) {
      std::string subject = subject_of(n), body = body_for(n);
      zfx_post_fields p = post_of("Ann", "All", subject.c_str(), body);
      p.index_time = time_of(n);
      ASSERT_EQ(zfx_post(b_, &p, nullptr), ZFX_OK) << n;
    }
    damage(DAMAGED);
  }
  void TearDown() override {
    zfx_base_close(b_);
    BaseTest::TearDown();
  }
  uint32_t offset_of(uint32_t n) {
    zfx_msg read;
    EXPECT_EQ(zfx_read(b_, n, &read), ZFX_OK) << n;
    uint32_t offset = read.record.index.header_offset;
    zfx_msg_release(&read);
    return offset;
  }
  // Writes bytes over the header file at offset, as another program would.
  void overwrite(uint32_t offset, const std::string& bytes) {
    int fd = ::open(file("ZHD").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
  void damage(uint32_t n) { overwrite(offset_of(n), "XXXX"); }
  zfx_base* b_ = nullptr;
};

// Every message the walk gives, with its code, against zfx_read of the same
// number: the same header, fields and body; the damaged one unreadable in
// both; a deleted message whose header block a later post took comes as
// its entry alone.
TEST_F(RunReadingTest, TheWalkGivesWhatReadingEachMessageGives) {
  for (uint32_t n : {60u, 61u, 62u}) ASSERT_EQ(zfx_delete(b_, n, 1), ZFX_OK);
  std::string body = "reuses a block";
  zfx_post_fields p = post_of("Bo", "All", "late", body);
  ASSERT_EQ(zfx_post(b_, &p, nullptr), ZFX_OK);
  for (uint32_t flags : {ZFX_CURSOR_BODIES, uint32_t{0}, ZFX_CURSOR_BODIES | ZFX_CURSOR_LIVE}) {
    zfx_cursor* c = nullptr;
    ASSERT_EQ(zfx_cursor_open(b_, flags, &c), ZFX_OK);
    zfx_msg walked;
    int16_t r;
    uint32_t given = 0, alone = 0;
    while ((r = zfx_cursor_next(c, &walked)) != ZFX_END) {
      uint32_t n = walked.record.index.number;
      given++;
      zfx_msg read;
      int16_t expected = zfx_read(b_, n, &read);
      if (expected == ZFX_E_DELETED) {
        EXPECT_EQ(r, ZFX_OK) << n;
        EXPECT_EQ(walked.record.header_field_count, 0u) << n;
        EXPECT_EQ(walked.body_length, 0u) << n;
        alone++;
      } else {
        ASSERT_EQ(r, expected) << n << " flags " << flags;
        if (r == ZFX_OK) {
          EXPECT_EQ(record_difference(walked.record, read.record), "") << n;
          EXPECT_EQ(walked.record.index_position, read.record.index_position) << n;
          if (flags & ZFX_CURSOR_BODIES) EXPECT_EQ(body_of(walked), body_of(read)) << n;
          else EXPECT_EQ(walked.body, nullptr) << n;
        }
      }
      if (expected == ZFX_OK) zfx_msg_release(&read);
      zfx_msg_release(&walked);
    }
    zfx_cursor_close(c);
    EXPECT_EQ(given, (flags & ZFX_CURSOR_LIVE) ? MESSAGES + 1 - 3 : MESSAGES + 1) << flags;
    EXPECT_EQ(alone, (flags & ZFX_CURSOR_LIVE) ? 0u : 1u) << flags;
  }
}

// A header that another process has locked and is half way through
// rewriting lies inside a run of headers around it: the walk gives the
// messages before it, then ZFX_E_LOCKED naming it, never its half-written
// bytes; once the writer is done the walk goes on with it as written.
TEST_F(RunReadingTest, AHeaderLockedByAWriterInsideARunIsNeverGivenHalfWritten) {
  constexpr uint32_t WRITTEN = 70;  // in the walk's second batch, amid short headers
  zfx_msg m;
  ASSERT_EQ(zfx_read(b_, WRITTEN, &m), ZFX_OK);
  uint32_t offset = m.record.index.header_offset;
  std::string subject = m.record.subject;
  zfx_msg_release(&m);
  zfx_cursor* c = nullptr;
  ASSERT_EQ(zfx_cursor_open(b_, ZFX_CURSOR_BODIES, &c), ZFX_OK);
  holder writer = hold_header_elsewhere(offset);
  // The writer's half-done change: the subject's text overwritten.
  bytes file_bytes = read_file(file("ZHD"));
  std::string header(reinterpret_cast<const char*>(file_bytes.data()) + offset, HEADER_BLOCK_LEN);
  size_t at = header.find(subject);
  ASSERT_NE(at, std::string::npos);
  overwrite(offset + static_cast<uint32_t>(at), std::string(subject.size(), '#'));
  uint32_t given = 0;
  int16_t r;
  while ((r = zfx_cursor_next(c, &m)) == ZFX_OK || r == ZFX_E_UNREADABLE) {
    given += r == ZFX_OK;
    EXPECT_NE(m.record.index.number, WRITTEN);
    zfx_msg_release(&m);
  }
  EXPECT_EQ(r, ZFX_E_LOCKED);
  EXPECT_EQ(+m.record.index.number, WRITTEN);
  EXPECT_EQ(given, WRITTEN - 2);  // all before it but the damaged one
  std::string done = subject;
  done[0] = 'S';
  overwrite(offset + static_cast<uint32_t>(at), done);
  release(writer);
  ASSERT_EQ(zfx_cursor_next(c, &m), ZFX_OK);
  EXPECT_EQ(+m.record.header.number, WRITTEN);
  EXPECT_EQ(std::string(m.record.subject), done);
  EXPECT_EQ(body_of(m), body_for(WRITTEN));
  zfx_msg_release(&m);
  zfx_cursor_close(c);
}

// The purge marks its messages a group at a time and writes stretches of
// headers and of index entries at once: the files come out byte for byte
// as deleting each message by itself (with its storage freed) and then
// rebuilding makes them, the damaged header staying in both.
TEST_F(RunReadingTest, PurgingInGroupsWritesWhatDeletingOneByOneWrites) {
  zfx_base_close(b_);
  b_ = nullptr;
  std::string other = path("other");
  ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
  copy_base(dir_, other);

  ASSERT_EQ(zfx_base_open(base().c_str(), nullptr, &b_), ZFX_OK);
  zfx_base_retry(b_, 0);
  zfx_purge_options o = {};
  o.by_time = 1;
  o.before = NEW_TIME;
  zfx_purge_result r;
  EXPECT_EQ(zfx_purge(b_, &o, &r), ZFX_E_INCOMPLETE) << failure_line(b_);  // the damaged header stays
  EXPECT_EQ(r.stayed, 1u);
  zfx_base_close(b_);
  b_ = nullptr;

  zfx_base* one = nullptr;
  ASSERT_EQ(zfx_base_open((other + "/BASE").c_str(), nullptr, &one), ZFX_OK);
  zfx_base_retry(one, 0);
  uint32_t deleted = 0;
  for (uint32_t n = 1; n <= MESSAGES; n++) {
    if (time_of(n) != OLD_TIME) continue;
    int16_t d = zfx_delete(one, n, 1);
    EXPECT_EQ(d, n == DAMAGED ? ZFX_E_UNREADABLE : ZFX_OK) << n;
    deleted += d == ZFX_OK;
  }
  EXPECT_EQ(r.purged, deleted);
  ASSERT_EQ(zfx_rebuild(one, nullptr, nullptr), ZFX_OK) << failure_line(one);
  zfx_base_close(one);
  EXPECT_EQ(first_difference(read_base_files(other), read_base_files(dir_)), "");
}

// The pack reads the old files a large piece at a time, and the headers of
// this base reach past the end of such a piece: every live message keeps
// its header fields and body, and the packed base packs to itself.
TEST_F(RunReadingTest, APackKeepsHeadersThatReachPastTheEndOfARead) {
  for (uint32_t n = 2; n <= MESSAGES; n += 9) ASSERT_EQ(zfx_delete(b_, n, 1), ZFX_OK);
  ASSERT_GT(file_size(file("ZHD")), int64_t{1} << 20);
  std::vector<std::string> subjects, bodies;
  for (uint32_t n = 1; n <= MESSAGES; n++) {
    zfx_msg m;
    if (zfx_read(b_, n, &m) != ZFX_OK) continue;
    if (!(m.record.header.attr & MSG_DELETED)) {
      subjects.push_back(m.record.subject);
      bodies.push_back(body_of(m));
    }
    zfx_msg_release(&m);
  }
  zfx_pack_result r;
  ASSERT_EQ(zfx_pack(b_, nullptr, &r), ZFX_OK) << failure_line(b_);
  EXPECT_EQ(r.kept, subjects.size());
  EXPECT_GT(r.unreadable, 0u);  // the damaged header's blocks are left out
  for (uint32_t n = 1; n <= subjects.size(); n++) {
    zfx_msg m;
    ASSERT_EQ(zfx_read(b_, n, &m), ZFX_OK) << n;
    EXPECT_EQ(std::string(m.record.subject), subjects[n - 1]) << n;
    EXPECT_EQ(body_of(m), bodies[n - 1]) << n;
    zfx_msg_release(&m);
  }
  zfx_check_report audit;
  ASSERT_EQ(zfx_check(b_, nullptr, &audit), ZFX_OK);
  EXPECT_EQ(audit.problems, 0u);
  zfx_check_release(&audit);
  base_files packed = read_base_files(dir_);
  ASSERT_EQ(zfx_pack(b_, nullptr, &r), ZFX_OK);
  EXPECT_EQ(first_difference(packed, read_base_files(dir_)), "");
}

}  // namespace
#endif
