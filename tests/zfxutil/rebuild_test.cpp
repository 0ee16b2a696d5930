// zfxutil rebuild: without options the very rebuild of reknit; with
// --keep-order the numbers follow the old ones; --number-map tells the
// board how they moved.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base_check.h"
#include "number_map.h"
#include "odd_bases.h"
#include "platform/posix/syscalls.h"
#include "sample_base.h"
#include "zfxutil_here.h"
#include "zfxutil_test.h"

namespace {

class RebuildCommandTest : public BaseTest {
 protected:
  // The header file with one header after another, numbered as given.
  void write_numbered(const std::vector<uint32_t>& numbers, uint32_t last_number) {
    base_status st = new_status();
    st.last_number = last_number;
    bytes hdr = base_prefix(st);
    for (size_t k = 0; k < numbers.size(); k++) {
      header_spec h = simple_header(numbers[k], "From " + std::to_string(k), "All", "file place " + std::to_string(k));
      append(hdr, header_bytes(h));
    }
    write_file(file("ZHD"), hdr);
    write_file(file("ZDT"), {});
    write_file(file("ZID"), {});
  }
};

// Without options: every file byte for byte as reknit leaves it, in both
// key modes, on damaged bases.
TEST_F(RebuildCommandTest, IsTheRebuildOfReknit) {
  std::vector<odd_base> bases = odd_bases();
  for (const odd_base& o : bases) {
    for (bool mail : {false, true}) {
      SCOPED_TRACE(std::string(o.name) + (mail ? ", mail" : ""));
      for (const char* d : {"a", "b"}) {
        mkdir(path(d).c_str(), 0777);
        write_odd_base(o, path(d) + "/BASE");
      }
      ASSERT_EQ(run_reknit(mail ? std::vector<std::string>{"/M", "BASE"} : std::vector<std::string>{"BASE"}, path("a")).status, 0);
      std::vector<std::string> args = {"rebuild", "BASE"};
      if (mail) args.push_back("--mail");
      run_result r = run_zfxutil(args, path("b"));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(snapshot(path("a")), snapshot(path("b")));
    }
  }
}

// The numbers follow the old ones; ties, and numbers that are 0 or above
// the last one given, by file order (each after the one before it in the
// file). The index is in number order, the base sound, and the map tells
// each move.
TEST_F(RebuildCommandTest, KeepOrderNumbersByTheOldNumbers) {
  // In file order; the last number given is 10, so 0 and 12 are damaged.
  write_numbered({5, 3, 9, 3, 0, 12, 7}, 10);
  run_result r = run_zfxutil({"rebuild", "BASE", "--keep-order", "--number-map", "map"}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt BASE: 7 messages indexed in the order of their old numbers\n");
  // Keys: 5 3 9 3 3 3 7 (the damaged ones after their file neighbour 3).
  const uint32_t want_in_file_order[] = {5, 1, 7, 2, 3, 4, 6};
  bytes hdr = read_file(file("ZHD"));
  bytes idx = read_file(file("ZID"));
  ASSERT_EQ(idx.size(), 7u * ZFX_INDEX_ENTRY_LEN);
  for (size_t k = 0; k < 7; k++) {
    uint32_t at = ZFX_STATUS_REGION_LEN + static_cast<uint32_t>(k) * HEADER_BLOCK_LEN;
    EXPECT_EQ(get32(hdr, at + 32), want_in_file_order[k]) << "header " << k;
    size_t entry = (want_in_file_order[k] - 1) * ZFX_INDEX_ENTRY_LEN;
    EXPECT_EQ(get32(idx, entry + 8), at) << "the entry of number " << want_in_file_order[k];
    EXPECT_EQ(get32(idx, entry + 12), want_in_file_order[k]);
  }
  std::vector<number_pair> map;
  ASSERT_EQ(read_number_map(path("map"), &map), "");
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (const number_pair& p : map) got.push_back({p.old_number, p.new_number});
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{3, 1}, {3, 2}, {0, 3}, {12, 4}, {5, 5}, {7, 6}, {9, 7}}));
  run_result audit = run_zfxutil({"check", "BASE"}, dir_);
  EXPECT_EQ(audit.status, 0) << audit.out;

  // Rebuilt again in the old order, nothing moves.
  folder before = snapshot(dir_);
  ASSERT_EQ(run_zfxutil({"rebuild", "BASE", "--keep-order"}, dir_).status, 0);
  EXPECT_EQ(snapshot(dir_), before);
}

