// zfxutil check: on bases built byte by byte and damaged in one place, it
// reports exactly what the damage did, changes no byte, and says rightly
// whether a rebuild repairs it; sound bases are clean, also the odd-looking
// ones that the library and the rebuild leave behind.
#include <functional>
#include <random>

#include "built_base.h"
#include "zfxutil_test.h"

namespace {

// Each test writes a base into dir_, or lets zfxutil create one, runs the check command there and
// compares the exit status and the printed lines. Status 0 goes with a sound base, status 1 with
// problems found or a lock that stops the run. check_unchanged wraps a run in a comparison of the
// whole folder. The table of damage_cases feeds one test that checks, rebuilds with reknit and
// checks again.
class CheckCommandTest : public BaseTest {
 protected:
  // With --wait 0 a held lock gives an answer at once instead of a pause. Extra options go last,
  // so check({"--mail"}) runs "check BASE --wait 0 --mail".
  run_result check(const std::vector<std::string>& more = {}) {
    std::vector<std::string> a = {"check", "BASE", "--wait", "0"};
    a.insert(a.end(), more.begin(), more.end());
    return run_zfxutil(a, dir_);
  }
  // The summary is the last line printed. Empty output gives "", since back() on an empty vector
  // is undefined.
  std::string last_line(const run_result& r) {
    std::vector<std::string> l = lines_of(r.out);
    return l.empty() ? "" : l.back();
  }
  // Checks, expecting the base unchanged afterwards.
  run_result check_unchanged() {
    // The snapshot holds file names as well as contents, so a file that check created or removed
    // would show up too, not just a changed byte.
    folder before = snapshot(dir_);
    run_result r = check();
    EXPECT_EQ(snapshot(dir_), before) << r.out;
    // Both 0 and 1 pass here, and the caller tests for the one it expects. Status 2 is how the
    // tool refuses a base or its arguments.
    EXPECT_LT(r.status, 2) << r.err;
    return r;
  }
};

TEST_F(CheckCommandTest, SoundBaseIsClean) {
  write_base(build_base(sample_messages()), base());
  run_result r = check_unchanged();
  EXPECT_EQ(r.status, 0) << r.out;
  // Deleted messages may still hold their blocks, or have released them.
  EXPECT_EQ(r.out, "clean: 6 index entries, 4 live and 2 deleted headers\n");
}

TEST_F(CheckCommandTest, RebuiltBaseIsClean) {
  write_base(build_base(sample_messages()), base());
  // The header file is 32 + 6 * 256 = 1568 bytes long, and (1568 + 255) / 256 gives 7 map entries
  // for 6 header blocks. The seventh comes from the 32 bytes in front of the first header, which
  // the division does not take off.
  ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
  // The header map now has a free entry past the last header block.
  EXPECT_EQ(file_size(file("ZHA")), static_cast<int64_t>((read_file(file("ZHD")).size() + 255) / 256));
  run_result r = check_unchanged();
  EXPECT_EQ(r.status, 0) << r.out;
  // The deleted headers stay in the header file, their blocks free.
  EXPECT_EQ(last_line(r), "clean: 4 index entries, 4 live and 2 deleted headers");
}

TEST_F(CheckCommandTest, ShortMapsAndMissingMapsAreSound) {
  // The last message is deleted and freed: its map entries may be absent.
  std::vector<built_message> msgs = sample_messages();
  // 600 bytes take 3 data blocks at 2 map bytes each, so the 6 bytes cut from the data map are
  // exactly this message's entries. The header map has one byte per block, so one pop_back drops
  // its header. Both cuts are sound only because these entries are 0: an absent entry then says
  // the same as a free one.
  msgs.push_back({"Gus", "All", "Freed at the end", 600, true, true});
  built_base b = build_base(msgs);
  b.zha.pop_back();
  b.zda.erase(b.zda.end() - 6, b.zda.end());
  write_base(b, base());
  run_result r = check_unchanged();
  EXPECT_EQ(r.status, 0) << r.out;

  // A new base has no maps at all; the audit does not create them.
  std::string fresh = path("NEW");
  ASSERT_EQ(run_zfxutil({"create", "NEW"}, dir_).status, 0);
  ASSERT_FALSE(file_exists(fresh + ".ZDA"));
  folder before = snapshot(dir_);
  r = run_zfxutil({"check", "NEW"}, dir_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "clean: 0 index entries, 0 live and 0 deleted headers\n");
  EXPECT_EQ(snapshot(dir_), before);
}

TEST_F(CheckCommandTest, AppendOnlyBaseNeedsNoMaps) {
  ASSERT_EQ(run_zfxutil({"create", "BASE", "--append-only"}, dir_).status, 0);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(run_zfxutil({"post", "BASE", "--from", "A", "--to", "B", "--subject", "s"}, dir_, std::string(300, 'x')).status, 0);
  }
  // Deleting a message in the middle must leave an append-only base sound, without either map
  // being made for it.
  ASSERT_EQ(run_zfxutil({"delete", "BASE", "2"}, dir_).status, 0);
  run_result r = check_unchanged();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(file_exists(file("ZDA")));
  EXPECT_FALSE(file_exists(file("ZHA")));
}

