// The audit as a whole operation: a sound base's report is clean, each
// damage is a finding of its own kind with what it concerns and the line
// zfxutil prints, a rebuild leaves nothing that the report called
// repairable, locks held by other processes are findings or refusals, and
// a base that lacks files is audited without creating them.
#include <vector>

#include "../../zfxutil/built_base.h"
#include "engine_test.h"
#include "odd_bases.h"

namespace {

class CheckTest : public BaseTest {
 protected:
  // The report of zfx_check on a handle of the base, which must agree with
  // zfx_check_base's, findings and all.
  zfx_check_report audit(int keys = ZFX_KEYS_FOUND) {
    zfx_check_options o = {};
    o.keys = keys;
    zfx_check_report by_name;
    EXPECT_EQ(zfx_check_base(base().c_str(), nullptr, &o, &by_name), ZFX_OK) << failure_line(nullptr);
    zfx_base* b = nullptr;
    zfx_check_report report = {};
    if (zfx_base_open(base().c_str(), nullptr, &b) != ZFX_OK) {
      ADD_FAILURE() << "the base did not open";
      return by_name;
    }
    EXPECT_EQ(zfx_check(b, &o, &report), ZFX_OK) << failure_line(b);
    zfx_base_close(b);
    EXPECT_EQ(lines_of(report), lines_of(by_name));
    zfx_check_release(&by_name);
    return report;
  }
  static std::vector<std::string> lines_of(const zfx_check_report& r) {
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < r.finding_count; i++) lines.push_back(r.findings[i].text);
    return lines;
  }
};

// What a finding should say: its kind, whether a rebuild repairs it, and
// what it concerns (the fields that its kind has); its line in part.
struct expected_finding {
  int16_t kind;
  bool repairable;
  int16_t file;
  uint32_t entry;
  uint32_t number;
  uint64_t offset;
  uint32_t blocks;
  const char* says;
};

struct damage {
  const char* name;
  void (*apply)(built_base&);
  std::vector<expected_finding> found;
};

constexpr size_t E_OFFSET = 8, E_TIME = 16;
constexpr uint32_t NONE = ZFX_NO_ENTRY;

// Messages 1 to 6 (sample_messages): 3 and 5 deleted, 5 freed; 2 has two
// data blocks; header k at 0x20 + 0x100 (k - 1), one block each.
std::vector<damage> damages() {
  return {
      {"entry time", [](built_base& b) { set32(b.zid, 20 * 1 + E_TIME, 1); },
       {{ZFX_FINDING_ENTRY_DISAGREES, true, ZFX_HEADER_FILE, 1, 2, 0x120, 0, "disagrees with its header at offset 0x000120: time"}}},
      {"entry points at another message", [](built_base& b) { set32(b.zid, E_OFFSET, b.header_at[3]); },
       {{ZFX_FINDING_ENTRY_OTHER, true, ZFX_HEADER_FILE, 0, 1, 0x320, 0, "which holds message 4"},
        {ZFX_FINDING_NOT_INDEXED, true, ZFX_HEADER_FILE, NONE, 1, 0x20, 0, "is not in the index"}}},
      {"unreadable header", [](built_base& b) { b.zhd[b.header_at[1]] = 'X'; },
       {{ZFX_FINDING_ENTRY_UNREADABLE, true, ZFX_HEADER_FILE, 1, 2, 0x120, 0, "(zfx_getmsghdr returned -2)"},
        {ZFX_FINDING_SPACE_LOST, true, ZFX_HEADER_MAP, NONE, 0, 0x120, 1, "header map: block 1 "},
        {ZFX_FINDING_SPACE_LOST, true, ZFX_DATA_MAP, NONE, 0, 0x100, 2, "data map: blocks 1-2 "}}},
      {"header block marked free", [](built_base& b) { b.zha[1] = 0; },
       {{ZFX_FINDING_AT_RISK, true, ZFX_HEADER_MAP, NONE, 0, 0x120, 1, "(data at risk)"}}},
      {"data count too high", [](built_base& b) { set16(b.zda, 0, 2); },
       {{ZFX_FINDING_COUNT_HIGH, true, ZFX_DATA_MAP, NONE, 0, 0, 1, "counts 2 users, but only 1 message uses it"}}},
      {"message count", [](built_base& b) { set32(b.zhd, 12, 7); },
       {{ZFX_FINDING_COUNT, true, ZFX_HEADER_FILE, NONE, 0, ZFX_STATUS_OFFSET, 0, "the index holds 6 entries"}}},
      {"partial index entry", [](built_base& b) { b.zid.resize(b.zid.size() + 7, 0); },
       {{ZFX_FINDING_PARTIAL_ENTRY, true, ZFX_INDEX_FILE, NONE, 0, 120, 0, "its last 7 bytes"}}},
      {"data past the end of the data file", [](built_base& b) { b.zdt.erase(b.zdt.end() - 10, b.zdt.end()); },
       {{ZFX_FINDING_DATA_PAST_END, false, ZFX_HEADER_FILE, NONE, 6, 0x520, 0, "past the end of the data file"}}},
      {"headers inside the status region", [](built_base& b) { set32(b.zhd, 16, 16); },
       {{ZFX_FINDING_HEADERS_IN_STATUS, false, ZFX_HEADER_FILE, NONE, 0, 16, 0, "the headers cannot be checked"}}},
  };
}

