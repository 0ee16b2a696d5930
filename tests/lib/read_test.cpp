// Reading a message header: the record it fills, the slots each field type
// fills, every failure and what the record holds after it, and the lengths.
#include <cstring>
#include <string>
#include <vector>

#include "header_view.h"
#include "zfx_test.h"
#ifndef _WIN32
#include <unistd.h>

#include "syscall_guard.h"
#endif

namespace {

constexpr uint32_t FIRST = 32;  // the first header of every fixture

// A copy of a field of a packed record, which cannot be bound to a reference.
template <typename T>
T value(T v) {
  return v;
}

class ReadTest : public BaseTest {
 protected:
  // A header file of the base prefix followed by the given header bytes.
  void make_base(const bytes& headers) {
    bytes content = base_prefix(new_status());
    append(content, headers);
    write_file(file("ZHD"), content);
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  }
  // A record prepared for a read at the offset, its other bytes garbage.
  static message prepared(uint32_t offset) {
    message m;
    std::memset(&m, 0xA5, sizeof m);
    m.index.header_offset = offset;
    return m;
  }
};

header_spec with_fields(std::vector<field_spec> fields) {
  header_spec h;
  h.fields = std::move(fields);
  return h;
}

// Holds none of the read's buffers and no slot pointing anywhere.
void expect_no_buffers(const message& m, const std::string& what) {
  EXPECT_EQ(m.header_field_count, 0) << what;
  EXPECT_EQ(m.header_fields, nullptr) << what;
  EXPECT_EQ(m.header_field_data, nullptr) << what;
  EXPECT_EQ(m.data_fields, nullptr) << what;
  for (char* slot : {m.to, m.to_number, m.from, m.from_number, m.alt, m.alt_number, m.subject,
                     m.to_route.data, m.from_route.data, m.alt_route.data})
    EXPECT_EQ(slot, nullptr) << what;
}

TEST_F(ReadTest, FillsTheRecordFromTheHeader) {
  header_spec h = simple_header(7, "Ann", "Bob", "Hello");
  h.attr = 0x1234;
  h.index_time = 0x01020304;
  h.data_offset = 512;
  h.data_lengths = {300, 5};
  h.fields.push_back({0x05, "odd"});
  bytes disk = header_bytes(h);
  make_base(disk);

  message m = prepared(FIRST);
  m.index.number = 99;
  m.index_position = 9;
  index_entry index = m.index;
  ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);

  EXPECT_EQ(std::memcmp(&m.index, &index, sizeof index), 0);
  EXPECT_EQ(m.index_position, 9u);
  EXPECT_EQ(std::memcmp(&m.header, disk.data(), sizeof m.header), 0);
  EXPECT_EQ(m.header.number, 7u);
  EXPECT_EQ(m.header.data_field_count, 2);
  ASSERT_NE(m.data_fields, nullptr);
  EXPECT_EQ(value(m.data_fields[0].type), 0x0101);
  EXPECT_EQ(value(m.data_fields[0].offset), 0u);
  EXPECT_EQ(value(m.data_fields[0].length), 300u);
  EXPECT_EQ(value(m.data_fields[1].offset), 300u);
  EXPECT_EQ(value(m.data_fields[1].length), 5u);

  ASSERT_EQ(m.header_field_count, 4);
  const uint16_t types[] = {HF_FROM, HF_TO, HF_SUBJECT, 0x05};
  const char* texts[] = {"Ann", "Bob", "Hello", "odd"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(m.header_fields[i].type, types[i]);
    EXPECT_EQ(m.header_fields[i].length, std::strlen(texts[i]));
    EXPECT_STREQ(m.header_field_data[i], texts[i]);
  }
  EXPECT_EQ(m.from, m.header_field_data[0]);
  EXPECT_EQ(m.to, m.header_field_data[1]);
  EXPECT_EQ(m.subject, m.header_field_data[2]);
  // The garbage the record held before is gone.
  for (char* slot : {m.to_number, m.from_number, m.alt, m.alt_number, m.to_route.data,
                     m.from_route.data, m.alt_route.data})
    EXPECT_EQ(slot, nullptr);
  for (uint16_t v : {m.to_code, m.from_code, m.alt_code, m.to_route.kind, m.from_route.kind,
                     m.alt_route.kind})
    EXPECT_EQ(v, 0);

