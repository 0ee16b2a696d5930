// datamap_test.cpp: the data map (block counts, first-fit and end
// allocation, lowering and raising counts) and the data file's tail.
#include <unistd.h>

#include <vector>

#ifndef _WIN32
#include "fd_fault.h"
#endif
#include "zfx_test.h"

namespace {

using entries = std::vector<uint16_t>;

bytes map_bytes(const entries& e) {
  bytes b;
  for (uint16_t v : e) put16(b, v);
  return b;
}

entries map_entries(const bytes& b) {
  entries e;
  for (size_t i = 0; i + 1 < b.size(); i += 2) e.push_back(get16(b, i));
  return e;
}

class DataMapTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    write_file(file("ZHD"), base_prefix(new_status()));
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  }
  void open_map(const bytes& content) {
    write_file(file("ZDA"), content);
    ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
  }
  void open_map(const entries& e) { open_map(map_bytes(e)); }
  // Closes the map and gives its bytes.
  bytes closed_map() {
    EXPECT_EQ(zfx_close_da(), ZFX_CLOSE_OK);
    return read_file(file("ZDA"));
  }
  entries closed_entries() {
    bytes b = closed_map();
    EXPECT_EQ(b.size() % 2, 0u);
    return map_entries(b);
  }
};

// A map of 65,537 free entries: longer than the 16-bit free-run counter.
const entries& long_free_map() {
  static const entries e(65537, 0);
  return e;
}

constexpr uint32_t K64 = 65536;

}  // namespace

TEST(DataBlockCount, RoundsUpToWholeBlocks) {
  struct {
    uint32_t length, blocks;
  } cases[] = {{0, 0}, {1, 1}, {255, 1}, {256, 1}, {257, 2}, {512, 2}, {513, 3}, {0xFFFFFFFF, 0x1000000}};
  for (auto c : cases) EXPECT_EQ(zfx_datblkcount(c.length), c.blocks) << c.length;
}

// ---------------------------------------------------------------------------
// First fit

TEST_F(DataMapTest, FirstFitTakesTheEarliestLongEnoughRun) {
  struct {
    entries map;
    uint32_t length;
    uint16_t initial;
    int32_t result;
    entries after;
  } cases[] = {
      // The too-short run at 1-2 is passed over.
      {{1, 0, 0, 1, 0, 0, 0}, 600, 7, 1024, {1, 0, 0, 1, 7, 7, 7}},
      // No fit: appended; the free entries at the end stay free.
      {{1, 0, 0}, 768, 5, 768, {1, 0, 0, 5, 5, 5}},
      {{0, 0, 0, 0, 0}, 512, 1, 0, {1, 1, 0, 0, 0}},
      // A longer run yields its first entries.
      {{0, 0, 3, 0, 0, 0, 0}, 600, 2, 768, {0, 0, 3, 2, 2, 2, 0}},
      {{}, 300, 2, 0, {2, 2}},
      {{9}, 1, 0x1234, 256, {9, 0x1234}},
      // 0 bytes: just past the first entry after which the run is 0.
      {{1, 0, 0}, 0, 4, 256, {1, 0, 0}},
      {{0, 0, 5}, 0, 4, 768, {0, 0, 5}},
      {{0, 0, 0}, 0, 4, 768, {0, 0, 0}},
      {{}, 0, 4, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "map of " << c.map.size() << ", length " << c.length);
    open_map(c.map);
    EXPECT_EQ(zfx_allocdata(c.length, c.initial), c.result);
    EXPECT_EQ(closed_entries(), c.after);
  }
}

TEST_F(DataMapTest, FirstFitSeesEntriesWrittenBeforeInTheSameOpening) {
  open_map(entries{0, 0, 0, 1, 0});
  EXPECT_EQ(zfx_allocdata(256, 1), 0);
  EXPECT_EQ(zfx_allocdata(600, 1), 256 * 5);  // 1-2 are too few, 4 too
  EXPECT_EQ(zfx_allocdata(200, 3), 256);
  EXPECT_EQ(zfx_appenddata(1, 4), 256 * 8);
  EXPECT_EQ(zfx_allocdata(256, 1), 256 * 2);
  EXPECT_EQ(closed_entries(), (entries{1, 3, 1, 1, 0, 1, 1, 1, 4}));
}