TEST_F(CheckTest, ASoundBaseIsClean) {
  write_base(build_base(sample_messages()), base());
  base_files before = read_base_files(dir_);
  zfx_check_report r = audit();
  EXPECT_EQ(r.problems, 0u);
  EXPECT_EQ(r.repairable, 0u);
  EXPECT_EQ(r.finding_count, 0u);
  EXPECT_EQ(r.findings, nullptr);
  EXPECT_EQ(r.entries, 6u);
  EXPECT_EQ(r.live, 4u);
  EXPECT_EQ(r.deleted, 2u);
  EXPECT_EQ(+r.status.message_count, 6u);
  zfx_check_release(&r);
  EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");
}

TEST_F(CheckTest, EachDamageIsAFindingOfItsKind) {
  for (const damage& d : damages()) {
    SCOPED_TRACE(d.name);
    built_base b = build_base(sample_messages());
    d.apply(b);
    write_base(b, base());
    base_files before = read_base_files(dir_);
    zfx_check_report r = audit();
    EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");
    ASSERT_EQ(r.finding_count, d.found.size());
    uint32_t repairable = 0;
    for (size_t i = 0; i < d.found.size(); i++) {
      const zfx_finding& f = r.findings[i];
      const expected_finding& e = d.found[i];
      SCOPED_TRACE(f.text);
      EXPECT_STREQ(zfx_finding_name(f.kind), zfx_finding_name(e.kind));
      EXPECT_EQ(f.problem, 1);
      EXPECT_EQ(f.repairable != 0, e.repairable);
      EXPECT_EQ(f.file, e.file);
      EXPECT_EQ(f.entry, e.entry);
      EXPECT_EQ(f.number, e.number);
      EXPECT_EQ(f.offset, e.offset);
      EXPECT_EQ(f.blocks, e.blocks);
      EXPECT_NE(std::string(f.text).find(e.says), std::string::npos);
      repairable += e.repairable;
    }
    EXPECT_EQ(r.problems, d.found.size());
    EXPECT_EQ(r.repairable, repairable);
    zfx_check_release(&r);
    EXPECT_EQ(r.findings, nullptr);
  }
}