  EXPECT_EQ(zfx_msghdrlen(m), static_cast<int16_t>(m.header.length));
  EXPECT_EQ(zfx_msgdatlen(m), 305u);
  zfx_releasemsg(m);
}

// A reader reads ahead into its buffer; where byte-range locks refuse other
// opens' reads (Windows), reading ahead into the next header, which another
// process holds locked, must not make this header unreadable.
TEST_F(ReadTest, AHeaderReadsWhileTheNextOneIsLockedElsewhere) {
  header_spec first = simple_header(1, "Ann", "Bob", "Hello");
  // A field longer than two buffers: its end is read straight, and the
  // buffer is then filled from a place that is not a block's start.
  first.fields.insert(first.fields.begin() + 1, {0x77, std::string(600, 'x')});
  first.fields.push_back({0x05, std::string(47, 'y')});  // ends 20 bytes short of the next header
  bytes disk = header_bytes(first);
  ASSERT_EQ(disk.size(), 768u);
  append(disk, header_bytes(simple_header(2, "Cid", "Dan", "Next")));
  make_base(disk);
  holder h = hold_header_elsewhere(FIRST + 768);
  message m = prepared(FIRST);
  EXPECT_EQ(zfx_getmsghdr(&m), 0);
  EXPECT_EQ(m.header_field_count, 5);
  zfx_releasemsg(m);
  m = prepared(FIRST + 768);
  EXPECT_EQ(zfx_getmsghdr(&m), mandatory_locks() ? -1 : 0);  // the locked one itself
  zfx_releasemsg(m);
  release(h);
}

#ifndef _WIN32
int header_reads = 0;
ssize_t counted_pread(int fd, void* buf, size_t n, off_t offset) {
  header_reads++;
  return pread(fd, buf, n, offset);
}

// The reader brings a header's bytes in as few reads of the file as the
// walk allows: the fixed part (the stream's buffer takes the block it
// begins), the rest of the header's length, and the rest of a last field
// that reaches past it; the stream then stands after the header's last byte.
TEST_F(ReadTest, AHeaderComesInAFewReadsOfTheFile) {
  header_spec many = simple_header(1, "Ann", "Bob", "Hello");
  for (int i = 0; i < 200; i++) many.fields.push_back({0x05, std::string(100, 'x')});
  header_spec past_length = simple_header(2, "Ann", "Bob", std::string(60000, 's'));
  past_length.length = 70 + 8 + 8 + 4 + 10;
  struct row {
    const char* what;
    header_spec header;
    int most;  // reads of the file
  } rows[] = {
      {"a header in one block", simple_header(3, "Ann", "Bob", "Hello"), 1},
      {"203 fields over 81 blocks", many, 2},
      {"a last field of 60,000 bytes past the length", past_length, 3},
  };
  for (const row& r : rows) {
    bytes disk = header_bytes(r.header);
    append(disk, header_bytes(simple_header(9, "next", "one", "after")));
    make_base(disk);
    syscall_guard calls;
    zp_posix.pread = counted_pread;
    header_reads = 0;
    message m = prepared(FIRST);
    ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK) << r.what;
    EXPECT_LE(header_reads, r.most) << r.what;
    EXPECT_EQ(zp_stream_tell(zfx_set.hdr), FIRST + static_cast<int64_t>(zfx_full_hdrlen(m))) << r.what;
    zfx_releasemsg(m);
    zfx_close();
  }
}
#endif

TEST_F(ReadTest, ReadsAtTheOffsetAfterAnEarlierFailure) {
  bytes both = header_bytes(simple_header(1, "a", "b", "c"));
  append(both, header_bytes(simple_header(2, "d", "e", "f")));
  make_base(both);
  message m = prepared(FIRST + 512);  // past the end: leaves end of file set
  EXPECT_EQ(zfx_getmsghdr(&m), ZFX_READ_SHORT);
  m = prepared(FIRST + 256);
  ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
  EXPECT_EQ(m.header.number, 2u);
  EXPECT_STREQ(m.from, "d");
  zfx_releasemsg(m);
  m = prepared(FIRST);
  ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
  EXPECT_EQ(m.header.number, 1u);
  zfx_releasemsg(m);
}

