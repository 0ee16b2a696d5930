// Handles, sharing modes, locks, streams and the heap hook.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>

#include "syscall_guard.h"
#endif

#include <csignal>
#include <cstring>
#ifdef _WIN32
#include <filesystem>
#endif

#include "platform/platform.h"
#include "zfx_test.h"

namespace {

class PlatformTest : public BaseTest {
 protected:
  zp_file* open_ok(const std::string& name, zp_share share = ZP_DENY_NONE) {
    zp_file* f = nullptr;
    EXPECT_EQ(zp_open(name.c_str(), share, &f), ZP_OK) << name;
    return f;
  }
  zp_stream* stream(const std::string& name) {
    zp_file* f = open_ok(name);
    return f ? zp_stream_attach(f) : nullptr;
  }
};

TEST_F(PlatformTest, OpenCreatesAMissingFileEmpty) {
  zp_file* f = open_ok(path("NEW.ZHD"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zp_length(f), 0);
  zp_close(f);
  EXPECT_EQ(file_size(path("NEW.ZHD")), 0);
}

// The file system of a file: the test's folder lies on a local one; the
// types of the mount table that serve files over a network are told apart
// from local ones.
TEST_F(PlatformTest, TheFileSystemOfAFileIsNamedAndNetworkOnesAreKnown) {
  zp_file* f = open_ok(path("FS.ZHD"));
  ASSERT_NE(f, nullptr);
  zp_fs_info fs;
  ASSERT_EQ(zp_file_system(f, &fs), 0);
  zp_close(f);
  EXPECT_FALSE(fs.network) << fs.type;
#ifdef __linux__
  EXPECT_NE(fs.type[0], '\0');
#endif
  struct row {
    const char* type;
    bool network;
  } rows[] = {{"ext4", false},          {"tmpfs", false},       {"xfs", false},
              {"nfs4", true},           {"cifs", true},         {"fuse.glusterfs", true},
              {"fuse.sshfs", true},     {"fuse.ntfs-3g", false}, {"fuseblk", false},
              {"9p", true},             {"ceph", true},         {"", false}};
  for (const row& r : rows) EXPECT_EQ(zp_network_type(r.type), r.network) << r.type;
}

TEST_F(PlatformTest, SharingModesExcludeAcrossProcesses) {
  struct row {
    zp_share held, asked;
    int expected;
  } rows[] = {
      {ZP_DENY_NONE, ZP_DENY_NONE, ZP_OK},
      {ZP_DENY_NONE, ZP_DENY_RW, ZP_ACCESS_DENIED},
      {ZP_DENY_RW, ZP_DENY_NONE, ZP_ACCESS_DENIED},
      {ZP_DENY_RW, ZP_DENY_RW, ZP_ACCESS_DENIED},
  };
  std::string name = path("F.ZDA");
  for (const row& r : rows) {
    holder h = hold_open_elsewhere(name, r.held);
    zp_file* f = nullptr;
    EXPECT_EQ(zp_open(name.c_str(), r.asked, &f), r.expected) << r.held << " then " << r.asked;
    if (f) zp_close(f);
    release(h);
  }
  // Once the other process is gone the file opens exclusively.
  zp_file* f = open_ok(name, ZP_DENY_RW);
  zp_close(f);
}

TEST_F(PlatformTest, FailuresOtherThanSharingAreNotAccessDenied) {
  mkdir(path("DIR.ZHD").c_str(), 0777);
  zp_file* f = nullptr;
  EXPECT_EQ(zp_open(path("DIR.ZHD").c_str(), ZP_DENY_NONE, &f), ZP_FAILED);
  EXPECT_EQ(zp_open(path("nodir/X.ZHD").c_str(), ZP_DENY_NONE, &f), ZP_FAILED);
}

TEST_F(PlatformTest, NamesAreFoundWithoutRegardToCase) {
  mkdir(path("Areas").c_str(), 0777);
  write_file(path("Areas/mail.zhd"), {1, 2, 3});
  zp_file* f = open_ok(path("AREAS/MAIL.ZHD"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zp_length(f), 3);  // the existing file, not a new one
  zp_close(f);
  // A missing file is created under the name as given, in the folder found.
  f = open_ok(path("areas/MAIL.ZDT"));
  zp_close(f);
  EXPECT_TRUE(file_exists(path("Areas/MAIL.ZDT")));
#ifndef _WIN32
  // Windows names ignore case themselves: these two cannot both exist there.
  // An exact match wins over a folded one.
  write_file(path("Areas/MAIL.zhd"), {9});
  f = open_ok(path("Areas/MAIL.zhd"));
  EXPECT_EQ(zp_length(f), 1);
  zp_close(f);
  // Two names that match equally well are an error, not access denied.
  EXPECT_EQ(zp_open(path("AREAS/Mail.ZHD").c_str(), ZP_DENY_NONE, &f), ZP_FAILED);
#endif
  EXPECT_EQ(zp_delete(path("areas/mail.ZDT").c_str()), 0);
  EXPECT_FALSE(file_exists(path("Areas/MAIL.ZDT")));
}

TEST_F(PlatformTest, NamesAreUtf8) {
  const std::string leaf = "Gr\xC3\xBC\xC3\x9F" "e.ZHD";  // "Grüße.ZHD"
  write_file(path(leaf), {1, 2});
  zp_file* f = open_ok(path(leaf));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(zp_length(f), 2);  // the file of that name, not a new one
  zp_close(f);
#ifdef _WIN32
  // The system's own name is the one the UTF-8 spells.
  std::wstring wide_leaf;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir_)))
    wide_leaf = e.path().filename().wstring();
  EXPECT_TRUE(wide_leaf == L"Gr\u00FC\u00DFe.ZHD");
#endif
  EXPECT_EQ(zp_delete(path(leaf).c_str()), 0);
  EXPECT_FALSE(file_exists(path(leaf)));
  // What is not UTF-8 cannot be a name on Windows; POSIX takes any bytes.
#ifdef _WIN32
  EXPECT_EQ(zp_open(path("bad\xFF.ZHD").c_str(), ZP_DENY_NONE, &f), ZP_FAILED);
#endif
}