// The keys asked for: a mail base's entry is right for a mail audit and
// for one that takes either kind, not for a sub-board's.
TEST_F(CheckTest, KeysOfTheKindAskedFor) {
  built_base b = build_base({{"A", "B", "s", 10, false, false, "17"}});
  set16(b.zid, 0, 17);  // to_key by number
  set16(b.zid, 2, 0);   // no sender number
  write_base(b, base());
  for (int keys : {ZFX_KEYS_FOUND, ZFX_KEYS_OF_MAIL, ZFX_KEYS_OF_BOARD}) {
    zfx_check_report r = audit(keys);
    EXPECT_EQ(r.problems, keys == ZFX_KEYS_OF_BOARD ? 1u : 0u) << keys;
    if (keys == ZFX_KEYS_OF_BOARD && r.finding_count == 1) {
      EXPECT_EQ(r.findings[0].kind, ZFX_FINDING_ENTRY_DISAGREES);
    }
    zfx_check_release(&r);
  }
}

// What the report calls repairable a rebuild repairs: afterwards no finding
// is, on each of the odd bases (a stale index and stale maps to begin with).
TEST_F(CheckTest, ARebuildLeavesNothingThatWasRepairable) {
  for (const odd_base& o : odd_bases()) {
    SCOPED_TRACE(o.name);
    for (const std::string& e : base_extensions()) unlink(file(e.c_str()).c_str());
    write_odd_base(o, base());
    zfx_check_report r = audit();
    EXPECT_GT(r.repairable, 0u);
    zfx_check_release(&r);
    ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0);
    r = audit();
    EXPECT_EQ(r.repairable, 0u);
    for (uint32_t i = 0; i < r.finding_count; i++) EXPECT_EQ(r.findings[i].repairable, 0) << r.findings[i].text;
    zfx_check_release(&r);
  }
}

// Findings handed to the caller as they are made are those the report
// would keep, in the same order; the report keeps none of them then.
TEST_F(CheckTest, FindingsCanBeTakenAsTheyAreMade) {
  built_base b = build_base(sample_messages());
  b.zha[1] = 0;
  set32(b.zid, 20 * 1 + E_TIME, 1);
  b.zdt.erase(b.zdt.end() - 10, b.zdt.end());
  write_base(b, base());
  zfx_check_report kept = audit();
  std::vector<std::pair<int, std::string>> taken;
  zfx_check_options o = {};
  o.found = [](void* context, const zfx_finding* f) {
    static_cast<std::vector<std::pair<int, std::string>>*>(context)->push_back({f->kind, f->text});
  };
  o.context = &taken;
  zfx_check_report r;
  ASSERT_EQ(zfx_check_base(base().c_str(), nullptr, &o, &r), ZFX_OK);
  EXPECT_EQ(r.findings, nullptr);
  EXPECT_EQ(r.finding_count, 3u);
  EXPECT_EQ(r.problems, 3u);
  EXPECT_EQ(r.repairable, 2u);
  ASSERT_EQ(kept.finding_count, taken.size());
  for (size_t i = 0; i < taken.size(); i++) {
    EXPECT_EQ(kept.findings[i].kind, taken[i].first);
    EXPECT_EQ(kept.findings[i].text, taken[i].second);
  }
  zfx_check_release(&kept);
}