// One row of the table. damage is applied to a fresh sample base, expected lists the findings
// without the closing count line, and repairable says whether a check after reknit must come out
// clean. An empty expected means that the change leaves the base sound.
struct damage_case {
  const char* name;
  std::function<void(built_base&)> damage;
  std::vector<std::string> expected;  // one part of each reported line, in order
  bool repairable;
};

// Offsets within an index entry and a header.
constexpr size_t E_ATTR = 6, E_OFFSET = 8, E_NUMBER = 12, E_TIME = 16;
// The entry offsets follow the order in which build_base writes an entry: three 2-byte keys at 0,
// 2 and 4, the flags at 6, then offset, number and time with 4 bytes each, 20 bytes in all. Entry
// k therefore starts at 20 * k and belongs to message k + 1.
constexpr size_t H_ATTR = 10;

// Expected offsets come from the layout of build_base. The header of message n lies at 32 + 256 *
// (n - 1), so message 4 is at 0x000320. Data block 0 belongs to message 1, blocks 1-2 to message
// 2, block 3 to message 3, block 4 to message 5 and block 5 to message 6. A change to
// sample_messages shifts these numbers.
std::vector<damage_case> damage_cases() {
  // Messages 1 to 6 (sample_messages): 3 and 5 deleted, 5 freed; 4 has no
  // data; 2 has two data blocks.
  return {
      {"message count", [](built_base& b) { set32(b.zhd, 12, 7); },
       {"status: the message count is 7, but the index holds 6 entries"}, true},
      {"last number", [](built_base& b) { set32(b.zhd, 8, 5); },
       {"status: the last number is 5, below message 6 in the index"}, true},
      {"index out of order",
       [](built_base& b) {
         // Swaps entries 1 and 2; entry 1 is saved first because the next copy overwrites it. The
         // numbers then run 1, 3, 2, 4, and the complaint falls on entry 2, the first one with a
         // number below its predecessor's.
         bytes e1(b.zid.begin() + 20, b.zid.begin() + 40);
         std::copy(b.zid.begin() + 40, b.zid.begin() + 60, b.zid.begin() + 20);
         std::copy(e1.begin(), e1.end(), b.zid.begin() + 40);
       },
       {"index: entry 2 (message 2) is out of order: it follows message 3"}, true},
      {"partial index entry", [](built_base& b) { b.zid.resize(b.zid.size() + 7, 0); },
       {"index: its last 7 bytes are a partial entry"}, true},
      {"partial index entry of one byte", [](built_base& b) { b.zid.push_back(0); },
       {"index: its last byte is a partial entry"}, true},
      {"entry time", [](built_base& b) { set32(b.zid, 20 * 1 + E_TIME, 1); },
       {"index: entry 1 (message 2) disagrees with its header at offset 0x000120: time"}, true},
      {"entry keys", [](built_base& b) { set16(b.zid, 20 * 3 + 4, 0x1234); },
       {"index: entry 3 (message 4) disagrees with its header at offset 0x000320: keys"}, true},
      {"header flags", [](built_base& b) { set16(b.zhd, b.header_at[0] + H_ATTR, 0x0001); },
       {"index: entry 0 (message 1) disagrees with its header at offset 0x000020: flags 0x0000, in the header 0x0001"},
       true},
      {"entry deleted, header live", [](built_base& b) { set16(b.zid, 20 * 5 + E_ATTR, MSG_DELETED); },
       {"index: entry 5 (message 6) disagrees with its header at offset 0x000520: flags 0x0010, in the header 0x0000"},
       true},
      {"unreadable header",
       [](built_base& b) { b.zhd[b.header_at[1]] = 'X'; },
       {"index: entry 1 (message 2) points at offset 0x000120, where the header is unreadable (zfx_getmsghdr returned -2)",
        "header map: block 1 (offset 0x000120) is marked used but unused (space lost)",
        "data map: blocks 1-2 (offsets 0x000100-0x0002FF) are marked used but unused (space lost)"},
       true},
      {"entry points at another message",
       [](built_base& b) { set32(b.zid, 20 * 0 + E_OFFSET, b.header_at[3]); },
       {"index: entry 0 (message 1) points at offset 0x000320, which holds message 4",
        "header: the live header at offset 0x000020 (message 1) is not in the index"},
       true},
      {"entry points between headers",
       [](built_base& b) { set32(b.zid, 20 * 3 + E_OFFSET, b.header_at[3] + 16); },
       {"index: entry 3 (message 4) points at offset 0x000330, where no header can lie",
        "header: the live header at offset 0x000320 (message 4) is not in the index"},
       true},
      {"second entry for one header",
       [](built_base& b) {
         // Entries 4 and 5 now both carry number 6 and offset 0x000520. Equal numbers already
         // count as out of order, hence two findings for entry 5. Message 5 has lost its entry,
         // but its header is deleted, and only live headers are reported as missing from the
         // index.
         std::copy(b.zid.begin() + 100, b.zid.begin() + 120, b.zid.begin() + 80);  // entry 4 := entry 5
         set32(b.zid, 20 * 4 + E_NUMBER, 6);
         set32(b.zid, 20 * 5 + E_NUMBER, 6);
       },
       {"index: entry 5 (message 6) is out of order: it follows message 6",
        "index: entry 5 (message 6) is a second entry for the header at offset 0x000520"},
       true},
      {"live header missing from the index",
       [](built_base& b) {
         // The count in the status is lowered along with the index, or it would be reported as
         // well. The last number may stay at 6, since it only has to be no lower than the numbers
         // in the index.
         b.zid.erase(b.zid.end() - 20, b.zid.end());
         set32(b.zhd, 12, 5);
       },
       {"header: the live header at offset 0x000520 (message 6) is not in the index"}, true},
      {"header block used but marked free", [](built_base& b) { b.zha[1] = 0; },
       {"header map: block 1 (offset 0x000120) is used but marked free (data at risk)"}, true},
      {"header blocks past the end marked used",
       [](built_base& b) {
         // The map had entries for blocks 0 to 5, so these become blocks 6 and 7, from 32 + 6 *
         // 256 = 0x620 on. A value of 2 counts as used just as 1 does.
         b.zha.push_back(1);
         b.zha.push_back(2);
       },
       {"header map: blocks 6-7 (offsets 0x000620-0x00081F) are marked used but unused (space lost)"}, true},
      {"freed block marked used again", [](built_base& b) { set16(b.zda, 2 * (b.data_at[4] / 256), 1); },
       {}, true},  // a deleted message's blocks may be held: sound
      {"data block used but marked free", [](built_base& b) { set16(b.zda, 2 * 2, 0); },
       {"data map: block 2 (offset 0x000200) is used but marked free (data at risk)"}, true},
      {"data blocks marked used but unused",
       [](built_base& b) {
         // The new blocks 6 and 7 start at 6 * 256 = 0x600. Their counts differ, yet they are
         // reported as one range, since no message uses either.
         put16(b.zda, 1);
         put16(b.zda, 3);
       },
       {"data map: blocks 6-7 (offsets 0x000600-0x0007FF) are marked used but unused (space lost)"}, true},
      {"data count too high", [](built_base& b) { set16(b.zda, 0, 2); },
       {"data map: block 0 (offset 0x000000) counts 2 users, but only 1 message uses it (space lost)"}, true},
      {"data shared but counted once",
       [](built_base& b) { set32(b.zhd, b.header_at[1] + 64, b.data_at[0]); },  // message 2's data offset
       {"data map: block 0 (offset 0x000000) counts 1 user, but 2 live messages use it (data at risk once one is "
        "freed)",
        "data map: block 2 (offset 0x000200) is marked used but unused (space lost)"},
       true},
      {"odd data map", [](built_base& b) { b.zda.push_back(0); }, {"data map: its last byte is a partial entry"}, true},
      {"data past the end of the data file", [](built_base& b) { b.zdt.erase(b.zdt.end() - 10, b.zdt.end()); },
       {"data: message 6 (header at offset 0x000520) has data up to offset 0x000564, past the end of the data file "
        "(1370 bytes)"},
       false},
  };
}

