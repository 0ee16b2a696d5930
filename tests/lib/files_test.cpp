// files_test.cpp: the files of the open set as a program sees them through
// the library: their lengths, their bytes, and the history file held.
#include <string>

#include "zfx_test.h"

namespace {

class FilesTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    bytes hdr = base_prefix(new_status());
    hdr.resize(300, 'h');
    write_file(file("ZHD"), hdr);
    write_file(file("ZDT"), bytes(1000, 'd'));
    write_file(file("ZDA"), bytes{1, 0, 2, 0});
    write_file(file("ZCH"), bytes{9, 0, 0, 0});
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  }
};

TEST_F(FilesTest, LengthsOfTheFilesThatAreOpen) {
  ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
  struct row {
    int file;
    int16_t expected;
    uint64_t length;
  } rows[] = {
      {ZFX_HEADER_FILE, ZFX_FILE_OK, 300},       {ZFX_DATA_FILE, ZFX_FILE_OK, 1000},
      {ZFX_INDEX_FILE, ZFX_FILE_OK, 0},          {ZFX_DATA_MAP, ZFX_FILE_OK, 4},
      {ZFX_HEADER_MAP, ZFX_FILE_NOT_OPEN, 0},    {ZFX_HISTORY_FILE, ZFX_FILE_NOT_OPEN, 0},
      {ZFX_FILE_KINDS, ZFX_FILE_NOT_OPEN, 0},
  };
  for (const row& r : rows) {
    uint64_t length = 99;
    EXPECT_EQ(zfx_filelen(r.file, &length), r.expected) << r.file;
    EXPECT_EQ(length, r.length) << r.file;
  }
  zfx_close_da();
  zfx_close();
  uint64_t length;
  EXPECT_EQ(zfx_filelen(ZFX_HEADER_FILE, &length), ZFX_FILE_NOT_OPEN);
}

TEST_F(FilesTest, BytesAreReadThroughTheLibrarysOwnFile) {
  char buf[64];
  uint32_t got = 0;
  ASSERT_EQ(zfx_readfile(ZFX_HEADER_FILE, 0, buf, 4, &got), ZFX_FILE_OK);
  EXPECT_EQ(std::string(buf, 4), std::string(ZFX_BASE_ID, ZFX_ID_LEN));
  EXPECT_EQ(got, 4u);
  // Past the end: what is there, and a failure.
  EXPECT_EQ(zfx_readfile(ZFX_DATA_FILE, 990, buf, 20, &got), ZFX_FILE_FAILED);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(zfx_readfile(ZFX_DATA_FILE, 5000, buf, 1, &got), ZFX_FILE_FAILED);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(zfx_readfile(ZFX_DATA_MAP, 0, buf, 1, &got), ZFX_FILE_NOT_OPEN);
  // A map's entries that wait in its buffer are read as written.
  ASSERT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_OK);
  ASSERT_EQ(zfx_allochdr(512), 0);
  ASSERT_EQ(zfx_readfile(ZFX_HEADER_MAP, 0, buf, 2, nullptr), ZFX_FILE_OK);
  EXPECT_EQ(bytes(buf, buf + 2), (bytes{1, 1}));
  EXPECT_EQ(zfx_close_ha(), ZFX_CLOSE_OK);
}

// While zfx_open_ch holds the history file, no other opener has it, and
// no value is recorded, in this process either.
TEST_F(FilesTest, TheHistoryFileIsHeldUntilItIsClosed) {
  ASSERT_EQ(zfx_open_ch(0), ZFX_EXCLUSIVE_OK);
  EXPECT_EQ(open_elsewhere(file("ZCH"), ZP_DENY_NONE), ZP_ACCESS_DENIED);
  EXPECT_EQ(zfx_addhistory(4, 5, 0), ZFX_HISTORY_IN_USE);
  char buf[4];
  EXPECT_EQ(zfx_readfile(ZFX_HISTORY_FILE, 0, buf, 4, nullptr), ZFX_FILE_OK);
  EXPECT_EQ(bytes(buf, buf + 4), (bytes{9, 0, 0, 0}));
  zfx_close();  // the history file stays held, as the maps do
  EXPECT_EQ(open_elsewhere(file("ZCH"), ZP_DENY_NONE), ZP_ACCESS_DENIED);
  EXPECT_EQ(zfx_close_ch(), ZFX_CLOSE_OK);
  EXPECT_EQ(zfx_close_ch(), ZFX_CLOSE_OK);  // not open: nothing to do
  EXPECT_EQ(open_elsewhere(file("ZCH"), ZP_DENY_NONE), ZP_OK);
  EXPECT_EQ(zfx_addhistory(4, 5, 0), ZFX_HISTORY_RECORDED);

  holder h = hold_open_elsewhere(file("ZCH"), ZP_DENY_NONE);
  EXPECT_EQ(zfx_open_ch(0), ZFX_EXCLUSIVE_IN_USE);
  release(h);
}

}  // namespace
