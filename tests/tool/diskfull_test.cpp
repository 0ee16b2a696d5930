// Failed writes during a rebuild: with a file-size limit, with one write
// failing, and with a disk that is full from some write on. Every write that
// fails is reported, by the message of the operation it belongs to, or is a
// run's write that the rebuild does again header by header (whose own
// failures are reported); and the next run on a healthy disk leaves the base
// byte for byte as a run that never failed.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "base_check.h"
#include "post_message.h"
#include "platform/posix/syscalls.h"
#include "engine/rebuild/rebuild.h"
#include "sample_base.h"
#include "syscall_guard.h"
#include "zfx_test.h"
#include "zfxutil_run.h"

namespace {

enum { HDR = ZFX_HEADER_FILE, DAT = ZFX_DATA_FILE, IDX = ZFX_INDEX_FILE, DA = ZFX_DATA_MAP, HA = ZFX_HEADER_MAP, OTHER = ZFX_FILE_KINDS };

// A write that did not put down all its bytes.
struct failed_write {
  int file;           // a file kind, or OTHER
  uint64_t offset;
  uint32_t position;  // the header being treated (its lock request)
  bool in_run;        // made for a run of headers, not under one header's lock
};

constexpr size_t MAX_FAILED = 4096;

// Shared with the forked runs.
struct watch {
  long writes;
  uint32_t position;
  bool header_locked;  // a header's own 70-byte lock is held
  size_t failed_count;
  failed_write failed[MAX_FAILED];
};
watch* seen = nullptr;
long fail_from = 0;  // the first write that fails; 0: none is made to fail
long fail_for = 0;   // how many writes fail from there; 0: all

int file_of(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 4) return OTHER;
  target[n] = '\0';
  for (int i = 0; i < OTHER; i++) {
    if (std::strcmp(target + n - 3, zfx_fileext(i)) == 0) return i;
  }
  return OTHER;
}

ssize_t watched_pwrite(int fd, const void* buf, size_t n, off_t at) {
  long k = ++seen->writes;
  ssize_t r;
  if (fail_from != 0 && k >= fail_from && (fail_for == 0 || k < fail_from + fail_for)) {
    errno = fail_for == 0 ? ENOSPC : EIO;
    r = -1;
  } else {
    r = zp_posix_defaults.pwrite(fd, buf, n, at);
  }
  if (r != static_cast<ssize_t>(n) && seen->failed_count < MAX_FAILED) {
    int err = errno;
    seen->failed[seen->failed_count++] = {file_of(fd), static_cast<uint64_t>(at), seen->position, !seen->header_locked};
    errno = err;
  }
  return r;
}

// A header treated by itself is locked by its 70-byte region; a run of
// headers is locked by one longer request.
int watched_setlk(int fd, struct flock* fl) {
  if (fl->l_len == static_cast<off_t>(sizeof(msg_header))) {
    seen->header_locked = fl->l_type == F_WRLCK;
    if (seen->header_locked) seen->position = static_cast<uint32_t>(fl->l_start);
  }
  return zp_posix_defaults.setlk(fd, fl);
}

// A run's write of headers or index entries that fails is done again one
// header at a time, and those writes report their own failures.
bool run_write(const failed_write& f) { return f.in_run && ((f.file == HDR && f.offset >= 32) || f.file == IDX); }

// Runs the rebuild in a forked child in the folder dir after setup; its
// exit status and output (through a pipe, which no file-size limit cuts).
uint32_t run_bytes = REBUILD_RUN_BYTES;  // the rebuild's runs

run_result run_watched(const std::string& dir, const std::function<void()>& setup) {
  std::memset(seen, 0, sizeof *seen);
  return rebuild_in_child(dir, {"BASE"}, [&] {
    rebuild_run_bytes = run_bytes;
    zp_posix.pwrite = watched_pwrite;
    zp_posix.setlk = watched_setlk;
    setup();
  });
}

std::string hex6(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "(%06lX) ", static_cast<unsigned long>(v));
  return b;
}

