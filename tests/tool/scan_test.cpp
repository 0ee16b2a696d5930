// The header scan, end to end: reknit as a process on bases built byte by byte.
#include <fcntl.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstring>

#ifndef _WIN32
#include "platform/posix/syscalls.h"
#endif
#include "engine/rebuild/rebuild.h"
#include "zfx_test.h"

namespace {

// Builds message bases in memory, writes them to disk, runs the rebuild on them and compares the
// console output and the resulting files byte for byte. A test shapes header_spec values, collects
// them with add, may change status_, and only then calls write_base, since nothing reaches the
// disk before that. Expected index entries are computed here independently of the rebuild. Offsets
// returned by add count from the first header, so file positions are 32 higher. The name passed to
// padded must not exceed 25 characters, because the unsigned subtraction would wrap.
std::string padded(const std::string& name) { return name + std::string(25 - name.size(), ' '); }

// Folds ASCII letters only: 'A' is 65 and becomes 97, 'a'. Bytes outside A to Z stay as they are,
// whatever the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// The index entry the rebuild writes for a live header in sub-board mode.
bytes index_entry_for(const header_spec& h, uint32_t offset, uint32_t number) {
  std::string from, to, subject;
  for (const field_spec& f : h.fields) {
    // The first non-empty field of type 0x00 supplies the sender, while for types 0x30 and 0x60
    // the last one wins. With repeated fields the order in the spec therefore matters.
    if (f.type == 0x00 && from.empty()) from = f.data;
    if (f.type == 0x30) to = f.data;
    if (f.type == 0x60) subject = f.data;
  }
  // The subject loses its leading "re:" prefixes, each with the spaces
  // after it.
  std::string stripped = lower(subject);
  // Runs until no prefix is left, so "Re: RE:  hi" ends as "hi". It works on the lowered copy,
  // which is why one spelling of the prefix is enough.
  while (stripped.compare(0, 3, "re:") == 0) {
    size_t rest = stripped.find_first_not_of(' ', 3);
    // If only spaces, or nothing, follow the prefix, there is no next character to keep and the
    // whole subject goes, leaving the checksum of an empty string.
    stripped.erase(0, rest == std::string::npos ? stripped.size() : rest);
  }
  bytes e;
  // The order of these calls is the layout of the entry: four 16-bit values and three 32-bit ones,
  // 20 bytes in all. The recipient comes before the sender, and the header's offset lies at byte
  // 8, where other tests read it directly.
  put16(e, zfx_crc16(lower(to).c_str()));
  put16(e, zfx_crc16(lower(from).c_str()));
  put16(e, zfx_crc16(stripped.c_str()));
  put16(e, h.attr);
  put32(e, offset);
  put32(e, number);
  put32(e, h.index_time);
  return e;
}

class ScanTest : public BaseTest {
 protected:
  // The header file: the prefix, then each piece at the next offset.
  uint32_t add(const bytes& piece) {
    // Taken before the append, so it is where the piece will start. The prefix is not counted: the
    // first piece returns 0 and lies at 32 in the file.
    uint32_t at = static_cast<uint32_t>(hdr_.size());
    append(hdr_, piece);
    return at;
  }
  uint32_t add(const header_spec& h) { return add(header_bytes(h)); }
  void write_base(size_t data_length = 0) {
    // The prefix is made from status_ on each call, so a test can change status_ or hdr_ and call
    // again to get a fresh base with the same file names.
    bytes all = base_prefix(status_);
    append(all, hdr_);
    write_file(file("ZHD"), all);
    write_file(file("ZDT"), bytes(data_length, 0x44));
    // The three derived files start with filler of arbitrary length. A test can then tell a file
    // that was rebuilt from one that was left alone, and leftover bytes past the new end would
    // show as a difference.
    write_file(file("ZID"), bytes(100, 0xEE));
    write_file(file("ZDA"), bytes(10, 0xEE));
    write_file(file("ZHA"), bytes(10, 0xEE));
  }
  run_result reknit(const std::vector<std::string>& args = {"BASE"}) { return run_reknit(args, dir_); }
  // The header file as the rebuild leaves a header: number replaced.
  bytes renumbered(header_spec h, uint32_t number) {
    h.number = number;
    return header_bytes(h);
  }
  bytes slice(const std::string& ext, size_t at, size_t n) {
    bytes all = read_file(file(ext.c_str()));
    // A range past the end gives an empty result instead of a read out of bounds, so a file that
    // is too short fails the comparison.
    if (at + n > all.size()) return {};
    return bytes(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n));
  }
  base_status status_ = new_status();
  bytes hdr_;
};

