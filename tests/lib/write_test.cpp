// Writing a message header and its index entry: the bytes written, the zero
// fill, the round trip of a read header, and every write failure.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "zfx_test.h"

namespace {

constexpr uint32_t FIRST = 32;
constexpr uint8_t OLD = 0xEE;  // what the files held before a write

// A record built by hand: its arrays live here.
struct built {
  message m = {};
  std::vector<data_field> data;
  std::vector<header_field> fields;
  std::vector<std::string> texts;
  std::vector<char*> buffers;
};

void build(built* b, const std::vector<uint32_t>& data_lengths, const std::vector<std::string>& texts) {
  std::memcpy(b->m.header.id, ZFX_HEADER_ID, ZFX_ID_LEN);
  b->m.header.version = ZFX_FORMAT_VERSION;
  b->m.header.number = 5;
  b->m.header.attr = 0x0042;
  for (size_t i = 0; i < sizeof b->m.header.reserved_36; i++)
    b->m.header.reserved_36[i] = static_cast<uint8_t>(i + 1);
  uint32_t offset = 0;
  for (uint32_t len : data_lengths) {
    b->data.push_back({0x0202, offset, len});
    offset += len;
  }
  b->texts = texts;
  for (std::string& t : b->texts) {
    b->fields.push_back({0x05, static_cast<uint16_t>(t.size())});
    b->buffers.push_back(t.empty() ? nullptr : t.data());
  }
  b->m.header.data_field_count = static_cast<uint16_t>(b->data.size());
  b->m.data_fields = b->data.empty() ? nullptr : b->data.data();
  b->m.header_field_count = static_cast<uint16_t>(b->fields.size());
  b->m.header_fields = b->fields.empty() ? nullptr : b->fields.data();
  b->m.header_field_data = b->buffers.empty() ? nullptr : b->buffers.data();
  b->m.header.length = static_cast<uint16_t>(zfx_msghdrlen(b->m));
  b->m.index.header_offset = FIRST;
  b->m.index.number = 5;
}

// The bytes a record's header is made of, before the zero fill.
bytes header_image(const built& b) {
  bytes out(reinterpret_cast<const uint8_t*>(&b.m.header),
            reinterpret_cast<const uint8_t*>(&b.m.header) + sizeof b.m.header);
  for (const data_field& d : b.data)
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&d), reinterpret_cast<const uint8_t*>(&d) + sizeof d);
  for (size_t i = 0; i < b.fields.size(); i++) {
    put16(out, b.fields[i].type);
    put16(out, b.fields[i].length);
    append(out, b.texts[i]);
  }
  return out;
}

class WriteTest : public BaseTest {
 protected:
  // A header file of the prefix and `old` bytes of OLD, an index file of
  // `old_idx` bytes of OLD.
  void make_base(size_t old, size_t old_idx = 0) {
    bytes content = base_prefix(new_status());
    content.insert(content.end(), old, OLD);
    write_file(file("ZHD"), content);
    write_file(file("ZID"), bytes(old_idx, OLD));
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  }
};

TEST_F(WriteTest, HeaderIsFilledWithZerosToAWholeBlock) {
  struct row {
    const char* what;
    std::vector<uint32_t> data;
    std::vector<std::string> texts;
    size_t fill;
  } rows[] = {
      {"fixed part alone (70)", {}, {}, 186},
      {"two records, fields of 5 and 0 (103)", {7, 9}, {"abcde", ""}, 153},
      {"exactly one block (256)", {}, {std::string(182, 'x')}, 0},
      {"one byte more (257)", {}, {std::string(183, 'y')}, 255},
      {"two blocks and one (513)", {1}, {std::string(200, 'a'), std::string(225, 'b')}, 255},
  };
  for (const row& r : rows) {
    make_base(1000);
    built b;
    build(&b, r.data, r.texts);
    ASSERT_EQ(zfx_writemsghdr(b.m), ZFX_WRITE_OK) << r.what;
    bytes want = header_image(b);
    ASSERT_EQ(want.size(), static_cast<size_t>(zfx_msghdrlen(b.m))) << r.what;
    want.insert(want.end(), r.fill, 0);
    bytes disk = read_file(file("ZHD"));
    ASSERT_EQ(disk.size(), 32u + 1000u) << r.what;
    EXPECT_EQ(bytes(disk.begin() + FIRST, disk.begin() + FIRST + want.size()), want) << r.what;
    EXPECT_EQ(disk[FIRST + want.size()], OLD) << r.what << ": written past the fill";
    EXPECT_EQ(disk[FIRST - 1], base_prefix(new_status())[31]) << r.what;
    zfx_close();
  }
}

