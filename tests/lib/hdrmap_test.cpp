// hdrmap_test.cpp: the header map (block counts, first-fit and end
// allocation, freeing), the header file's tail and releasing a message's
// storage through both maps.
#include <unistd.h>

#include <vector>

#ifndef _WIN32
#include "fd_fault.h"
#endif
#include "zfx_test.h"

namespace {

// Checks how the header map gives out and takes back blocks, where the tail of the header file
// lies, and how freeing a message updates the header and data maps. The header map holds one byte
// per 256-byte block, so entry n stands for offset n * 256, counted from where headers start. A
// typical test writes a map file, opens it, makes its calls, closes the map and compares the
// file's bytes. The close comes before the read because changed entries may still be buffered. The
// later fixture adds the data map, whose 16-bit entries are counts that freeing lowers.
class HdrMapTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    write_file(file("ZHD"), base_prefix(new_status()));
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  }
  // Replaces the whole map, so no case depends on the one before; the earlier map must be closed
  // by then. A failed ASSERT here leaves only this helper, and the calling test runs on.
  void open_map(const bytes& content) {
    write_file(file("ZHA"), content);
    ASSERT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_OK);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
  bytes closed_map() {
    EXPECT_EQ(zfx_close_ha(), ZFX_CLOSE_OK);
    return read_file(file("ZHA"));
  }
};

// The number of values a 16-bit counter can take: a run of this many free entries brings it back
// to 0.
constexpr uint32_t K64 = 65536;

}  // namespace

TEST(HeaderBlockCount, RoundsUpToWholeBlocks) {
  struct {
    uint32_t length, blocks;
  } cases[] = {{0, 0}, {70, 1}, {256, 1}, {257, 2}, {300, 2}, {32767, 128}, {65535, 256}};
  for (auto c : cases) EXPECT_EQ(zfx_hdrblkcount(c.length), c.blocks) << c.length;
}

// ---------------------------------------------------------------------------
// Allocation

TEST_F(HdrMapTest, FirstFitTakesTheEarliestLongEnoughRun) {
  // In the first case 600 bytes need 3 blocks: entries 2-3 are too short a run, so entries 5-7 are
  // taken, at 5 * 256 = 1280. In the second, 300 bytes need 2 blocks and only the last entry is
  // free. That entry is not extended into a run; both blocks go after the end, at 512.
  struct {
    bytes map;
    uint32_t length;
    int32_t result;
    bytes after;
  } cases[] = {
      {{1, 1, 0, 0, 1, 0, 0, 0}, 600, 1280, {1, 1, 0, 0, 1, 1, 1, 1}},
      {{1, 0}, 300, 512, {1, 0, 1, 1}},
      // Any non-zero byte is a used block.
      {{2, 0, 255, 0, 0}, 512, 768, {2, 0, 255, 1, 1}},
      {{0, 0x80, 0}, 256, 0, {1, 0x80, 0}},
      {{0, 0, 0, 0, 0}, 512, 0, {1, 1, 0, 0, 0}},
      {{0, 0, 0, 0, 0}, 1280, 0, {1, 1, 1, 1, 1}},
      {{}, 70, 0, {1}},
      // 0 bytes: just past the first entry after which the run is 0.
      {{0, 7, 0}, 0, 512, {0, 7, 0}},
      {{0, 0}, 0, 512, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "map of " << c.map.size() << ", length " << c.length);
    open_map(c.map);
    EXPECT_EQ(zfx_allochdr(c.length), c.result);
    EXPECT_EQ(closed_map(), c.after);
  }
}

TEST_F(HdrMapTest, EndAllocationIgnoresFreeEntries) {
  // The first map has nine free entries, yet the 2 blocks for 300 bytes go after all ten, at 10 *
  // 256 = 2560. A length of 0 returns the end, 3 * 256 = 768, and adds no entry.
  struct {
    bytes map;
    uint32_t length;
    int32_t result;
    bytes after;
  } cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 300, 2560, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
      {{}, 256, 0, {1}},
      {{0, 0, 0}, 0, 768, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "map of " << c.map.size() << ", length " << c.length);
    open_map(c.map);
    EXPECT_EQ(zfx_appendhdr(c.length), c.result);
    EXPECT_EQ(closed_map(), c.after);
  }
}