TEST_F(ReadTest, VersionIsCheckedUnsigned) {
  struct row {
    uint16_t version;
    int16_t expected;
  } rows[] = {{0x010F, ZFX_READ_TOO_OLD}, {0x0110, ZFX_READ_OK}, {0x0001, ZFX_READ_TOO_OLD}, {0xFFFF, ZFX_READ_OK}};
  for (const row& r : rows) {
    header_spec h = simple_header(1, "a", "b", "c");
    h.version = r.version;
    make_base(header_bytes(h));
    message m = prepared(FIRST);
    EXPECT_EQ(zfx_getmsghdr(&m), r.expected) << std::hex << r.version;
    if (r.expected == ZFX_READ_OK) zfx_releasemsg(m);
    else EXPECT_EQ(m.header.version, r.version);
    zfx_close();
  }
}

TEST_F(ReadTest, EachFailureHasItsCodeAndLeavesNoBuffers) {
  auto cut = [](bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  auto retyped = [](bytes b) {
    b[2] = 'E';
    return b;
  };
  header_spec no_fields;  // length 70
  header_spec two_records_75;
  two_records_75.data_lengths = {1, 2};
  two_records_75.length = 75;
  header_spec two_records_80 = two_records_75;  // the second starts at the length
  two_records_80.length = 80;
  header_spec one_record_75 = two_records_75;
  one_record_75.data_lengths = {1};
  header_spec three_records = simple_header(1, "from", "to", "subject");
  three_records.data_lengths = {1, 2, 3};
  header_spec plain = simple_header(1, "from", "to", "subject");
  header_spec no_to = with_fields({{HF_FROM, "f"}, {HF_SUBJECT, "s"}, {HF_TO_CODE, "\x01"}});
  header_spec no_from = with_fields({{HF_TO, "t"}, {HF_SUBJECT, "s"}, {HF_RELAYED, ""}});
  header_spec no_subject = with_fields({{HF_FROM, "f"}, {HF_TO, "t"}, {HF_ALT, "alt"}});

  // Offsets in the fixtures: fixed part 0..70, data field records 10 each,
  // then descriptor and data of each header field.
  struct row {
    const char* what;
    bytes disk;
    int16_t expected;
  } rows[] = {
      {"nothing at the offset", {}, ZFX_READ_SHORT},
      {"69 bytes of the fixed part", cut(header_bytes(plain), 69), ZFX_READ_SHORT},
      {"wrong id", retyped(header_bytes(plain)), ZFX_READ_NOT_A_HEADER},
      {"length 70, no fields", header_bytes(no_fields), ZFX_READ_NO_TEXTS},
      {"two records, length 75", header_bytes(two_records_75), ZFX_READ_DATA_FIELDS_CUT},
      {"two records, length 80", header_bytes(two_records_80), ZFX_READ_DATA_FIELDS_CUT},
      {"one record, length 75", header_bytes(one_record_75), ZFX_READ_NO_TEXTS},
      {"data field record cut", cut(header_bytes(three_records), 70 + 15), ZFX_READ_DATA_FIELD_CUT},
      {"descriptor cut", cut(header_bytes(plain), 70 + 8 + 2), ZFX_READ_FIELD_CUT},
      {"field data cut", cut(header_bytes(plain), 70 + 8 + 4 + 1), ZFX_READ_FIELD_DATA_CUT},
      {"no to", header_bytes(no_to), ZFX_READ_NO_TEXTS},
      {"no from", header_bytes(no_from), ZFX_READ_NO_TEXTS},
      {"no subject", header_bytes(no_subject), ZFX_READ_NO_TEXTS},
  };
  for (const row& r : rows) {
    make_base(r.disk);
    message m = prepared(FIRST);
    m.index_position = 4;
    m.index.to_key = 0x7777;
    EXPECT_EQ(zfx_getmsghdr(&m), r.expected) << r.what;
    EXPECT_EQ(m.index_position, 4u) << r.what;
    EXPECT_EQ(m.index.to_key, 0x7777) << r.what;
    EXPECT_EQ(m.index.header_offset, FIRST) << r.what;
    expect_no_buffers(m, r.what);
    if (r.disk.size() >= 70) {
      EXPECT_EQ(std::memcmp(&m.header, r.disk.data(), sizeof m.header), 0) << r.what;
    }
    zfx_close();
  }
}

TEST_F(ReadTest, WithoutAHeaderStreamNothingIsRead) {
  ASSERT_EQ(zfx_set.hdr, nullptr);
  message m = prepared(FIRST);
  m.index_position = 3;
  EXPECT_EQ(zfx_getmsghdr(&m), ZFX_READ_SHORT);
  EXPECT_EQ(m.index_position, 3u);
  expect_no_buffers(m, "no stream");
}

TEST_F(ReadTest, EveryAllocationFailureGivesMinusThreeAndLeavesNothing) {
  // Enough header fields that the field arrays grow several times, one of
  // them of length 0; two data field records.
  header_spec h = simple_header(1, "from", "to", "subject");
  h.data_lengths = {10, 20};
  for (int i = 0; i < 40; i++) h.fields.push_back({0x05, std::string(static_cast<size_t>(i % 5), 'x')});
  make_base(header_bytes(h));

  int failures = 0;
  for (unsigned long n = 1; n < 1000; n++) {
    message m = prepared(FIRST);
    zp_fail_alloc(n);
    int16_t r = zfx_getmsghdr(&m);
    zp_fail_alloc(0);
    if (r == ZFX_READ_OK) {
      EXPECT_EQ(m.header_field_count, 43);
      EXPECT_STREQ(m.subject, "subject");
      zfx_releasemsg(m);
      break;
    }
    EXPECT_EQ(r, ZFX_READ_NO_MEMORY) << "allocation " << n;
    expect_no_buffers(m, "allocation " + std::to_string(n));
    failures++;
  }
  // The data field array, at least one growth of both arrays, 43 buffers.
  EXPECT_GE(failures, 1 + 2 + 43);
}

TEST_F(ReadTest, WithoutDataFieldsTheFirstAllocationIsTheFieldArrays) {
  make_base(header_bytes(simple_header(1, "a", "b", "c")));
  message m = prepared(FIRST);
  zp_fail_alloc(1);
  EXPECT_EQ(zfx_getmsghdr(&m), ZFX_READ_NO_MEMORY);
  zp_fail_alloc(0);
  expect_no_buffers(m, "first growth");
}

TEST_F(ReadTest, SenderFieldsDescribeTheFirstSenderOnly) {
  make_base(header_bytes(with_fields({
      {HF_FROM_CODE, std::string("\x11\x00", 2)},
      {HF_FROM, "first"},
      {HF_FROM_CODE, std::string("\x12\x00", 2)},  // the last before the relay wins
      {HF_FROM_ROUTE_KIND, std::string("\x22\x00", 2)},
      {HF_FROM_ROUTE, "route1"},
      {HF_FROM_NUMBER, "num1"},
      {HF_FROM, "second"},                         // acts as the relay marker
      {HF_FROM_CODE, std::string("\x99\x00", 2)},
      {HF_FROM_ROUTE_KIND, std::string("\x98\x00", 2)},
      {HF_FROM_ROUTE, "route2"},
      {HF_FROM_NUMBER, "num2"},
      {HF_FROM, "third"},
      {HF_TO, "to1"},
      {HF_TO, "to2"},
      {HF_SUBJECT, "subject"},
  })));
  message m = prepared(FIRST);
  ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
  EXPECT_EQ(m.header_field_count, 15);
  EXPECT_STREQ(m.from, "first");
  EXPECT_EQ(m.from, m.header_field_data[1]);
  EXPECT_EQ(m.from_code, 0x12);
  EXPECT_EQ(m.from_route.kind, 0x22);
  EXPECT_STREQ(m.from_route.data, "route1");
  EXPECT_STREQ(m.from_number, "num1");
  EXPECT_STREQ(m.to, "to2");
  EXPECT_EQ(m.to, m.header_field_data[13]);
  zfx_releasemsg(m);
}

TEST_F(ReadTest, RelayMarkerBeforeTheSenderStillLetsItFillFrom) {
  make_base(header_bytes(with_fields({
      {HF_RELAYED, ""},
      {HF_FROM_CODE, std::string("\x05\x00", 2)},
      {HF_FROM_ROUTE_KIND, std::string("\x06\x00", 2)},
      {HF_FROM_ROUTE, "route"},
      {HF_FROM_NUMBER, "num"},
      {HF_FROM, "sender"},
      {HF_TO, "to"},
      {HF_SUBJECT, "subject"},
  })));
  message m = prepared(FIRST);
  ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
  EXPECT_STREQ(m.from, "sender");
  EXPECT_EQ(m.from_code, 0);
  EXPECT_EQ(m.from_route.kind, 0);
  EXPECT_EQ(m.from_route.data, nullptr);
  EXPECT_EQ(m.from_number, nullptr);
  zfx_releasemsg(m);
}

TEST_F(ReadTest, OtherSlotsTakeTheLastFieldEvenAfterTheRelay) {
  make_base(header_bytes(with_fields({
      {HF_FROM, "from"},
      {HF_ALT, "alt1"},
      {HF_ALT_CODE, std::string("\x01\x00", 2)},
      {HF_TO_CODE, std::string("\x01\x00", 2)},
      {HF_RELAYED, ""},
      {0x05, "five"},
      {HF_ALT, "alt2"},
      {HF_ALT_CODE, "\x01\x02"},     // two bytes
      {HF_ALT_ROUTE_KIND, "\x03"},   // one byte: that byte
      {HF_ALT_ROUTE, "altroute"},
      {HF_ALT_NUMBER, "altnum"},
      {HF_TO, ""},                   // empty, not null
      {HF_TO_CODE, "\xff\xee\xdd"},  // more than two: the first two
      {HF_TO_ROUTE_KIND, ""},        // none: 0
      {HF_TO_ROUTE, "toroute"},
      {HF_TO_NUMBER, "tonum"},
      {0x49, "fortynine"},
      {HF_SUBJECT, "subject"},
  })));
  message m = prepared(FIRST);
  ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
  EXPECT_EQ(m.header_field_count, 18);
  EXPECT_STREQ(m.alt, "alt2");
  EXPECT_EQ(m.alt_code, 0x0201);
  EXPECT_EQ(m.alt_route.kind, 0x03);
  EXPECT_STREQ(m.alt_route.data, "altroute");
  EXPECT_STREQ(m.alt_number, "altnum");
  ASSERT_NE(m.to, nullptr);
  EXPECT_STREQ(m.to, "");
  EXPECT_EQ(m.to, m.header_field_data[11]);
  EXPECT_EQ(m.to_code, 0xeeff);
  EXPECT_EQ(m.to_route.kind, 0);
  EXPECT_STREQ(m.to_route.data, "toroute");
  EXPECT_STREQ(m.to_number, "tonum");
  EXPECT_STREQ(m.subject, "subject");
  // Unknown types 0x05 and 0x49 fill no slot.
  for (char* slot : {m.to, m.to_number, m.from, m.from_number, m.alt, m.alt_number, m.subject,
                     m.to_route.data, m.from_route.data, m.alt_route.data}) {
    EXPECT_NE(slot, m.header_field_data[5]);
    EXPECT_NE(slot, m.header_field_data[16]);
  }
  EXPECT_STREQ(m.header_field_data[16], "fortynine");
  zfx_releasemsg(m);
}

TEST_F(ReadTest, BuffersEndInAZeroByteAfterTheData) {
  // A field's data holding no terminator of its own, in the middle of the
  // header: the buffer gets one after it.
  make_base(header_bytes(with_fields({{HF_FROM, "abcdef"}, {HF_TO, "x"}, {HF_SUBJECT, "y"}})));
  message m = prepared(FIRST);
  ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
  EXPECT_EQ(std::strlen(m.from), 6u);
  EXPECT_EQ(m.from[6], '\0');
  zfx_releasemsg(m);
}

TEST_F(ReadTest, TheLastFieldIsReadWholeAndNothingAfterIt) {
  struct row {
    const char* what;
    int length;   // header.length
  } rows[] = {
      {"length ends inside the subject's data", 70 + 4 + 1 + 4 + 1 + 4 + 3},
      {"length ends with the subject", 70 + 4 + 1 + 4 + 1 + 4 + 10},
      {"length ends inside the subject's descriptor", 70 + 4 + 1 + 4 + 1 + 2},
  };
  for (const row& r : rows) {
    header_spec h = with_fields({{HF_FROM, "f"}, {HF_TO, "t"}, {HF_SUBJECT, "0123456789"}, {HF_TO, "late"}});
    h.length = r.length;
    make_base(header_bytes(h));
    message m = prepared(FIRST);
    ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK) << r.what;
    EXPECT_EQ(m.header_field_count, 3) << r.what;
    EXPECT_STREQ(m.subject, "0123456789") << r.what;
    EXPECT_STREQ(m.to, "t") << r.what;
    zfx_releasemsg(m);
    zfx_close();
  }
}

