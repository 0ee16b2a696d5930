// Index lookups: by position, by number with its exact probe sequence, and
// the last entry of the index file.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zfx_test.h"

namespace {

// An index entry as on disk; its keys and offset tell entries apart.
bytes entry_bytes(uint32_t number, uint16_t tag) {
  bytes b;
  put16(b, tag);
  put16(b, static_cast<uint16_t>(tag + 1));
  put16(b, static_cast<uint16_t>(tag + 2));
  put16(b, 0x0010);
  put32(b, 32 + 256u * tag);
  put32(b, number);
  put32(b, 0xABCD0000u + tag);
  return b;
}

bytes index_of(const std::vector<uint32_t>& numbers, size_t trailing = 0) {
  bytes b;
  for (size_t k = 0; k < numbers.size(); k++) append(b, entry_bytes(numbers[k], static_cast<uint16_t>(k)));
  b.insert(b.end(), trailing, 0x33);
  return b;
}

class IndexTest : public BaseTest {
 protected:
  void make_index(const bytes& content) {
    write_file(file("ZHD"), base_prefix(new_status()));
    write_file(file("ZID"), content);
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  }
  static message asking(uint32_t number, uint32_t position = 0) {
    message m;
    std::memset(&m, 0x5C, sizeof m);
    m.header.number = number;
    m.index_position = position;
    return m;
  }
};

TEST_F(IndexTest, EveryNumberPresentIsFoundAndEveryOtherIsNot) {
  for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 16u, 17u, 39u, 64u, 100u}) {
    std::vector<uint32_t> numbers;
    for (uint32_t k = 0; k < n; k++) numbers.push_back(2 * k + 2);  // 2, 4, ...
    numbers.back() = 0xFFFFFFFEu;  // compared unsigned
    make_index(index_of(numbers));
    for (uint32_t k = 0; k < n; k++) {
      message m = asking(numbers[k], 77);
      ASSERT_EQ(zfx_findidx(&m), ZFX_FIND_OK) << n << " entries, number " << numbers[k];
      EXPECT_EQ(m.index_position, k);
      bytes want = entry_bytes(numbers[k], static_cast<uint16_t>(k));
      EXPECT_EQ(std::memcmp(&m.index, want.data(), 20), 0);
      EXPECT_EQ(m.header.number, numbers[k]);
    }
    std::vector<uint32_t> absent = {1, 0xFFFFFFFFu, 0xFFFFFFFDu};
    for (uint32_t k = 0; k + 1 < n; k++) absent.push_back(2 * k + 3);
    for (uint32_t number : absent) {
      message m = asking(number, 77);
      message before = m;
      EXPECT_EQ(zfx_findidx(&m), ZFX_FIND_NONE) << n << " entries, number " << number;
      EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0) << "the record changed";
    }
    zfx_close();
  }
}

// Probe sequences. Every entry off the expected path holds the number looked
// for, so a search that reads any other entry finds it there; the entries on
// the path steer the search as the lookup must go. After the call the index
// stream stands after the last entry read, and a partial entry after the
// last whole one shows a read past the end (it is read, and is short).
TEST_F(IndexTest, SearchByNumberProbesExactlyThePath) {
  struct row {
    const char* what;
    uint32_t count;
    uint32_t target;
    std::map<uint32_t, uint32_t> path;  // position -> number on the path
    int16_t expected;
    uint32_t found_at;
    int64_t last_read_end;
  } rows[] = {
      {"3 in 1,2,3: positions 1, 2", 3, 3, {{1, 2}, {2, 3}}, ZFX_FIND_OK, 2, 60},
      {"4 in 1,2,3: positions 1, 2, 3 past the end", 3, 4, {{1, 2}, {2, 3}}, ZFX_FIND_NONE, 0, 70},
      {"1 in 1,2,3: positions 1, 0", 3, 1, {{1, 2}, {0, 1}}, ZFX_FIND_OK, 0, 20},
      {"one entry, not equal", 1, 9, {{0, 8}}, ZFX_FIND_NONE, 0, 20},
      {"two entries, greater: 1 then past the end", 2, 9, {{1, 8}}, ZFX_FIND_NONE, 0, 50},
      {"two entries, less: 1 then 0", 2, 9, {{1, 10}, {0, 10}}, ZFX_FIND_NONE, 0, 20},
      {"16 entries, found at 5: 8, 4, 6, 5", 16, 50, {{8, 80}, {4, 40}, {6, 60}, {5, 50}}, ZFX_FIND_OK, 5, 120},
      {"39 entries, above all: 19, 29, 34, 37, 38, 39", 39, 1000,
       {{19, 1}, {29, 2}, {34, 3}, {37, 4}, {38, 5}}, ZFX_FIND_NONE, 0, 39 * 20 + 10},
      {"39 entries, below all: 19, 9, 4, 2, 1, 0", 39, 10,
       {{19, 20}, {9, 19}, {4, 18}, {2, 17}, {1, 16}, {0, 15}}, ZFX_FIND_NONE, 0, 20},
  };
  for (const row& r : rows) {
    std::vector<uint32_t> numbers(r.count, r.target);
    for (const auto& [k, number] : r.path) numbers[k] = number;
    make_index(index_of(numbers, 10));
    message m = asking(r.target, 77);
    message before = m;
    EXPECT_EQ(zfx_findidx(&m), r.expected) << r.what;
    if (r.expected == ZFX_FIND_OK) {
      EXPECT_EQ(m.index_position, r.found_at) << r.what;
      EXPECT_EQ(m.index.to_key, r.found_at) << r.what;
    } else {
      EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0) << r.what;
    }
    EXPECT_EQ(zp_stream_tell(zfx_set.idx), r.last_read_end) << r.what;
    zfx_close();
  }
}