TEST_F(PlatformTest, RenameReplacesInOneStepAndFindsNamesWithoutRegardToCase) {
  write_file(path("new.~hd"), {1, 2, 3});
  write_file(path("Base.zhd"), {9});
  // Both names are looked up: the file that exists under another case is
  // the one replaced, and it keeps its spelling.
  ASSERT_EQ(zp_rename(path("NEW.~HD").c_str(), path("BASE.ZHD").c_str()), 0);
  EXPECT_FALSE(file_exists(path("new.~hd")));
  EXPECT_EQ(read_file(path("Base.zhd")), bytes({1, 2, 3}));
  // A missing target keeps the name as given.
  ASSERT_EQ(zp_rename(path("base.ZHD").c_str(), path("Other.ZHD").c_str()), 0);
  EXPECT_EQ(read_file(path("Other.ZHD")), bytes({1, 2, 3}));
  EXPECT_EQ(zp_rename(path("missing").c_str(), path("Other.ZHD").c_str()), -1);
  EXPECT_EQ(read_file(path("Other.ZHD")), bytes({1, 2, 3}));
  EXPECT_EQ(zp_sync_folder(path("Other.ZHD").c_str()), 0);
  EXPECT_EQ(zp_sync_folder(path("nodir/X").c_str()), -1);

  if (ZP_RENAME_OPEN_FILES) {
    // An open file is renamed over another open one; each open keeps its own
    // file, and a new open of the name finds the file renamed there.
    zp_file* moved = open_ok(path("Other.ZHD"), ZP_DENY_RW);
    write_file(path("Old.ZHD"), {7, 7});
    zp_file* replaced = open_ok(path("Old.ZHD"), ZP_DENY_RW);
    ASSERT_EQ(zp_rename(path("Other.ZHD").c_str(), path("Old.ZHD").c_str()), 0);
    EXPECT_EQ(zp_length(moved), 3);
    EXPECT_EQ(zp_length(replaced), 2);
    zp_file* again = nullptr;
    EXPECT_EQ(zp_open(path("Old.ZHD").c_str(), ZP_DENY_NONE, &again), ZP_ACCESS_DENIED);  // still held
    zp_close(moved);
    zp_close(replaced);
    EXPECT_EQ(read_file(path("Old.ZHD")), bytes({1, 2, 3}));
  }
}