// A header locked by another process is reported twice (by its entry and
// in the pass over the headers) and the maps are then not compared, which
// is a note, no problem; the status lock or a map held elsewhere refuses
// the audit, with the failure recorded.
TEST_F(CheckTest, LocksHeldElsewhere) {
  write_base(build_base(sample_messages()), base());
  zfx_options quick;
  zfx_options_default(&quick);
  quick.retry_time = 0;
  zfx_base* b = nullptr;
  ASSERT_EQ(zfx_base_open(base().c_str(), &quick, &b), ZFX_OK);

  holder header = hold_header_elsewhere(0x120);
  zfx_check_report r;
  ASSERT_EQ(zfx_check(b, nullptr, &r), ZFX_OK);
  release(header);
  ASSERT_EQ(r.finding_count, 3u);
  EXPECT_EQ(r.findings[0].kind, ZFX_FINDING_ENTRY_LOCKED);
  EXPECT_EQ(r.findings[0].entry, 1u);
  EXPECT_EQ(r.findings[1].kind, ZFX_FINDING_HEADER_LOCKED);
  EXPECT_EQ(r.findings[1].offset, 0x120u);
  EXPECT_EQ(r.findings[2].kind, ZFX_FINDING_MAPS_NOT_COMPARED);
  EXPECT_EQ(r.findings[2].problem, 0);
  EXPECT_EQ(r.problems, 2u);
  EXPECT_EQ(r.repairable, 0u);
  zfx_check_release(&r);

  holder status = hold_status_elsewhere();
  EXPECT_EQ(zfx_check(b, nullptr, &r), ZFX_E_LOCKED);
  release(status);
  EXPECT_EQ(r.finding_count, 0u);
  EXPECT_EQ(zfx_last_failure(b)->operation, ZFX_OP_CHECK);
  EXPECT_EQ(zfx_last_failure(b)->step, ZFX_OP_LOCKZFXHDR);

  holder map = hold_open_elsewhere(file("ZDA"), ZP_DENY_RW);
  EXPECT_EQ(zfx_check(b, nullptr, &r), ZFX_E_IN_USE);
  release(map);
  EXPECT_EQ(zfx_last_failure(b)->file, ZFX_DATA_MAP);
  EXPECT_NE(failure_line(b).find("BASE.ZDA"), std::string::npos) << failure_line(b);
  // Nothing stays held: the audit runs again at once.
  ASSERT_EQ(zfx_check(b, nullptr, &r), ZFX_OK);
  EXPECT_EQ(r.problems, 0u);
  zfx_base_close(b);
}

// A base without its index, or without a status, is audited by name and
// not opened: nothing is created, and what is missing is the finding.
TEST_F(CheckTest, ABaseThatIsNotWholeIsAuditedWithoutCreatingFiles) {
  write_base(build_base(sample_messages()), base());
  ASSERT_EQ(unlink(file("ZID").c_str()), 0);
  base_files before = read_base_files(dir_);
  zfx_check_report r;
  ASSERT_EQ(zfx_check_base(base().c_str(), nullptr, nullptr, &r), ZFX_OK);
  EXPECT_EQ(first_difference(before, read_base_files(dir_)), "");
  ASSERT_EQ(r.finding_count, 1u);
  EXPECT_EQ(r.findings[0].kind, ZFX_FINDING_FILE_MISSING);
  EXPECT_EQ(r.findings[0].file, ZFX_INDEX_FILE);
  EXPECT_EQ(r.findings[0].repairable, 1);
  EXPECT_EQ(std::string(r.findings[0].text), base() + ".ZID is missing");
  zfx_check_release(&r);

  write_file(file("ZHD"), bytes(6, 0));
  ASSERT_EQ(zfx_check_base(base().c_str(), nullptr, nullptr, &r), ZFX_OK);
  ASSERT_EQ(r.finding_count, 2u);
  EXPECT_EQ(r.findings[0].kind, ZFX_FINDING_NO_STATUS);
  EXPECT_EQ(r.findings[0].offset, 6u);
  EXPECT_EQ(r.findings[1].repairable, 0);  // no rebuild of a base without a status
  EXPECT_EQ(r.repairable, 0u);
  zfx_check_release(&r);

  EXPECT_EQ(zfx_check_base(path("NONE").c_str(), nullptr, nullptr, &r), ZFX_E_NO_BASE);
  EXPECT_EQ(zfx_last_failure(nullptr)->operation, ZFX_OP_CHECK);
  EXPECT_EQ(zfx_last_failure(nullptr)->file, ZFX_HEADER_FILE);
  EXPECT_FALSE(file_exists(path("NONE.ZHD")));
  EXPECT_EQ(zfx_check(nullptr, nullptr, &r), ZFX_E_ARGUMENT);
}

}  // namespace