TEST_F(ScanTest, LiveDeletedLiveAreRenumberedInFileOrder) {
  header_spec a = simple_header(7, "Alice", "Bob", "Re: hello");
  a.data_lengths = {300};
  a.index_time = 0x01020304;
  a.attr = 0x0101;
  header_spec b = simple_header(3, "Bob", "Alice", "gone");
  b.attr = MSG_DELETED;
  b.data_offset = 512;
  b.data_lengths = {100};
  header_spec c = simple_header(9, "Carol", "Dave", std::string(195, 'x'));
  c.data_offset = 768;
  c.data_lengths = {256};
  ASSERT_EQ(header_bytes(c).size(), 512u);  // 300 bytes: two blocks
  status_.last_number = 50;
  status_.message_count = 40;
  // A value the rebuild has no reason to touch. The expected prefix below is copied from status_,
  // so losing this setting would fail the comparison.
  status_.setting_b = 0xFEEDFACE;
  uint32_t at_a = add(a), at_b = add(b), at_c = add(c);
  write_base(1024);

  run_result got = reknit();
  EXPECT_EQ(got.status, 0);
  // The percentage is the position divided by the file size, rounded down. The file has 32 + 256 +
  // 256 + 512 = 1056 bytes, so positions 32, 288 and 544 give 3, 27 and 51.
  EXPECT_EQ(got.out, BANNER + "\r 3%  #7     (000020) " + padded("Alice") + " " +
                         "\r27%  #3     (000120) " + padded("Bob") + " Not indexing deleted message\n" +
                         "\r51%  #9     (000220) " + padded("Carol") + " " + "\nDone.\n");

  // The lambda works on a copy of status_, changing just the two counters. Both become 2, the
  // number of live messages, whatever they held before.
  bytes expected_hdr = base_prefix([&] {
    base_status st = status_;
    st.last_number = st.message_count = 2;
    return st;
  }());
  append(expected_hdr, renumbered(a, 1));
  append(expected_hdr, header_bytes(b));  // a deleted header keeps its number
  append(expected_hdr, renumbered(c, 2));
  EXPECT_EQ(read_file(file("ZHD")), expected_hdr);

  bytes expected_idx = index_entry_for(a, at_a + 32, 1);
  append(expected_idx, index_entry_for(c, at_c + 32, 2));
  EXPECT_EQ(read_file(file("ZID")), expected_idx);
  // One byte for each 256 bytes of the whole file, rounded up. The 1056 bytes include the prefix,
  // so there are five entries for four header blocks and the last stays 0. The deleted header's
  // block is free.
  EXPECT_EQ(read_file(file("ZHA")), (bytes{1, 0, 1, 1, 0}));
  // Two bytes for each data block, low byte first. Alice's 300 bytes cover blocks 0 and 1, Carol's
  // 256 bytes at 768 cover block 3, and block 2 is free because its message is deleted.
  EXPECT_EQ(read_file(file("ZDA")), (bytes{1, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(read_file(file("ZDT")), bytes(1024, 0x44));
  (void)at_b;

  // A second run changes nothing.
  base_files before = read_base_files(dir_);
  EXPECT_EQ(reknit().status, 0);
  EXPECT_EQ(first_difference(read_base_files(dir_), before), "");
}

TEST_F(ScanTest, StepsFollowTheHeaderLength) {
  // Lengths 70, 256, 257 and 300 take 1, 1, 2 and 2 blocks.
  std::vector<header_spec> hs;
  // 70 + 7 + 6 + 4 bytes and the subject: 256, 257 and 300 bytes.
  for (size_t subject : {169, 170, 213}) hs.push_back(simple_header(1, "Ann", "Bo", std::string(subject, 's')));
  std::vector<uint32_t> lengths = {256, 512, 512};
  for (size_t i = 0; i < hs.size(); i++) ASSERT_EQ(header_bytes(hs[i]).size(), lengths[i]);
  header_spec tiny = simple_header(1, "A", "B", "");  // 84 bytes
  add(tiny);
  for (const header_spec& h : hs) add(h);
  write_base();
  run_result got = reknit();
  EXPECT_EQ(got.status, 0);
  // Positions 32, 288, 544, 1056: no failure lines in between.
  EXPECT_EQ(got.out.find("returned"), std::string::npos) << got.out;
  for (const char* pos : {"(000020)", "(000120)", "(000220)", "(000420)"}) {
    EXPECT_NE(got.out.find(pos), std::string::npos) << pos;
  }
  EXPECT_EQ(read_file(file("ZHA")), (bytes{1, 1, 1, 1, 1, 1, 0}));
  // Four live headers at 20 bytes an entry.
  EXPECT_EQ(file_size(file("ZID")), 80);
}

TEST_F(ScanTest, UnreadablePositionsAreReportedAndSteppedOverByOneBlock) {
  header_spec good = simple_header(5, "Zed", "Ann", "s");
  header_spec old = good;
  old.version = 0x010F;
  header_spec nofields = good;
  nofields.fields = {{0x00, "Zed"}, {0x60, "s"}};  // no recipient: -7
  header_spec fewfields = good;
  fewfields.data_lengths = {1, 2};
  fewfields.fields = {};
  // Two data field records of 10 bytes would end at 70 + 20 = 90, beyond the stated 75.
  fewfields.length = 75;  // the second data field record lies past the length: -8
  add(bytes(256, 0));      // zero-filled block: -2
  add(old);                // -9
  add(nofields);           // -7
  add(fewfields);          // -8
  uint32_t live = add(good);
  write_base();
  run_result got = reknit();
  EXPECT_EQ(got.status, 0);
  std::string expect_fail =
      "\n(000020) zfx_getmsghdr returned -2\n"
      "\r21%  \n(000120) zfx_getmsghdr returned -9\n"
      "\r41%  \n(000220) zfx_getmsghdr returned -7\n"
      "\r60%  \n(000320) zfx_getmsghdr returned -8\n";
  // The six extra characters are the first progress mark, from the carriage return to its two
  // spaces. Comparing only the start leaves out the line of the good header that follows.
  EXPECT_EQ(got.out.substr(0, BANNER.size() + 6 + expect_fail.size()), BANNER + "\r 2%  " + expect_fail);
  EXPECT_EQ(read_file(file("ZID")), index_entry_for(good, live + 32, 1));
  EXPECT_EQ(read_file(file("ZHA")), (bytes{0, 0, 0, 0, 1, 0}));
}

TEST_F(ScanTest, ShortReadsAtTheEndOfTheFile) {
  // Each case is the last thing in the header file, cut where the read fails.
  header_spec h = simple_header(1, "Zed", "Ann", "subject");
  h.data_lengths = {10};
  bytes full = header_bytes(h);
  struct row {
    size_t cut;
    int code;
  } rows[] = {
      {69, -1},                    // fewer than 70 bytes
      {70 + 5, -4},                // inside the data field record
      {80 + 2, -5},                // inside the first descriptor
      {80 + 4 + 1, -6},            // inside the sender's text
  };
  for (const row& r : rows) {
    // Replaces the pieces of the previous row, so the cut header is always the first and sole one,
    // at position 32.
    hdr_.assign(full.begin(), full.begin() + static_cast<long>(r.cut));
    write_base();
    run_result got = reknit();
    EXPECT_EQ(got.status, 0);
    // The expected text starts at the percent sign because the figure depends on the cut: 32 of
    // 101 bytes is 31%, 32 of 117 is 27%.
    std::string tail = "%  \n(000020) zfx_getmsghdr returned " + std::to_string(r.code) + "\n\nDone.\n";
    EXPECT_EQ(got.out.substr(got.out.size() - tail.size()), tail) << r.cut;
    EXPECT_EQ(file_size(file("ZID")), 0);
  }
}

TEST_F(ScanTest, SharedDataBlocksCountTwoAndMessagesWithoutDataNone) {
  header_spec a = simple_header(1, "A", "B", "s");
  a.data_offset = 256;
  // The lengths are added up before blocks are counted: 300 bytes from offset 256 end at 556,
  // inside block 2. Counting each field separately would give another result.
  a.data_lengths = {200, 100};  // blocks 1 and 2
  header_spec b = simple_header(2, "A", "B", "s");
  b.data_offset = 512;
  b.data_lengths = {10};  // block 2 again
  header_spec c = simple_header(3, "A", "B", "s");
  c.data_offset = 0;  // no data fields: block 0 stays free
  add(a);
  add(b);
  add(c);
  write_base(1000);
  EXPECT_EQ(reknit().status, 0);
  // The 1000 bytes of data round up to four blocks, hence eight bytes. Block 2 is used by both
  // messages and holds 2.
  EXPECT_EQ(read_file(file("ZDA")), (bytes{0, 0, 1, 0, 2, 0, 0, 0}));
}

TEST_F(ScanTest, MailModeKeysTheNumbers) {
  header_spec h = simple_header(1, "Ann", "Bob", "RE: x");
  h.fields.push_back({0x04, " 12abc"});
  h.fields.push_back({0x34, "70000"});
  uint32_t at = add(h);
  write_base();
  EXPECT_EQ(reknit({"/m", "BASE"}).status, 0);
  bytes idx = read_file(file("ZID"));
  ASSERT_EQ(idx.size(), 20u);
  // The key has 16 bits, so 70000 wraps to 70000 - 65536 = 4464.
  EXPECT_EQ(get16(idx, 0), 4464);  // to: 70000
  // The leading space is skipped and reading stops at the first character that is no digit, so "
  // 12abc" gives 12.
  EXPECT_EQ(get16(idx, 2), 12);    // from
  EXPECT_EQ(get16(idx, 4), zfx_crc16("x"));
  EXPECT_EQ(get32(idx, 8), at + 32);
}

TEST_F(ScanTest, ProgressOnAFourHundredBlockScan) {
  add(bytes(400 * 256, 0));
  write_base();
  ASSERT_EQ(file_size(file("ZHD")), 102432);
  run_result got = reknit();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out.find(BANNER + "\r 0%  \n(000020) zfx_getmsghdr returned -2\n"), 0u);
  // C820 is 51,232, or 32 + 200 * 256. Out of 102,432 bytes that is just over half.
  EXPECT_NE(got.out.find("\r50%  \n(00C820) zfx_getmsghdr returned -2\n"), std::string::npos);
  // The last block starts at 32 + 399 * 256 = 102,176, which is 99.75% and is rounded down.
  // Progress shows the start of a block, so 100% is never reached.
  std::string last = "\r99%  \n(018F20) zfx_getmsghdr returned -2\n\nDone.\n";
  EXPECT_EQ(got.out.substr(got.out.size() - last.size()), last);
  EXPECT_EQ(got.out.find("100%"), std::string::npos);
}

TEST_F(ScanTest, AppendOnlyBaseRebuildsIndexAndNumbersOnly) {
  status_.attributes = STATUS_APPEND_ONLY;
  header_spec a = simple_header(4, "A", "B", "s");
  a.data_lengths = {10};
  uint32_t at = add(a);
  write_base(256);
  EXPECT_EQ(reknit().status, 0);
  EXPECT_EQ(read_file(file("ZID")), index_entry_for(a, at + 32, 1));
  EXPECT_EQ(slice("ZHD", 32, 256), renumbered(a, 1));
  // The filler from write_base is still there, which shows that neither map was written for this
  // kind of base.
  EXPECT_EQ(read_file(file("ZDA")), bytes(10, 0xEE));
  EXPECT_EQ(read_file(file("ZHA")), bytes(10, 0xEE));
}

TEST_F(ScanTest, HeaderLongerThanTheLimitIsSteppedOverByItsTrueLength) {
  header_spec big = simple_header(1, "Big", "B", std::string(40000, 'q'));
  bytes big_bytes = header_bytes(big);  // 40,085 bytes: 157 blocks
  ASSERT_EQ(big_bytes.size(), 157u * 256);
  header_spec after = simple_header(2, "After", "B", "s");
  uint32_t at_big = add(big_bytes);
  uint32_t at_after = add(after);
  write_base();
  run_result got = reknit();
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out.find("returned"), std::string::npos) << got.out.substr(0, 300);
  bytes expected_idx = index_entry_for(big, at_big + 32, 1);
  append(expected_idx, index_entry_for(after, at_after + 32, 2));
  EXPECT_EQ(read_file(file("ZID")), expected_idx);
  bytes ha = read_file(file("ZHA"));
  bytes expected_ha(158, 1);  // 40,480 bytes: the last block holds no header
  expected_ha.push_back(0);
  EXPECT_EQ(ha, expected_ha);
  EXPECT_EQ(slice("ZHD", at_big + 32, big_bytes.size()), renumbered(big, 1));
  base_files before = read_base_files(dir_);
  EXPECT_EQ(reknit().status, 0);
  EXPECT_EQ(first_difference(read_base_files(dir_), before), "");
}

TEST_F(ScanTest, AbsurdValuesNeverCrashOrWriteOutsideTheBase) {
  header_spec far = simple_header(1, "A", "B", "s");
  far.data_offset = 0xFFFFFF00;
  // The offset is near the top of the 32-bit range and the sum of the lengths does not fit in 32
  // bits, so arithmetic that wraps could land on a valid block.
  far.data_lengths = {0xFFFFFFFF, 1000};
  header_spec counts = simple_header(1, "A", "B", "s");
  counts.data_lengths = std::vector<uint32_t>(3000, 7);
  counts.length = 0xFFFF;
  add(far);
  add(counts);
  add(bytes(300, 0xFF));
  write_base(512);
  EXPECT_EQ(reknit().status, 0);
  // A data file of 512 bytes has two blocks, at two bytes each.
  EXPECT_EQ(file_size(file("ZDA")), 4);  // no entry beyond the data file's blocks
  EXPECT_EQ(file_size(file("ZDT")), 512);

  // Starts inside the status region, one byte short of its end, past the header data's usual
  // beginning, and close to where adding a block would wrap 32 bits.
  for (uint32_t start : {0u, 31u, 5000u, 0xFFFFFFF0u}) {
    status_.headers_start = start;
    write_base(0);
    run_result got = reknit();
    EXPECT_EQ(got.status, 0) << start;
    EXPECT_NE(got.out.find("\nDone.\n"), std::string::npos) << start;
  }
  // headers_start 0: the position reaches into the status region and is refused.
  status_.headers_start = 0;
  write_base(0);
  EXPECT_NE(reknit().out.find("\r 0%  \n(000000) zfx_lockmsghdr returned -1\n"), std::string::npos);
}

TEST_F(ScanTest, HeaderLockedElsewhereIsReportedThenItsBlocksOneByOne) {
  header_spec locked = simple_header(1, "A", "B", std::string(300, 'l'));  // two blocks
  header_spec next = simple_header(2, "Next", "B", "s");
  uint32_t at = add(locked);
  uint32_t at_next = add(next);
  write_base();
  uint32_t offset = at + 32;
  // The lock has to be in place before the run starts and stay until it ends; released earlier,
  // the header would be read normally and the failure lines would not appear.
  holder h = hold_header_elsewhere(offset);
  run_result got = reknit();  // waits its 10 seconds at the locked header
  release(h);
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.out.find("\n(000020) zfx_lockmsghdr returned -1\n"), std::string::npos) << got.out;
  // After a failed lock the header's length is unknown, so the scan moves on by one block.
  // Position 0x120 is the second block of the locked header, which holds subject text and not the
  // start of a header.
  EXPECT_NE(got.out.find("\n(000120) zfx_getmsghdr returned -2\n"), std::string::npos) << got.out;
  EXPECT_EQ(read_file(file("ZID")), index_entry_for(next, at_next + 32, 1));
  // Neither block of the locked header is marked as used; only the following header's is.
  EXPECT_EQ(read_file(file("ZHA")), (bytes{0, 0, 1, 0}));
}

