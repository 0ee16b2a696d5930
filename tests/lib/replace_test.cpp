// A base opened alone, and its files replaced as one: other programs are
// kept out (across real processes), the switch leaves the new files and only
// them, and the recovery finishes a switch that its journal shows made and
// undoes one that never was. zfxutil pack's tests kill a whole pack and cut
// its power at every change of the switch (the last of the run), at the
// first few and at others spread over the run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#ifndef _WIN32
#include "syscall_guard.h"
#endif
#include "zfx_test.h"

namespace {

const char* const SWITCHED[] = {"ZHD", "ZDT", "ZID", "ZDA", "ZHA"};
constexpr uint32_t FIVE_FILES = (1u << ZFX_HEADER_FILE) | (1u << ZFX_DATA_FILE) | (1u << ZFX_INDEX_FILE) |
                                (1u << ZFX_DATA_MAP) | (1u << ZFX_HEADER_MAP);

class ReplaceTest : public BaseTest {
 protected:
  // A base whose five files hold "old ZHD" and so on (the header file after
  // its status region).
  void make_old_base() {
    for (const char* ext : SWITCHED) write_file(file(ext), content("old", ext));
  }
  static bytes content(const std::string& which, const char* ext) {
    bytes b;
    if (std::strcmp(ext, "ZHD") == 0) b = base_prefix(new_status());
    append(b, which + " " + ext);
    return b;
  }
  std::string new_file(const char* ext) const { return base() + ".~" + std::string(ext + 1); }
  std::string journal() const { return base() + ".~SW"; }

