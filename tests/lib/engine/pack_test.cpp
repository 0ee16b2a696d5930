// The pack as a whole operation on a handle and by name: its result (what
// was kept and left out, each file's length before and after, the old
// numbers handed over before the switch), a handle that goes on working on
// the packed base, refusals that change nothing (another process or handle
// has the base open, a number map that says stop, data past the data
// file's end), and a pack cut short that only the pack by name can finish.
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "../../zfxutil/built_base.h"
#include "engine_test.h"
#include "platform/posix/syscalls.h"

namespace {

constexpr uint32_t FIVE_FILES = (1u << ZFX_HEADER_FILE) | (1u << ZFX_DATA_FILE) | (1u << ZFX_INDEX_FILE) |
                                (1u << ZFX_DATA_MAP) | (1u << ZFX_HEADER_MAP);

class PackTest : public BaseTest {
 protected:
  void SetUp() override {
    BaseTest::SetUp();
    write_base(build_base(sample_messages()), base());
    zfx_options_default(&quick_);
    quick_.retry_time = 0;
  }
  zfx_base* open_base() {
    zfx_base* b = nullptr;
    EXPECT_EQ(zfx_base_open(base().c_str(), &quick_, &b), ZFX_OK);
    return b;
  }
  // The files of the base and any new file or journal of a pack beside it.
  bool no_pack_files_left() {
    for (int kind = 0; kind < ZFX_FILE_KINDS; kind++) {
      if (file_exists(base() + "." + zfx_newfileext(kind))) return false;
    }
    return !file_exists(base() + "." + ZFX_JOURNAL_EXT);
  }
  zfx_options quick_;
};

struct numbers_seen {
  std::vector<uint32_t> old_numbers;
  bool new_files_written;  // the new header file was there when they came
  std::string header_file;
};

int note_numbers(void* context, const uint32_t* old_numbers, uint32_t count) {
  numbers_seen* seen = static_cast<numbers_seen*>(context);
  seen->old_numbers.assign(old_numbers, old_numbers + count);
  seen->new_files_written = file_size(seen->header_file) > 0;
  return 0;
}

TEST_F(PackTest, PacksThroughTheHandleWhichGoesOnWorking) {
  std::vector<int64_t> before;
  for (const std::string& e : base_extensions()) before.push_back(file_size(file(e.c_str())));
  zfx_base* b = open_base();
  ASSERT_NE(b, nullptr);
  numbers_seen seen = {{}, false, base() + ".~HD"};
  zfx_pack_options o = {};
  o.number_map = note_numbers;
  o.context = &seen;
  zfx_pack_result r;
  ASSERT_EQ(zfx_pack(b, &o, &r), ZFX_OK) << failure_line(b);
  EXPECT_EQ(r.recovered, ZFX_RECOVER_NONE);
  EXPECT_EQ(r.kept, 4u);
  EXPECT_EQ(r.deleted, 2u);
  EXPECT_EQ(r.unreadable, 0u);
  EXPECT_EQ(r.key_mode, ZFX_KEYS_BOARD);
  EXPECT_EQ(r.files, FIVE_FILES);
  EXPECT_EQ(seen.old_numbers, (std::vector<uint32_t>{1, 2, 4, 6}));
  EXPECT_TRUE(seen.new_files_written);
  for (int kind = 0; kind < ZFX_FILE_KINDS; kind++) {
    if (!(r.files & (1u << kind))) continue;
    EXPECT_EQ(r.before[kind], static_cast<uint64_t>(before[kind])) << kind;
    EXPECT_EQ(r.after[kind], static_cast<uint64_t>(file_size(file(base_extensions()[kind].c_str())))) << kind;
  }
  EXPECT_LT(r.after[ZFX_HEADER_FILE], r.before[ZFX_HEADER_FILE]);
  EXPECT_TRUE(no_pack_files_left());

  // The handle holds the packed base: its messages numbered anew, in order.
  const char* subjects[] = {"Welcome", "Re: Welcome", "Meeting", "Last one"};
  for (uint32_t n = 1; n <= 4; n++) {
    zfx_msg m;
    ASSERT_EQ(zfx_read(b, n, &m), ZFX_OK) << n;
    EXPECT_STREQ(m.record.subject, subjects[n - 1]);
    zfx_msg_release(&m);
  }
  zfx_check_report audit;
  ASSERT_EQ(zfx_check(b, nullptr, &audit), ZFX_OK);
  EXPECT_EQ(audit.problems, 0u);
  EXPECT_EQ(audit.live, 4u);
  zfx_check_release(&audit);

  // A packed base packs to itself.
  base_files packed = read_base_files(dir_);
  ASSERT_EQ(zfx_pack(b, nullptr, &r), ZFX_OK);
  EXPECT_EQ(first_difference(packed, read_base_files(dir_)), "");
  for (int kind = 0; kind < ZFX_FILE_KINDS; kind++) EXPECT_EQ(r.before[kind], r.after[kind]) << kind;
  std::string body = "after";
  zfx_post_fields p = post_of("Gus", "All", "posted after", body);
  uint32_t number = 0;
  EXPECT_EQ(zfx_post(b, &p, &number), ZFX_OK);
  EXPECT_EQ(number, 5u);
  zfx_base_close(b);
}

// Another process with a file of the base open, a map held, or the status
// lock, and another handle of this process: the pack is refused and nothing
// changes; the handle is as it was. (The holders start before the handle
// is opened: a forked child would hold the handle's files too.)
TEST_F(PackTest, RefusedWhileTheBaseIsOpenElsewhere) {
  base_files before = read_base_files(dir_);
  struct row {
    const char* what;
    holder (*hold)(const std::string& base);
    int16_t step;
    bool handle;  // the handle can be opened meanwhile
  } rows[] = {
      {"the header file open", [](const std::string& base) { return hold_open_elsewhere(base + ".ZHD", ZP_DENY_NONE); },
       ZFX_OP_OPEN_ALONE, true},
      {"the index open", [](const std::string& base) { return hold_open_elsewhere(base + ".ZID", ZP_DENY_NONE); },
       ZFX_OP_OPEN_ALONE, true},
      {"the data map held", [](const std::string& base) { return hold_open_elsewhere(base + ".ZDA", ZP_DENY_RW); },
       ZFX_OP_OPEN_DA, true},
      {"the status locked", [](const std::string&) { return hold_status_elsewhere(); }, ZFX_OP_OPEN_ALONE, false},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    holder h = w.hold(base());
    zfx_pack_result r;
    EXPECT_EQ(zfx_pack_base(base().c_str(), &quick_, nullptr, &r), ZFX_E_IN_USE);
    EXPECT_EQ(zfx_last_failure(nullptr)->operation, ZFX_OP_PACK);
    EXPECT_EQ(zfx_last_failure(nullptr)->step, w.step);
    if (w.handle) {
      zfx_base* b = open_base();
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(zfx_pack(b, nullptr, &r), ZFX_E_IN_USE);
      EXPECT_EQ(zfx_last_failure(b)->operation, ZFX_OP_PACK);
      EXPECT_EQ(zfx_last_failure(b)->step, w.step);
      base_status st;
      EXPECT_EQ(zfx_base_status(b, &st), ZFX_OK);
      EXPECT_EQ(+st.message_count, 6u);
      zfx_base_close(b);
    }
    release(h);
    EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");
    EXPECT_TRUE(no_pack_files_left());
  }
  // The handle's own files are no hindrance; another handle's are.
  zfx_base* b = open_base();
  zfx_base* other = open_base();
  zfx_pack_result r;
  EXPECT_EQ(zfx_pack(b, nullptr, &r), ZFX_E_IN_USE);
  zfx_base_close(other);
  EXPECT_EQ(zfx_pack(b, nullptr, &r), ZFX_OK) << failure_line(b);
  zfx_base_close(b);
}

int say_stop(void*, const uint32_t*, uint32_t) { return 1; }

// Refusals found before the switch leave the old files as they were and no
// new file behind.
TEST_F(PackTest, RefusalsChangeNothing) {
  zfx_pack_options stop = {};
  stop.number_map = say_stop;
  zfx_pack_result r;
  base_files before = read_base_files(dir_);
  EXPECT_EQ(zfx_pack_base(base().c_str(), &quick_, &stop, &r), ZFX_E_STOPPED);
  EXPECT_EQ(zfx_last_failure(nullptr)->operation, ZFX_OP_PACK);
  EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");
  EXPECT_TRUE(no_pack_files_left());

  // Message 6's body is cut short: a pack cannot keep it whole.
  ASSERT_EQ(truncate(file("ZDT").c_str(), file_size(file("ZDT")) - 10), 0);
  before = read_base_files(dir_);
  EXPECT_EQ(zfx_pack_base(base().c_str(), &quick_, nullptr, &r), ZFX_E_DATA_PAST_END);
  EXPECT_EQ(r.cut_number, 6u);
  EXPECT_EQ(r.cut_offset, 0x520u);
  EXPECT_EQ(r.cut_end, r.before[ZFX_DATA_FILE] + 10);
  EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");

  zfx_options read_only = quick_;
  read_only.read_only = 1;
  zfx_base* b = nullptr;
  ASSERT_EQ(zfx_base_open(base().c_str(), &read_only, &b), ZFX_OK);
  EXPECT_EQ(zfx_pack(b, nullptr, &r), ZFX_E_READ_ONLY);
  zfx_base_close(b);
  EXPECT_EQ(zfx_pack_base(path("NONE").c_str(), nullptr, nullptr, &r), ZFX_E_NO_BASE);
  EXPECT_FALSE(file_exists(path("NONE.ZHD")));
}

// A pack killed in the middle of its switch: no handle can open the base,
// and the pack by name finishes the switch and says so.
TEST_F(PackTest, APackCutShortIsFinishedByThePackByName) {
  base_files unpacked = read_base_files(dir_);
  int status = in_child([&] {
    zp_posix.rename = [](const char* from, const char* to) {
      static int renames = 0;
      if (++renames == 3) kill(getpid(), SIGKILL);
      return zp_posix_defaults.rename(from, to);
    };
    zfx_pack_result r;
    return zfx_pack_base(base().c_str(), &quick_, nullptr, &r) == ZFX_OK ? 0 : 1;
  });
  ASSERT_EQ(status, 128 + SIGKILL);
  zfx_base* b = nullptr;
  EXPECT_EQ(zfx_base_open(base().c_str(), &quick_, &b), ZFX_E_SWITCH_PENDING);
  zfx_pack_result r;
  ASSERT_EQ(zfx_pack_base(base().c_str(), &quick_, nullptr, &r), ZFX_OK);
  EXPECT_EQ(r.recovered, ZFX_RECOVER_FINISHED);
  EXPECT_EQ(r.kept, 0u);  // nothing more was done
  EXPECT_TRUE(no_pack_files_left());
  EXPECT_NE(first_difference(unpacked, read_base_files(dir_)), "");
  b = open_base();
  ASSERT_NE(b, nullptr);
  zfx_check_report audit;
  ASSERT_EQ(zfx_check(b, nullptr, &audit), ZFX_OK);
  EXPECT_EQ(audit.problems, 0u);
  EXPECT_EQ(audit.live, 4u);
  EXPECT_EQ(audit.deleted, 0u);
  zfx_check_release(&audit);
  zfx_base_close(b);
}

}  // namespace
#endif