TEST_F(WriteTest, TheFillFollowsTheFieldsNotTheStoredLength) {
  make_base(1000);
  built b;
  build(&b, {7, 9}, {"abcde", ""});
  b.m.header.length = 999;  // disagrees with the 103 bytes of the record
  ASSERT_EQ(zfx_writemsghdr(b.m), ZFX_WRITE_OK);
  bytes want = header_image(b);
  want.insert(want.end(), 153, 0);
  bytes disk = read_file(file("ZHD"));
  EXPECT_EQ(get16(disk, FIRST + 8), 999);
  EXPECT_EQ(bytes(disk.begin() + FIRST, disk.begin() + FIRST + 256), want);
  EXPECT_EQ(disk[FIRST + 256], OLD);
}

TEST_F(WriteTest, AHeaderReadAndWrittenBackIsUnchanged) {
  header_spec h = simple_header(12, "from", "to", "subject");
  h.attr = 0xA5A5;
  h.index_time = 0xCAFEBABE;
  h.data_offset = 0x1200;
  h.data_lengths = {3, 400, 0};
  h.fields.insert(h.fields.begin() + 1, {0x49, ""});
  h.fields.push_back({0x05, std::string("\x00\x01\x02\xff", 4)});
  h.fields.push_back({HF_ALT_CODE, std::string(200, 'z')});  // into a second block
  bytes disk = base_prefix(new_status());
  bytes one = header_bytes(h);
  ASSERT_EQ(one.size(), 512u);
  append(disk, one);
  append(disk, bytes(512, OLD));
  write_file(file("ZHD"), disk);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);

  message m = {};
  m.index.header_offset = FIRST;
  ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
  ASSERT_EQ(zfx_writemsghdr(m), ZFX_WRITE_OK);
  EXPECT_EQ(read_file(file("ZHD")), disk);

  m.index.header_offset = FIRST + 512;  // a copy elsewhere: the same bytes
  ASSERT_EQ(zfx_writemsghdr(m), ZFX_WRITE_OK);
  zfx_releasemsg(m);
  bytes after = read_file(file("ZHD"));
  EXPECT_EQ(bytes(after.begin() + FIRST + 512, after.end()), one);
  EXPECT_EQ(bytes(after.begin(), after.begin() + FIRST + 512), bytes(disk.begin(), disk.begin() + FIRST + 512));
}

TEST_F(WriteTest, IndexEntryGoesToItsPosition) {
  make_base(0, 40);
  built b;
  build(&b, {}, {});
  b.m.index = {1, 2, 3, 4, 0x11223344, 0x55667788, 0x99AABBCC};
  b.m.index_position = 3;  // one past a gap
  ASSERT_EQ(zfx_writeidx(b.m), ZFX_WRITE_OK);
  bytes want(40, OLD);
  want.insert(want.end(), 20, 0);  // the gap the file grew over
  for (uint16_t v : {1, 2, 3, 4}) put16(want, v);
  for (uint32_t v : {0x11223344u, 0x55667788u, 0x99AABBCCu}) put32(want, v);
  EXPECT_EQ(read_file(file("ZID")), want);

  b.m.index_position = 0;
  b.m.index.to_key = 0x0F0F;
  ASSERT_EQ(zfx_writeidx(b.m), ZFX_WRITE_OK);
  bytes disk = read_file(file("ZID"));
  EXPECT_EQ(get16(disk, 0), 0x0F0F);
  EXPECT_EQ(disk[20], OLD);
  EXPECT_EQ(disk.size(), 80u);
}

TEST_F(WriteTest, AnEntryBeyondThirtyTwoBitOffsetsIsNotWrittenAnywhere) {
  make_base(0, 40);
  built b;
  build(&b, {}, {});
  // 20 × 214748365 wraps to 4 in 32 bits: that would land inside entry 0.
  for (uint32_t position : {214748365u, 0xFFFFFFFFu}) {
    b.m.index_position = position;
    EXPECT_EQ(zfx_writeidx(b.m), ZFX_WRITE_INDEX) << position;
  }
  EXPECT_EQ(read_file(file("ZID")), bytes(40, OLD));
}

