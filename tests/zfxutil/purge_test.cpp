// zfxutil purge: messages old by their index time, or beyond the newest N,
// are deleted, their storage given back and the base rebuilt; --dry-run
// and bad input change nothing.
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "number_map.h"
#include "platform/posix/syscalls.h"
#include "zfxutil_here.h"
#include "zfxutil_test.h"

namespace {

constexpr uint32_t DAY = 86400;

class PurgeCommandTest : public BaseTest {
 protected:
  // Messages numbered 1, 2, ... in file order, each with a block of data
  // (so that freeing shows in the data map), their index times ages days
  // ago.
  void write_aged(const std::vector<uint32_t>& ages) {
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    base_status st = new_status();
    st.last_number = st.message_count = static_cast<uint32_t>(ages.size());
    bytes hdr = base_prefix(st);
    for (size_t k = 0; k < ages.size(); k++) {
      header_spec h = simple_header(static_cast<uint32_t>(k + 1), "From", "All", "message " + std::to_string(k + 1));
      h.index_time = now - ages[k] * DAY - 60;
      h.data_offset = static_cast<uint32_t>(k) * DATA_BLOCK_LEN;
      h.data_lengths = {100};
      append(hdr, header_bytes(h));
    }
    write_file(file("ZHD"), hdr);
    write_file(file("ZDT"), bytes(ages.size() * DATA_BLOCK_LEN, 0x44));
    write_file(file("ZID"), {});
    ASSERT_EQ(run_zfxutil({"rebuild", "BASE"}, dir_).status, 0);
  }
  // The subjects of the messages listed, in number order.
  std::vector<std::string> remaining() {
    std::vector<std::string> subjects;
    for (const std::string& line : lines_of(run_zfxutil({"list", "BASE"}, dir_).out)) {
      size_t at = line.find("message ");
      subjects.push_back(at == std::string::npos ? line : line.substr(at));
    }
    return subjects;
  }
};

std::string date_days_ago(uint32_t days) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * DAY;
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&t));
  return text;
}