// The calls share one opening, so each must see what the earlier ones changed, whether or not it
// has reached the file. Freeing 300 bytes at 256 clears entries 1 and 2, and the request for 400
// bytes then gets those two again instead of going to the end.
TEST_F(HdrMapTest, AllocationsInOneOpeningSeeEachOther) {
  open_map(bytes{0, 0, 0, 9, 0});
  EXPECT_EQ(zfx_allochdr(256), 0);
  EXPECT_EQ(zfx_allochdr(512), 256);
  EXPECT_EQ(zfx_allochdr(512), 1280);  // entry 4 alone is too short
  EXPECT_EQ(zfx_appendhdr(70), 1792);
  EXPECT_EQ(zfx_freehdr(256, 300), ZFX_FREE_OK);
  EXPECT_EQ(zfx_allochdr(400), 256);
  EXPECT_EQ(closed_map(), (bytes{1, 1, 1, 9, 0, 1, 1, 1}));
}

TEST_F(HdrMapTest, LongRequestsAndTheWrappingRunCounter) {
  const bytes free_map(65537, 0);
  struct {
    uint32_t length;
    int32_t result;
  } cases[] = {
      {0, static_cast<int32_t>(K64 * 256)},           // the counter is 0 again after 65,536
      {K64 * 256, static_cast<int32_t>(65537 * 256)},  // 65,536 blocks: always appended
      {(K64 - 1) * 256, 0},                            // 65,535 blocks fit
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.length);
    open_map(free_map);
    EXPECT_EQ(zfx_allochdr(c.length), c.result);
    // The expected map is worked out from the result: it grows only where the run ends past the
    // old end, as with 65,537 + 65,536 entries in the second case. A length of 0 fills nothing.
    bytes want = free_map;
    uint32_t blocks = zfx_hdrblkcount(c.length);
    uint32_t first = static_cast<uint32_t>(c.result) / 256;
    if (first + blocks > want.size()) want.resize(first + blocks, 0);
    std::fill(want.begin() + first, want.begin() + first + blocks, 1);
    EXPECT_EQ(closed_map(), want);
  }
}

// ---------------------------------------------------------------------------
// Freeing header blocks

TEST_F(HdrMapTest, FreeHdrClearsTheHeadersBlocks) {
  // The first entry is offset / 256 and the count comes from the length alone. Offset 300 with 256
  // bytes therefore clears just entry 1, although those bytes would reach into block 2. A length
  // of 0 neither clears an entry nor lengthens the map, even past its end.
  struct {
    bytes map;
    uint32_t offset, length;
    bytes after;
  } cases[] = {
      {{1, 1, 1, 1}, 256, 300, {1, 0, 0, 1}},
      {{1, 1, 1}, 300, 256, {1, 0, 1}},  // starts in the block holding the offset
      {{1, 1, 1}, 256, 0, {1, 1, 1}},
      {{1, 1, 1}, 512, 600, {1, 1, 0, 0, 0}},
      // Past the map's end the entries skipped over become free as well.
      {{1, 1}, 1024, 300, {1, 1, 0, 0, 0, 0}},
      {{}, 512, 70, {0, 0, 0}},
      {{1, 1}, 1024, 0, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "map of " << c.map.size() << ", offset " << c.offset << ", length "
                                      << c.length);
    open_map(c.map);
    EXPECT_EQ(zfx_freehdr(c.offset, c.length), ZFX_FREE_OK);
    EXPECT_EQ(closed_map(), c.after);
  }
}