// The message that must report a failed write, and where in the output.
bool reported(const failed_write& f, const std::string& out, std::string* wanted) {
  switch (f.file) {
    case HDR:
      if (f.offset < 32) {
        *wanted = "\nzfx_putstatus returned 1\n";
        return out.find(*wanted) != std::string::npos;
      }
      *wanted = "\nzfx_putmsg returned -";
      break;
    case IDX:
      *wanted = "\nzfx_putmsg returned 1\n";
      break;
    case HA:
      *wanted = "\nzfx_close_ha returned 1\n";
      return out.find(*wanted) != std::string::npos;
    case DA:
      *wanted = "\nzfx_close_da returned 1\n";
      return out.find(*wanted) != std::string::npos;
    default:
      *wanted = "nothing: the rebuild writes no such file";
      return false;
  }
  // A header's own failure follows its listing line, before the next
  // position's progress.
  *wanted += " after the listing of " + hex6(f.position);
  size_t at = out.find(hex6(f.position));
  if (at == std::string::npos) return false;
  size_t end = out.find('\r', at);
  std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::string message = f.file == IDX ? "\nzfx_putmsg returned 1\n" : "\nzfx_putmsg returned -";
  return line.find(message) != std::string::npos;
}

// Each test runs with headers one at a time, runs of a few blocks (so that
// failures land in many runs' writes and in the headers done again after
// them) and runs of the usual length.
class DiskFullTest : public BaseTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    run_bytes = GetParam();
    seen = static_cast<watch*>(shared_with_children(sizeof(watch)));

    sample_options o;
    o.messages = 400;
    o.seed = 5;
    o.broken_every = 61;
    sample_base s = make_sample_base(o);
    ASSERT_TRUE(s.made) << s.error;
    ASSERT_EQ(mkdir(path("ref").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(path("work").c_str(), 0777), 0);
    copy_base(dir_, path("ref"));
    run_result ref = run_watched(path("ref"), [] {});
    ASSERT_EQ(ref.status, 0);
    ASSERT_EQ(seen->failed_count, 0u);
    writes = seen->writes;
    run_result audit = run_zfxutil({"check", "BASE"}, path("ref"));
    ASSERT_EQ(audit.status, 0) << audit.out;
    ASSERT_EQ(last_line(audit.out).rfind("clean: ", 0), 0u) << audit.out;
    for (const auto& f : read_base_files(path("ref"))) largest = std::max<int64_t>(largest, static_cast<int64_t>(f.second.size()));
  }
  void TearDown() override {
    stop_sharing(seen, sizeof(watch));
    run_bytes = REBUILD_RUN_BYTES;
    BaseTest::TearDown();
  }

  bool same_as_reference() { return read_base_files(path("ref")) == read_base_files(path("work")); }

  // One failing run on a fresh copy, then a healthy one. Counts what was
  // seen; every failed write must have been reported.
  void failing_run(const std::string& what, const std::function<void()>& setup) {
    copy_base(dir_, path("work"));
    run_result got = run_watched(path("work"), setup);
    runs++;
    EXPECT_EQ(got.status, 0) << what;
    if (seen->failed_count > 0) runs_with_failures++;
    failed += seen->failed_count;
    bool only_run_writes = seen->failed_count > 0;
    for (size_t i = 0; i < seen->failed_count; i++) {
      const failed_write& f = seen->failed[i];
      if (run_write(f)) {
        in_runs++;
        continue;
      }
      only_run_writes = false;
      std::string wanted;
      bool ok = reported(f, got.out, &wanted);
      if (ok) reported_count++;
      else
        ADD_FAILURE() << what << ": a failed write of " << (f.file < OTHER ? zfx_fileext(f.file) : "?")
                      << " at " << f.offset << " is not reported; wanted " << wanted;
    }
    // Where only a run's writes failed and treating its headers one at a
    // time got them all down, nothing is lost and nothing is reported.
    if (only_run_writes && got.out.find("zfx_putmsg returned") == std::string::npos) {
      EXPECT_TRUE(same_as_reference()) << what << ": a run's failed write was not made good";
      made_good++;
    }
    run_result healthy = run_watched(path("work"), [] {});
    EXPECT_EQ(healthy.status, 0);
    for (const char* write_failure : {"zfx_putmsg returned", "zfx_putstatus returned", "zfx_close_"})
      EXPECT_EQ(healthy.out.find(write_failure), std::string::npos) << what << ": a healthy run reports " << write_failure;
    bool same = same_as_reference();
    EXPECT_TRUE(same) << what << ": the healthy run after it did not repair the base";
    repaired += same;
  }

  void print(const char* kind, unsigned points) {
    std::printf("write failures, %s, runs of %u bytes: %u points tried (base of 400 messages,\n"
                "  %ld writes per run)\n"
                "  runs with failed writes: %u, failed writes: %lu, reported: %lu, writes of runs done again\n"
                "  header by header: %lu (%u runs whole after that alone)\n"
                "  bases repaired by the next healthy run: %u of %u\n",
                kind, run_bytes, points, writes, runs_with_failures, failed, reported_count, in_runs, made_good, repaired,
                runs);
  }

  long writes = 0;
  int64_t largest = 0;
  unsigned runs = 0, runs_with_failures = 0, repaired = 0, made_good = 0;
  unsigned long failed = 0, reported_count = 0, in_runs = 0;
};

