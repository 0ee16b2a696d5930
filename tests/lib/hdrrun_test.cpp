// Reading headers a run of header blocks at a time: every header taken from
// a run is what zfx_getmsghdr reads at the same offset, code and record,
// whatever the run's length and wherever it ends; another program's header
// lock keeps the run's lock out.
#include <unistd.h>

#include <cstring>

#include "odd_bases.h"
#include "sample_base.h"
#include "zfx_test.h"

namespace {

class HeaderRunTest : public BaseTest {
 protected:
  // Every header position of the open base read both ways, with runs of
  // run_bytes; a run is read again from a header that reaches past it.
  void compare_every_position(uint32_t run_bytes, const char* what) {
    base_status st;
    ASSERT_EQ(zfx_getstatus(&st), ZFX_STATUS_OK);
    uint64_t length = 0;
    ASSERT_EQ(zfx_filelen(ZFX_HEADER_FILE, &length), ZFX_FILE_OK);
    zfx_hdrrun run = {};
    for (uint64_t at = st.headers_start; at < length; at += HEADER_BLOCK_LEN) {
      message direct = {}, from_run = {};
      direct.index.header_offset = from_run.index.header_offset = static_cast<uint32_t>(at);
      int16_t want = zfx_getmsghdr(&direct);
      int16_t got = zfx_runmsghdr(&run, &from_run);
      // A run from the header itself, and one that reaches as far as any
      // header can where that is still too short.
      for (uint32_t bytes : {run_bytes, ZFX_HEADER_REACH}) {
        if (got != ZFX_RUN_OUTSIDE && got != ZFX_RUN_TOO_SHORT) break;
        ASSERT_EQ(zfx_readrun(&run, static_cast<uint32_t>(at), bytes, 0), ZFX_RUN_OK);
        got = zfx_runmsghdr(&run, &from_run);
      }
      EXPECT_EQ(got, want) << what << ", runs of " << run_bytes << ", offset " << at;
      if (got == ZFX_READ_OK && want == ZFX_READ_OK) {
        EXPECT_EQ(record_difference(direct, from_run), "") << what << ", runs of " << run_bytes << ", offset " << at;
      }
      if (want == ZFX_READ_OK) zfx_releasemsg(direct);
      if (got == ZFX_READ_OK) zfx_releasemsg(from_run);
      compared++;
    }
    zfx_releaserun(&run);
  }
  unsigned compared = 0;
};

TEST_F(HeaderRunTest, EveryHeaderIsWhatTheReaderReads) {
  std::vector<odd_base> bases = odd_bases();
  for (const odd_base& o : bases) {
    write_odd_base(o, base());
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    for (uint32_t run_bytes : {256u, 1000u, 4096u, 65536u}) compare_every_position(run_bytes, o.name);
    zfx_close();
  }
  sample_options so;
  so.messages = 300;
  so.broken_every = 13;
  for (const std::string& ext : base_extensions()) unlink(file(ext.c_str()).c_str());
  ASSERT_TRUE(make_sample_base(so).made);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  for (uint32_t run_bytes : {512u, 65536u}) compare_every_position(run_bytes, "a long-used base");
  zfx_close();
  std::printf("headers compared, from runs and read by themselves: %u\n", compared);
}

TEST_F(HeaderRunTest, LocksAndFailures) {
  sample_options so;
  so.messages = 20;
  so.deleted_every = 0;
  so.stale = false;
  ASSERT_TRUE(make_sample_base(so).made);
  uint32_t held = get32(read_file(file("ZID")), 5 * ZFX_INDEX_ENTRY_LEN + 8);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  zfx_hdrrun run = {};
  {
    holder h = hold_header_elsewhere(held);
    EXPECT_EQ(zfx_readrun(&run, ZFX_STATUS_REGION_LEN, 65536, 0), ZFX_RUN_LOCKED);
    EXPECT_EQ(run.length, 0u);
    // A run that ends before the held header is had.
    EXPECT_EQ(zfx_readrun(&run, ZFX_STATUS_REGION_LEN, held - ZFX_STATUS_REGION_LEN - ZFX_MSG_HEADER_LEN, 0),
              ZFX_RUN_OK);
    release(h);
  }
  // The run's lock is given up once its bytes are read.
  ASSERT_EQ(zfx_readrun(&run, ZFX_STATUS_REGION_LEN, 65536, 0), ZFX_RUN_OK);
  EXPECT_EQ(lock_elsewhere(file("ZHD"), held, ZFX_MSG_HEADER_LEN), 0);
  EXPECT_TRUE(run.at_end);
  EXPECT_EQ(zfx_readrun(&run, 16, 1024, 0), ZFX_RUN_FAILED);  // would reach into the status region
  message m = {};
  m.index.header_offset = 8;
  EXPECT_EQ(zfx_runmsghdr(&run, &m), ZFX_RUN_OUTSIDE);
  zp_fail_alloc(1);
  zfx_hdrrun fresh = {};
  EXPECT_EQ(zfx_readrun(&fresh, ZFX_STATUS_REGION_LEN, 4096, 0), ZFX_RUN_NO_MEMORY);
  zp_fail_alloc(0);
  zfx_releaserun(&run);
  zfx_close();
  EXPECT_EQ(zfx_readrun(&run, ZFX_STATUS_REGION_LEN, 4096, 0), ZFX_RUN_FAILED);  // no base open
  zfx_releaserun(&run);
}

}  // namespace