TEST_F(CheckCommandTest, FindsEachDamageAndChangesNothing) {
  for (const damage_case& c : damage_cases()) {
    SCOPED_TRACE(c.name);
    // Each row starts from a new sample base, and write_base writes all five files, so neither the
    // damage nor the rebuild of the previous row carries over.
    built_base b = build_base(sample_messages());
    c.damage(b);
    write_base(b, base());
    run_result r = check_unchanged();
    std::vector<std::string> lines = lines_of(r.out);
    // The extra line is the closing summary. This has to be an ASSERT: the loop below indexes
    // lines by the size of expected and would run past the end of a shorter output.
    ASSERT_EQ(lines.size(), c.expected.size() + 1) << r.out;
    for (size_t i = 0; i < c.expected.size(); i++) EXPECT_EQ(lines[i], c.expected[i]);
    size_t n = c.expected.size();
    // A row without findings ends here, as a sound base makes no promise about a rebuild that
    // could be tested.
    if (n == 0) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(lines.back().substr(0, 6), "clean:");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    std::string count = std::to_string(n) + (n == 1 ? " problem" : " problems");
    EXPECT_EQ(lines.back(), count + (c.repairable ? "; reknit would repair " : "; reknit would not repair ") +
                                (n == 1 ? "it" : "them"));

    // What the audit promised about a rebuild holds.
    ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
    run_result after = check();
    if (c.repairable) {
      EXPECT_EQ(after.status, 0) << after.out;
    } else {
      EXPECT_EQ(after.status, 1);
      // The message has a new number now; what is wrong with it stays.
      const std::string& lasting = c.expected[0];
      // The last 50 characters are "000564, past the end of the data file (1370 bytes)", which
      // leaves out the message number that the rebuild changes. A first expected line shorter than
      // 50 characters would make substr throw.
      EXPECT_TRUE(contains(after.out, lasting.substr(lasting.size() - 50))) << after.out;
    }
  }
}

