// The tool's command line, the reset of index and maps, and the end of the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <dirent.h>
#include <sys/wait.h>
#endif

#include <cstring>

#ifndef _WIN32
#include "platform/posix/syscalls.h"
#endif
#include "zfx_test.h"

namespace {

const std::string USAGE =
    "usage: reknit [/opts] <zfx_file>\n\n opts:\n       m - mail format instead of sub-board "
    "format\n\n   ex: REKNIT /M MAIL\n   or: REKNIT DEBATE\n";

class RunTest : public BaseTest {
 protected:
  run_result reknit(const std::vector<std::string>& args) { return run_reknit(args, dir_); }
  // A base without messages: the 32-byte prefix, then pad zero bytes.
  void make_base(const base_status& st, size_t pad = 0, size_t data = 0) {
    bytes hdr = base_prefix(st);
    hdr.resize(hdr.size() + pad, 0);
    write_file(file("ZHD"), hdr);
    write_file(file("ZDT"), bytes(data, 0x55));
    write_file(file("ZID"), bytes(45, 0x77));  // a stale index
  }
};

TEST_F(RunTest, UsageErrors) {
  struct row {
    std::vector<std::string> args;
  } rows[] = {
      {{}}, {{"/X"}}, {{"/"}}, {{"BASE", "/X", "/M"}}, {{"/M"}}, {{""}},
  };
  for (const row& r : rows) {
    run_result got = reknit(r.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, BANNER + USAGE) << (r.args.empty() ? "(none)" : r.args[0]);
  }
}

TEST_F(RunTest, EmptyBaseGivesDoneAndZeroCounts) {
  base_status st = new_status();
  st.last_number = 9;
  st.message_count = 4;
  st.setting_a = 0xA1A2A3A4;
  st.setting_b = 0xB1B2B3B4;
  st.setting_c = 0xC1C2;
  st.attributes = 0x8001;
  make_base(st);
  for (const char* opt : {"/m", "/M", "/MAIL"}) {
    run_result got = reknit({opt, "BASE"});
    EXPECT_EQ(got.status, 0) << opt;
    EXPECT_EQ(got.out, BANNER + "\nDone.\n") << opt;
  }
  st.last_number = st.message_count = 0;
  EXPECT_EQ(read_file(file("ZHD")), base_prefix(st));  // other fields as read
  EXPECT_EQ(file_size(file("ZID")), 0);
  EXPECT_EQ(file_size(file("ZDA")), 0);
  EXPECT_EQ(file_size(file("ZHA")), 1);  // one block of the header file
}

TEST_F(RunTest, LaterBaseNameWinsAndIsUpperCased) {
  base_status st = new_status();
  st.last_number = 3;
  write_file(path("B.ZHD"), base_prefix(st));
  run_result got = reknit({"nothere", "b"});
  EXPECT_EQ(got.status, 0);
  EXPECT_FALSE(file_exists(path("NOTHERE.ZHD")));
  EXPECT_FALSE(file_exists(path("nothere.ZHD")));
  // The name is upper-cased: B.ZHD was found and B.ZDT, B.ZID created beside it.
  EXPECT_TRUE(file_exists(path("B.ZID")));
  EXPECT_EQ(get32(read_file(path("B.ZHD")), 8), 0u);
}

#ifndef _WIN32
// The files a rebuild makes beside a base take the spelling its header file
// has on the disk: the base name, which the tool upper-cases, and the
// extension's letter case. (Windows' names ignore letter case.)
TEST_F(RunTest, FilesMadeBesideABaseAreSpeltLikeItsHeaderFile) {
  struct spelling {
    const char* header;  // the header file on the disk
    const char* made[4]; // the data and index files, the data map and the header map after a rebuild
  };
  const spelling cases[] = {
      {"conc.ZHD", {"conc.ZDT", "conc.ZID", "conc.ZDA", "conc.ZHA"}},
      {"conc.zhd", {"conc.zdt", "conc.zid", "conc.zda", "conc.zha"}},
      {"Conc.Zhd", {"Conc.ZDT", "Conc.ZID", "Conc.ZDA", "Conc.ZHA"}},
      {"CONC.ZHD", {"CONC.ZDT", "CONC.ZID", "CONC.ZDA", "CONC.ZHA"}},
  };
  for (const spelling& c : cases) {
    std::string cmd = "rm -f '" + dir_ + "'/*";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    write_file(path(c.header), base_prefix(new_status()));
    run_result got = reknit({"conc"});
    EXPECT_EQ(got.status, 0) << c.header << got.out;
    for (const char* name : c.made) EXPECT_TRUE(file_exists(path(name))) << c.header << ": " << name;
    DIR* d = opendir(dir_.c_str());
    int files = 0;
    while (dirent* e = readdir(d)) files += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(files, 5) << c.header;
  }
}
#endif

TEST_F(RunTest, MapsAreSizedFromTheFileLengths) {
  struct row {
    size_t data;
    int64_t data_map;
  } rows[] = {{0, 0}, {1, 2}, {256, 2}, {257, 4}};
  for (const row& r : rows) {
    base_status st = new_status();
    st.headers_start = 800;  // no header is examined
    make_base(st, 800 - 32, r.data);
    write_file(file("ZDA"), bytes(9, 1));
    write_file(file("ZHA"), bytes(9, 1));
    ASSERT_EQ(reknit({"BASE"}).status, 0);
    EXPECT_EQ(read_file(file("ZDA")), bytes(r.data_map, 0)) << r.data;
    EXPECT_EQ(read_file(file("ZHA")), bytes(4, 0)) << r.data;  // 800 bytes: 4 blocks
    EXPECT_EQ(file_size(file("ZID")), 0);
  }
}

TEST_F(RunTest, AppendOnlyBaseLeavesTheMapsAlone) {
  make_base(new_status(STATUS_APPEND_ONLY), 0, 600);
  run_result got = reknit({"BASE"});
  EXPECT_EQ(got.status, 0);
  EXPECT_FALSE(file_exists(file("ZDA")));
  EXPECT_FALSE(file_exists(file("ZHA")));
  EXPECT_EQ(file_size(file("ZID")), 0);
  // Maps that exist stay as they are.
  write_file(file("ZDA"), {1, 2, 3});
  write_file(file("ZID"), bytes(20, 1));
  EXPECT_EQ(reknit({"BASE"}).status, 0);
  EXPECT_EQ(read_file(file("ZDA")), (bytes{1, 2, 3}));
  EXPECT_EQ(file_size(file("ZID")), 0);
}

TEST_F(RunTest, BadBasesStopBeforeAnythingChanges) {
  bytes short_status = base_prefix(new_status());
  short_status.pop_back();
  struct row {
    const char* what;
    bytes header;
    std::string message;
  } rows[] = {
      {"missing base (created empty)", {}, "zfx_getstatus returned 1\n"},
      {"7 bytes", {'Z', 'F', 'X', 0x1a, 0x20, 0x01, 0}, "zfx_getstatus returned 1\n"},
      {"short status", short_status, "zfx_getstatus returned 1\n"},
      {"wrong id", {'Z', 'H', 'D', 0x1a, 0x20, 0x01, 32, 0}, "zfx_open returned -2\n"},
      {"old version", base_prefix(new_status(), 0x0100), "zfx_open returned -3\n"},
  };
  for (const row& r : rows) {
    std::string rel = r.what[0] == 'm' ? "NEW" : "BAD";
    std::string name = path(rel);
    if (!r.header.empty()) write_file(name + ".ZHD", r.header);
    write_file(name + ".ZID", {1, 2, 3});
    write_file(name + ".ZHA", {4});
    run_result got = reknit({rel});
    EXPECT_EQ(got.status, 1) << r.what;
    EXPECT_EQ(got.out, BANNER + r.message) << r.what;
    EXPECT_EQ(read_file(name + ".ZID"), (bytes{1, 2, 3})) << r.what;
    EXPECT_EQ(read_file(name + ".ZHA"), (bytes{4})) << r.what;
    // The files the run created by opening them are gone again; the
    // others keep their bytes.
    EXPECT_EQ(file_exists(name + ".ZHD"), !r.header.empty()) << r.what;
    if (!r.header.empty()) {
      EXPECT_EQ(read_file(name + ".ZHD"), r.header) << r.what;
    }
    EXPECT_FALSE(file_exists(name + ".ZDT")) << r.what;
    EXPECT_FALSE(file_exists(name + ".ZDA")) << r.what;
  }
}

TEST_F(RunTest, AFailedStartLeavesNoFilesBehind) {
  for (const char* name : {"nosuchbase", "--help"}) {
    run_result got = reknit({name});
    EXPECT_EQ(got.status, 1) << name;
    EXPECT_EQ(got.out, BANNER + "zfx_getstatus returned 1\n") << name;
  }
  std::string left;
#ifndef _WIN32
  DIR* d = opendir(dir_.c_str());
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) left += std::string(" ") + e->d_name;
  }
  closedir(d);