TEST_F(ReadTest, AbsurdCountsAndLengthsAreFollowedSafely) {
  auto fixed = [](uint16_t length, uint16_t data_field_count) {
    header_spec h;
    bytes b = header_bytes(h);
    b.resize(70);
    b[8] = static_cast<uint8_t>(length);
    b[9] = static_cast<uint8_t>(length >> 8);
    b[68] = static_cast<uint8_t>(data_field_count);
    b[69] = static_cast<uint8_t>(data_field_count >> 8);
    return b;
  };
  auto then = [](bytes b, const bytes& more) {
    append(b, more);
    return b;
  };
  auto field = [](uint16_t type, uint16_t length, uint8_t fill) {
    bytes b;
    put16(b, type);
    put16(b, length);
    b.insert(b.end(), length, fill);
    return b;
  };
  bytes zeros(70000, 0);
  bytes three_fields = then(then(field(HF_FROM, 10, 'f'), field(HF_TO, 10, 't')), field(HF_SUBJECT, 65535, 's'));
  struct row {
    const char* what;
    bytes disk;
    int16_t expected;
    uint16_t fields;
  } rows[] = {
      {"65535 records, file ends", fixed(65535, 65535), ZFX_READ_DATA_FIELD_CUT, 0},
      {"65535 records, length reached first", then(fixed(65535, 65535), zeros), ZFX_READ_DATA_FIELDS_CUT, 0},
      {"a field of 65535 bytes, file ends", then(fixed(65535, 0), bytes{HF_SUBJECT, 0, 0xff, 0xff, 's'}),
       ZFX_READ_FIELD_DATA_CUT, 0},
      {"zero descriptors up to length 65535", then(fixed(65535, 0), zeros), ZFX_READ_NO_TEXTS, 0},
      {"a last field of 65535 bytes past a small length", then(fixed(100, 0), three_fields), ZFX_READ_OK, 3},
      {"a last field of 65535 bytes past length 65535",
       then(fixed(65535, 0), then(then(field(HF_FROM, 1, 'f'), field(HF_TO, 1, 't')),
                                  then(field(0x05, 65400, 0), field(HF_SUBJECT, 65535, 's')))),
       ZFX_READ_OK, 4},
  };
  for (const row& r : rows) {
    make_base(r.disk);
    message m = prepared(FIRST);
    EXPECT_EQ(zfx_getmsghdr(&m), r.expected) << r.what;
    if (r.expected == ZFX_READ_OK) {
      EXPECT_EQ(m.header_field_count, r.fields) << r.what;
      EXPECT_EQ(std::strlen(m.subject), 65535u) << r.what;
      zfx_releasemsg(m);
    } else {
      expect_no_buffers(m, r.what);
    }
    zfx_close();
  }
}