TEST_F(CheckCommandTest, MissingDataOrIndexFileIsReportedNotCreated) {
  built_base b = build_base(sample_messages());
  write_base(b, base());
  ASSERT_EQ(unlink(file("ZID").c_str()), 0);
  run_result r = check_unchanged();
  EXPECT_EQ(r.status, 1);
  // Without an index no header can be found in it, yet the missing file is the only finding: the
  // live headers are not reported one by one on top.
  EXPECT_EQ(r.out, "BASE.ZID is missing\n1 problem; reknit would repair it\n");
  EXPECT_FALSE(file_exists(file("ZID")));
}

// A header file shorter than the status region holds no status: reknit
// gives up on such a base, so whatever else is missing, check promises no
// repair. (With the other files there, it is no message base: cli_test.)
TEST_F(CheckCommandTest, AHeaderFileWithoutAStatusIsNoRepairPromised) {
  bytes prefix = base_prefix(new_status());
  for (size_t length : {size_t{0}, size_t{6}, size_t{ZFX_STATUS_REGION_LEN - 1}}) {
    for (const char* missing : {"ZDT", "ZID", "both"}) {
      SCOPED_TRACE(std::to_string(length) + " bytes, " + missing + " missing");
      // The rounds share one folder, so the files of the previous round have to go first. The
      // result is ignored because some of them do not exist.
      for (const std::string& e : base_extensions()) unlink(file(e.c_str()).c_str());
      write_file(file("ZHD"), slice(prefix, 0, length));
      bool both = std::string(missing) == "both";
      // Writes the file that is not meant to be missing, empty. For "ZDT" missing that is the ZID,
      // and the other way round.
      if (!both) write_file(file(std::string(missing) == "ZDT" ? "ZID" : "ZDT"), {});
      run_result r = check_unchanged();
      EXPECT_EQ(r.status, 1);
      std::string lines = "status: BASE.ZHD is " + std::to_string(length) +
                          " bytes long, shorter than the status region; the status cannot be read, and reknit "
                          "cannot rebuild the base\n";
      if (both || std::string(missing) == "ZDT") lines += "BASE.ZDT is missing\n";
      if (both || std::string(missing) == "ZID") lines += "BASE.ZID is missing\n";
      lines += both ? "3 problems; reknit would not repair them\n" : "2 problems; reknit would not repair them\n";
      EXPECT_EQ(r.out, lines);
      // So it is.
      folder before = snapshot(dir_);
      EXPECT_EQ(run_reknit({"BASE"}, dir_).status, 1);
      EXPECT_EQ(snapshot(dir_), before);
    }
  }
}