TEST_P(DiskFullTest, FileSizeLimitFailuresAreReportedAndRepaired) {
  std::set<int64_t> limits = {0, 1, 8, 20, 31, 32, 33, 255, 256, 257, 1000, 2047, 2048, 2049, 4096};
  for (int i = 1; i <= 45; i++) limits.insert(largest * i / 44);
  for (int64_t limit : limits) {
    failing_run("limit " + std::to_string(limit), [limit] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      setrlimit(RLIMIT_FSIZE, &rl);
    });
  }
  print("file-size limit (setrlimit RLIMIT_FSIZE, SIGXFSZ ignored)", static_cast<unsigned>(limits.size()));
  EXPECT_GT(runs_with_failures, 0u);
}

TEST_P(DiskFullTest, OneFailingWriteIsReportedAndRepaired) {
  std::set<long> points;
  for (long n = 1; n <= 4; n++) points.insert(n);
  for (long n = writes - 3; n <= writes; n++) points.insert(n);
  for (long i = 0; i < 70; i++) points.insert(1 + i * (writes - 1) / 69);
  for (long n : points) {
    failing_run("write " + std::to_string(n) + " failing", [n] {
      fail_from = n;
      fail_for = 1;
    });
  }
  print("one failing write (EIO)", static_cast<unsigned>(points.size()));
  EXPECT_EQ(runs_with_failures, runs);
}

TEST_P(DiskFullTest, DiskFullFromSomeWriteOnIsReportedAndRepaired) {
  std::set<long> points;
  for (long i = 0; i < 40; i++) points.insert(1 + i * (writes - 1) / 39);
  for (long n : points) {
    failing_run("disk full from write " + std::to_string(n), [n] {
      fail_from = n;
      fail_for = 0;
    });
  }
  print("disk full from the n-th write on (ENOSPC)", static_cast<unsigned>(points.size()));
  EXPECT_EQ(runs_with_failures, runs);
}

INSTANTIATE_TEST_SUITE_P(RunLengths, DiskFullTest, ::testing::Values(0u, 2048u, REBUILD_RUN_BYTES),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("OneAtATime") : "Runs" + std::to_string(p.param);
                         });

// Adding messages the way a board does on a disk that fills up: an add that
// returns 0 has every byte on disk, which the next rebuild on a healthy
// disk shows by keeping it whole; the others are reported by their code.
class FullDiskPostTest : public BaseTest {
 protected:
  static constexpr int ADDS = 60;
  struct outcomes {
    post_outcome add[ADDS];
  };
};