TEST_F(ReadTest, ReleaseLeavesTheRecordAsItIs) {
  make_base(header_bytes(simple_header(1, "a", "b", "c")));
  message m = prepared(FIRST);
  ASSERT_EQ(zfx_getmsghdr(&m), ZFX_READ_OK);
  message before = m;
  zfx_releasemsg(m);
  EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
}

// A record built by hand with the given data field and header field lengths.
struct built {
  message m = {};
  std::vector<data_field> data;
  std::vector<header_field> fields;
  std::vector<char*> buffers;
};
void build(built* b, const std::vector<uint32_t>& data_lengths, const std::vector<uint16_t>& field_lengths) {
  for (uint32_t len : data_lengths) b->data.push_back({0, 0, len});
  for (uint16_t len : field_lengths) b->fields.push_back({0x05, len});
  b->buffers.assign(field_lengths.size(), nullptr);
  b->m.header.data_field_count = static_cast<uint16_t>(data_lengths.size());
  b->m.data_fields = b->data.empty() ? nullptr : b->data.data();
  b->m.header_field_count = static_cast<uint16_t>(field_lengths.size());
  b->m.header_fields = b->fields.empty() ? nullptr : b->fields.data();
  b->m.header_field_data = b->buffers.empty() ? nullptr : b->buffers.data();
}

