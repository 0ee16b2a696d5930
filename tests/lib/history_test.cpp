// The history file: the last N recorded values.
#include <signal.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#ifndef _WIN32
#include "syscall_guard.h"
#endif
#include "zfx_test.h"

namespace {

bytes values(const std::vector<uint32_t>& v) {
  bytes b;
  for (uint32_t x : v) put32(b, x);
  return b;
}

class HistoryTest : public BaseTest {
 protected:
#ifndef _WIN32
  syscall_guard calls_;
#endif
  std::string history() const { return file("ZCH"); }

  struct step {
    uint32_t value;
    int16_t result;
    std::vector<uint32_t> after;
  };
  void run_steps(uint32_t n, const std::vector<step>& steps) {
    for (const step& s : steps) {
      SCOPED_TRACE(s.value);
      EXPECT_EQ(zfx_addhistory(n, s.value, 0), s.result);
      EXPECT_EQ(read_file(history()), values(s.after));
    }
  }
};

TEST_F(HistoryTest, KeepsLastThreeValues) {
  ASSERT_FALSE(file_exists(history()));
  run_steps(3, {{5, ZFX_HISTORY_RECORDED, {5}},
                {5, ZFX_HISTORY_SEEN, {5}},
                {6, ZFX_HISTORY_RECORDED, {5, 6}},
                {7, ZFX_HISTORY_RECORDED, {5, 6, 7}},
                {8, ZFX_HISTORY_RECORDED, {6, 7, 8}},
                {5, ZFX_HISTORY_RECORDED, {7, 8, 5}},  // 5 was dropped with the oldest
                {7, ZFX_HISTORY_SEEN, {7, 8, 5}},
                {0xFFFFFFFF, ZFX_HISTORY_RECORDED, {8, 5, 0xFFFFFFFF}}});
}

TEST_F(HistoryTest, KeepsOneValue) {
  run_steps(1, {{4, ZFX_HISTORY_RECORDED, {4}},
                {4, ZFX_HISTORY_SEEN, {4}},
                {9, ZFX_HISTORY_RECORDED, {9}},
                {4, ZFX_HISTORY_RECORDED, {4}},
                {4, ZFX_HISTORY_SEEN, {4}}});
}

TEST_F(HistoryTest, ZeroKeepsNothingAndOpensNothing) {
  EXPECT_EQ(zfx_addhistory(0, 5, 0), ZFX_HISTORY_RECORDED);
  EXPECT_FALSE(file_exists(history()));

  // Not even a file that another process holds is waited for.
  write_file(history(), values({5}));
  holder h = hold_open_elsewhere(history(), ZP_DENY_RW);
  EXPECT_EQ(zfx_addhistory(0, 5, 0), ZFX_HISTORY_RECORDED);
  EXPECT_EQ(zfx_addhistory(0, 6, 0), ZFX_HISTORY_RECORDED);
  release(h);
  EXPECT_EQ(read_file(history()), values({5}));
}

TEST_F(HistoryTest, OnlyWholeValuesCount) {
  // Six bytes: one whole value and two bytes of another.
  bytes start = values({10});
  append(start, bytes{0xAA, 0xBB});
  write_file(history(), start);
  EXPECT_EQ(zfx_addhistory(3, 10, 0), ZFX_HISTORY_SEEN);
  EXPECT_EQ(read_file(history()), start);
  EXPECT_EQ(zfx_addhistory(3, 0xBBAA, 0), ZFX_HISTORY_RECORDED);  // the partial bytes are not a value
  bytes expected = start;
  append(expected, values({0xBBAA}));
  EXPECT_EQ(read_file(history()), expected);  // appended at offset 6
}

TEST_F(HistoryTest, LongFileIsCutToItsFirstValues) {
  struct row {
    uint32_t value;
    int16_t result;
    std::vector<uint32_t> after;
  };
  for (const row& r : {row{4, ZFX_HISTORY_RECORDED, {2, 3, 4}},  // 4 lies after the first three
                       row{9, ZFX_HISTORY_RECORDED, {2, 3, 9}},
                       row{2, ZFX_HISTORY_SEEN, {1, 2, 3, 4, 5}}}) {
    SCOPED_TRACE(r.value);
    write_file(history(), values({1, 2, 3, 4, 5}));
    EXPECT_EQ(zfx_addhistory(3, r.value, 0), r.result);
    EXPECT_EQ(read_file(history()), values(r.after));
  }
}

TEST_F(HistoryTest, ManyValues) {
  // More values than fit in 65,532 bytes work like any other count.
  const uint32_t n = 20000;
  for (uint32_t stored : {n, 17000u}) {
    SCOPED_TRACE(stored);
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < stored; i++) v.push_back(i * 7 + 1);
    write_file(history(), values(v));
    EXPECT_EQ(zfx_addhistory(n, v.back(), 0), ZFX_HISTORY_SEEN);
    EXPECT_EQ(zfx_addhistory(n, v.front(), 0), ZFX_HISTORY_SEEN);
    EXPECT_EQ(read_file(history()), values(v));
    EXPECT_EQ(zfx_addhistory(n, 3, 0), ZFX_HISTORY_RECORDED);
    if (stored == n) v.erase(v.begin());
    v.push_back(3);
    EXPECT_EQ(read_file(history()), values(v));
  }
}

