// A base filled through the library and then rebuilt: the rebuild of a
// healthy base keeps every message as the library stored it.
#include <cstring>

#include "zfx_test.h"

namespace {

class RebuildTest : public BaseTest {
 protected:
  // Adds one message the way a board does: data blocks from the data map,
  // the body in the data file, then the header and index entry, all under
  // the status lock.
  void post(const std::string& from, const std::string& to, const std::string& subject,
            const std::string& body, uint16_t attr = 0) {
    message m = {};
    std::memcpy(m.header.id, "ZHD\x1a", 4);
    m.header.version = 0x0120;
    m.header.attr = attr;
    m.header.index_time = 1700000000u + static_cast<uint32_t>(body.size());
    ASSERT_EQ(zfx_addhfield(&m, 0x00, static_cast<uint16_t>(from.size()), from.data()), 0);
    ASSERT_EQ(zfx_addhfield(&m, 0x04, 2, "17"), 0);
    ASSERT_EQ(zfx_addhfield(&m, 0x30, static_cast<uint16_t>(to.size()), to.data()), 0);
    ASSERT_EQ(zfx_addhfield(&m, 0x34, 3, "-42"), 0);
    ASSERT_EQ(zfx_addhfield(&m, 0x60, static_cast<uint16_t>(subject.size()), subject.data()), 0);
    ASSERT_EQ(zfx_addhfield(&m, 0x77, 0, nullptr), 0);  // a field no slot takes
    ASSERT_EQ(zfx_adddfield(&m, 0x0001, static_cast<uint32_t>(body.size())), 0);
    m.to = const_cast<char*>(to.c_str());
    m.from = const_cast<char*>(from.c_str());
    m.subject = const_cast<char*>(subject.c_str());
    zfx_indexkeys(&m, ZFX_KEYS_BOARD);

    ASSERT_EQ(zfx_lockzfxhdr(10), 0);
    ASSERT_EQ(zfx_open_da(10), 0);
    int32_t at = zfx_allocdata(static_cast<uint32_t>(body.size()), 1);
    ASSERT_GE(at, 0);
    ASSERT_EQ(zfx_close_da(), 0);
    m.header.data_offset = static_cast<uint32_t>(at);
    ASSERT_EQ(zp_stream_seek(zfx_set.dat, at, ZP_SEEK_SET), 0);
    ASSERT_EQ(zp_stream_write(zfx_set.dat, body.data(), 1, body.size()), body.size());
    ASSERT_EQ(zp_stream_flush(zfx_set.dat), 0);
    base_status st;
    // The lock belongs to the open file: zfx_addmsg's own request for it is
    // granted, and its release at the end gives it up.
    ASSERT_EQ(zfx_addmsg(&m, &st, STORE_FIRST_FIT, 10), 0);
    EXPECT_EQ(zfx_unlockzfxhdr(), -1);
    zfx_releasemsg(m);
  }
};

TEST_F(RebuildTest, HealthyBaseKeepsEveryMessage) {
  ASSERT_EQ(zfx_open(0), 0);
  ASSERT_EQ(zfx_initbase(1, 2, 3, 0, 0), 0);
  for (int i = 0; i < 40; i++) {
    std::string n = std::to_string(i);
    post("Sender " + n, i % 3 ? "All" : "Sysop", (i % 2 ? "Re: topic " : "topic ") + std::to_string(i / 2),
         std::string(static_cast<size_t>(i * 97 % 1300), static_cast<char>('a' + i % 26)));
  }
  zfx_close();
  std::vector<bytes> before;
  for (const char* ext : {"ZHD", "ZDT", "ZID", "ZDA", "ZHA"}) before.push_back(read_file(file(ext)));

  run_result got = run_reknit({"BASE"}, dir_);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out.find("returned"), std::string::npos);
  EXPECT_EQ(read_file(file("ZHD")), before[0]);  // numbers, headers, status
  EXPECT_EQ(read_file(file("ZDT")), before[1]);
  EXPECT_EQ(read_file(file("ZID")), before[2]);  // entries and their keys
  EXPECT_EQ(read_file(file("ZDA")), before[3]);
  // The header map is sized from the whole header file, the 32 bytes before
  // the first header included, so it gains one free entry at its end.
  bytes ha = before[4];
  ha.push_back(0);
  EXPECT_EQ(read_file(file("ZHA")), ha);
}

}  // namespace
