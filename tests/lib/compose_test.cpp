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

TEST_F(ComposeTest, DataFieldsLieBackToBack) {
  ASSERT_EQ(zfx_adddfield(&m, 0x0101, 100), 0);
  ASSERT_EQ(zfx_adddfield(&m, 0x0202, 300), 0);
  ASSERT_EQ(zfx_adddfield(&m, 0x0303, 50), 0);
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
  ASSERT_EQ(zfx_addhfield(&m, 0x00, 5, from), 0);
  ASSERT_EQ(zfx_addhfield(&m, 0x31, 0, nullptr), 0);
  ASSERT_EQ(zfx_addhfield(&m, 0x60, 3, "a\0b"), 0);
  ASSERT_EQ(zfx_addhfield(&m, 0x21, 2, nullptr), 0);  // no data given: zeros
  std::strcpy(from, "Bobby");  // the record keeps its own copy
  ASSERT_EQ(m.header_field_count, 4);
  record_view expected;
  expected.header_fields = {{0x00, 5, "Alice", false},
                            {0x31, 0, "", true},
                            {0x60, 3, std::string("a\0b", 3), false},
                            {0x21, 2, std::string(2, '\0'), false}};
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
  ASSERT_EQ(zfx_addhfield(&m, 0x00, static_cast<uint16_t>(big.size()), big.data()), 0);
  ASSERT_EQ(zfx_adddfield(&m, 1, 10), 0);
  ASSERT_EQ(zfx_msghdrlen(m), 70 + 10 + 32004);  // 32,084: 683 bytes to go
  record_view before = view(m);

  EXPECT_EQ(zfx_addhfield(&m, 0x30, 680, big.data()), 3);  // 32,768
  EXPECT_EQ(zfx_addhfield(&m, 0x30, 65535, big.data()), 3);
  EXPECT_TRUE(view(m) == before);
  ASSERT_EQ(zfx_addhfield(&m, 0x30, 679, big.data()), 0);  // exactly 32,767
  EXPECT_EQ(zfx_msghdrlen(m), 32767);
  before = view(m);
  EXPECT_EQ(zfx_addhfield(&m, 0x60, 0, nullptr), 3);
  EXPECT_EQ(zfx_adddfield(&m, 1, 10), 2);
  EXPECT_TRUE(view(m) == before);
}

TEST_F(ComposeTest, DataFieldLimitCountsItsTenBytes) {
  std::string big(32757 - 70 - 4, 'x');
  ASSERT_EQ(zfx_addhfield(&m, 0x00, static_cast<uint16_t>(big.size()), big.data()), 0);
  ASSERT_EQ(zfx_msghdrlen(m), 32757);
  ASSERT_EQ(zfx_adddfield(&m, 1, 10), 0);  // 32,767
  record_view before = view(m);
  EXPECT_EQ(zfx_adddfield(&m, 1, 10), 2);
  EXPECT_TRUE(view(m) == before);
  EXPECT_EQ(m.header.data_field_count, 1);
}

// Each allocation of an addition fails in turn: the call adds nothing, the
// fields held before are intact, and the record can still be added to and
// released.
TEST_F(ComposeTest, FailedAllocationAddsNothing) {
  ASSERT_EQ(zfx_addhfield(&m, 0x00, 5, "Alice"), 0);
  ASSERT_EQ(zfx_addhfield(&m, 0x30, 0, nullptr), 0);
  ASSERT_EQ(zfx_adddfield(&m, 7, 300), 0);
  struct row {
    const char* what;
    unsigned long failing;  // which allocation of the call fails
    bool data_field;
    uint16_t length;
    int16_t expected;
  } rows[] = {
      {"header field array", 1, false, 3, 1},
      {"field data pointers", 2, false, 3, 2},
      {"field buffer", 3, false, 3, 4},
      {"empty field array", 1, false, 0, 1},
      {"empty field pointers", 2, false, 0, 2},
      {"data field array", 1, true, 20, 1},
  };
  for (const row& r : rows) {
    record_view before = view(m);
    zp_fail_alloc(r.failing);
    int16_t got = r.data_field ? zfx_adddfield(&m, 8, r.length) : zfx_addhfield(&m, 0x60, r.length, "abc");
    zp_fail_alloc(0);
    EXPECT_EQ(got, r.expected) << r.what;
    EXPECT_TRUE(view(m) == before) << r.what;
  }
  // A zero-length field needs no buffer: a third allocation is never asked for.
  zp_fail_alloc(3);
  EXPECT_EQ(zfx_addhfield(&m, 0x34, 0, nullptr), 0);
  zp_fail_alloc(0);
  ASSERT_EQ(zfx_addhfield(&m, 0x60, 3, "abc"), 0);
  ASSERT_EQ(zfx_adddfield(&m, 8, 20), 0);
  EXPECT_EQ(m.header_field_count, 4);
  EXPECT_EQ(std::string(m.header_field_data[3], 3), "abc");
  EXPECT_EQ(+m.data_fields[1].offset, 300u);
  EXPECT_EQ(std::string(m.header_field_data[0], 5), "Alice");
}

}  // namespace