TEST_F(WriteTest, PutmsgWritesTheHeaderThenTheEntry) {
  make_base(256, 0);
  built b;
  build(&b, {10}, {"abc"});
  b.m.index_position = 1;
  ASSERT_EQ(zfx_putmsg(b.m), ZFX_WRITE_OK);
  bytes disk = read_file(file("ZHD"));
  bytes want = header_image(b);
  want.resize(256, 0);
  EXPECT_EQ(bytes(disk.begin() + FIRST, disk.end()), want);
  bytes idx = read_file(file("ZID"));
  ASSERT_EQ(idx.size(), 40u);
  EXPECT_EQ(get32(idx, 20 + 8), FIRST);
  EXPECT_EQ(get32(idx, 20 + 12), 5u);
}

TEST_F(WriteTest, WithoutStreamsNothingIsWritten) {
  built b;
  build(&b, {}, {});
  EXPECT_EQ(zfx_writemsghdr(b.m), ZFX_WRITE_SEEK);
  EXPECT_EQ(zfx_writeidx(b.m), ZFX_WRITE_INDEX);
  EXPECT_EQ(zfx_putmsg(b.m), ZFX_WRITE_SEEK);
}

#ifndef _WIN32
// A file size limit for one process exists on POSIX systems only.

// Runs body in a child that may write files of at most `limit` bytes, a write
// beyond failing instead of ending the process; gives body's result.
int16_t limited(rlim_t limit, const std::function<int16_t()>& body) {
  int status = in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 200;
    if (zfx_open(0) != ZFX_OPEN_OK) return 201;
    return 100 + body();
  });
  return static_cast<int16_t>(status - 100);
}

TEST_F(WriteTest, EachStepOfAFailedHeaderWriteHasItsCode) {
  // The record: fixed part at 32..102, data field records at 102..122,
  // descriptor 122..126 and data 126..131 of the first field, descriptor
  // 131..135 of the empty one, zero fill 135..288.
  struct row {
    rlim_t limit;
    int16_t expected;
  } rows[] = {{50, ZFX_WRITE_FIXED_PART}, {110, ZFX_WRITE_DATA_FIELD}, {124, ZFX_WRITE_FIELD},
              {128, ZFX_WRITE_FIELD_DATA},  {133, ZFX_WRITE_FIELD},      {200, ZFX_WRITE_FILL},
              {287, ZFX_WRITE_FILL},        {288, ZFX_WRITE_OK}};
  for (const row& r : rows) {
    make_base(0);
    zfx_close();
    int16_t got = limited(r.limit, [] {
      // Unbuffered, so that each step's write meets the limit itself.
      zp_stream_setbuf(zfx_set.hdr, nullptr, ZP_UNBUFFERED, 0);
      built b;
      build(&b, {7, 9}, {"abcde", ""});
      return zfx_writemsghdr(b.m);
    });
    EXPECT_EQ(got, r.expected) << "limit " << r.limit;
  }
}

TEST_F(WriteTest, AFailedFlushIsAFailedWrite) {
  make_base(0, 0);
  zfx_close();
  // Buffered: every byte waits in the stream's buffer until the flush.
  EXPECT_EQ(limited(200, [] {
              built b;
              build(&b, {}, {"abc"});
              return zfx_writemsghdr(b.m);
            }),
            -6);
  EXPECT_EQ(limited(30, [] {
              built b;
              build(&b, {}, {});
              b.m.index_position = 1;
              return zfx_writeidx(b.m);
            }),
            1);
}

TEST_F(WriteTest, PutmsgPassesOnTheFirstFailure) {
  bytes entry(20, 0x77);
  // The header write fails: the index file stays as it was, although its
  // entry would have fitted under the limit.
  make_base(0, 20);
  write_file(file("ZID"), entry);
  zfx_close();
  EXPECT_EQ(limited(150, [] {
              built b;
              build(&b, {}, {"abc"});
              b.m.index_position = 0;
              return zfx_putmsg(b.m);
            }),
            -6);
  EXPECT_EQ(read_file(file("ZID")), entry);

  // The header fits, the entry does not.
  EXPECT_EQ(limited(300, [] {
              built b;
              build(&b, {}, {"abc"});
              b.m.index_position = 20;
              return zfx_putmsg(b.m);
            }),
            1);
  EXPECT_EQ(file_size(file("ZHD")), 32 + 256);
  EXPECT_EQ(read_file(file("ZID")), entry);
}
#endif

}  // namespace