TEST_F(PlatformTest, LocksAreExclusiveBetweenOpensAndNeverWait) {
  std::string name = path("L.ZHD");
  holder h = hold_lock_elsewhere(name, 100, 70);
  zp_file* f = open_ok(name);
  EXPECT_EQ(zp_lock(f, 169, 10), -1);  // overlaps the other's last byte
  EXPECT_EQ(zp_lock(f, 30, 70), 0);    // ends just before it
  EXPECT_EQ(zp_lock(f, 30, 70), 0);    // held already through this handle
  EXPECT_EQ(zp_unlock(f, 30, 70), 0);
  EXPECT_EQ(zp_unlock(f, 30, 70), -1);  // no longer held
  EXPECT_EQ(zp_unlock(f, 100, 70), -1);  // held by the other open
  release(h);
  EXPECT_EQ(zp_lock(f, 100, 70), 0);  // the other's close gave it up
  zp_close(f);
}

// Where locks are mandatory (Windows; a POSIX build with ZFX_WINDOWS_LOCKS),
// only the holder reads and writes locked bytes; elsewhere locks bind only
// other lock requests.
TEST_F(PlatformTest, LockedBytesAreTheHoldersWhereLocksAreMandatory) {
#ifdef ZFX_WINDOWS_LOCKS
  EXPECT_TRUE(mandatory_locks());
#endif
  bool mandatory = mandatory_locks();
  std::string name = path("M.ZHD");
  write_file(name, bytes(300, 7));
  holder h = hold_lock_elsewhere(name, 100, 70);
  zp_file* f = open_ok(name);
  uint8_t b[20] = {};
  EXPECT_EQ(zp_pread(f, b, 20, 160), mandatory ? -1 : 20);  // its last 10 bytes are locked
  EXPECT_EQ(zp_pwrite(f, b, 20, 90), mandatory ? -1 : 20);
  EXPECT_EQ(zp_pread(f, b, 20, 80), 20);  // ends where the locked bytes begin
  EXPECT_EQ(zp_pwrite(f, b, 20, 170), 20);  // begins after them
  release(h);
  EXPECT_EQ(zp_pread(f, b, 20, 160), 20);

  // Two opens in this process: the one that holds the lock, and another.
  zp_file* g = open_ok(name);
  ASSERT_EQ(zp_lock(f, 0, 10), 0);
  EXPECT_EQ(zp_pwrite(f, "held", 4, 0), 4);
  EXPECT_EQ(zp_pread(f, b, 4, 0), 4);
  EXPECT_EQ(zp_pread(g, b, 4, 0), mandatory ? -1 : 4);
  zp_close(g);
  zp_close(f);
}

TEST_F(PlatformTest, OverlappingRangesOfOneHandleAreGrantedAndUndoneWhole) {
  std::string name = path("O.ZHD");
  zp_file* f = open_ok(name);
  ASSERT_EQ(zp_lock(f, 30, 20), 0);
  ASSERT_EQ(zp_lock(f, 40, 30), 0);  // reaches into a range it holds
  EXPECT_EQ(lock_elsewhere(name, 45, 1), -1);
  EXPECT_EQ(lock_elsewhere(name, 69, 1), -1);
  EXPECT_EQ(zp_unlock(f, 35, 10), -1);  // not a range it took
  // A request that meets another open's lock leaves nothing of itself.
  holder h = hold_lock_elsewhere(name, 100, 70);
  EXPECT_EQ(zp_lock(f, 10, 100), -1);
  EXPECT_EQ(lock_elsewhere(name, 10, 20), 0);
  EXPECT_EQ(lock_elsewhere(name, 70, 30), 0);
  release(h);
  EXPECT_EQ(zp_unlock(f, 30, 20), 0);
  EXPECT_EQ(zp_unlock(f, 40, 30), 0);
  EXPECT_EQ(lock_elsewhere(name, 0, 200), 0);  // all given up
  zp_close(f);
}

