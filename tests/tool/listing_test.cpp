// The listing line and the progress text at widths past the usual ones:
// numbers of more than five digits, offsets of more than six hexadecimal
// digits, names longer and shorter than the 25 columns, and bytes that are
// not letters. The expected text is the one printf makes of the formats.
#include <cstdio>
#include <fstream>

#include "engine/rebuild/listing.h"
#include "zfx_test.h"

namespace {

std::string listing(uint32_t number, uint32_t offset, const std::string& from) {
  char text[128];
  std::snprintf(text, sizeof text, "#%-5lu (%06lX) %-25.25s ", static_cast<unsigned long>(number),
                static_cast<unsigned long>(offset), from.c_str());
  return text;
}

std::string progress(uint32_t limit, uint32_t offset) {
  double quotient = static_cast<double>(limit) / static_cast<double>(offset);
  char text[32];
  std::snprintf(text, sizeof text, "\r%2u%%  ", static_cast<unsigned>(100.0 / quotient));
  return text;
}

class ListingTest : public BaseTest {};

TEST_F(ListingTest, WideNumbersOffsetsAndNames) {
  struct row {
    uint32_t number;
    std::string from;
  } rows[] = {
      {0, "A"},
      {12345, std::string(25, 'n')},
      {123456, std::string(40, 'L')},
      {4294967295u, "\xE9t\xE9 & 100% sure"},
      {7, ""},
  };
  // The headers lie about 16 MiB into the file, so that offsets take six
  // and then seven hexadecimal digits; the file is sparse below them.
  const uint32_t start = 0x00FFFE20;
  base_status st = new_status();
  st.headers_start = start;
  write_file(file("ZHD"), base_prefix(st));
  std::fstream out(file("ZHD"), std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(out.is_open());
  uint32_t at = start;
  std::vector<uint32_t> offsets;
  for (const row& r : rows) {
    header_spec h = simple_header(r.number, r.from, "To", "Subject");
    h.attr = MSG_DELETED;  // listed, then left as it is
    bytes b = header_bytes(h);
    out.seekp(at);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    ASSERT_TRUE(out.good());
    offsets.push_back(at);
    at += static_cast<uint32_t>(b.size());
  }
  out.close();
  write_file(file("ZDT"), {});

  run_result got = run_reknit({"BASE"}, dir_);
  EXPECT_EQ(got.status, 0);
  std::string want = "\nREKNIT v1.20 \xFA Rebuild Orvalent Message Base\n";
  for (size_t i = 0; i < offsets.size(); i++) {
    want += progress(at, offsets[i]) + listing(rows[i].number, offsets[i], rows[i].from) +
            "Not indexing deleted message\n";
  }
  want += "\nDone.\n";
  EXPECT_EQ(got.out, want);
}

// The progress text is remade only where its percentage changes: at every
// offset of scans of many lengths, in the steps a scan takes, it is the text
// of its own offset.
TEST(ProgressText, EveryOffsetGetsItsOwnPercentage) {
  const uint32_t limits[] = {1, 2, 99, 100, 101, 257, 102432, 1000003, 4294967295u};
  for (uint32_t limit : limits) {
    progress_text p;
    progress_start(&p, limit);
    char room[LISTING_ROOM];
    uint64_t step = 1;
    for (uint64_t offset = 0; offset < limit; offset += step) {
      listing_text t = {room, 0};
      add_progress(&t, &p, static_cast<uint32_t>(offset));
      ASSERT_EQ(std::string(room, t.len), progress(limit, static_cast<uint32_t>(offset))) << limit << " " << offset;
      // Steps of every size, and every offset where the limit is small.
      step = limit < 2000 ? 1 : (step * 7 + offset % 13) % (limit / 500 + 1) + 1;
    }
  }
}

}  // namespace