TEST_F(DataMapTest, InitialCountZeroLeavesTheBlocksFree) {
  open_map(entries{1, 0, 0, 0});
  EXPECT_EQ(zfx_allocdata(600, 0), 256);
  EXPECT_EQ(zfx_allocdata(600, 0), 256);
  EXPECT_EQ(zfx_allocdata(1024, 0), 1024);  // appended entries are written, as 0
  EXPECT_EQ(closed_entries(), (entries{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DataMapTest, FreeRunCounterWrapsAfter65536FreeEntries) {
  // With 0 blocks, the run counter matches when it is 0 again: after the
  // 65,536th free entry in a row.
  open_map(long_free_map());
  EXPECT_EQ(zfx_allocdata(0, 1), static_cast<int32_t>(K64 * 256));
  EXPECT_EQ(closed_entries(), long_free_map());
}

TEST_F(DataMapTest, FirstFitAppendsRequestsOf65536BlocksOrMore) {
  open_map(long_free_map());
  EXPECT_EQ(zfx_allocdata(K64 * 256, 3), static_cast<int32_t>(65537u * 256));
  entries want = long_free_map();
  want.insert(want.end(), K64, 3);
  EXPECT_EQ(closed_entries(), want);
}

TEST_F(DataMapTest, FirstFitFindsARunOf65535Blocks) {
  open_map(long_free_map());
  EXPECT_EQ(zfx_allocdata((K64 - 1) * 256, 2), 0);
  entries want(65537, 0);
  std::fill(want.begin(), want.begin() + (K64 - 1), 2);
  EXPECT_EQ(closed_entries(), want);
}

// ---------------------------------------------------------------------------
// End allocation

TEST_F(DataMapTest, EndAllocationIgnoresFreeEntries) {
  struct {
    entries map;
    uint32_t length;
    uint16_t initial;
    int32_t result;
    entries after;
  } cases[] = {
      {{1, 0, 0}, 600, 4, 768, {1, 0, 0, 4, 4, 4}},
      {{0, 0, 0, 0}, 256, 1, 1024, {0, 0, 0, 0, 1}},
      {{}, 257, 2, 0, {2, 2}},
      {{0, 7}, 0, 2, 512, {0, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "map of " << c.map.size() << ", length " << c.length);
    open_map(c.map);
    EXPECT_EQ(zfx_appenddata(c.length, c.initial), c.result);
    EXPECT_EQ(closed_entries(), c.after);
  }
}

TEST_F(DataMapTest, EndAllocationOf65536BlocksOrMore) {
  open_map(entries{});
  EXPECT_EQ(zfx_appenddata(K64 * 256 + 1, 5), 0);
  EXPECT_EQ(closed_entries(), entries(K64 + 1, 5));
}

// A partial last entry counts as absent: new entries start over it.
TEST_F(DataMapTest, OddLengthMapAllocatesOverThePartialEntry) {
  const bytes odd = {1, 0, 0x07};
  struct {
    bytes map;
    bool at_end;
    uint32_t length;
    int32_t result;
    bytes after;
  } cases[] = {
      {odd, false, 256, 256, {1, 0, 9, 0}},
      {odd, true, 256, 256, {1, 0, 9, 0}},
      {odd, false, 0, 256, odd},
      {odd, true, 0, 256, odd},
      // A free entry before the partial one is too short a run.
      {{0, 0, 0}, false, 512, 256, {0, 0, 9, 0, 9, 0}},
      {{0x07}, false, 256, 0, {9, 0}},
      {{0x07}, true, 256, 0, {9, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "map of " << c.map.size() << " bytes, length " << c.length
                                      << (c.at_end ? ", at end" : ", first fit"));
    open_map(c.map);
    EXPECT_EQ(c.at_end ? zfx_appenddata(c.length, 9) : zfx_allocdata(c.length, 9), c.result);
    EXPECT_EQ(closed_map(), c.after);
  }
}

TEST_F(DataMapTest, PartialEntryCannotBeChanged) {
  open_map(bytes{1, 0, 0x07});
  EXPECT_EQ(zfx_freedata(256, 1, 1), ZFX_FREE_READ);
  EXPECT_EQ(zfx_adddataref(256, 1, 1), ZFX_REF_READ);
  EXPECT_EQ(closed_map(), (bytes{1, 0, 0x07}));
}

// ---------------------------------------------------------------------------
// Lowering and raising counts

TEST_F(DataMapTest, CountChanges) {
  struct {
    bool raise;
    entries map;
    uint32_t offset, length;
    uint16_t amount;
    int16_t code;
    entries after;
  } cases[] = {
      // Lowering stops at 0.
      {false, {5, 1, 0, 3, 9}, 0, 1024, 2, ZFX_FREE_OK, {3, 0, 0, 1, 9}},
      {false, {5, 5, 5}, 256, 1, 5, ZFX_FREE_OK, {5, 0, 5}},
      // Raising stops at 65,535.
      {true, {65534, 65535, 1, 0, 9}, 0, 1024, 2, ZFX_REF_OK, {65535, 65535, 3, 2, 9}},
      {true, {0}, 0, 256, 65535, ZFX_REF_OK, {65535}},
      {true, {7}, 0, 256, 65535, ZFX_REF_OK, {65535}},
      // An unaligned offset starts in its block and still treats length/256
      // blocks, rounded up: bytes 250-549 touch blocks 0-2, two are changed.
      {false, {5, 5, 5}, 250, 300, 1, ZFX_FREE_OK, {4, 4, 5}},
      {true, {5, 5, 5}, 250, 300, 1, ZFX_REF_OK, {6, 6, 5}},
      {false, {5, 5, 5}, 511, 1, 1, ZFX_FREE_OK, {5, 4, 5}},
      // 0 bytes change nothing.
      {false, {5}, 0, 0, 1, ZFX_FREE_OK, {5}},
      {true, {5}, 256, 0, 1, ZFX_REF_OK, {5}},
      // Past the map's end: entries up to the end changed, the map not extended.
      {false, {4, 4}, 256, 768, 1, ZFX_FREE_READ, {4, 3}},
      {true, {4, 4}, 256, 768, 1, ZFX_REF_READ, {4, 5}},
      {false, {}, 0, 1, 1, ZFX_FREE_READ, {}},
      {true, {}, 0, 1, 1, ZFX_REF_READ, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.raise ? "raise" : "lower") << " at " << c.offset << ", "
                                      << c.length << " bytes by " << c.amount);
    open_map(c.map);
    int16_t code = c.raise ? zfx_adddataref(c.offset, c.length, c.amount)
                           : zfx_freedata(c.offset, c.length, c.amount);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(closed_entries(), c.after);
  }
}

TEST_F(DataMapTest, CountChangesAcrossMoreThanOneBufferOfEntries) {
  entries map(3000, 2);
  open_map(map);
  EXPECT_EQ(zfx_adddataref(256 * 100, 256 * 2500, 1), ZFX_REF_OK);
  EXPECT_EQ(zfx_freedata(256 * 1000, 256 * 2000, 3), ZFX_FREE_OK);
  EXPECT_EQ(zfx_allocdata(256 * 2000, 7), 256 * 1000);
  for (size_t i = 0; i < map.size(); i++) {
    if (i >= 1000) map[i] = 7;
    else if (i >= 100) map[i] = 3;
  }
  EXPECT_EQ(closed_entries(), map);
}

// ---------------------------------------------------------------------------
// Failures of the map itself

TEST_F(DataMapTest, WithoutTheMapOpenEveryOperationFails) {
  EXPECT_EQ(zfx_allocdata(256, 1), ZFX_NO_OFFSET);
  EXPECT_EQ(zfx_appenddata(256, 1), ZFX_NO_OFFSET);
  EXPECT_EQ(zfx_freedata(0, 256, 1), ZFX_FREE_SEEK);
  EXPECT_EQ(zfx_adddataref(0, 256, 1), ZFX_REF_READ);
  EXPECT_FALSE(file_exists(file("ZDA")));
}

#ifndef _WIN32
// Descriptors are put under a stream on POSIX systems only (fd_fault.h).

// Entries are buffered 1024 at a time: changing more than that hands the
// first ones to the system, which refuses them here.
TEST_F(DataMapTest, EntriesThatCannotBeWrittenAreReported) {
  const uint32_t beyond_buffer = 1025 * 256;
  struct {
    const char* what;
    int32_t want;
    int32_t (*call)(uint32_t length);
  } cases[] = {
      {"first fit", ZFX_NO_OFFSET, [](uint32_t n) -> int32_t { return zfx_allocdata(n, 1); }},
      {"at end", ZFX_NO_OFFSET, [](uint32_t n) -> int32_t { return zfx_appenddata(n, 1); }},
      {"lower", ZFX_FREE_SEEK, [](uint32_t n) -> int32_t { return zfx_freedata(0, n, 1); }},
      {"raise", ZFX_REF_WRITE, [](uint32_t n) -> int32_t { return zfx_adddataref(0, n, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open_map(entries(2000, 4));
    ASSERT_TRUE(make_unwritable(file("ZDA")));
    EXPECT_EQ(c.call(beyond_buffer), c.want);
    zfx_close_da();
    EXPECT_EQ(map_entries(read_file(file("ZDA"))), entries(2000, 4));
  }
}

// A map that cannot be read is not an empty map: allocating as if it were
// would hand out blocks in use.
TEST_F(DataMapTest, FirstFitFailsWhenTheMapCannotBeRead) {
  open_map(entries{1, 1, 1});
  ASSERT_TRUE(make_unreadable(file("ZDA"), dir_));
  EXPECT_EQ(zfx_allocdata(256, 1), ZFX_NO_OFFSET);
  zfx_close_da();
  EXPECT_EQ(map_entries(read_file(file("ZDA"))), (entries{1, 1, 1}));
}

// Entries written by one allocation and still buffered are written out when
// the next search rewinds; if that fails, the search reports it.
TEST_F(DataMapTest, FirstFitReportsEarlierEntriesThatCouldNotBeWritten) {
  open_map(entries(1500, 1));
  EXPECT_EQ(zfx_appenddata(256, 1), 1500 * 256);  // buffered, far from entry 0
  ASSERT_TRUE(make_unwritable(file("ZDA")));
  EXPECT_EQ(zfx_allocdata(256, 1), ZFX_NO_OFFSET);
}
#endif

// ---------------------------------------------------------------------------
// The data file's tail

TEST_F(DataMapTest, TailOfDataIsTheDataFileLengthRoundedUp) {
  struct {
    uint32_t length;
    int32_t tail;
  } cases[] = {{0, 0}, {1, 256}, {255, 256}, {256, 256}, {257, 512}, {5000, 5120}};
  for (auto c : cases) {
    SCOPED_TRACE(c.length);
    zfx_close();
    write_file(file("ZDT"), bytes(c.length, 0x5A));
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    EXPECT_EQ(zfx_tailofdata(), c.tail);
    EXPECT_EQ(file_size(file("ZDT")), c.length);
  }
}

// Offsets are 32-bit: a tail past 2^31 comes back as the same 32 bits, and
// one past every 32-bit offset cannot be given.
TEST_F(DataMapTest, TailOfDataOfAHugeDataFile) {
  struct {
    int64_t length;
    uint32_t tail;
  } cases[] = {{0x80000001LL, 0x80000100u}, {0xFFFFFF00LL, 0xFFFFFF00u}, {0xFFFFFF01LL, 0xFFFFFFFFu},
               {0x100000000LL, 0xFFFFFFFFu}};
  for (auto c : cases) {
    SCOPED_TRACE(c.length);
    zfx_close();
    ASSERT_EQ(truncate(file("ZDT").c_str(), c.length), 0);
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    EXPECT_EQ(static_cast<uint32_t>(zfx_tailofdata()), c.tail);
  }
}

TEST_F(DataMapTest, TailOfDataWithoutTheBaseOpen) {
  zfx_close();
  EXPECT_EQ(zfx_tailofdata(), ZFX_NO_OFFSET);
}
