// The streams' windows: which bytes a read or a write hands to the system,
// and when. Map streams keep pending output across seeks and gaps inside
// their buffer; shared streams take the file's current bytes after a seek;
// long reads go straight to the caller. The system calls under the handles
// are counted through the replaceable table of the POSIX layer.
#ifndef _WIN32
#include <unistd.h>

#include <cstring>

#include "platform/platform.h"
#include "syscall_guard.h"
#include "zfx_test.h"

namespace {

int reads = 0;
int writes = 0;

ssize_t counted_pread(int fd, void* buf, size_t n, off_t offset) {
  reads++;
  return pread(fd, buf, n, offset);
}

ssize_t counted_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  writes++;
  return pwrite(fd, buf, n, offset);
}

// The byte at offset i of a patterned file.
uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 7 + 3); }

bytes patterned(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = pattern(i);
  return b;
}

class StreamTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    zp_posix.pread = counted_pread;
    zp_posix.pwrite = counted_pwrite;
    reads = writes = 0;
  }
  syscall_guard calls_;
  zp_stream* open_stream(const std::string& name, bool lazy) {
    zp_file* f = nullptr;
    EXPECT_EQ(zp_open(name.c_str(), lazy ? ZP_DENY_RW : ZP_DENY_NONE, &f), ZP_OK);
    zp_stream* s = f ? zp_stream_attach(f) : nullptr;
    if (s) zp_stream_set_lazy(s, lazy);
    return s;
  }
  void put_at(zp_stream* s, int64_t at, uint8_t byte) {
    ASSERT_EQ(zp_stream_seek(s, at, ZP_SEEK_SET), 0);
    ASSERT_EQ(zp_stream_putc(s, byte), byte);
  }
};

TEST_F(StreamTest, MapWritesWithGapsInsideTheBufferAreOneWrite) {
  std::string name = path("MAP");
  write_file(name, patterned(5000));
  zp_stream* s = open_stream(name, true);
  ASSERT_NE(s, nullptr);
  // Entries written in order with gaps between them, and one behind: the
  // bytes skipped over come from the file once, and nothing is written yet.
  put_at(s, 10, 0xA1);
  put_at(s, 100, 0xA2);
  put_at(s, 50, 0xA3);
  put_at(s, 2000, 0xA4);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(read_file(name), patterned(5000));
  uint8_t b[3];
  ASSERT_EQ(zp_stream_seek(s, 99, ZP_SEEK_SET), 0);
  ASSERT_EQ(zp_stream_read(s, b, 1, 3), 3u);  // served from the window
  EXPECT_EQ(b[0], pattern(99));
  EXPECT_EQ(b[1], 0xA2);
  EXPECT_EQ(b[2], pattern(101));
  EXPECT_EQ(reads, 1);
  // Leaving the window hands everything to the system in one write.
  put_at(s, 4000, 0xA5);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(zp_stream_close(s), 0);
  EXPECT_EQ(writes, 2);
  bytes want = patterned(5000);
  want[10] = 0xA1;
  want[100] = 0xA2;
  want[50] = 0xA3;
  want[2000] = 0xA4;
  want[4000] = 0xA5;
  EXPECT_EQ(read_file(name), want);
}

TEST_F(StreamTest, MapGapPastTheEndReadsAsZeros) {
  std::string name = path("MAP");
  write_file(name, patterned(100));
  zp_stream* s = open_stream(name, true);
  ASSERT_NE(s, nullptr);
  put_at(s, 90, 0xB1);
  put_at(s, 300, 0xB2);  // past the end of the file, inside the buffer
  uint8_t b[4];
  ASSERT_EQ(zp_stream_seek(s, 98, ZP_SEEK_SET), 0);
  ASSERT_EQ(zp_stream_read(s, b, 1, 4), 4u);
  EXPECT_EQ(b[0], pattern(98));
  EXPECT_EQ(b[1], pattern(99));
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(zp_stream_length(s), 301);
  EXPECT_EQ(zp_stream_close(s), 0);
  bytes want = patterned(100);
  want[90] = 0xB1;
  want.resize(301, 0);
  want[300] = 0xB2;
  EXPECT_EQ(read_file(name), want);
}

