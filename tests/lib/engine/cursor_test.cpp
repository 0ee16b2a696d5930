// The cursor: it holds no lock between steps, sees what is posted
// meanwhile, and ends with ZFX_E_CHANGED, never passing messages over,
// when the base is rebuilt between its batches.
#include <string>

#include "engine_test.h"

namespace {

class CursorTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    ASSERT_EQ(zfx_base_create(base().c_str(), nullptr, &b_), ZFX_OK);
    for (int i = 1; i <= 100; i++) {
      std::string body = std::to_string(i);
      zfx_post_fields p = post_of("Ann", "All", "walk", body);
      ASSERT_EQ(zfx_post(b_, &p, nullptr), ZFX_OK);
    }
  }
  void TearDown() override {
    zfx_base_close(b_);
    BaseTest::TearDown();
  }
  zfx_base* b_ = nullptr;
};

TEST_F(CursorTest, HoldsNoLockBetweenStepsAndSeesLaterPosts) {
  zfx_cursor* c = nullptr;
  ASSERT_EQ(zfx_cursor_open(b_, ZFX_CURSOR_BODIES, &c), ZFX_OK);
  zfx_msg m;
  ASSERT_EQ(zfx_cursor_next(c, &m), ZFX_OK);
  EXPECT_EQ(body_of(m), "1");
  zfx_msg_release(&m);
  EXPECT_TRUE(status_lock_free_elsewhere());
  std::string late = "101";
  zfx_post_fields p = post_of("Bo", "All", "late", late);
  ASSERT_EQ(zfx_post(b_, &p, nullptr), ZFX_OK);
  int seen = 1;
  int16_t r;
  while ((r = zfx_cursor_next(c, &m)) == ZFX_OK) {
    seen++;
    EXPECT_EQ(body_of(m), std::to_string(seen));
    zfx_msg_release(&m);
  }
  EXPECT_EQ(r, ZFX_END);
  EXPECT_EQ(seen, 101);
  zfx_cursor_close(c);
}

TEST_F(CursorTest, ARebuildMeanwhileEndsTheWalkWithChanged) {
  ASSERT_EQ(zfx_delete(b_, 1, 0), ZFX_OK);  // the rebuild renumbers the rest
  zfx_cursor* c = nullptr;
  ASSERT_EQ(zfx_cursor_open(b_, ZFX_CURSOR_LIVE, &c), ZFX_OK);
  zfx_msg m;
  ASSERT_EQ(zfx_cursor_next(c, &m), ZFX_OK);
  EXPECT_EQ(+m.record.header.number, 2u);
  zfx_msg_release(&m);
  run_result rebuilt = run_reknit({"BASE"}, dir_);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out;
  int given = 1;
  int16_t r;
  while ((r = zfx_cursor_next(c, &m)) == ZFX_OK) {
    given++;
    zfx_msg_release(&m);
  }
  EXPECT_EQ(r, ZFX_E_CHANGED);
  EXPECT_LT(given, 99);  // the rest was neither given nor passed over
  EXPECT_EQ(zfx_cursor_next(c, &m), ZFX_E_CHANGED);
  EXPECT_EQ(zfx_last_failure(b_)->operation, ZFX_OP_CURSOR);
  zfx_cursor_close(c);
}

// A message whose header is locked elsewhere ends the batch with
// ZFX_E_LOCKED naming its entry; the next call reads it again.
TEST_F(CursorTest, AMessageLockedElsewhereIsReadAgainAtTheNextCall) {
  zfx_base_retry(b_, 0);
  zfx_msg m;
  ASSERT_EQ(zfx_read(b_, 5, &m), ZFX_OK);
  uint32_t offset = m.record.index.header_offset;
  zfx_msg_release(&m);
  zfx_cursor* c = nullptr;
  ASSERT_EQ(zfx_cursor_open(b_, 0, &c), ZFX_OK);
  holder h = hold_header_elsewhere(offset);
  int16_t r;
  int given = 0;
  while ((r = zfx_cursor_next(c, &m)) == ZFX_OK) {
    given++;
    zfx_msg_release(&m);
  }
  EXPECT_EQ(r, ZFX_E_LOCKED);
  EXPECT_EQ(given, 4);
  EXPECT_EQ(+m.record.index.number, 5u);
  EXPECT_EQ(zfx_last_failure(b_)->step, ZFX_OP_LOCKMSGHDR);
  release(h);
  ASSERT_EQ(zfx_cursor_next(c, &m), ZFX_OK);
  EXPECT_EQ(+m.record.header.number, 5u);
  zfx_msg_release(&m);
  zfx_cursor_close(c);
}

// A body that a damaged header places past the end of the data file is
// not read (nor is memory taken for it).
TEST_F(CursorTest, ABodyPastTheEndOfTheDataFileIsUnreadable) {
  zfx_base_close(b_);
  ASSERT_EQ(truncate(file("ZDT").c_str(), int64_t{0}), 0);
  ASSERT_EQ(zfx_base_open(base().c_str(), nullptr, &b_), ZFX_OK);
  zfx_msg m;
  EXPECT_EQ(zfx_read(b_, 1, &m), ZFX_E_UNREADABLE);
  zfx_cursor* c = nullptr;
  ASSERT_EQ(zfx_cursor_open(b_, ZFX_CURSOR_BODIES, &c), ZFX_OK);
  EXPECT_EQ(zfx_cursor_next(c, &m), ZFX_E_UNREADABLE);
  EXPECT_EQ(+m.record.index.number, 1u);
  zfx_cursor_close(c);
}

}  // namespace