#ifndef _WIN32
// Failing system calls are put in place on POSIX systems only.
TEST_F(ScanTest, FailedWriteOfTheFirstLiveHeaderGivesItNoNumber) {
  header_spec a = simple_header(1, "A", "B", "s");
  header_spec b = simple_header(2, "Bee", "B", "s");
  add(a);
  uint32_t at_b = add(b);
  // Every write of header bytes over the first header fails: the run's write
  // of both, and then the first one's by itself.
  for (uint32_t run_bytes : {0u, REBUILD_RUN_BYTES}) {
    SCOPED_TRACE("run of " + std::to_string(run_bytes) + " bytes");
    write_base();
    run_result got = rebuild_in_child(dir_, {"BASE"}, [run_bytes] {
      rebuild_run_bytes = run_bytes;
      zp_posix.pwrite = [](int f, const void* buf, size_t n, off_t at) -> ssize_t {
        // Catches a write that covers byte 32, where the first header starts, and is at least one
        // block long. A write that ends at 32, a shorter one, or one that starts after 32 goes to
        // the real pwrite, so the second header can still be saved by itself.
        if (at <= 32 && at + static_cast<off_t>(n) > 32 && n >= 256) {
          errno = EIO;
          return -1;
        }
        return pwrite(f, buf, n, at);
      };
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_NE(got.out.find(padded("A") + " \nzfx_putmsg returned -6\n"), std::string::npos) << got.out;
    // The second header gets number 1, not 2: a number is used up only when the header was
    // written.
    EXPECT_EQ(read_file(file("ZID")), index_entry_for(b, at_b + 32, 1));
    EXPECT_EQ(read_file(file("ZHA")), (bytes{0, 1, 0}));
    EXPECT_EQ(get32(read_file(file("ZHD")), 8), 1u);
  }
}
#endif

}  // namespace