  // Opens the base alone with both maps.
  void open_alone() {
    ASSERT_EQ(zfx_open_alone(0), ZFX_ALONE_OK);
    ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
    ASSERT_EQ(zfx_open_ha(0), ZFX_EXCLUSIVE_OK);
  }
  void close_all() {
    zfx_close_da();
    zfx_close_ha();
    zfx_close();
  }
  // Begins the replacement of the five files and writes "new ZHD" and so on.
  void write_new_files() {
    ASSERT_EQ(zfx_replace_begin(FIVE_FILES), ZFX_REPLACE_OK);
    for (int file = ZFX_HEADER_FILE; file <= ZFX_HEADER_MAP; file++) {
      bytes b = content("new", zfx_fileext(file));
      ASSERT_EQ(zfx_replace_write(file, 0, b.data(), static_cast<uint32_t>(b.size())), ZFX_REPLACE_OK);
    }
  }
  // "" when every file holds `which` content and no new file or journal is
  // left; else what differs.
  std::string base_is(const std::string& which) {
    for (const char* ext : SWITCHED) {
      if (read_file(file(ext)) != content(which, ext)) return std::string(ext) + " is not the " + which + " one";
      if (file_exists(new_file(ext))) return new_file(ext) + " is left";
    }
    return file_exists(journal()) ? "the journal is left" : "";
  }
};

TEST_F(ReplaceTest, AloneKeepsEveryOtherProgramOutAndIsKeptOutByThem) {
  make_old_base();
  for (const char* ext : {"ZHD", "ZDT", "ZID"}) {
    holder h = hold_open_elsewhere(file(ext), ZP_DENY_NONE);
    EXPECT_EQ(zfx_open_alone(0), ZFX_ALONE_IN_USE) << ext << " open elsewhere";
    EXPECT_FALSE(zfx_set.hdr || zfx_set.dat || zfx_set.idx) << ext;
    zfx_close();
    release(h);
  }
  ASSERT_EQ(zfx_open_alone(0), ZFX_ALONE_OK);
  for (const char* ext : {"ZHD", "ZDT", "ZID"}) {
    EXPECT_EQ(open_elsewhere(file(ext), ZP_DENY_NONE), ZP_ACCESS_DENIED) << ext;
  }
  uint32_t got = 0;
  char text[8];
  EXPECT_EQ(zfx_readfile(ZFX_DATA_FILE, 0, text, 7, &got), ZFX_FILE_OK);
  EXPECT_EQ(std::string(text, got), "old ZDT");
  zfx_close();
  EXPECT_EQ(open_elsewhere(file("ZHD"), ZP_DENY_NONE), ZP_OK);

  // A program that holds the base for a second is waited for.
  holder h = hold_status_elsewhere_for(1);
  EXPECT_EQ(zfx_open_alone(5), ZFX_ALONE_OK);
  zfx_close();
  wait_ended(h);
}

TEST_F(ReplaceTest, AloneChecksTheBaseHeaderAsOpenDoes) {
  struct row {
    const char* what;
    bytes content;
    int16_t expected;
  } rows[] = {
      {"wrong id", {'Z', 'F', 'Y', 0x1a, 0x20, 0x01, 32, 0}, ZFX_ALONE_NOT_A_BASE},
      {"version 0x010F", base_prefix(new_status(), ZFX_OLDEST_VERSION - 1), ZFX_ALONE_TOO_OLD},
      {"7 bytes: no check", {'X', 'X', 'X', 'X', 0, 0, 0}, ZFX_ALONE_OK},
  };
  for (const row& r : rows) {
    write_file(file("ZHD"), r.content);
    EXPECT_EQ(zfx_open_alone(0), r.expected) << r.what;
    // A header file refused is the only file looked at.
    EXPECT_EQ(file_exists(file("ZDT")), r.expected == ZFX_ALONE_OK) << r.what;
    zfx_close();
    unlink(file("ZDT").c_str());
    unlink(file("ZID").c_str());
  }
}

TEST_F(ReplaceTest, ACommitLeavesTheNewFilesAloneAndHeld) {
  make_old_base();
  open_alone();
  write_new_files();
  for (const char* ext : SWITCHED) EXPECT_TRUE(file_exists(new_file(ext))) << ext;
  EXPECT_EQ(open_elsewhere(new_file("ZHD"), ZP_DENY_NONE), ZP_ACCESS_DENIED);
  ASSERT_EQ(zfx_replace_commit(), ZFX_REPLACE_OK);
  // The open set is the new base, still held alone, the maps too.
  uint32_t got = 0;
  char text[8];
  EXPECT_EQ(zfx_readfile(ZFX_INDEX_FILE, 0, text, 7, &got), ZFX_FILE_OK);
  EXPECT_EQ(std::string(text, got), "new ZID");
  EXPECT_EQ(zfx_readfile(ZFX_HEADER_MAP, 0, text, 7, &got), ZFX_FILE_OK);
  EXPECT_EQ(std::string(text, got), "new ZHA");
  for (const char* ext : SWITCHED) EXPECT_EQ(open_elsewhere(file(ext), ZP_DENY_NONE), ZP_ACCESS_DENIED) << ext;
  base_status st;
  EXPECT_EQ(zfx_getstatus(&st), ZFX_STATUS_OK);
  close_all();
  EXPECT_EQ(base_is("new"), "");
  EXPECT_EQ(zfx_open(0), ZFX_OPEN_OK);
  zfx_close();
}

TEST_F(ReplaceTest, WhatIsNotSwitchedLeavesTheOldFiles) {
  make_old_base();
  // Not alone: nothing can be begun.
  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  EXPECT_EQ(zfx_replace_begin(FIVE_FILES), ZFX_REPLACE_NOT_ALONE);
  zfx_close();
  EXPECT_FALSE(file_exists(new_file("ZHD")));

  open_alone();
  ASSERT_EQ(zfx_replace_begin(1u << ZFX_DATA_FILE), ZFX_REPLACE_OK);
  EXPECT_EQ(zfx_replace_begin(1u << ZFX_DATA_FILE), ZFX_REPLACE_NOT_ALONE);  // one at a time
  EXPECT_EQ(zfx_replace_write(ZFX_INDEX_FILE, 0, "x", 1), ZFX_REPLACE_NOT_ALONE);
  EXPECT_EQ(zfx_replace_write(ZFX_DATA_FILE, 0xFFFFFFFFu, "xy", 2), ZFX_REPLACE_OUTSIDE);
  EXPECT_EQ(zfx_replace_write(ZFX_DATA_FILE, 0xFFFFFFFEu, "xy", 2), ZFX_REPLACE_OK);
  zfx_replace_abandon();
  EXPECT_FALSE(file_exists(new_file("ZDT")));
  EXPECT_EQ(zfx_replace_commit(), ZFX_REPLACE_NOT_ALONE);

  // Closed before its commit: abandoned.
  write_new_files();
  close_all();
  EXPECT_EQ(base_is("old"), "");
}

TEST_F(ReplaceTest, RecoveryRemovesNewFilesOfASwitchNeverMade) {
  struct row {
    const char* what;
    bool journal;       // a journal lies there ...
    bytes journal_has;  // ... holding this
  } rows[] = {
      {"new files, no journal", false, {}},
      {"a journal of zeros", true, bytes(60, 0)},
      {"a journal cut short", true, {'z', 'f', 'x', ' ', 's', 'w', 'i', 't', 'c', 'h', '\n', 'f'}},
  };
  for (const row& r : rows) {
    make_old_base();
    for (const char* ext : SWITCHED) write_file(new_file(ext), content("new", ext));
    if (r.journal) {
      write_file(journal(), r.journal_has);
      EXPECT_EQ(zfx_open(0), ZFX_OPEN_SWITCH_PENDING) << r.what;
    }
    open_alone();
    EXPECT_EQ(zfx_replace_recover(), ZFX_RECOVER_UNDONE) << r.what;
    EXPECT_EQ(zfx_replace_recover(), ZFX_RECOVER_NONE) << r.what;
    close_all();
    EXPECT_EQ(base_is("old"), "") << r.what;
  }
}

#ifndef _WIN32
// A switch whose renames fail half way is made all the same: the base is a
// mix that zfx_open refuses and creates nothing in, and the recovery
// finishes it. A journal that cannot be read is left alone.
TEST_F(ReplaceTest, RecoveryFinishesASwitchCutShort) {
  make_old_base();
  open_alone();
  write_new_files();
  {
    syscall_guard calls;
    static int renames;
    renames = 0;
    zp_posix.rename = [](const char* from, const char* to) {
      if (++renames == 3) {
        errno = EIO;
        return -1;
      }
      return zp_posix_defaults.rename(from, to);
    };
    EXPECT_EQ(zfx_replace_commit(), ZFX_REPLACE_CUT_SHORT);
  }
  close_all();
  // The data file and the index are new, the rest old.
  EXPECT_EQ(read_file(file("ZDT")), content("new", "ZDT"));
  EXPECT_EQ(read_file(file("ZDA")), content("old", "ZDA"));
  unlink(file("ZCH").c_str());
  EXPECT_EQ(zfx_open(0), ZFX_OPEN_SWITCH_PENDING);
  EXPECT_FALSE(zfx_set.hdr);
  EXPECT_FALSE(file_exists(file("ZCH")));

  mkdir((journal() + ".dir").c_str(), 0777);
  bytes whole = read_file(journal());
  unlink(journal().c_str());
  ASSERT_EQ(rename((journal() + ".dir").c_str(), journal().c_str()), 0);  // a folder: it cannot be read
  open_alone();
  EXPECT_EQ(zfx_replace_recover(), ZFX_RECOVER_FAILED);
  close_all();
  EXPECT_TRUE(file_exists(new_file("ZHD")));
  rmdir(journal().c_str());
  write_file(journal(), whole);

  // The recovery holds the base alone: the set is the new base afterwards.
  open_alone();
  EXPECT_EQ(zfx_replace_recover(), ZFX_RECOVER_FINISHED);
  uint32_t got = 0;
  char text[8];
  EXPECT_EQ(zfx_readfile(ZFX_DATA_MAP, 0, text, 7, &got), ZFX_FILE_OK);
  EXPECT_EQ(std::string(text, got), "new ZDA");
  EXPECT_EQ(open_elsewhere(file("ZHD"), ZP_DENY_NONE), ZP_ACCESS_DENIED);
  close_all();
  EXPECT_EQ(base_is("new"), "");
  EXPECT_EQ(zfx_open(0), ZFX_OPEN_OK);
  zfx_close();
}

// A program that names the base in other letters than the disk has them
// makes the journal beside the header file as the disk spells it, and
// every program sees it, however it spells the base.
TEST_F(ReplaceTest, TheJournalIsSpeltAsTheHeaderFileIsFound) {
  make_old_base();
  std::strcpy(zfx_file, path("base").c_str());
  open_alone();
  write_new_files();
  {
    syscall_guard calls;
    zp_posix.rename = [](const char*, const char*) {
      errno = EIO;
      return -1;
    };
    EXPECT_EQ(zfx_replace_commit(), ZFX_REPLACE_CUT_SHORT);
  }
  close_all();
  EXPECT_TRUE(file_exists(journal()));
  EXPECT_FALSE(file_exists(path("base.~SW")));
  for (const std::string& spelt : {path("base"), path("BASE"), path("Base")}) {
    std::strcpy(zfx_file, spelt.c_str());
    EXPECT_EQ(zfx_open(0), ZFX_OPEN_SWITCH_PENDING) << spelt;
  }
  open_alone();
  EXPECT_EQ(zfx_replace_recover(), ZFX_RECOVER_FINISHED);
  close_all();
  std::strcpy(zfx_file, base().c_str());
  EXPECT_EQ(base_is("new"), "");
  for (const char* ext : SWITCHED) EXPECT_FALSE(file_exists(path("base.~" + std::string(ext + 1)))) << ext;
}
#endif

}  // namespace
