// Reading headers a run at a time for list, check, info and export: every
// header comes out as the library's own reader gives it, in any order, and
// nothing read before the status lock was given up is used after it.
#include <algorithm>
#include <cstring>
#include <random>

#include "base.h"
#include "built_base.h"
#include "headers.h"
#include "zfxutil_test.h"

namespace {

class HeaderReadingTest : public BaseTest {
 protected:
  void open_base() {
    std::memset(zfx_file, 0, sizeof zfx_file);
    std::strcpy(zfx_file, base().c_str());
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    base_status st;
    ASSERT_EQ(lock_status(0, &st), 0);
  }
  void TearDown() override {
    close_base();
    BaseTest::TearDown();
  }
};

// The header at offset read through runs and by the library's own reader:
// "" when both give the same code and, for a header read, the same record
// (header, fields and slots); else what differs.
std::string read_both_ways(uint32_t offset) {
  message runs = {}, alone = {};
  runs.index.header_offset = alone.index.header_offset = offset;
  int16_t got = read_header(&runs, 0);
  int16_t want = zfx_getmsghdr(&alone);
  std::string diff;
  if (got != want) diff = "code " + std::to_string(got) + " instead of " + std::to_string(want);
  else if (got == ZFX_READ_OK) diff = record_difference(runs, alone);
  if (got == ZFX_READ_OK) zfx_releasemsg(runs);
  if (want == ZFX_READ_OK) zfx_releasemsg(alone);
  return diff;
}

TEST_F(HeaderReadingTest, EveryHeaderAsTheReaderGivesItInAnyOrder) {
  // Headers of one block to about 80: runs end inside them, and one run
  // holds many short ones.
  std::vector<built_message> msgs;
  for (uint32_t k = 0; k < 300; k++) {
    uint32_t length = k % 7 == 0 ? 20000 - k * 13 : k % 5 == 0 ? 3000 + k : 10 + k % 40;
    msgs.push_back({"From " + std::to_string(k), "All", std::string(length, static_cast<char>('a' + k % 26)), k % 3 * 50});
  }
  built_base b = build_base(msgs);
  write_base(b, base());
  open_base();

  // Every header's offset, and offsets where none begins: inside a long
  // header, and past the end of the file.
  std::vector<uint32_t> offsets = b.header_at;
  for (size_t k = 0; k + 1 < b.header_at.size(); k++) {
    if (b.header_at[k + 1] - b.header_at[k] > 256) offsets.push_back(b.header_at[k] + 256);
  }
  offsets.push_back(static_cast<uint32_t>(b.zhd.size()));
  std::sort(offsets.begin(), offsets.end());

  std::vector<uint32_t> backwards(offsets.rbegin(), offsets.rend());
  std::vector<uint32_t> shuffled = offsets;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  struct order {
    const char* name;
    std::vector<uint32_t> offsets;
  };
  for (const order& o : {order{"file order", offsets}, order{"backwards", backwards}, order{"shuffled", shuffled},
                         order{"file order again", offsets}}) {
    for (uint32_t at : o.offsets) {
      ASSERT_EQ(read_both_ways(at), "") << o.name << ", offset " << at;
    }
  }
}

TEST_F(HeaderReadingTest, NothingReadIsUsedOnceTheStatusLockWasFree) {
  write_base(build_base(sample_messages()), base());
  open_base();
  uint32_t second = build_base(sample_messages()).header_at[1];
  message m = {};
  m.index.header_offset = second;
  ASSERT_EQ(read_header(&m, 0), ZFX_READ_OK);
  EXPECT_STREQ(m.subject, "Re: Welcome");
  zfx_releasemsg(m);
  zfx_unlockzfxhdr();

  // Another program changes the header while the status lock is free.
  bytes zhd = read_file(file("ZHD"));
  auto at = std::search(zhd.begin(), zhd.end(), std::begin("Re: Welcome"), std::end("Re: Welcome") - 1);
  ASSERT_NE(at, zhd.end());
  std::memcpy(&*at, "Re: Goodbye", 11);
  write_file(file("ZHD"), zhd);

  base_status st;
  ASSERT_EQ(lock_status(0, &st), 0);
  m = message{};
  m.index.header_offset = second;
  ASSERT_EQ(read_header(&m, 0), ZFX_READ_OK);
  EXPECT_STREQ(m.subject, "Re: Goodbye");
  zfx_releasemsg(m);
}

}  // namespace
