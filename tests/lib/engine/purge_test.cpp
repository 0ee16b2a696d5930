// Purging through a handle: what matches goes, the rest is rebuilt, a dry
// run changes nothing, a message locked elsewhere stays, and a map held
// elsewhere stops the purge before anything is changed.
#include <string>
#include <vector>

#include "engine_test.h"

namespace {

// Each test gets a base of six messages, purges it through the open handle and compares the
// outcome from several sides: the numbers the callback noted, the counts in the result, the bodies
// a cursor still finds, or the bytes of the files. Index times rise with the message number, so a
// limit by time or by count picks the lowest numbers. The callback writes into a seen owned by the
// test and passed as context, so that object must live until zfx_purge returns.
class PurgeTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    zfx_options o;
    zfx_options_default(&o);
    // Nothing is retried, so a lock or file held elsewhere is reported at once and the tests for
    // those cases don't wait.
    o.retry_time = 0;
    ASSERT_EQ(zfx_base_create(base().c_str(), &o, &b_), ZFX_OK);
    for (int i = 1; i <= 6; i++) {
      bodies_.push_back("body " + std::to_string(i));
      zfx_post_fields p = post_of("Ann", "All", "purge", bodies_.back());
      // Times run from 1000 to 6000, so a limit of 3500 falls between messages 3 and 4 and equals
      // none of them.
      p.index_time = 1000 * i;
      ASSERT_EQ(zfx_post(b_, &p, nullptr), ZFX_OK);
    }
  }
  void TearDown() override {
    zfx_base_close(b_);
    BaseTest::TearDown();
  }
  // Walks the whole base in index order. ZFX_CURSOR_LIVE is not asked for, so an entry merely
  // marked deleted would still add to the list: a match shows that the rebuild dropped it. The
  // walk stops at the first code other than ZFX_OK, so an unreadable message would cut the list
  // short.
  std::vector<std::string> remaining() {
    std::vector<std::string> got;
    zfx_cursor* c = nullptr;
    zfx_cursor_open(b_, ZFX_CURSOR_BODIES, &c);
    zfx_msg m;
    while (zfx_cursor_next(c, &m) == ZFX_OK) {
      got.push_back(body_of(m));
      zfx_msg_release(&m);
    }
    zfx_cursor_close(c);
    return got;
  }
  zfx_base* b_ = nullptr;
  std::vector<std::string> bodies_;
};

struct seen {
  std::vector<uint32_t> numbers;
  std::vector<int16_t> codes;
};

// Both vectors grow together, so the same position in each describes one message. A null header is
// recorded as -1 in place of the code passed in, which lets a test tell that no header was read.
void note(void* context, const index_entry* e, const message* header, int16_t code) {
  seen* s = static_cast<seen*>(context);
  s->numbers.push_back(e->number);
  s->codes.push_back(header ? code : int16_t{-1});
}

TEST_F(PurgeTest, WhatMatchesGoesAndTheRestIsRebuilt) {
  struct purge_case {
    const char* what;
    zfx_purge_options options;
    std::vector<uint32_t> gone;
    std::vector<std::string> left;
  };
  zfx_purge_options by_time = {}, by_count = {}, both = {};
  by_time.by_time = 1;
  by_time.before = 3500;  // messages 1 to 3
  by_count.by_count = 1;
  by_count.keep_last = 2;  // all but 5 and 6
  both = by_time;
  both.by_count = 1;
  both.keep_last = 4;  // of 1 to 3, only 1 and 2 are beyond the newest four
  for (purge_case c : {purge_case{"by time", by_time, {1, 2, 3}, {"body 4", "body 5", "body 6"}},
                       purge_case{"by count", by_count, {1, 2, 3, 4}, {"body 5", "body 6"}},
                       purge_case{"both", both, {1, 2}, {"body 3", "body 4", "body 5", "body 6"}}}) {
    // A real purge uses up its base, so every case starts from six fresh messages; the last base
    // is left for the fixture's own TearDown.
    TearDown();
    SetUp();
    seen s;
    c.options.each = note;
    c.options.context = &s;
    zfx_purge_options dry = c.options;
    dry.dry_run = 1;
    base_files before = read_base_files(dir_);
    zfx_purge_result r;
    ASSERT_EQ(zfx_purge(b_, &dry, &r), ZFX_OK) << c.what;
    EXPECT_EQ(first_difference(before, read_base_files(dir_)), "") << c.what;
    EXPECT_EQ(s.numbers, c.gone) << c.what;
    // Empties the record of the dry run; otherwise the first case would compare {1, 2, 3, 1, 2, 3}
    // with {1, 2, 3}. The object stays the same, so the context pointer remains valid.
    s = seen{};
    ASSERT_EQ(zfx_purge(b_, &c.options, &r), ZFX_OK) << c.what << ": " << failure_line(b_);
    EXPECT_EQ(s.numbers, c.gone) << c.what;
    EXPECT_EQ(r.purged, c.gone.size()) << c.what;
    EXPECT_EQ(r.rebuild.indexed, c.left.size()) << c.what;
    EXPECT_EQ(remaining(), c.left) << c.what;
  }
  // With neither by_time nor by_count set there is nothing to select by, and that is an argument
  // error rather than a purge of nothing or of everything.
  zfx_purge_options none = {};
  EXPECT_EQ(zfx_purge(b_, &none, nullptr), ZFX_E_ARGUMENT);
}

TEST_F(PurgeTest, AMessageLockedElsewhereStays) {
  zfx_msg m;
  ASSERT_EQ(zfx_read(b_, 2, &m), ZFX_OK);
  // The offset has to be fetched before the lock is taken, since reading message 2 needs the same
  // header.
  uint32_t offset = m.record.index.header_offset;
  zfx_msg_release(&m);
  seen s;
  zfx_purge_options o = {};
  o.by_count = 1;
  o.keep_last = 3;
  o.each = note;
  o.context = &s;
  holder h = hold_header_elsewhere(offset);
  zfx_purge_result r;
  // The purge goes on past the locked message and reports the shortfall through its code, so the
  // result is still filled in: three matched, two purged and one stayed.
  EXPECT_EQ(zfx_purge(b_, &o, &r), ZFX_E_INCOMPLETE);
  release(h);
  // The callback is told of the message that stays as well, so its numbers are those that matched,
  // not those that went.
  EXPECT_EQ(s.numbers, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(s.codes[1], -1);  // no header read: its lock was held
  EXPECT_EQ(r.purged, 2u);
  EXPECT_EQ(r.stayed, 1u);
  // The rebuild after it could not lock that header either and left it
  // out; it is still the header file's, and the next rebuild indexes it.
  EXPECT_EQ(r.rebuild.unreadable, 1u);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"body 4", "body 5", "body 6"}));
  ASSERT_EQ(zfx_rebuild(b_, nullptr, nullptr), ZFX_OK);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"body 2", "body 4", "body 5", "body 6"}));
}

TEST_F(PurgeTest, AMapHeldElsewhereChangesNothing) {
  zfx_purge_options o = {};
  o.by_count = 1;
  o.keep_last = 1;
  base_files before = read_base_files(dir_);
  holder h = hold_open_elsewhere(file("ZHA"), ZP_DENY_RW);
  EXPECT_EQ(zfx_purge(b_, &o, nullptr), ZFX_E_IN_USE);
  release(h);
  EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");
  // The failure record names the step that opens the header map, which shows that the purge
  // stopped there and not at a later write.
  EXPECT_EQ(zfx_last_failure(b_)->step, ZFX_OP_OPEN_HA);
}

}  // namespace
