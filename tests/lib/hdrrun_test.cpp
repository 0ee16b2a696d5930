// Reading headers a run of header blocks at a time: every header taken from
// a run is what zfx_getmsghdr reads at the same offset, code and record,
// whatever the run's length and wherever it ends; another program's header
// lock keeps the run's lock out.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>

#include "header_view.h"
#include "odd_bases.h"
#include "sample_base.h"
#include "zfx_test.h"

namespace {

constexpr uint32_t FIRST = 32;  // the header's offset in the cut files

// A fixed part with a length and a data field count of its own.
bytes fixed_part(uint16_t length, uint16_t data_field_count) {
  bytes b = header_bytes(header_spec{});
  b.resize(ZFX_MSG_HEADER_LEN);
  std::memcpy(b.data() + offsetof(msg_header, length), &length, sizeof length);
  std::memcpy(b.data() + offsetof(msg_header, data_field_count), &data_field_count, sizeof data_field_count);
  return b;
}

// A header field: its descriptor and length bytes of fill.
bytes field(uint16_t type, uint16_t length, uint8_t fill) {
  bytes b;
  put16(b, type);
  put16(b, length);
  b.insert(b.end(), length, fill);
  return b;
}

bytes joined(std::initializer_list<bytes> pieces) {
  bytes b;
  for (const bytes& p : pieces) append(b, p);
  return b;
}

// The header's bytes without the zero fill: what a header_spec's fields add up to.
bytes unfilled(const header_spec& h) {
  size_t length = ZFX_MSG_HEADER_LEN + ZFX_DATA_FIELD_LEN * h.data_lengths.size();
  for (const field_spec& f : h.fields) length += ZFX_HEADER_FIELD_LEN + f.data.size();
  return cut(header_bytes(h), length);
}

// Two records read from the same header hold the same: after a failure
// nothing but index, index_position and the fixed part's bytes.
std::string whole_difference(const message& a, const message& b, int16_t code) {
  if (code == ZFX_READ_OK) return record_difference(a, b);
  return std::memcmp(&a, &b, sizeof a) == 0 ? "" : "the records of the failed read";
}

class HeaderRunTest : public BaseTest {
 protected:
  // Every header position of the open base read both ways, with runs of
  // run_bytes; a run is read again from a header that reaches past it.
  void compare_every_position(uint32_t run_bytes, const char* what) {
    base_status st;
    ASSERT_EQ(zfx_getstatus(&st), ZFX_STATUS_OK);
    uint64_t length = 0;
    ASSERT_EQ(zfx_filelen(ZFX_HEADER_FILE, &length), ZFX_FILE_OK);
    zfx_hdrrun run = {};
    for (uint64_t at = st.headers_start; at < length; at += HEADER_BLOCK_LEN) {
      message direct = {}, from_run = {};
      direct.index.header_offset = from_run.index.header_offset = static_cast<uint32_t>(at);
      int16_t want = zfx_getmsghdr(&direct);
      int16_t got = zfx_runmsghdr(&run, &from_run);
      // A run from the header itself, and one that reaches as far as any
      // header can where that is still too short.
      for (uint32_t bytes : {run_bytes, ZFX_HEADER_REACH}) {
        if (got != ZFX_RUN_OUTSIDE && got != ZFX_RUN_TOO_SHORT) break;
        ASSERT_EQ(zfx_readrun(&run, static_cast<uint32_t>(at), bytes, 0), ZFX_RUN_OK);
        got = zfx_runmsghdr(&run, &from_run);
      }
      EXPECT_EQ(got, want) << what << ", runs of " << run_bytes << ", offset " << at;
      if (got == ZFX_READ_OK && want == ZFX_READ_OK) {
        EXPECT_EQ(record_difference(direct, from_run), "") << what << ", runs of " << run_bytes << ", offset " << at;
      }
      if (want == ZFX_READ_OK) zfx_releasemsg(direct);
      if (got == ZFX_READ_OK) zfx_releasemsg(from_run);
      compared++;
    }
    zfx_releaserun(&run);
  }
  unsigned compared = 0;
};

TEST_F(HeaderRunTest, EveryHeaderIsWhatTheReaderReads) {
  std::vector<odd_base> bases = odd_bases();
  for (const odd_base& o : bases) {
    write_odd_base(o, base());
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    for (uint32_t run_bytes : {256u, 1000u, 4096u, 65536u}) compare_every_position(run_bytes, o.name);
    zfx_close();
  }
  sample_options so;
  so.messages = 300;
  so.broken_every = 13;
  for (const std::string& ext : base_extensions()) unlink(file(ext.c_str()).c_str());
  ASSERT_TRUE(make_sample_base(so).made);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  for (uint32_t run_bytes : {512u, 65536u}) compare_every_position(run_bytes, "a long-used base");
  zfx_close();
  std::printf("headers compared, from runs and read by themselves: %u\n", compared);
}

TEST_F(HeaderRunTest, LocksAndFailures) {
  sample_options so;
  so.messages = 20;
  so.deleted_every = 0;
  so.stale = false;
  ASSERT_TRUE(make_sample_base(so).made);
  uint32_t held = get32(read_file(file("ZID")), 5 * ZFX_INDEX_ENTRY_LEN + 8);
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  zfx_hdrrun run = {};
  {
    holder h = hold_header_elsewhere(held);
    EXPECT_EQ(zfx_readrun(&run, ZFX_STATUS_REGION_LEN, 65536, 0), ZFX_RUN_LOCKED);
    EXPECT_EQ(run.length, 0u);
    // A run that ends before the held header is had.
    EXPECT_EQ(zfx_readrun(&run, ZFX_STATUS_REGION_LEN, held - ZFX_STATUS_REGION_LEN - ZFX_MSG_HEADER_LEN, 0),
              ZFX_RUN_OK);
    release(h);
  }
  // The run's lock is given up once its bytes are read.
  ASSERT_EQ(zfx_readrun(&run, ZFX_STATUS_REGION_LEN, 65536, 0), ZFX_RUN_OK);
  EXPECT_EQ(lock_elsewhere(file("ZHD"), held, ZFX_MSG_HEADER_LEN), 0);
  EXPECT_TRUE(run.at_end);
  EXPECT_EQ(zfx_readrun(&run, 16, 1024, 0), ZFX_RUN_FAILED);  // would reach into the status region
  message m = {};
  m.index.header_offset = 8;
  EXPECT_EQ(zfx_runmsghdr(&run, &m), ZFX_RUN_OUTSIDE);
  zp_fail_alloc(1);
  zfx_hdrrun fresh = {};
  EXPECT_EQ(zfx_readrun(&fresh, ZFX_STATUS_REGION_LEN, 4096, 0), ZFX_RUN_NO_MEMORY);
  zp_fail_alloc(0);
  zfx_releaserun(&run);
  zfx_close();
  EXPECT_EQ(zfx_readrun(&run, ZFX_STATUS_REGION_LEN, 4096, 0), ZFX_RUN_FAILED);  // no base open
  zfx_releaserun(&run);
}

// One header file cut at every length near where the walk's pieces begin
// and end: zfx_getmsghdr, zfx_runmsghdr and zfx_view_header give one code
// for each cut, the two readers one record, and a header that ends exactly
// at the end of the file reads as when the file goes on after it. The view
// asked for bytes as the file goes on either stops with that code or asks
// for more than it was given; the stream stands after the bytes read.
TEST_F(HeaderRunTest, EveryCutOfAHeaderReadsAlikeEveryWay) {
  header_spec one_block = simple_header(1, "Ann", "Bob", "Hello");
  one_block.data_lengths = {5, 7};
  one_block.fields.push_back({0x49, "odd"});
  header_spec empty_fields;  // zero-length fields, the last one too
  empty_fields.fields = {{HF_RELAYED, ""}, {HF_FROM, ""}, {HF_TO, ""}, {0x33, ""}, {HF_SUBJECT, ""}, {0x05, ""}};
  header_spec in_descriptor = simple_header(2, "f", "t", "0123456789");
  in_descriptor.length = 70 + 5 + 5 + 2;  // ends 2 bytes into the subject's descriptor
  header_spec in_data = simple_header(3, "f", "t", "0123456789");
  in_data.length = 70 + 5 + 5 + 4 + 3;    // ends 3 bytes into the subject
  header_spec past_max = simple_header(4, "from", "to", "subject");
  past_max.fields.insert(past_max.fields.begin() + 2, {0x05, std::string(40000, 'x')});
  header_spec records_cut;                // the length ends between two records
  records_cut.data_lengths = {1, 2};
  records_cut.length = 75;
  header_spec wrong_id = simple_header(5, "a", "b", "c");
  header_spec too_old = wrong_id;
  too_old.version = ZFX_OLDEST_VERSION - 1;
  header_spec no_subject = simple_header(6, "a", "b", "c");
  no_subject.fields.pop_back();
  bytes not_a_header = unfilled(wrong_id);
  not_a_header[2] = 'E';

  struct row {
    const char* what;
    bytes header;           // without its zero fill
    int16_t code;           // of the whole header
    std::vector<size_t> at;  // more places to cut around
  } rows[] = {
      {"one block with data fields", unfilled(one_block), ZFX_READ_OK, {}},
      {"zero-length fields", unfilled(empty_fields), ZFX_READ_OK, {}},
      {"the length ends inside the last descriptor", unfilled(in_descriptor), ZFX_READ_OK, {}},
      {"the length ends inside the last field's data", unfilled(in_data), ZFX_READ_OK, {}},
      {"longer than ZFX_HEADER_MAX", unfilled(past_max), ZFX_READ_OK, {ZFX_HEADER_MAX, 40000 + 70 + 8}},
      {"the farthest reach: a last field of 65,535 bytes past length 65,535",
       joined({fixed_part(65535, 0), field(HF_FROM, 1, 'f'), field(HF_TO, 1, 't'), field(0x05, 65400, 0),
               field(HF_SUBJECT, 65535, 's')}),
       ZFX_READ_OK, {65535, 70 + 10 + 65404}},
      {"65,535 data field records", joined({fixed_part(65535, 65535), bytes(65535, 0)}), ZFX_READ_DATA_FIELDS_CUT,
       {65535}},
      {"the length ends between two data field records", unfilled(records_cut), ZFX_READ_DATA_FIELDS_CUT, {}},
      {"not a header", not_a_header, ZFX_READ_NOT_A_HEADER, {}},
      {"too old", unfilled(too_old), ZFX_READ_TOO_OLD, {}},
      {"no subject", unfilled(no_subject), ZFX_READ_NO_TEXTS, {}},
  };
  zfx_hdrrun run = {};
  for (const row& r : rows) {
    // The header, its zero fill, and another header after it.
    bytes headers = r.header;
    headers.resize(zfx_blockround(headers.size()), 0);
    append(headers, header_bytes(simple_header(9, "next", "one", "after")));
    bytes content = base_prefix(new_status());
    ASSERT_EQ(content.size(), FIRST);
    append(content, headers);
    write_file(file("ZHD"), content);
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);

    const size_t length = r.header.size();
    std::set<size_t> cuts = {headers.size()};
    for (size_t c = 0; c <= std::min<size_t>(length, 400); c++) cuts.insert(c);
    for (size_t c = length > 300 ? length - 300 : 0; c <= length + 1; c++) cuts.insert(c);
    for (size_t a : r.at)
      for (size_t c = a - 6; c <= a + 6; c++) cuts.insert(c);
    for (size_t c = 0; c < length; c += 4093) cuts.insert(c);

    for (auto c = cuts.rbegin(); c != cuts.rend(); ++c) {
      std::string what = std::string(r.what) + ", cut after " + std::to_string(*c) + " bytes";
      ASSERT_EQ(truncate(file("ZHD").c_str(), static_cast<int64_t>(FIRST + *c)), 0);
      message direct = {}, from_run = {};
      direct.index.header_offset = from_run.index.header_offset = FIRST;
      int16_t want = zfx_getmsghdr(&direct);
      if (*c >= length) {
        EXPECT_EQ(want, r.code) << what;
      }
      int64_t after = zp_stream_tell(zfx_set.hdr);
      if (want == ZFX_READ_OK) {
        EXPECT_EQ(after, FIRST + static_cast<int64_t>(zfx_full_hdrlen(direct))) << what;
      } else if (want == ZFX_READ_SHORT || want == ZFX_READ_DATA_FIELD_CUT || want == ZFX_READ_FIELD_CUT ||
                 want == ZFX_READ_FIELD_DATA_CUT) {
        EXPECT_EQ(after, FIRST + static_cast<int64_t>(*c)) << what;
      }

      zfx_header_view view;
      EXPECT_EQ(zfx_view_header(headers.data(), *c, true, &view), want) << what;
      int16_t going_on = zfx_view_header(headers.data(), *c, false, &view);
      if (going_on == ZFX_VIEW_MORE) {
        EXPECT_GT(view.need, *c) << what;
      } else {
        EXPECT_EQ(going_on, r.code) << what;
      }

      if (*c > 0) {
        ASSERT_EQ(zfx_readrun(&run, FIRST, ZFX_HEADER_REACH, 0), ZFX_RUN_OK) << what;
        EXPECT_EQ(zfx_runmsghdr(&run, &from_run), want) << what;
        EXPECT_EQ(whole_difference(direct, from_run, want), "") << what;
        if (want == ZFX_READ_OK) zfx_releasemsg(from_run);
      }
      if (want == ZFX_READ_OK) zfx_releasemsg(direct);
    }
    zfx_close();
  }
  zfx_releaserun(&run);
}

}  // namespace