// A message posted into a block freed early in the file stays the newest.
TEST_F(RebuildCommandTest, KeepOrderKeepsAMessageInAReusedBlockTheNewest) {
  ASSERT_EQ(run_zfxutil({"create", "BASE"}, dir_).status, 0);
  for (int i = 1; i <= 5; i++)
    ASSERT_EQ(run_zfxutil({"post", "BASE", "--from", "A", "--to", "B", "--subject", std::string("s").append(std::to_string(i))}, dir_, "x").status, 0);
  ASSERT_EQ(run_zfxutil({"delete", "BASE", "2", "--free"}, dir_).status, 0);
  ASSERT_EQ(run_zfxutil({"post", "BASE", "--from", "A", "--to", "B", "--subject", "newest"}, dir_, "y").status, 0);
  ASSERT_EQ(run_zfxutil({"rebuild", "BASE", "--keep-order", "--number-map", "map"}, dir_).status, 0);
  std::vector<std::string> lines = lines_of(run_zfxutil({"list", "BASE"}, dir_).out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(contains(lines[4], "newest")) << lines[4];
  std::vector<number_pair> map;
  ASSERT_EQ(read_number_map(path("map"), &map), "");
  EXPECT_EQ(map.back().old_number, 6u);
  EXPECT_EQ(map.back().new_number, 5u);
  // reknit, which numbers in file order, puts it second.
  ASSERT_EQ(run_zfxutil({"rebuild", "BASE"}, dir_).status, 0);
  lines = lines_of(run_zfxutil({"list", "BASE"}, dir_).out);
  EXPECT_TRUE(contains(lines[1], "newest")) << lines[1];
}

// A rebuild that cannot have the base changes nothing and leaves no map.
TEST_F(RebuildCommandTest, ABusyOrMissingBaseChangesNothing) {
  sample_options o;
  o.messages = 20;
  ASSERT_TRUE(make_sample_base(o).made);
  folder before = snapshot(dir_);
  holder h = hold_status_elsewhere();
  run_result r = run_zfxutil({"rebuild", "BASE", "--wait", "0", "--number-map", "map"}, dir_);
  release(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil rebuild: the base is busy: another program holds its status lock\n");
  EXPECT_EQ(snapshot(dir_), before);
  r = run_zfxutil({"rebuild", "NONE"}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(snapshot(dir_), before);
  // A number map must not go over a file of the base, however it is spelt.
  r = run_zfxutil({"rebuild", "BASE", "--number-map", "base.zid"}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zfxutil rebuild: the number map base.zid would overwrite a file of the base\n");
  EXPECT_EQ(snapshot(dir_), before);
}

// A rebuild that cannot be made says why on standard error, and never what
// a rebuild made: not for a base that is missing, nor for one whose header
// file holds no status (reknit refuses both), whatever the options; it
// changes nothing and writes no number map. purge, which rebuilds after
// its deletions, says nothing of a rebuild either.
TEST_F(RebuildCommandTest, ARebuildThatCannotBeMadeSaysSoAndNothingElse) {
  bytes prefix = base_prefix(new_status());
  struct odd_case {
    const char* what;
    const char* name;  // the base named
    std::function<void()> make;
  };
  const std::vector<odd_case> cases = {
      {"no base", "NOSUCH", [] {}},
      {"a folder that does not exist", "nowhere/BASE", [] {}},
      {"an empty folder", "empty/BASE", [&] { mkdir(path("empty").c_str(), 0777); }},
      {"an empty header file alone", "BASE", [&] { write_file(file("ZHD"), {}); }},
      {"a header file of 6 bytes alone", "BASE", [&] { write_file(file("ZHD"), slice(prefix, 0, 6)); }},
      {"an empty header file", "BASE",
       [&] {
         write_file(file("ZHD"), {});
         write_file(file("ZDT"), {});
         write_file(file("ZID"), {});
       }},
      {"a header file of 6 bytes", "BASE",
       [&] {
         write_file(file("ZHD"), slice(prefix, 0, 6));
         write_file(file("ZDT"), {});
         write_file(file("ZID"), {});
       }},
      {"a header file one byte short of the status", "BASE",
       [&] {
         write_file(file("ZHD"), slice(prefix, 0, ZFX_STATUS_REGION_LEN - 1));
         write_file(file("ZDT"), {});
         write_file(file("ZID"), {});
       }},
  };
  const std::vector<std::vector<std::string>> runs = {
      {"rebuild"},
      {"rebuild", "--keep-order"},
      {"rebuild", "--number-map", "nm.txt"},
      {"rebuild", "--keep-order", "--number-map", "nm.txt", "--mail"},
      {"purge", "--keep-last", "0"},
      {"purge", "--keep-last", "0", "--keep-order", "--number-map", "nm.txt"},
  };
  for (const odd_case& c : cases) {
    for (const std::vector<std::string>& run : runs) {
      std::vector<std::string> a = {run[0], c.name, "--wait", "0"};
      a.insert(a.end(), run.begin() + 1, run.end());
      std::string said;
      for (const std::string& w : a) said += " " + w;
      SCOPED_TRACE(std::string(c.what) + ":" + said);
      for (const std::string& e : base_extensions()) unlink(file(e.c_str()).c_str());
      c.make();
      folder before = snapshot(dir_);
      run_result r = run_zfxutil(a, dir_);
      EXPECT_NE(r.status, 0);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
      EXPECT_EQ(r.err.rfind("zfxutil " + run[0] + ": ", 0), 0u) << r.err;
      EXPECT_EQ(snapshot(dir_), before);
      EXPECT_TRUE(snapshot(path("empty")).empty());
    }
    // reknit refuses the same bases.
    if (file_exists(file("ZHD"))) {
      EXPECT_EQ(run_reknit({"BASE"}, dir_).status, 1);
    }
  }
}

// The file descriptor of the index file, for the failing writes below.
int index_fd = -1;

int open_noting_the_index(const char* path, int flags, mode_t mode) {
  int fd = zp_posix_defaults.open(path, flags, mode);
  size_t n = std::strlen(path);
  if (n >= 4 && std::strcmp(path + n - 4, ".ZID") == 0) index_fd = fd;
  return fd;
}

// A rebuild that ran but could not write something at its end says what
// on standard error, and not that it rebuilt the base. Its number map
// stays with every message it renumbered, the headers carrying their new
// numbers; the renumbering in the old order hands no number on when it
// fails, and its map goes.
TEST_F(RebuildCommandTest, ARebuildThatFailsAtItsEndDoesNotSayItRebuilt) {
  struct end_case {
    const char* what;
    std::vector<std::string> options;
    zp_posix_calls calls;  // in the child that rebuilds
    const char* error;
    bool map_stays;
  };
  zp_posix_calls status_unwritten = zp_posix_defaults;
  status_unwritten.pwrite = [](int fd, const void* buf, size_t n, off_t offset) -> ssize_t {
    if (offset == ZFX_STATUS_OFFSET && n == ZFX_BASE_STATUS_LEN) {
      errno = EIO;
      return -1;
    }
    return zp_posix_defaults.pwrite(fd, buf, n, offset);
  };
  // The index in number order, written whole after the scan wrote it in
  // file order (its first entry then names the first header).
  zp_posix_calls index_unordered = zp_posix_defaults;
  index_unordered.open = open_noting_the_index;
  index_unordered.pwrite = [](int fd, const void* buf, size_t n, off_t offset) -> ssize_t {
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    if (fd == index_fd && offset == 0 && n >= ZFX_INDEX_ENTRY_LEN &&
        get32(bytes(b + 8, b + 12), 0) != ZFX_STATUS_REGION_LEN) {
      errno = EIO;
      return -1;
    }
    return zp_posix_defaults.pwrite(fd, buf, n, offset);
  };
  const std::vector<end_case> cases = {
      {"the status unwritten", {}, status_unwritten,
       "zfxutil rebuild: the rebuilt status or maps could not be written; run the rebuild again\n", true},
      {"the index not put in the old order", {"--keep-order"}, index_unordered,
       "zfxutil rebuild: the messages could not all be renumbered in their old order; run the rebuild again\n",
       false},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path("map").c_str());
    write_numbered({5, 3, 9, 3, 0, 12, 7}, 10);
    child_io io;
    io.take_errors = true;
    run_result r = capture_child([&] {
      if (chdir(dir_.c_str()) != 0) return 126;
      zp_posix = c.calls;
      std::vector<std::string> a = {"BASE", "--number-map", "map"};
      a.insert(a.end(), c.options.begin(), c.options.end());
      return zfxutil_here(rebuild_command, a, false);
    }, io);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
    std::vector<number_pair> map;
    if (c.map_stays) {
      ASSERT_EQ(read_number_map(path("map"), &map), "");
      EXPECT_EQ(map.size(), 7u);
      // In file order: the headers were renumbered so.
      for (size_t k = 0; k < map.size(); k++) EXPECT_EQ(map[k].new_number, k + 1);
    } else {
      EXPECT_FALSE(file_exists(path("map")));
    }
    // The rebuild made again is whole.
    run_result again = run_zfxutil({"rebuild", "BASE"}, dir_);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "rebuilt BASE: 7 messages indexed\n");
  }
}

}  // namespace