// zfx_msghdrlen tells the length in sixteen bits, zfx_full_hdrlen whole;
// zfx_blockround gives the blocks it takes on disk.
TEST(MessageLengths, HeaderLengthIsCountedInSixteenBitsAndWhole) {
  struct row {
    std::vector<uint32_t> data;
    std::vector<uint16_t> fields;
    int16_t expected;
    uint64_t full;
    uint64_t on_disk;
  } rows[] = {
      {{}, {}, 70, 70, 256},
      {{1, 2}, {5, 0}, 103, 103, 256},
      {{}, {182}, 256, 256, 256},
      {{}, {183}, 257, 257, 512},
      {{}, {32767 - 74}, 32767, 32767, 32768},
      {{}, {32768 - 74}, -32768, 32768, 32768},  // past the limit the result turns negative
      {{}, {65535}, 73, 65609, 65792},           // and past 65,535 bytes it wraps
      {{}, std::vector<uint16_t>(65535, 65535), 67, 4295098435u, 4295098624u},  // past 4 GiB
  };
  for (const row& r : rows) {
    built b;
    build(&b, r.data, r.fields);
    EXPECT_EQ(zfx_msghdrlen(b.m), r.expected) << r.full;
    EXPECT_EQ(zfx_full_hdrlen(b.m), r.full);
    EXPECT_EQ(zfx_blockround(zfx_full_hdrlen(b.m)), r.on_disk) << r.full;
  }
  EXPECT_EQ(zfx_blockround(0), 0u);
}