TEST_F(IndexTest, SearchByNumberInAFileWithoutAWholeEntry) {
  for (size_t size : {0, 1, 19}) {
    make_index(bytes(size, 0));  // zero bytes: an entry of number 0 at most
    message m = asking(1);
    message before = m;
    EXPECT_EQ(zfx_findidx(&m), ZFX_FIND_NONE) << size << " bytes";
    EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
    zfx_close();
  }
}

TEST_F(IndexTest, ByPositionReadsThatEntryOnly) {
  make_index(index_of({10, 20, 30}, 10));
  for (uint32_t k = 0; k < 3; k++) {
    message m = asking(0, k);
    ASSERT_EQ(zfx_findidx(&m), ZFX_FIND_OK) << k;
    bytes want = entry_bytes(10 * (k + 1), static_cast<uint16_t>(k));
    EXPECT_EQ(std::memcmp(&m.index, want.data(), 20), 0) << k;
    EXPECT_EQ(m.index_position, k);
    EXPECT_EQ(m.header.number, 0u);
  }
  // Past the last whole entry: the partial one is read as far as it goes.
  message m = asking(0, 3);
  EXPECT_EQ(zfx_findidx(&m), ZFX_FIND_NONE);
  bytes got(reinterpret_cast<uint8_t*>(&m.index), reinterpret_cast<uint8_t*>(&m.index) + 20);
  bytes want(20, 0x5C);
  std::fill(want.begin(), want.begin() + 10, 0x33);
  EXPECT_EQ(got, want);
  EXPECT_EQ(m.index_position, 3u);
  for (uint32_t k : {4u, 1000u, 214748365u, 0xFFFFFFFFu}) {
    message far = asking(0, k);
    message before = far;
    EXPECT_EQ(zfx_findidx(&far), ZFX_FIND_NONE) << k;
    EXPECT_EQ(std::memcmp(&far, &before, sizeof far), 0) << k;
  }
}

TEST_F(IndexTest, LastEntryIsTheLastTwentyBytes) {
  bytes three = index_of({1, 2});
  append(three, bytes{1, 2, 3, 4, 5});  // 45 bytes
  struct row {
    const char* what;
    bytes content;
    int16_t expected;
    size_t from;  // first byte read
  } rows[] = {
      {"empty", {}, ZFX_LAST_NONE, 0},
      {"19 bytes", bytes(19, 7), ZFX_LAST_NONE, 0},
      {"one entry", index_of({9}), ZFX_LAST_OK, 0},
      {"two entries", index_of({1, 2}), ZFX_LAST_OK, 20},
      {"45 bytes", three, ZFX_LAST_OK, 25},
  };
  for (const row& r : rows) {
    make_index(r.content);
    index_entry e;
    std::memset(&e, 0x5C, sizeof e);
    index_entry before = e;
    EXPECT_EQ(zfx_lastidx(&e), r.expected) << r.what;
    if (r.expected == ZFX_LAST_OK) {
      EXPECT_EQ(std::memcmp(&e, r.content.data() + r.from, 20), 0) << r.what;
    } else {
      EXPECT_EQ(std::memcmp(&e, &before, sizeof e), 0) << r.what;
    }
    zfx_close();
  }
}

TEST_F(IndexTest, WithoutAnIndexStreamNothingIsFound) {
  message m = asking(1);
  EXPECT_EQ(zfx_findidx(&m), ZFX_FIND_NONE);
  m = asking(0, 0);
  EXPECT_EQ(zfx_findidx(&m), ZFX_FIND_NONE);
  index_entry e;
  EXPECT_EQ(zfx_lastidx(&e), ZFX_LAST_NONE);
}

TEST_F(IndexTest, LookupsSeeWhatWasJustWritten) {
  make_index({});
  message m = {};
  for (uint32_t k = 0; k < 5; k++) {
    m.index.number = 100 + k;
    m.index.to_key = static_cast<uint16_t>(k);
    m.index_position = k;
    ASSERT_EQ(zfx_writeidx(m), ZFX_WRITE_OK);
  }
  message q = asking(103);
  ASSERT_EQ(zfx_findidx(&q), ZFX_FIND_OK);
  EXPECT_EQ(q.index_position, 3u);
  index_entry last;
  ASSERT_EQ(zfx_lastidx(&last), ZFX_LAST_OK);
  EXPECT_EQ(last.number, 104u);
}

}  // namespace
