// Composing a message in memory: header fields, data fields, the header
// length limit and running out of memory part way.
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "zfx.h"
#include "zfx_test.h"

namespace {

// What a record says about its fields, copied out so that it can be compared
// after a call that should have changed nothing.
struct field_view {
  uint16_t type;
  uint16_t length;
  std::string data;  // "" for a null buffer
  bool null_buffer;
  bool operator==(const field_view&) const = default;
};
struct record_view {
  std::vector<field_view> header_fields;
  std::vector<data_field> data_fields;
  bool operator==(const record_view& o) const {
    if (header_fields != o.header_fields || data_fields.size() != o.data_fields.size()) return false;
    return data_fields.empty() ||
           std::memcmp(data_fields.data(), o.data_fields.data(), data_fields.size() * sizeof(data_field)) == 0;
  }
};

record_view view(const message& m) {
  record_view v;
  for (uint16_t i = 0; i < m.header_field_count; i++) {
    const char* d = m.header_field_data[i];
    uint16_t len = m.header_fields[i].length;
    v.header_fields.push_back({m.header_fields[i].type, len, d ? std::string(d, len) : std::string(), d == nullptr});
  }
  for (uint16_t i = 0; i < m.header.data_field_count; i++) v.data_fields.push_back(m.data_fields[i]);
  return v;
}

// Every case releases its record, so the sanitizer build sees any leak.
class ComposeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    zp_fail_alloc(0);
    zfx_releasemsg(m);
  }
  message m = {};
};

// A new record owns nothing and points at nothing, and holds what every
// readable header needs: its id, the version new headers carry, and the
// time. With the three fields of a post it is a message that the library
// adds and reads back.
class NewMessageTest : public BaseTest {};

TEST_F(NewMessageTest, IsClearedAndReadyForItsFields) {
  message m;
  std::memset(&m, 0xAB, sizeof m);  // a record that held nothing it owns
  zfx_newmsg(&m, 1700000123u);
  EXPECT_EQ(m.header_fields, nullptr);
  EXPECT_EQ(m.header_field_data, nullptr);
  EXPECT_EQ(m.data_fields, nullptr);
  EXPECT_EQ(m.header_field_count, 0);
  EXPECT_EQ(+m.header.data_field_count, 0);
  for (char* slot : {m.to, m.to_number, m.from, m.from_number, m.alt, m.alt_number, m.subject})
    EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(std::string(m.header.id, ZFX_ID_LEN), std::string(ZFX_HEADER_ID, ZFX_ID_LEN));
  EXPECT_EQ(+m.header.version, ZFX_FORMAT_VERSION);
  EXPECT_EQ(+m.header.index_time, 1700000123u);
  EXPECT_EQ(+m.header.attr, 0);

  ASSERT_EQ(zfx_addhfield(&m, HF_FROM, 4, "Anna"), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_addhfield(&m, HF_TO, 3, "All"), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_addhfield(&m, HF_SUBJECT, 5, "Hello"), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  ASSERT_EQ(zfx_initbase(0, 0, 0, 0, 0), ZFX_INIT_OK);
  ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
  base_status st;
  EXPECT_EQ(zfx_addmsg(&m, &st, STORE_FIRST_FIT, 0), ZFX_ADD_OK);
  message back = {};
  back.index.header_offset = m.index.header_offset;
  zfx_releasemsg(m);
  ASSERT_EQ(zfx_getmsghdr(&back), ZFX_READ_OK);
  EXPECT_EQ(std::string(back.header.id, ZFX_ID_LEN), std::string(ZFX_HEADER_ID, ZFX_ID_LEN));
  EXPECT_EQ(+back.header.version, ZFX_FORMAT_VERSION);
  EXPECT_EQ(+back.header.index_time, 1700000123u);
  EXPECT_EQ(+back.header.number, 1u);
  EXPECT_EQ(+back.header.attr, 0);
  EXPECT_STREQ(back.from, "Anna");
  EXPECT_STREQ(back.to, "All");
  EXPECT_STREQ(back.subject, "Hello");
  zfx_releasemsg(back);
}

TEST_F(ComposeTest, DataFieldsLieBackToBack) {
  ASSERT_EQ(zfx_adddfield(&m, 0x0101, 100), ZFX_DFIELD_OK);
  ASSERT_EQ(zfx_adddfield(&m, 0x0202, 300), ZFX_DFIELD_OK);
  ASSERT_EQ(zfx_adddfield(&m, 0x0303, 50), ZFX_DFIELD_OK);
  ASSERT_EQ(m.header.data_field_count, 3);
  const uint32_t offsets[] = {0, 100, 400}, lengths[] = {100, 300, 50};
  const uint16_t types[] = {0x0101, 0x0202, 0x0303};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(+m.data_fields[i].offset, offsets[i]) << i;
    EXPECT_EQ(+m.data_fields[i].length, lengths[i]) << i;
    EXPECT_EQ(+m.data_fields[i].type, types[i]) << i;
  }
  EXPECT_EQ(zfx_msgdatlen(m), 450u);
}