TEST_F(HdrMapTest, FreeHdrPastEntriesStillBuffered) {
  open_map(bytes{1, 7, 7, 7});
  EXPECT_EQ(zfx_appendhdr(512), 1024);  // entries 4 and 5, buffered
  // The map's end must include the two buffered entries. Counted from the file's four entries
  // alone, the gap before entry 8 would start at entry 4 and wipe out the blocks just allocated.
  EXPECT_EQ(zfx_freehdr(256 * 8, 256), ZFX_FREE_OK);
  EXPECT_EQ(closed_map(), (bytes{1, 7, 7, 7, 1, 1, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Failures of the map itself

TEST_F(HdrMapTest, WithoutTheMapOpenEveryOperationFails) {
  EXPECT_EQ(zfx_allochdr(256), ZFX_NO_OFFSET);
  EXPECT_EQ(zfx_appendhdr(256), ZFX_NO_OFFSET);
  EXPECT_EQ(zfx_freehdr(0, 256), ZFX_FREE_HEADER_MAP);
  // A failed call must not create the map file either.
  EXPECT_FALSE(file_exists(file("ZHA")));
}

#ifndef _WIN32
// Descriptors are put under a stream on POSIX systems only (fd_fault.h).

// Entries are buffered 2048 at a time: writing more hands the first ones to
// the system, which refuses them here.
TEST_F(HdrMapTest, EntriesThatCannotBeWrittenAreReported) {
  const uint32_t beyond_buffer = 2049 * 256;
  // The lambdas capture nothing, so they convert to plain function pointers, and they bring the
  // three calls to one return type.
  struct {
    const char* what;
    int32_t want;
    int32_t (*call)(uint32_t length);
  } cases[] = {
      {"first fit", ZFX_NO_OFFSET, [](uint32_t n) -> int32_t { return zfx_allochdr(n); }},
      {"at end", ZFX_NO_OFFSET, [](uint32_t n) -> int32_t { return zfx_appendhdr(n); }},
      {"free", ZFX_FREE_HEADER_MAP, [](uint32_t n) -> int32_t { return zfx_freehdr(0, n); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With all 100 entries used, first fit has to append, so it writes 2049 new entries just as
    // the end allocation does.
    open_map(bytes(100, 1));
    ASSERT_TRUE(make_unwritable(file("ZHA")));
    EXPECT_EQ(c.call(beyond_buffer), c.want);
    zfx_close_ha();
    EXPECT_EQ(read_file(file("ZHA")), bytes(100, 1));
  }
}

// An unreadable map must not pass for one without free blocks, which would make the call append.
// The unchanged three bytes show that it did not.
TEST_F(HdrMapTest, FirstFitFailsWhenTheMapCannotBeRead) {
  open_map(bytes{1, 1, 1});
  ASSERT_TRUE(make_unreadable(file("ZHA"), dir_));
  EXPECT_EQ(zfx_allochdr(256), ZFX_NO_OFFSET);
  zfx_close_ha();
  EXPECT_EQ(read_file(file("ZHA")), (bytes{1, 1, 1}));
}

TEST_F(HdrMapTest, FirstFitReportsEarlierEntriesThatCouldNotBeWritten) {
  open_map(bytes(3000, 1));
  EXPECT_EQ(zfx_appendhdr(256), 3000 * 256);  // buffered, far from entry 0
  ASSERT_TRUE(make_unwritable(file("ZHA")));
  // The error belongs to entry 3000, written by the previous call, which had already reported
  // success. It comes out here, when the search turns to the start of the map.
  EXPECT_EQ(zfx_allochdr(256), ZFX_NO_OFFSET);
}

// As with first fit, but here the call that meets the pending entry changes entry 0, far from
// entry 3000.
TEST_F(HdrMapTest, FreeHdrReportsEarlierEntriesThatCouldNotBeWritten) {
  open_map(bytes(3000, 1));
  EXPECT_EQ(zfx_appendhdr(256), 3000 * 256);
  ASSERT_TRUE(make_unwritable(file("ZHA")));
  EXPECT_EQ(zfx_freehdr(0, 256), ZFX_FREE_HEADER_MAP);
}
#endif

// ---------------------------------------------------------------------------
// The header file's tail

TEST_F(HdrMapTest, TailOfHdrsIsTheNextBlockAfterTheHeaderFile) {
  // The tail is length - start rounded up to a multiple of 256: 545 - 32 = 513 gives 768. A file
  // that ends before start gives 0, not a wrapped difference.
  struct {
    uint32_t length, start, tail;
  } cases[] = {
      {32, 32, 0},      // a new base
      {288, 32, 256},   // ends on a block
      {544, 32, 512},
      {545, 32, 768},
      {33, 32, 256},
      {544, 1024, 0},   // shorter than start
      {1024, 1024, 0},
      {100, 0, 256},
  };
  for (auto c : cases) {
    SCOPED_TRACE(::testing::Message() << "length " << c.length << ", start " << c.start);
    // SetUp or the round before left the base open; it is closed before its header file is
    // replaced.
    zfx_close();
    bytes hdr = base_prefix(new_status());
    hdr.resize(c.length, 0);
    write_file(file("ZHD"), hdr);
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    EXPECT_EQ(zfx_tailofhdrs(c.start), c.tail);
    // Asking for the tail must not pad the file to a whole block.
    EXPECT_EQ(file_size(file("ZHD")), c.length);
  }
}

// ZFX_NO_TAIL (0xFFFFFFFF) is no offset of a header block: it says the end
// cannot be had.
TEST_F(HdrMapTest, TailOfHdrsWhenTheEndCannotBeHad) {
  zfx_close();
  EXPECT_EQ(zfx_tailofhdrs(32), ZFX_NO_TAIL);
  struct {
    int64_t length;
    // The first length leaves 0xFFFFFF00 bytes after the start, the highest multiple of 256 that
    // fits in 32 bits. One byte more rounds up to 0x100000000, which does not fit.
    uint32_t tail;
  } cases[] = {{0xFFFFFF00LL + 32, 0xFFFFFF00u}, {0xFFFFFF01LL + 32, ZFX_NO_TAIL}};
  for (auto c : cases) {
    SCOPED_TRACE(c.length);
    // truncate lengthens the file to about 4 GB without the test writing those bytes.
    ASSERT_EQ(truncate(file("ZHD").c_str(), c.length), 0);
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    EXPECT_EQ(zfx_tailofhdrs(32), c.tail);
    zfx_close();
  }
}

// ---------------------------------------------------------------------------
// Releasing a message's storage

namespace {

// A message record as the reader leaves it, with just what freeing uses.
struct stored {
  // Owns the array that msg.data_fields points to, so it must not be resized once describe has set
  // that pointer.
  std::vector<data_field> fields;
  message msg{};
};

// Starts from an empty record each time, so one stored can be described again within a test. The
// pointer is taken after the move, when the vector has its final storage.
void describe(stored* s, uint32_t header_offset, uint16_t length, uint32_t data_offset,
              std::vector<data_field> fields) {
  s->fields = std::move(fields);
  s->msg = message{};
  s->msg.index.header_offset = header_offset;
  s->msg.header.length = length;
  s->msg.header.data_offset = data_offset;
  s->msg.header.data_field_count = static_cast<uint16_t>(s->fields.size());
  s->msg.data_fields = s->fields.empty() ? nullptr : s->fields.data();
}

class FreeStorageTest : public HdrMapTest {
 protected:
  void open_maps(const std::vector<uint16_t>& data, const bytes& headers) {
    bytes b;
    for (uint16_t v : data) put16(b, v);
    write_file(file("ZDA"), b);
    ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
    open_map(headers);
  }
  std::vector<uint16_t> closed_data_map() {
    EXPECT_EQ(zfx_close_da(), ZFX_CLOSE_OK);
    bytes b = read_file(file("ZDA"));
    std::vector<uint16_t> e;
    // Takes whole 16-bit entries only; an odd last byte would be left out.
    for (size_t i = 0; i + 1 < b.size(); i += 2) e.push_back(get16(b, i));
    return e;
  }
  base_status status = new_status();
  stored m;
};

}  // namespace

TEST_F(FreeStorageTest, FreesTheDataRunAndTheHeaderBlocks) {
  open_maps({1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 0, 1}, {1, 1, 1, 1});
  // Header offset 288 less the start of 32 is 256, so 300 bytes cover header entries 1 and 2. Data
  // offset 2048 is block 8 and 600 bytes cover entries 8-10: 1 becomes 0, 2 becomes 1, and the 0
  // stays 0 instead of wrapping.
  describe(&m, 288, 300, 2048, {{0, 0, 600}});
  EXPECT_EQ(zfx_freestorage(m.msg, status), ZFX_FREE_OK);
  EXPECT_EQ(closed_data_map(), (std::vector<uint16_t>{1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1}));
  EXPECT_EQ(closed_map(), (bytes{1, 0, 0, 1}));
}

TEST_F(FreeStorageTest, HeadersStartOtherThan32) {
  status.headers_start = 1056;
  open_maps({3}, {1, 1, 1, 1});
  // The block comes from the offset less the base's own headers_start: 512 / 256 = 2. With a fixed
  // 32 it would be block 6, outside this map.
  describe(&m, 1056 + 512, 70, 0, {{0, 0, 10}});
  EXPECT_EQ(zfx_freestorage(m.msg, status), ZFX_FREE_OK);
  EXPECT_EQ(closed_data_map(), (std::vector<uint16_t>{2}));
  EXPECT_EQ(closed_map(), (bytes{1, 1, 0, 1}));
}

// Fields laid back to back share blocks: each block of the run is lowered
// once, and the run's last block is lowered too.
TEST_F(FreeStorageTest, EachBlockOfTheDataRunIsLoweredOnce) {
  open_maps({2, 2, 2, 2, 2, 2}, {1, 1});
  // Lowering field by field would count entry 2 for the first two fields and entry 3 for the
  // second and fourth, taking both from 2 to 0. The lengths are added up instead and the run is
  // lowered as a whole.
  describe(&m, 32, 100, 512, {{1, 0, 100}, {2, 100, 200}, {3, 300, 0}, {4, 300, 300}});
  EXPECT_EQ(zfx_freestorage(m.msg, status), ZFX_FREE_OK);  // 600 bytes from block 2: blocks 2-4
  EXPECT_EQ(closed_data_map(), (std::vector<uint16_t>{2, 2, 1, 1, 1, 2}));
  EXPECT_EQ(closed_map(), (bytes{0, 1}));
}

TEST_F(FreeStorageTest, MessageWithoutDataFreesOnlyItsHeader) {
  open_maps({1, 1}, {1, 1, 1});
  // The data offset is set, but with no data fields it must not lead to any entry being lowered.
  describe(&m, 32 + 256, 300, 256, {});
  EXPECT_EQ(zfx_freestorage(m.msg, status), ZFX_FREE_OK);
  EXPECT_EQ(closed_data_map(), (std::vector<uint16_t>{1, 1}));
  EXPECT_EQ(closed_map(), (bytes{1, 0, 0}));
}

TEST_F(FreeStorageTest, AppendOnlyBaseTouchesNothing) {
  status = new_status(STATUS_APPEND_ONLY);
  describe(&m, 288, 300, 0, {{0, 0, 600}});
  // Success without open maps shows that they are not needed; the second call shows that open ones
  // are left unchanged.
  EXPECT_EQ(zfx_freestorage(m.msg, status), ZFX_FREE_OK);  // no maps open
  open_maps({1, 1, 1}, {1, 1, 1});
  EXPECT_EQ(zfx_freestorage(m.msg, status), ZFX_FREE_OK);
  EXPECT_EQ(closed_data_map(), (std::vector<uint16_t>{1, 1, 1}));
  EXPECT_EQ(closed_map(), (bytes{1, 1, 1}));
}

TEST_F(FreeStorageTest, AFailingDataMapLeavesTheHeaderAllocated) {
  open_maps({1}, {1, 1});
  describe(&m, 32, 70, 0, {{0, 0, 600}});
  EXPECT_EQ(zfx_freestorage(m.msg, status), ZFX_FREE_READ);  // blocks 1 and 2 have no entry
  // Entry 0 was lowered before the missing entry 1 was met, and it is not raised again.
  EXPECT_EQ(closed_data_map(), (std::vector<uint16_t>{0}));
  EXPECT_EQ(closed_map(), (bytes{1, 1}));

  describe(&m, 32, 70, 0, {{0, 0, 10}});
  // closed_data_map has closed the data map, and only the header map is opened again, so the
  // failure now comes before any entry is read and has a different code.
  open_map(bytes{1});
  EXPECT_EQ(zfx_freestorage(m.msg, status), ZFX_FREE_SEEK);  // no data map open
  EXPECT_EQ(closed_map(), (bytes{1}));
}

TEST_F(FreeStorageTest, AFailingHeaderMapIsReportedAfterTheData) {
  open_maps({1, 1}, {1});
  EXPECT_EQ(zfx_close_ha(), ZFX_CLOSE_OK);
  describe(&m, 32, 70, 256, {{0, 0, 10}});
  EXPECT_EQ(zfx_freestorage(m.msg, status), ZFX_FREE_HEADER_MAP);
  // The data comes first: entry 1 is already lowered when the closed header map is met, and it
  // stays so.
  EXPECT_EQ(closed_data_map(), (std::vector<uint16_t>{1, 0}));
}

TEST_F(FreeStorageTest, MessageAsTheReaderFillsIt) {
  header_spec h = simple_header(4, "Ann", "Bob", "hello");
  h.data_offset = 256;
  h.data_lengths = {100, 200};  // one run of two blocks, the first shared
  bytes hdr = base_prefix(status);
  // Fills header block 0 with zeros so that the header lands in block 1, at offset 32 + 256.
  hdr.resize(32 + 256, 0);
  append(hdr, header_bytes(h));
  zfx_close();
  write_file(file("ZHD"), hdr);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  message msg{};
  msg.index.header_offset = 32 + 256;
  ASSERT_EQ(zfx_getmsghdr(&msg), ZFX_READ_OK);

  open_maps({1, 2, 2, 2}, {1, 1, 1});
  // The 100 + 200 = 300 bytes from offset 256 cover data entries 1 and 2. The record is released
  // only afterwards, since freeing works from the data fields that the reader filled in.
  EXPECT_EQ(zfx_freestorage(msg, status), ZFX_FREE_OK);
  zfx_releasemsg(msg);
  EXPECT_EQ(closed_data_map(), (std::vector<uint16_t>{1, 1, 1, 2}));
  EXPECT_EQ(closed_map(), (bytes{1, 0, 1}));
}