TEST_F(FullDiskPostTest, AnAddThatReturnsZeroIsKeptWhole) {
  outcomes* got = static_cast<outcomes*>(shared_with_children(sizeof(outcomes)));
  const int64_t limits[] = {40, 300, 1000, 2100, 4000, 7000, 12000, 20000, 30000, 45000};
  unsigned adds = 0, returned_zero = 0, kept = 0;
  std::map<std::string, unsigned> why;
  for (int64_t limit : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    for (const std::string& ext : base_extensions()) unlink(file(ext.c_str()).c_str());
    ASSERT_EQ(zfx_open(0), 0);
    ASSERT_EQ(zfx_initbase(0, 0, 0, 0, 0), 0);
    zfx_close();
    *got = outcomes{};
    std::string name = base();
    int rc = in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      setrlimit(RLIMIT_FSIZE, &rl);
      std::strcpy(zfx_file, name.c_str());
      if (zfx_open(0) != 0) return 1;
      for (int k = 0; k < ADDS; k++) {
        post_spec p;
        p.from = "Sender";
        p.to = "All";
        p.subject = "full disk " + std::to_string(k);
        p.body = sample_body(p.subject, static_cast<size_t>(k * 211 % 1500));
        if (k % 4 == 0) p.extra = std::string(300, 'x');
        got->add[k] = post_message(p, 0);
      }
      zfx_close();
      return 0;
    });
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
    check_options c;
    c.rebuilt = true;
    base_report r = check_base(c);
    EXPECT_TRUE(r.ok()) << r.summary();
    bytes data = read_file(file("ZDT"));
    std::map<std::string, const checked_message*> found;
    for (const checked_message& msg : r.messages) found[msg.subject] = &msg;
    for (int k = 0; k < ADDS; k++) {
      adds++;
      const post_outcome& o = got->add[k];
      if (o.stage != POST_DONE) {
        why[std::string(post_stage_name(o.stage)) + " returned " + std::to_string(o.code)]++;
        continue;
      }
      returned_zero++;
      std::string subject = "full disk " + std::to_string(k);
      auto it = found.find(subject);
      if (it == found.end()) {
        ADD_FAILURE() << subject << " was added (0) but is not in the base";
        continue;
      }
      const checked_message& msg = *it->second;
      bool whole = uint64_t{msg.data_offset} + msg.data_length <= data.size() &&
                   std::string(data.begin() + msg.data_offset, data.begin() + msg.data_offset + msg.data_length) ==
                       sample_body(subject, static_cast<size_t>(k * 211 % 1500));
      EXPECT_TRUE(whole) << subject << " was added (0) but its body is not whole";
      kept += whole;
    }
  }
  stop_sharing(got, sizeof(outcomes));
  std::printf("adds on a filling disk (setrlimit RLIMIT_FSIZE, %zu limits): %u adds, %u returned 0,\n"
              "  all of those kept whole by the next healthy rebuild: %u of %u\n",
              sizeof limits / sizeof limits[0], adds, returned_zero, kept, returned_zero);
  for (const auto& [reason, n] : why) std::printf("  not added, %s: %u\n", reason.c_str(), n);
  EXPECT_EQ(kept, returned_zero);
  EXPECT_LT(returned_zero, adds);
  EXPECT_GT(returned_zero, 0u);
}

// The map streams keep entries buffered across seeks; a write-out that
// fails where nobody looks (a seek, a full buffer) must still be reported
// when the map is closed, also when every later write succeeds.
class LostMapWriteTest : public BaseTest {
 protected:
  syscall_guard calls;
};

TEST_F(LostMapWriteTest, EntriesLostWhenTheBufferWasWrittenOutAreReportedAtClose) {
  ASSERT_EQ(zfx_open(0), 0);
  ASSERT_EQ(zfx_open_da(0), 0);
  static int calls;
  calls = 0;
  zp_posix.pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
    if (++calls == 1) {
      errno = EIO;
      return -1;
    }
    return zp_posix_defaults.pwrite(fd, buf, n, at);
  };
  // 3000 entries: the buffer of 2048 bytes is written out while they are
  // written, and that first write-out fails.
  const uint8_t entry[2] = {1, 0};
  for (int i = 0; i < 3000; i++) zp_stream_write(zfx_set.da, entry, 2, 1);
  EXPECT_EQ(zp_stream_seek(zfx_set.da, 10, ZP_SEEK_SET), 0);  // outside the buffer: written out fine
  EXPECT_GT(calls, 1);
  EXPECT_EQ(zfx_close_da(), 1);
  bytes map = read_file(file("ZDA"));
  ASSERT_GT(map.size(), 4000u);
  EXPECT_EQ(get16(map, 0), 0);     // lost with the first write-out
  EXPECT_EQ(get16(map, 4000), 1);  // written out at the seek
}

}  // namespace
#endif