TEST_F(PlatformTest, StreamReadsWholeItemsAndSetsEndOfFile) {
  write_file(path("S"), {1, 2, 3, 4, 5});
  zp_stream* s = stream(path("S"));
  uint16_t v[3] = {};
  EXPECT_EQ(zp_stream_read(s, v, 2, 3), 2u);  // the fifth byte is no whole item
  EXPECT_TRUE(zp_stream_eof(s));
  EXPECT_EQ(v[0], 0x0201);
  EXPECT_EQ(v[1], 0x0403);
  zp_stream_clearerr(s);
  EXPECT_FALSE(zp_stream_eof(s));
  EXPECT_EQ(zp_stream_seek(s, -1, ZP_SEEK_END), 0);
  EXPECT_EQ(zp_stream_tell(s), 4);
  uint8_t b = 0;
  EXPECT_EQ(zp_stream_read(s, &b, 1, 1), 1u);
  EXPECT_EQ(b, 5);
  EXPECT_EQ(zp_stream_seek(s, -10, ZP_SEEK_CUR), -1);  // before the start
  zp_stream_rewind(s);
  EXPECT_EQ(zp_stream_tell(s), 0);
  EXPECT_EQ(zp_stream_close(s), 0);
}

TEST_F(PlatformTest, StreamWritesPastTheEndAndSwitchesBuffering) {
  std::string name = path("W");
  zp_stream* s = stream(name);
  uint8_t buf[16];
  ASSERT_EQ(zp_stream_setbuf(s, buf, ZP_FULL, sizeof buf), 0);
  ASSERT_EQ(zp_stream_seek(s, 300, ZP_SEEK_SET), 0);
  EXPECT_EQ(zp_stream_putc(s, 0xAB), 0xAB);
  EXPECT_EQ(file_size(name), 0);  // still in the buffer
  ASSERT_EQ(zp_stream_setbuf(s, nullptr, ZP_UNBUFFERED, 0), 0);  // writes it out
  EXPECT_EQ(file_size(name), 301);
  EXPECT_EQ(zp_stream_write(s, "xyz", 1, 3), 3u);
  EXPECT_EQ(file_size(name), 304);  // unbuffered: at once
  ASSERT_EQ(zp_stream_setbuf(s, nullptr, ZP_FULL, 0), 0);
  // Writes larger than the buffer go through whole.
  bytes big(5000, 7);
  EXPECT_EQ(zp_stream_write(s, big.data(), 1, big.size()), big.size());
  EXPECT_EQ(zp_stream_flush(s), 0);
  bytes got = read_file(name);
  ASSERT_EQ(got.size(), 5304u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[300], 0xAB);
  EXPECT_EQ(got[303], 'z');
  EXPECT_EQ(got[5303], 7);
  zp_stream_close(s);
}

TEST_F(PlatformTest, SharedStreamWritesOutAtEverySeekAndRereads) {
  std::string name = path("SH");
  write_file(name, bytes(64, 0));
  zp_stream* s = stream(name);
  zp_stream_seek(s, 10, ZP_SEEK_SET);
  zp_stream_putc(s, 1);
  zp_stream_seek(s, 20, ZP_SEEK_SET);
  EXPECT_EQ(read_file(name)[10], 1);  // handed to the system by the seek
  // A read after a seek takes the file's current bytes.
  uint8_t b;
  zp_stream_seek(s, 0, ZP_SEEK_SET);
  zp_stream_read(s, &b, 1, 1);
  bytes changed(64, 0);
  changed[30] = 42;
  write_file(name, changed);
  zp_stream_seek(s, 30, ZP_SEEK_SET);
  zp_stream_read(s, &b, 1, 1);
  EXPECT_EQ(b, 42);
  zp_stream_close(s);
}