#else
  for (const std::string& ext : base_extensions())
    if (file_exists(path("NOSUCHBASE." + ext))) left += " " + ext;
#endif
  EXPECT_EQ(left, "") << "files left behind";
}

TEST_F(RunTest, DirectoriesInPlaceOfFiles) {
  make_base(new_status());
  unlink(file("ZDT").c_str());
  mkdir(file("ZDT").c_str(), 0777);
  EXPECT_EQ(reknit({"BASE"}).out, BANNER + "zfx_open returned 1\n");
  rmdir(file("ZDT").c_str());
  mkdir(file("ZHA").c_str(), 0777);
  run_result got = reknit({"BASE"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, BANNER + "zfx_open_ha returned -1\n");
  rmdir(file("ZHA").c_str());
  mkdir(file("ZDA").c_str(), 0777);
  got = reknit({"BASE"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, BANNER + "zfx_open_da returned -1\n");
  EXPECT_EQ(file_size(file("ZID")), 45);  // nothing was changed
  unlink(file("ZHD").c_str());
  mkdir(file("ZHD").c_str(), 0777);
  EXPECT_EQ(reknit({"BASE"}).out, BANNER + "zfx_open returned 2\n");
}

TEST_F(RunTest, BaseNameOutsideAscii) {
  // "Mär": only ASCII letters are raised, and the files are found under
  // their UTF-8 name however their case is written; those made beside the
  // header file take its spelling.
  write_file(path("M\xC3\xA4r.ZHD"), base_prefix(new_status()));
  run_result got = reknit({"M\xC3\xA4r"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, BANNER + "\nDone.\n");
  EXPECT_EQ(file_size(path("M\xC3\xA4r.ZHD")), 32);
  EXPECT_TRUE(file_exists(path("M\xC3\xA4r.ZID")));
#ifndef _WIN32
  EXPECT_FALSE(file_exists(path("M\xC3\xA4R.ZID")));  // where names tell letter case apart
#endif
}

TEST_F(RunTest, TooLongBaseName) {
  std::string name(124, 'A');
  run_result got = reknit({name});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, BANNER + "base name too long (at most 123 characters)\n");
  EXPECT_FALSE(file_exists(path(name + ".ZHD")));
  EXPECT_FALSE(file_exists(path(name.substr(0, 123) + ".ZHD")));
}

TEST_F(RunTest, LocksAndMapsHeldByOthers) {
  make_base(new_status());
  std::string map = file("ZDA");
  holder h = hold_open_elsewhere(map, ZP_DENY_NONE);
  run_result got = reknit({"BASE"});  // waits its 10 seconds
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, BANNER + "zfx_open_da returned -2\n");
  EXPECT_EQ(file_size(file("ZID")), 45);
  EXPECT_FALSE(file_exists(file("ZHA")));  // created by the run, and removed again
  release(h);
  h = hold_status_elsewhere();
  got = reknit({"BASE"});
  EXPECT_EQ(got.out, BANNER + "zfx_open returned -1\n");  // the header check needs the lock
  release(h);
  EXPECT_EQ(reknit({"BASE"}).status, 0);
}

#ifndef _WIN32
// Failing system calls are put in place on POSIX systems only.

TEST_F(RunTest, FailingStatusWriteIsReportedAndTheRunEnds) {
  make_base(new_status());
  run_result got = rebuild_in_child(dir_, {"BASE"}, [] {
    zp_posix.pwrite = [](int fd, const void* b, size_t n, off_t at) -> ssize_t {
      if (at == 8 && n == 24) {
        errno = EIO;
        return -1;
      }
      return pwrite(fd, b, n, at);
    };
  });
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, BANNER + "\nDone.\n\nzfx_putstatus returned 1\n");
  // The base was unlocked and closed: the lock is free again.
  EXPECT_EQ(zfx_open(0), 0);
  EXPECT_EQ(zfx_lockzfxhdr(0), 0);
}

TEST_F(RunTest, FailingMapWritesAreReportedAtTheEnd) {
  make_base(new_status(), 0, 300);
  run_result got = rebuild_in_child(dir_, {"BASE"}, [] {
    zp_posix.pwrite = [](int fd, const void* b, size_t n, off_t at) -> ssize_t {
      if (n <= 4 && at == 0) {  // the map entries
        errno = ENOSPC;
        return -1;
      }
      return pwrite(fd, b, n, at);
    };
  });
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, BANNER + "\nDone.\n\nzfx_close_ha returned 1\n\nzfx_close_da returned 1\n");
}
#endif

}  // namespace