TEST_F(CheckCommandTest, WaitsForNoneOfTheLocksBeyondItsTime) {
  write_base(build_base(sample_messages()), base());
  folder before = snapshot(dir_);
  // Each holder is released before the next one starts, so every run of check meets exactly one
  // lock. A held status lock stops the run before anything is printed on standard output.
  holder status_lock = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
  });
  run_result r = check();
  release(status_lock);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "busy")) << r.err;
  EXPECT_EQ(r.out, "");

  holder data_map = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_open_da(0), ZFX_EXCLUSIVE_OK);
  });
  r = check();
  release(data_map);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "BASE.ZDA is in use by another program")) << r.err;

  message m = {};
  // 32 + 256 = 0x120 is the header of message 2. Unlike the two locks above, a locked header does
  // not stop the audit: it is reported and the rest is still checked.
  m.index.header_offset = 32 + 256;
  holder header = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_lockmsghdr(m, 0), ZFX_LOCK_OK);
  });
  r = check();
  release(header);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "index: the header of entry 1 (message 2) is locked by another program; not checked"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "header: the header at offset 0x000120 is locked by another program; not checked"));
  EXPECT_TRUE(contains(r.out, "maps: not compared, since not every header could be read"));
  // Three lines are printed but two problems counted, as the line about the maps only says what
  // was left out. With a header unread, no repair is promised.
  EXPECT_TRUE(contains(r.out, "2 problems; reknit would not repair them"));
  EXPECT_EQ(snapshot(dir_), before);
}

TEST_F(CheckCommandTest, KeysOfTheKindAskedFor) {
  // A mail base: keyed by the recipient's number.
  std::vector<built_message> msgs = {{"A", "B", "s", 10, false, false, "17"}};
  built_base b = build_base(msgs);
  // build_base writes sub-board keys, so the first two are replaced by those of a mail base. The
  // subject key stays, as it is the same for both kinds.
  set16(b.zid, 0, 17);  // to_key by number
  set16(b.zid, 2, 0);   // no sender number
  write_base(b, base());
  // Without an option, keys of either kind are accepted. Only --board insists on its own kind and
  // finds fault with this base.
  EXPECT_EQ(check().status, 0);
  EXPECT_EQ(check({"--mail"}).status, 0);
  run_result r = check({"--board"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "disagrees with its header at offset 0x000020: keys")) << r.out;
}

TEST_F(CheckCommandTest, GarbageNeverCrashesOrHangs) {
  // The fixed seed makes each round repeatable, so the round number in the trace is enough to find
  // a failing base again.
  std::mt19937 rng(20261222);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    built_base b = build_base(sample_messages());
    auto scramble = [&](bytes& f, size_t from) {
      // Without this return, a file no longer than from would lead to a division by zero in the
      // remainder below.
      if (f.size() <= from) return;
      for (int i = 0; i < 12; i++) f[from + rng() % (f.size() - from)] = static_cast<uint8_t>(rng());
    };
    // Bytes 0 to 7 are left alone in every round, so that the file still passes as a message base;
    // check_unchanged does not accept a refusal with status 2.
    scramble(b.zhd, round % 3 == 0 ? 8 : 32);  // also the status now and then
    scramble(b.zid, 0);
    scramble(b.zha, 0);
    scramble(b.zda, 0);
    if (round % 5 == 0) b.zdt.clear();
    // The index becomes 0 to 199 bytes long. It is cut below its 120 bytes or padded with 0xFF,
    // and often ends in a partial entry.
    if (round % 7 == 0) b.zid.resize(rng() % 200, 0xFF);
    if (round % 4 == 1) {
      // A header claiming the most data fields and data a 32-bit sum wraps.
      set16(b.zhd, b.header_at[0] + 68, 0xFFFF);
      // Added to a data offset of 0x100, this length gives 0x1000000F0, which 32 bits would cut to
      // 0xF0, well inside the data file. It is set after the scrambling, so that it is not
      // overwritten.
      set32(b.zhd, b.header_at[1] + 70 + 6, 0xFFFFFFF0);
    }
    write_base(b, base());
    // What is reported depends on the random bytes, so only the status and the unchanged files are
    // tested.
    check_unchanged();
  }
}

}  // namespace