TEST_F(PlatformTest, LazyStreamKeepsOutputAcrossSeeksInsideItsWindow) {
  std::string name = path("LZ");
  zp_stream* s = stream(name);
  zp_stream_set_lazy(s, true);
  for (int i = 0; i < 100; i++) zp_stream_putc(s, i);
  zp_stream_seek(s, 10, ZP_SEEK_SET);
  zp_stream_putc(s, 0xEE);
  EXPECT_EQ(file_size(name), 0);  // nothing handed to the system yet
  uint8_t b[2];
  zp_stream_seek(s, 9, ZP_SEEK_SET);
  ASSERT_EQ(zp_stream_read(s, b, 1, 2), 2u);  // a read sees what was written
  EXPECT_EQ(b[0], 9);
  EXPECT_EQ(b[1], 0xEE);
  EXPECT_EQ(zp_stream_length(s), 100);  // the handle's length writes it out
  zp_stream_seek(s, 4000, ZP_SEEK_SET);  // leaves the window
  zp_stream_putc(s, 1);
  EXPECT_EQ(zp_stream_close(s), 0);
  bytes got = read_file(name);
  ASSERT_EQ(got.size(), 4001u);
  EXPECT_EQ(got[10], 0xEE);
  EXPECT_EQ(got[99], 99);
  EXPECT_EQ(got[4000], 1);
}

TEST_F(PlatformTest, SetSizeCutsUnderAStream) {
  std::string name = path("T");
  write_file(name, bytes(1000, 5));
  zp_stream* s = stream(name);
  uint8_t b;
  zp_stream_read(s, &b, 1, 1);
  zp_stream_rewind(s);
  EXPECT_EQ(zp_stream_set_size(s, 0), 0);
  EXPECT_EQ(zp_stream_read(s, &b, 1, 1), 0u);  // nothing stale is served
  EXPECT_TRUE(zp_stream_eof(s));
  EXPECT_EQ(zp_stream_length(s), 0);
  zp_stream_close(s);
}

#ifndef _WIN32
// A file size limit for one process exists on POSIX systems only.
TEST_F(PlatformTest, FailedWritesAreReportedByFlushAndClose) {
  std::string name = path("FULL");
  int code = in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {100, 100};
    setrlimit(RLIMIT_FSIZE, &lim);
    zp_stream* s = stream(name);
    bytes data(150, 1);
    if (zp_stream_write(s, data.data(), 1, data.size()) != data.size()) return 1;  // buffered
    if (zp_stream_flush(s) != -1) return 2;
    if (!zp_stream_error(s)) return 3;
    zp_stream_putc(s, 1);
    if (zp_stream_seek(s, 500, ZP_SEEK_SET) != -1) return 4;  // the seek writes out and fails
    zp_stream_putc(s, 1);
    if (zp_stream_close(s) != -1) return 5;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

#endif

TEST_F(PlatformTest, StreamsStillOpenAreWrittenOutAtExit) {
  std::string name = path("EXIT");
#ifdef _WIN32
  int code = run_helper({"write-pending", name, "pending"});
#else
  int code = in_child([&] {
    zp_stream* s = stream(name);
    zp_stream_write(s, "pending", 1, 7);
    std::exit(0);
    return 1;
  });
#endif
  EXPECT_EQ(code, 0);
  bytes got = read_file(name);
  EXPECT_EQ(std::string(got.begin(), got.end()), "pending");
}

#ifndef _WIN32
TEST_F(PlatformTest, SystemCallsCanBeReplacedByTests) {
  std::string name = path("HOOK");
  zp_stream* s = stream(name);
  {
    syscall_guard calls;
    zp_posix.pwrite = [](int, const void*, size_t, off_t) -> ssize_t {
      errno = EIO;
      return -1;
    };
    zp_stream_putc(s, 1);
    EXPECT_EQ(zp_stream_flush(s), -1);
  }
  zp_stream_putc(s, 1);
  EXPECT_EQ(zp_stream_flush(s), 0);
  zp_stream_close(s);
}
#endif

TEST(Heap, ChosenAllocationFails) {
  zp_fail_alloc(2);
  void* a = zp_alloc(10);
  void* b = zp_alloc(10);
  void* c = zp_alloc(10);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);  // only the chosen one
  zp_fail_alloc(1);
  EXPECT_EQ(zp_grow(a, 100), nullptr);  // a stays valid
  static_cast<char*>(a)[9] = 1;
  zp_free(a);
  zp_free(c);
}

}  // namespace