TEST_F(StreamTest, MapGapAfterACutTakesNothingStale) {
  std::string name = path("MAP");
  write_file(name, patterned(3000));
  zp_stream* s = open_stream(name, true);
  ASSERT_NE(s, nullptr);
  uint8_t b;
  ASSERT_EQ(zp_stream_read(s, &b, 1, 1), 1u);  // the window holds the file's bytes
  zp_stream_rewind(s);
  ASSERT_EQ(zp_stream_set_size(s, 0), 0);
  put_at(s, 0, 0xC1);
  put_at(s, 40, 0xC2);
  EXPECT_EQ(zp_stream_close(s), 0);
  bytes want(41, 0);
  want[0] = 0xC1;
  want[40] = 0xC2;
  EXPECT_EQ(read_file(name), want);
}

TEST_F(StreamTest, SharedStreamWritesOutBeforeAGap) {
  std::string name = path("SHARED");
  write_file(name, patterned(500));
  zp_stream* s = open_stream(name, false);
  ASSERT_NE(s, nullptr);
  put_at(s, 10, 0xD1);
  EXPECT_EQ(writes, 0);
  put_at(s, 100, 0xD2);  // the seek writes out, the gap is never read
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(read_file(name)[10], 0xD1);
  EXPECT_EQ(zp_stream_close(s), 0);
  EXPECT_EQ(read_file(name)[100], 0xD2);
}

TEST_F(StreamTest, LongReadsGoStraightToTheCaller) {
  std::string name = path("HDR");
  write_file(name, patterned(2000));
  zp_stream* s = open_stream(name, false);
  ASSERT_NE(s, nullptr);
  bytes buffer(256);
  ASSERT_EQ(zp_stream_setbuf(s, buffer.data(), ZP_FULL, buffer.size()), 0);
  bytes got(700);
  // 10 bytes fill the window; 600 more take its other 246 and one read of
  // the remaining 354; the next 10 fill a window again.
  ASSERT_EQ(zp_stream_read(s, got.data(), 1, 10), 10u);
  ASSERT_EQ(zp_stream_read(s, got.data() + 10, 600, 1), 1u);
  ASSERT_EQ(zp_stream_read(s, got.data() + 610, 10, 1), 1u);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(zp_stream_tell(s), 620);
  bytes want = patterned(620);
  got.resize(620);
  EXPECT_EQ(got, want);

  // After a seek the file's current bytes are read, also where an earlier
  // window held them.
  bytes changed = patterned(2000);
  changed[5] = 0xEE;
  changed[1500] = 0xEF;
  write_file(name, changed);
  ASSERT_EQ(zp_stream_seek(s, 5, ZP_SEEK_SET), 0);
  uint8_t b;
  ASSERT_EQ(zp_stream_read(s, &b, 1, 1), 1u);
  EXPECT_EQ(b, 0xEE);

  // A long read that runs into the end delivers the whole items there are.
  ASSERT_EQ(zp_stream_seek(s, 1200, ZP_SEEK_SET), 0);
  bytes tail(1000);
  EXPECT_EQ(zp_stream_read(s, tail.data(), 100, 10), 8u);
  EXPECT_TRUE(zp_stream_eof(s));
  EXPECT_EQ(tail[300], 0xEF);
  EXPECT_EQ(tail[799], pattern(1999));
  EXPECT_EQ(zp_stream_close(s), 0);
}

TEST_F(StreamTest, AWriteOfAWholeBufferOrMoreOnASharedFileIsOneWrite) {
  std::string name = path("SHARED");
  zp_stream* s = open_stream(name, false);
  ASSERT_NE(s, nullptr);
  zp_stream_write(s, "ab", 1, 2);  // pending output goes first
  bytes big = patterned(3 * ZP_STREAM_BUFFER);
  ASSERT_EQ(zp_stream_write(s, big.data(), 1, big.size()), big.size());
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(zp_stream_flush(s), 0);
  EXPECT_EQ(writes, 2);  // nothing was left in the buffer
  bytes want = {'a', 'b'};
  append(want, big);
  EXPECT_EQ(read_file(name), want);
  zp_stream_close(s);
}

TEST_F(StreamTest, AHeaderOfSeveralBlocksReachesTheFileInOneWrite) {
  header_spec h = simple_header(1, "A", "B", std::string(600, 's'));  // three blocks
  bytes hdr = base_prefix(new_status());
  append(hdr, header_bytes(h));
  write_file(file("ZHD"), hdr);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  message m = {};
  m.index.header_offset = 32;
  ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
  m.index.header_offset = 32 + 768;  // a copy after it
  writes = 0;
  EXPECT_EQ(zfx_writemsghdr(m), ZFX_WRITE_OK);
  EXPECT_EQ(writes, 1);
  append(hdr, header_bytes(h));
  EXPECT_EQ(read_file(file("ZHD")), hdr);
  zfx_releasemsg(m);
}

}  // namespace
#endif