TEST_F(ComposeTest, HeaderFieldsHoldACopyOfExactlyTheirBytes) {
  char from[] = "Alice";
  m.to = from;  // a slot the composer must leave alone
  m.to_code = 77;
  ASSERT_EQ(zfx_addhfield(&m, HF_FROM, 5, from), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_addhfield(&m, HF_TO_CODE, 0, nullptr), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_addhfield(&m, HF_SUBJECT, 3, "a\0b"), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_addhfield(&m, HF_ALT_CODE, 2, nullptr), ZFX_HFIELD_OK);  // no data given: zeros
  std::strcpy(from, "Bobby");  // the record keeps its own copy
  ASSERT_EQ(m.header_field_count, 4);
  record_view expected;
  expected.header_fields = {{HF_FROM, 5, "Alice", false},
                            {HF_TO_CODE, 0, "", true},
                            {HF_SUBJECT, 3, std::string("a\0b", 3), false},
                            {HF_ALT_CODE, 2, std::string(2, '\0'), false}};
  EXPECT_TRUE(view(m) == expected);
  EXPECT_NE(m.header_field_data[0], from);
  EXPECT_EQ(m.to, from);
  EXPECT_EQ(m.to_code, 77);
  EXPECT_EQ(m.from, nullptr);
  EXPECT_EQ(m.subject, nullptr);
  EXPECT_EQ(zfx_msghdrlen(m), 70 + 9 + 4 + 7 + 6);
}

// 70 + 10 per data field + 4 and the data per header field: at most 32,767.
TEST_F(ComposeTest, HeaderNeverGrowsPastTheLimit) {
  std::string big(32000, 'x');
  ASSERT_EQ(zfx_addhfield(&m, HF_FROM, static_cast<uint16_t>(big.size()), big.data()), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_adddfield(&m, 1, 10), ZFX_DFIELD_OK);
  ASSERT_EQ(zfx_msghdrlen(m), 70 + 10 + 32004);  // 32,084: 683 bytes to go
  record_view before = view(m);

  EXPECT_EQ(zfx_addhfield(&m, HF_TO, 680, big.data()), ZFX_HFIELD_TOO_LONG);  // 32,768
  EXPECT_EQ(zfx_addhfield(&m, HF_TO, 65535, big.data()), ZFX_HFIELD_TOO_LONG);
  EXPECT_TRUE(view(m) == before);
  ASSERT_EQ(zfx_addhfield(&m, HF_TO, 679, big.data()), ZFX_HFIELD_OK);  // exactly 32,767
  EXPECT_EQ(zfx_msghdrlen(m), 32767);
  before = view(m);
  EXPECT_EQ(zfx_addhfield(&m, HF_SUBJECT, 0, nullptr), ZFX_HFIELD_TOO_LONG);
  EXPECT_EQ(zfx_adddfield(&m, 1, 10), ZFX_DFIELD_TOO_LONG);
  EXPECT_TRUE(view(m) == before);
}

TEST_F(ComposeTest, DataFieldLimitCountsItsTenBytes) {
  std::string big(32757 - 70 - 4, 'x');
  ASSERT_EQ(zfx_addhfield(&m, HF_FROM, static_cast<uint16_t>(big.size()), big.data()), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_msghdrlen(m), 32757);
  ASSERT_EQ(zfx_adddfield(&m, 1, 10), ZFX_DFIELD_OK);  // 32,767
  record_view before = view(m);
  EXPECT_EQ(zfx_adddfield(&m, 1, 10), ZFX_DFIELD_TOO_LONG);
  EXPECT_TRUE(view(m) == before);
  EXPECT_EQ(m.header.data_field_count, 1);
}

// Each allocation of an addition fails in turn: the call adds nothing, the
// fields held before are intact, and the record can still be added to and
// released.
TEST_F(ComposeTest, FailedAllocationAddsNothing) {
  ASSERT_EQ(zfx_addhfield(&m, HF_FROM, 5, "Alice"), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_addhfield(&m, HF_TO, 0, nullptr), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_adddfield(&m, 7, 300), ZFX_DFIELD_OK);
  struct row {
    const char* what;
    unsigned long failing;  // which allocation of the call fails
    bool data_field;
    uint16_t length;
    int16_t expected;
  } rows[] = {
      {"header field array", 1, false, 3, ZFX_HFIELD_NO_MEMORY},
      {"field data pointers", 2, false, 3, ZFX_HFIELD_NO_MEMORY_SLOTS},
      {"field buffer", 3, false, 3, ZFX_HFIELD_NO_MEMORY_BUFFER},
      {"empty field array", 1, false, 0, ZFX_HFIELD_NO_MEMORY},
      {"empty field pointers", 2, false, 0, ZFX_HFIELD_NO_MEMORY_SLOTS},
      {"data field array", 1, true, 20, ZFX_DFIELD_NO_MEMORY},
  };
  for (const row& r : rows) {
    record_view before = view(m);
    zp_fail_alloc(r.failing);
    int16_t got = r.data_field ? zfx_adddfield(&m, 8, r.length) : zfx_addhfield(&m, HF_SUBJECT, r.length, "abc");
    zp_fail_alloc(0);
    EXPECT_EQ(got, r.expected) << r.what;
    EXPECT_TRUE(view(m) == before) << r.what;
  }
  // A zero-length field needs no buffer: a third allocation is never asked for.
  zp_fail_alloc(3);
  EXPECT_EQ(zfx_addhfield(&m, HF_TO_NUMBER, 0, nullptr), ZFX_HFIELD_OK);
  zp_fail_alloc(0);
  ASSERT_EQ(zfx_addhfield(&m, HF_SUBJECT, 3, "abc"), ZFX_HFIELD_OK);
  ASSERT_EQ(zfx_adddfield(&m, 8, 20), ZFX_DFIELD_OK);
  EXPECT_EQ(m.header_field_count, 4);
  EXPECT_EQ(std::string(m.header_field_data[3], 3), "abc");
  EXPECT_EQ(+m.data_fields[1].offset, 300u);
  EXPECT_EQ(std::string(m.header_field_data[0], 5), "Alice");
}

}  // namespace
