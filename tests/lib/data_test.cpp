// data_test.cpp: writing a message's data into its blocks and reading it
// back, field by field, and what is refused.
#include <string>

#ifndef _WIN32
#include "fd_fault.h"
#endif
#include "zfx_test.h"

namespace {

// Each test starts with a 2048-byte data file of dots and a message of three fields, 100, 300 and
// 0 bytes long. With the data offset at 512, field 0 fills bytes 512-611, field 1 fills 612-911,
// and the empty field 2 sits at 912.
class DataTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    write_file(file("ZHD"), base_prefix(new_status()));
    write_file(file("ZDT"), bytes(2048, '.'));
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    zfx_newmsg(&m, 0);
    for (uint32_t length : {100u, 300u, 0u}) ASSERT_EQ(zfx_adddfield(&m, 0, length), ZFX_DFIELD_OK);
    // Dots remain on both sides of the fields, so a write that strays before or after them shows
    // up when the whole file is compared.
    m.header.data_offset = 512;
  }
  void TearDown() override {
    zfx_releasemsg(m);
    BaseTest::TearDown();
  }
  std::string data_file() const {
    bytes b = read_file(file("ZDT"));
    return std::string(b.begin(), b.end());
  }
  message m;
};

TEST_F(DataTest, FieldsGoWhereTheirOffsetsSayAndReadBack) {
  std::string first(100, 'a'), second(300, 'b');
  ASSERT_EQ(zfx_writedata(m, 0, 0, first.data(), 100), ZFX_DATA_OK);
  ASSERT_EQ(zfx_writedata(m, 1, 0, second.data(), 300), ZFX_DATA_OK);
  ASSERT_EQ(zfx_writedata(m, 2, 0, nullptr, 0), ZFX_DATA_OK);  // an empty field
  ASSERT_EQ(zfx_writedata(m, 1, 10, "XYZ", 3), ZFX_DATA_OK);   // a part, from byte 10
  // Written through and flushed: another open sees the bytes at once.
  std::string expected = std::string(512, '.') + first + std::string(10, 'b') + "XYZ" + std::string(287, 'b');
  // 512 + 100 + 10 + 3 + 287 = 912 bytes so far; the other 1136 must still be dots.
  expected += std::string(2048 - expected.size(), '.');
  EXPECT_EQ(data_file(), expected);

  std::string back(300, '\0');
  uint32_t got = 0;
  EXPECT_EQ(zfx_readdata(m, 1, 0, back.data(), 300, &got), ZFX_DATA_OK);
  EXPECT_EQ(got, 300u);
  EXPECT_EQ(back, std::string(10, 'b') + "XYZ" + std::string(287, 'b'));
  // 98 + 2 is exactly the field's length, so this is the last range allowed. The count pointer may
  // be null.
  EXPECT_EQ(zfx_readdata(m, 0, 98, back.data(), 2, nullptr), ZFX_DATA_OK);
  EXPECT_EQ(back.substr(0, 2), "aa");
}

TEST_F(DataTest, WhatLiesOutsideAFieldIsRefusedUntouched) {
  char buf[400] = {};
  struct row {
    const char* what;
    uint16_t field;
    uint32_t from, length;
    int16_t expected;
  } rows[] = {
      {"no such field", 3, 0, 1, ZFX_DATA_NO_FIELD},
      {"past the field's end", 0, 0, 101, ZFX_DATA_OUTSIDE},
      {"from past the end", 0, 101, 0, ZFX_DATA_OUTSIDE},
      {"from wraps in 32 bits", 1, 0xFFFFFFFFu, 2, ZFX_DATA_OUTSIDE},
      {"into the empty field", 2, 0, 1, ZFX_DATA_OUTSIDE},
  };
  // In the wrapping row, 0xFFFFFFFF + 2 is 1 in 32 bits, which would pass a plain comparison with
  // the field's length of 300.
  for (const row& r : rows) {
    EXPECT_EQ(zfx_writedata(m, r.field, r.from, buf, r.length), r.expected) << r.what;
    // A nonzero start value proves that a refused read sets the count to 0 rather than leaving it
    // alone.
    uint32_t got = 77;
    EXPECT_EQ(zfx_readdata(m, r.field, r.from, buf, r.length, &got), r.expected) << r.what;
    EXPECT_EQ(got, 0u) << r.what;
  }
  // Data that would end past the last 32-bit offset of the data file.
  m.header.data_offset = 0xFFFFFF00u;
  // Only 256 bytes lie between this offset and 4 GiB. Field 0 takes 100 of them, which leaves 156
  // for field 1's 300.
  EXPECT_EQ(zfx_writedata(m, 1, 0, buf, 300), ZFX_DATA_OUTSIDE);
  EXPECT_EQ(zfx_writedata(m, 1, 156, buf, 1), ZFX_DATA_OUTSIDE);  // its byte 155 is the last below 4 GiB
  EXPECT_EQ(data_file(), std::string(2048, '.'));
  // The message still has its field 0, so the refusals below come from the closed base alone.
  zfx_close();
  EXPECT_EQ(zfx_writedata(m, 0, 0, buf, 1), ZFX_DATA_NO_FIELD) << "no base open";
  EXPECT_EQ(zfx_readdata(m, 0, 0, buf, 1, nullptr), ZFX_DATA_NO_FIELD) << "no base open";
}

TEST_F(DataTest, AReadPastTheDataFileTellsWhatWasThere) {
  m.header.data_offset = 2048 - 50;  // the first field runs 50 bytes past the end
  char buf[100];
  uint32_t got = 0;
  // A short read counts as a failure, yet the bytes before the end of the file are delivered and
  // counted.
  EXPECT_EQ(zfx_readdata(m, 0, 0, buf, 100, &got), ZFX_DATA_FAILED);
  EXPECT_EQ(got, 50u);
  EXPECT_EQ(std::string(buf, 50), std::string(50, '.'));
}

#ifndef _WIN32
TEST_F(DataTest, AFailedWriteIsReported) {
  ASSERT_TRUE(make_unwritable(file("ZDT")));
  EXPECT_EQ(zfx_writedata(m, 0, 0, std::string(100, 'a').data(), 100), ZFX_DATA_FAILED);
  EXPECT_EQ(data_file(), std::string(2048, '.'));
}
#endif

}  // namespace