// Where the next header may begin: past a readable header's true length in
// whole blocks, also past ZFX_HEADER_MAX and past 4 GiB; one block past any
// other code, whatever the record holds; counted past 2^32 without wrapping.
// The library's own rule (zfx_header_next, with the view's length) is the
// same.
TEST(NextHeader, StepsOverTheHeaderOrOneBlock) {
  constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;
  struct row {
    const char* what;
    uint32_t offset;
    int16_t read;
    std::vector<uint16_t> fields;  // header field lengths, no data fields
    uint64_t next;
  } rows[] = {
      {"the fixed part alone", 32, ZFX_READ_OK, {}, 32 + 256},
      {"a whole block", 32, ZFX_READ_OK, {182}, 32 + 256},
      {"a byte into the second block", 288, ZFX_READ_OK, {183}, 288 + 512},
      {"longer than ZFX_HEADER_MAX", 32, ZFX_READ_OK, {32768 - 74}, 32 + 32768},
      {"three fields of 65,535 bytes", 32, ZFX_READ_OK, {65535, 65535, 65535}, 32 + 196864},
      {"past 4 GiB", 32, ZFX_READ_OK, std::vector<uint16_t>(65535, 65535), 32 + 4295098624u},
      {"not read: cut short", 32, ZFX_READ_FIELD_DATA_CUT, {65535, 65535}, 32 + 256},
      {"not read: no memory", 544, ZFX_READ_NO_MEMORY, {100}, 544 + 256},
      {"not read: another program's code", 544, 100, {100}, 544 + 256},
      {"the last block below 4 GiB", 0xFFFFFF00u, ZFX_READ_OK, {10}, FOUR_GIB},
      {"a header reaching past 4 GiB", 0xFFFFFF00u, ZFX_READ_OK, {200}, FOUR_GIB + 256},
      {"unreadable at the last offset", 0xFFFFFFFFu, ZFX_READ_SHORT, {}, FOUR_GIB + 255},
      {"past 4 GiB from the last offset", 0xFFFFFFFFu, ZFX_READ_OK, std::vector<uint16_t>(65535, 65535),
       0xFFFFFFFFu + uint64_t{4295098624u}},
  };
  for (const row& r : rows) {
    built b;
    build(&b, {}, r.fields);
    EXPECT_EQ(zfx_nextheader(r.offset, r.read, b.m), r.next) << r.what;
    uint64_t length = r.read == ZFX_READ_OK ? zfx_full_hdrlen(b.m) : ZFX_NO_HEADER;
    EXPECT_EQ(zfx_header_next(r.offset, length), r.next) << r.what;
  }
}

TEST(MessageLengths, DataLengthIsCountedInThirtyTwoBits) {
  struct row {
    std::vector<uint32_t> data;
    uint32_t expected;
  } rows[] = {
      {{}, 0},
      {{65535, 1}, 65536},
      {{0xFFFFFFF0u, 0x10}, 0},  // the sum is unsigned 32-bit
      {{300, 5, 0}, 305},
  };
  for (const row& r : rows) {
    built b;
    build(&b, r.data, {});
    EXPECT_EQ(zfx_msgdatlen(b.m), r.expected);
  }
}

}  // namespace