TEST_F(HistoryTest, HugeCountsDoNotWrap) {
  // 4 x N does not fit in 32 bits for these: the file still holds fewer
  // than N values, so nothing is dropped.
  for (uint32_t n : {0x40000000u, 0x40000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    write_file(history(), values({1, 2}));
    EXPECT_EQ(zfx_addhistory(n, 2, 0), ZFX_HISTORY_SEEN);
    EXPECT_EQ(zfx_addhistory(n, 3, 0), ZFX_HISTORY_RECORDED);
    EXPECT_EQ(read_file(history()), values({1, 2, 3}));
  }
}

TEST_F(HistoryTest, WaitsForAnotherProcess) {
  write_file(history(), values({1}));
  holder h = hold_open_elsewhere(history(), ZP_DENY_RW);
  for (int16_t retry : {0, 1, -1}) {
    SCOPED_TRACE(retry);
    EXPECT_EQ(zfx_addhistory(3, 2, retry), ZFX_HISTORY_IN_USE);
  }
  release(h);  // (on Windows, nobody may read the file while it is held)
  EXPECT_EQ(read_file(history()), values({1}));
  EXPECT_EQ(zfx_addhistory(3, 2, 0), ZFX_HISTORY_RECORDED);
  EXPECT_EQ(read_file(history()), values({1, 2}));
}

TEST_F(HistoryTest, OpenFailures) {
  // A directory that does not exist.
  std::strcpy(zfx_file, path("nowhere/BASE").c_str());
  EXPECT_EQ(zfx_addhistory(3, 1, 0), ZFX_HISTORY_NO_FILE);

  // A base name of 124 characters is refused before any file is made; one
  // of 123 still works.
  std::string name = path("");
  std::string too_long = name + std::string(124 - name.size(), 'L');
  std::string longest = name + std::string(123 - name.size(), 'K');
  ASSERT_EQ(too_long.size(), 124u);
  std::memset(zfx_file, 0, sizeof zfx_file);
  std::memcpy(zfx_file, too_long.data(), too_long.size());
  EXPECT_EQ(zfx_addhistory(3, 1, 0), ZFX_HISTORY_NO_FILE);
  EXPECT_FALSE(file_exists(too_long + ".ZCH"));
  EXPECT_FALSE(file_exists(too_long.substr(0, 123) + ".ZCH"));

  std::memset(zfx_file, 0, sizeof zfx_file);
  std::memcpy(zfx_file, longest.data(), longest.size());
  EXPECT_EQ(zfx_addhistory(3, 1, 0), ZFX_HISTORY_RECORDED);
  EXPECT_EQ(read_file(longest + ".ZCH"), values({1}));
}

TEST_F(HistoryTest, NoMemoryForBuffer) {
  // Make each allocation of the call fail in turn: the one for the values
  // gives -3; no failure changes the file.
  write_file(history(), values({1, 2}));
  bool saw_no_memory = false;
  int16_t r = 0;
  for (unsigned long k = 1; k < 10; k++) {
    zp_fail_alloc(k);
    r = zfx_addhistory(3, 9, 0);
    zp_fail_alloc(0);
    if (r == ZFX_HISTORY_RECORDED) break;
    EXPECT_TRUE(r == ZFX_HISTORY_NO_FILE || r == ZFX_HISTORY_NO_MEMORY) << r;
    saw_no_memory |= r == ZFX_HISTORY_NO_MEMORY;
    EXPECT_EQ(read_file(history()), values({1, 2}));
  }
  EXPECT_TRUE(saw_no_memory);
  EXPECT_EQ(r, ZFX_HISTORY_RECORDED);
  EXPECT_EQ(read_file(history()), values({1, 2, 9}));
}

#ifndef _WIN32
TEST_F(HistoryTest, FailedWriteIsReported) {
  // Files may not grow past the limit; what was written before the failure
  // stays written.
  struct row {
    const char* what;
    std::vector<uint32_t> start;
    rlim_t limit;
    std::vector<uint32_t> after;
  };
  for (const row& r : {row{"append", {1, 2}, 8, {1, 2}},
                       row{"rewrite", {1, 2, 3}, 4, {2}},
                       row{"append after rewrite", {1, 2, 3}, 8, {2, 3}}}) {
    SCOPED_TRACE(r.what);
    write_file(history(), values(r.start));
    EXPECT_EQ(with_file_limit(r.limit, [] { return zfx_addhistory(3, 4, 0); }), ZFX_HISTORY_UNWRITTEN);
    EXPECT_EQ(read_file(history()), values(r.after));
  }
}

TEST_F(HistoryTest, FailedReadOrSizeChangeLeavesFileAlone) {
  // A file that cannot be read is neither searched nor rewritten.
  for (const std::vector<uint32_t>& start : {std::vector<uint32_t>{1, 2, 3, 4},
                                             std::vector<uint32_t>{1}}) {
    SCOPED_TRACE(start.size());
    write_file(history(), values(start));
    {
      syscall_guard calls;
      zp_posix.pread = [](int, void*, size_t, off_t) -> ssize_t {
        errno = EIO;
        return -1;
      };
      EXPECT_EQ(zfx_addhistory(3, 1, 0), ZFX_HISTORY_UNREADABLE);
      EXPECT_EQ(zfx_addhistory(3, 9, 0), ZFX_HISTORY_UNREADABLE);
    }
    EXPECT_EQ(read_file(history()), values(start));
  }

  // The file cannot be cut for its rewrite.
  write_file(history(), values({1, 2, 3}));
  {
    syscall_guard calls;
    zp_posix.ftruncate = [](int, off_t) {
      errno = EIO;
      return -1;
    };
    EXPECT_EQ(zfx_addhistory(3, 9, 0), ZFX_HISTORY_UNWRITTEN);
  }
  EXPECT_EQ(read_file(history()), values({1, 2, 3}));
}
#endif

}  // namespace