TEST_F(PurgeCommandTest, WhatMatchesEveryCriterionGoes) {
  struct row {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> stay;
  } rows[] = {
      {"older than 30 days", {"--older-than", "30"}, {"message 4", "message 5"}},
      {"before a date", {"--before", date_days_ago(35)}, {"message 3", "message 4", "message 5"}},
      {"all but the newest two", {"--keep-last", "2"}, {"message 4", "message 5"}},
      {"old, but the newest four stay", {"--older-than", "30", "--keep-last", "4"},
       {"message 2", "message 3", "message 4", "message 5"}},
      {"the newest more than there are", {"--keep-last", "9"},
       {"message 1", "message 2", "message 3", "message 4", "message 5"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    write_aged({100, 40, 31, 29, 1});
    std::vector<std::string> a = {"purge", "BASE", "--number-map", "map"};
    a.insert(a.end(), r.options.begin(), r.options.end());
    run_result got = run_zfxutil(a, dir_);
    ASSERT_EQ(got.status, 0) << got.err;
    size_t gone = 5 - r.stay.size();
    EXPECT_EQ(got.out, "purged " + std::to_string(gone) + (gone == 1 ? " message" : " messages") + " from BASE; " +
                           std::to_string(r.stay.size()) + " remain\n");
    EXPECT_EQ(remaining(), r.stay);
    run_result audit = run_zfxutil({"check", "BASE"}, dir_);
    EXPECT_EQ(audit.status, 0) << audit.out;
    // The freed data blocks are free: one count per remaining message.
    bytes da = read_file(file("ZDA"));
    unsigned used = 0;
    for (size_t i = 0; i + 1 < da.size(); i += 2) used += get16(da, i) != 0;
    EXPECT_EQ(used, r.stay.size());
    std::vector<number_pair> map;
    ASSERT_EQ(read_number_map(path("map"), &map), "");
    ASSERT_EQ(map.size(), r.stay.size());
    EXPECT_EQ(map.back().new_number, r.stay.size());
  }
}

// A message posted into a block freed early in the file: the rebuild after
// the purge numbers it by its place in the file, or with --keep-order as
// the newest, as it was.
TEST_F(PurgeCommandTest, KeepOrderKeepsTheNewestTheNewest) {
  for (bool keep_order : {false, true}) {
    SCOPED_TRACE(keep_order ? "--keep-order" : "file order");
    ASSERT_EQ(run_zfxutil({"create", "BASE", "--force"}, dir_).status, 0);
    for (int i = 1; i <= 5; i++)
      ASSERT_EQ(run_zfxutil({"post", "BASE", "--from", "A", "--to", "B", "--subject", "message " + std::to_string(i)}, dir_, "x").status, 0);
    ASSERT_EQ(run_zfxutil({"delete", "BASE", "2", "--free"}, dir_).status, 0);
    ASSERT_EQ(run_zfxutil({"post", "BASE", "--from", "A", "--to", "B", "--subject", "message 6"}, dir_, "y").status, 0);
    std::vector<std::string> a = {"purge", "BASE", "--keep-last", "4"};
    if (keep_order) a.push_back("--keep-order");
    run_result r = run_zfxutil(a, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "purged 1 message from BASE; 4 remain\n");
    EXPECT_EQ(remaining(), keep_order ? (std::vector<std::string>{"message 3", "message 4", "message 5", "message 6"})
                                      : (std::vector<std::string>{"message 6", "message 3", "message 4", "message 5"}));
    EXPECT_EQ(run_zfxutil({"check", "BASE"}, dir_).status, 0);
  }
}

TEST_F(PurgeCommandTest, ADryRunAndBadInputChangeNothing) {
  write_aged({100, 40, 1});
  folder before = snapshot(dir_);
  run_result r = run_zfxutil({"purge", "BASE", "--older-than", "30", "--dry-run"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(contains(lines[0], "message 1"));
  EXPECT_TRUE(contains(lines[1], "message 2"));
  EXPECT_EQ(lines[2], "would purge 2 of 3 live messages; 1 would remain");
  EXPECT_EQ(snapshot(dir_), before);

  struct row {
    std::vector<std::string> args;
    const char* error;
  } rows[] = {
      {{"purge", "BASE"}, "say what to purge: --older-than DAYS, --before DATE or --keep-last N"},
      {{"purge", "BASE", "--older-than", "a week"}, "--older-than takes a number of days, not 'a week'"},
      {{"purge", "BASE", "--before", "2023-02-30"}, "--before takes a date as YYYY-MM-DD (UTC), not '2023-02-30'"},
      {{"purge", "BASE", "--keep-last", "-1"}, "--keep-last takes a number of messages, not '-1'"},
      {{"purge", "NONE", "--keep-last", "1"}, "no message base NONE (NONE.ZHD does not exist)"},
      {{"purge", "BASE", "--keep-last", "1", "--number-map", "BASE.ZDA"},
       "the number map BASE.ZDA would overwrite a file of the base"},
  };
  for (const row& b : rows) {
    r = run_zfxutil(b.args, dir_);
    EXPECT_EQ(r.status, 2) << b.error;
    EXPECT_EQ(r.err, std::string("zfxutil purge: ") + b.error + "\n");
    EXPECT_EQ(snapshot(dir_), before) << b.error;
  }
}

// A message whose header another program holds stays, and is reported;
// the others go.
TEST_F(PurgeCommandTest, AMessageLockedElsewhereStays) {
  write_aged({100, 40, 1});
  uint32_t second = get32(read_file(file("ZID")), ZFX_INDEX_ENTRY_LEN + 8);
  holder h = hold_header_elsewhere(second);
  run_result r = run_zfxutil({"purge", "BASE", "--older-than", "30", "--wait", "1"}, dir_);
  release(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil purge: message 2 is locked by another program; it stays\n");
  // Held all through the purge, its rebuild could not index it either; the
  // next rebuild does.
  EXPECT_EQ(r.out, "purged 1 message from BASE; 1 remains\n");
  ASSERT_EQ(run_zfxutil({"rebuild", "BASE"}, dir_).status, 0);
  EXPECT_EQ(remaining(), (std::vector<std::string>{"message 2", "message 3"}));
  EXPECT_EQ(run_zfxutil({"check", "BASE"}, dir_).status, 0);
}

// When the rebuild after the deletions fails (here its status cannot be
// written), purge does not say how many remain: it says what failed and
// what it did, and exits 1; the next rebuild leaves the purged messages
// out.
TEST_F(PurgeCommandTest, ARebuildThatFailsAfterThePurgeIsSaidAndNotCounted) {
  for (size_t old : {1, 2}) {
    SCOPED_TRACE(std::to_string(old) + " purged");
    std::vector<uint32_t> ages(old, 100);
    ages.push_back(1);
    write_aged(ages);
    child_io io;
    io.take_errors = true;
    run_result r = capture_child([&] {
      if (chdir(dir_.c_str()) != 0) return 126;
      zp_posix.pwrite = [](int fd, const void* buf, size_t n, off_t offset) -> ssize_t {
        if (offset == ZFX_STATUS_OFFSET && n == ZFX_BASE_STATUS_LEN) {
          errno = EIO;
          return -1;
        }
        return zp_posix_defaults.pwrite(fd, buf, n, offset);
      };
      return zfxutil_here(purge_command, {"BASE", "--older-than", "30"}, false);
    }, io);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zfxutil purge: the rebuilt status or maps could not be written; run the rebuild again\n"
                     "zfxutil purge: " +
                         std::string(old == 1 ? "1 message was purged (marked deleted, its storage given back)"
                                              : "2 messages were purged (marked deleted, their storage given back)") +
                         ", but the rebuild after it failed: run 'zfxutil rebuild BASE'\n");
    run_result again = run_zfxutil({"rebuild", "BASE"}, dir_);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "rebuilt BASE: 1 message indexed; " + std::to_string(old) + " deleted left out\n");
    EXPECT_EQ(remaining(), (std::vector<std::string>{"message " + std::to_string(old + 1)}));
  }
}

}  // namespace
