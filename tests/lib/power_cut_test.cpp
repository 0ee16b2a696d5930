// Power cuts: what the disk holds afterwards (the test layer's model, with
// the platform layer's flushes), and adds and base creation cut at every
// change they make, each outcome tried with several subsets of what was not
// flushed. After a rebuild the base must be sound and hold every message
// whose add had returned, whole; a creation cut short leaves the old base or
// the new one, never a mix.
#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "base_check.h"
#include "platform/posix/syscalls.h"
#include "post_message.h"
#include "power_cut.h"
#include "sample_base.h"
#include "syscall_guard.h"
#include "zfx_test.h"

namespace {

// Under the sanitizers every run is several times slower: fewer points
// there, the breadth comes from the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned SUBSETS = 4;
constexpr long CUT_POINTS = 40;
#else
constexpr unsigned SUBSETS = 8;
constexpr long CUT_POINTS = 150;
#endif

class PowerCutTest : public BaseTest {
 protected:
  void TearDown() override {
    power_off();
    BaseTest::TearDown();
  }
};

// ---------------------------------------------------------------------------
// The model, through the platform layer's own calls.

TEST_F(PowerCutTest, WhatWasFlushedStaysAndTheRestIsKeptSectorBySector) {
  std::string name = path("F");
  write_file(name, bytes(1000, 'o'));
  power_trace t = power_run(0, [&] {
    zp_file* f = nullptr;
    ASSERT_EQ(zp_open(name.c_str(), ZP_DENY_NONE, &f), ZP_OK);
    zp_stream* s = zp_stream_attach(f);
    ASSERT_EQ(zp_stream_write(s, "AAAA", 1, 4), 4u);  // pending in the stream's buffer
    EXPECT_EQ(zp_stream_sync(s), 0);                  // written out, then on the disk
    EXPECT_EQ(zp_sync(f), 0);                         // nothing new: no system call
    std::string b(1500, 'B');                         // sectors 0 to 3, from offset 100
    EXPECT_EQ(zp_pwrite(f, b.data(), b.size(), 100), 1500);
    zp_stream_close(s);
  });
  unsigned syncs = 0;
  for (const power_event& e : t.events) syncs += e.kind == power_event::SYNC;
  EXPECT_EQ(syncs, 1u);

  // Nothing that was not flushed: the flushed bytes over the old ones.
  power_cut_apply(t, 0, 1);
  bytes want(1000, 'o');
  std::memcpy(want.data(), "AAAA", 4);
  EXPECT_EQ(read_file(name), want);
  // Everything, as a killed process leaves it.
  power_cut_apply(t, 1, 1);
  want.resize(1600, 'B');
  std::fill(want.begin() + 100, want.end(), 'B');
  EXPECT_EQ(read_file(name), want);

  // Torn: each sector wholly one way or the other, every mix seen.
  std::set<std::string> mixes;
  for (unsigned subset = 2; subset < 200; subset++) {
    power_cut_apply(t, subset, 7);
    bytes got = read_file(name);
    ASSERT_GE(got.size(), 1000u);
    std::string mix;
    for (size_t sector = 0; sector * 512 < got.size(); sector++) {
      size_t from = std::max<size_t>(sector * 512, 100), to = std::min<size_t>(sector * 512 + 512, got.size());
      bool all_new = true, all_old = true;
      for (size_t i = from; i < to; i++) {
        all_new &= got[i] == 'B';
        all_old &= got[i] == (i < 1000 ? 'o' : 0);
      }
      ASSERT_TRUE(all_new || all_old) << "sector " << sector << " holds a mix, subset " << subset;
      mix += all_new ? 'n' : 'o';
    }
    EXPECT_EQ(got[0], 'A');
    mixes.insert(mix + (got.size() == 1600 ? "+" : "="));
  }
  std::string seen;
  for (const std::string& m : mixes) seen += m + " ";
  EXPECT_TRUE(mixes.count("oo=") && mixes.count("nnnn+")) << seen;
  EXPECT_TRUE(mixes.count("nono+") || mixes.count("onon+") || mixes.count("nnoo+")) << "no torn write seen";
  // The write grew the file; the length alone can be kept, the bytes read as zeros.
  EXPECT_TRUE(mixes.count("oooo+")) << "no growth without its bytes: " << seen;
}

TEST_F(PowerCutTest, CreationsRemovalsAndSizeChangesKeepTheirOrder) {
  std::string old_name = path("OLD"), new_name = path("NEW"), cut_name = path("CUT");
  write_file(old_name, bytes(700, 'x'));
  write_file(cut_name, bytes(2000, 'c'));
  power_trace t = power_run(0, [&] {
    EXPECT_EQ(zp_delete(old_name.c_str()), 0);
    zp_file* f = nullptr;
    ASSERT_EQ(zp_open(new_name.c_str(), ZP_DENY_NONE, &f), ZP_OK);
    EXPECT_EQ(zp_pwrite(f, "new", 3, 0), 3);
    zp_close(f);
    ASSERT_EQ(zp_open(cut_name.c_str(), ZP_DENY_NONE, &f), ZP_OK);
    EXPECT_EQ(zp_set_size(f, 0), ZP_OK);
    EXPECT_EQ(zp_pwrite(f, "short", 5, 0), 5);
    zp_close(f);
  });
  power_cut_apply(t, 0, 1);
  EXPECT_EQ(read_file(old_name), bytes(700, 'x'));  // the removal was not kept
  EXPECT_FALSE(file_exists(new_name));              // nor the creation
  EXPECT_EQ(read_file(cut_name), bytes(2000, 'c'));
  power_cut_apply(t, 1, 1);
  EXPECT_FALSE(file_exists(old_name));
  EXPECT_EQ(read_file(new_name), bytes({'n', 'e', 'w'}));
  EXPECT_EQ(read_file(cut_name), bytes({'s', 'h', 'o', 'r', 't'}));
  for (unsigned subset = 2; subset < 100; subset++) {
    power_cut_apply(t, subset, 3);
    // The journal's order: a later record kept means every earlier one too.
    if (file_exists(new_name)) {
      EXPECT_FALSE(file_exists(old_name)) << subset;
    }
    bytes cut = read_file(cut_name);
    if (cut.size() < 2000) {
      EXPECT_FALSE(file_exists(old_name)) << subset;
      // Cut to nothing and written again: nothing of the old bytes.
      for (uint8_t b : cut) ASSERT_NE(b, 'c') << subset;
    }
  }
}

// A rename is a record of the journal like a creation: after the cut a file
// has its old name or its new one, never both or neither, and the file that
// a rename replaced is still there when the rename was not kept. A flush of
// the folder keeps every rename made before it.
TEST_F(PowerCutTest, RenamesKeepTheirPlaceInTheJournal) {
  std::string a = path("A"), b = path("B"), n = path("N");
  write_file(a, bytes(600, 'a'));
  write_file(b, bytes(700, 'b'));
  power_trace t = power_run(0, [&] {
    zp_file* f = nullptr;
    ASSERT_EQ(zp_open(n.c_str(), ZP_DENY_NONE, &f), ZP_OK);
    EXPECT_EQ(zp_pwrite(f, "new", 3, 0), 3);
    EXPECT_EQ(zp_sync(f), 0);
    zp_close(f);
    EXPECT_EQ(zp_rename(n.c_str(), a.c_str()), 0);  // replaces A
    EXPECT_EQ(zp_sync_folder(a.c_str()), 0);
    EXPECT_EQ(zp_rename(b.c_str(), a.c_str()), 0);  // replaces the new A; not flushed
  });
  const bytes fresh = {'n', 'e', 'w'};
  power_cut_apply(t, 0, 1);
  EXPECT_FALSE(file_exists(n));
  EXPECT_EQ(read_file(a), fresh);  // kept by the folder's flush
  EXPECT_EQ(read_file(b), bytes(700, 'b'));
  power_cut_apply(t, 1, 1);
  EXPECT_FALSE(file_exists(n));
  EXPECT_FALSE(file_exists(b));
  EXPECT_EQ(read_file(a), bytes(700, 'b'));
  std::set<bool> seen;
  for (unsigned subset = 2; subset < 60; subset++) {
    power_cut_apply(t, subset, 5);
    EXPECT_FALSE(file_exists(n)) << subset;
    bool moved = !file_exists(b);
    EXPECT_EQ(read_file(a), moved ? bytes(700, 'b') : fresh) << subset;
    seen.insert(moved);
  }
  EXPECT_EQ(seen.size(), 2u) << "the unflushed rename was always kept, or never";
}

// A header changed in place (as zfxutil delete marks one) is on the disk
// once zfx_sync has returned 0; it reports a flush that fails.
TEST_F(PowerCutTest, SyncPutsChangesInPlaceOnTheDisk) {
  EXPECT_EQ(zfx_sync(), 0);  // no base open: nothing to do
  bytes hdr = base_prefix(new_status());
  append(hdr, header_bytes(simple_header(1, "Ann", "Bob", "Hi")));
  write_file(file("ZHD"), hdr);
  power_trace t = power_run(0, [&] {
    ASSERT_EQ(zfx_open(0), 0);
    message m = {};
    m.index.header_offset = 32;
    ASSERT_EQ(zfx_getmsghdr(&m), 0);
    m.header.attr |= MSG_DELETED;
    ASSERT_EQ(zfx_writemsghdr(m), 0);
    EXPECT_EQ(zfx_sync(), 0);
    m.header.attr = 0;  // not flushed
    ASSERT_EQ(zfx_writemsghdr(m), 0);
    zfx_releasemsg(m);
  });
  power_cut_apply(t, 0, 1);
  EXPECT_EQ(get16(read_file(file("ZHD")), 32 + 10), MSG_DELETED);

  ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
  ASSERT_EQ(zp_stream_write(zfx_set.idx, "entry", 1, 5), 5u);
  {
    syscall_guard calls;
    zp_posix.sync = [](int) {
      errno = EIO;
      return -1;
    };
    EXPECT_EQ(zfx_sync(), ZFX_SYNC_FAILED);
  }
  EXPECT_EQ(zfx_sync(), ZFX_SYNC_OK);
}

// ---------------------------------------------------------------------------
// Adds cut at every change.

constexpr int ADDS = 12;

post_spec add_spec(int k) {
  post_spec p;
  p.from = "Poster " + std::to_string(k % 3);
  if (k % 4 == 1) p.from += std::string(300, 'p');  // the later fields' descriptors in a later sector
  p.to = k % 2 ? "All" : "Sysop";
  p.subject = "added " + std::to_string(k);
  p.body = sample_body(p.subject, static_cast<size_t>((k * 389) % 1400));
  if (k % 3 == 0) p.extra = std::string(200 + 40 * k, 'x');  // a header of two or three blocks
  if (k % 2 == 0) p.extra2 = "<" + std::to_string(k) + "@example.org>";
  p.index_time = 1800000000u + static_cast<uint32_t>(k);
  return p;
}

// The header fields of the added message k at offset, as composed: "" when
// they are, else what differs.
std::string header_differs(uint32_t offset, int k) {
  post_spec p = add_spec(k);
  std::vector<std::pair<uint16_t, std::string>> want = {{HF_FROM, p.from}, {HF_TO, p.to}, {HF_SUBJECT, p.subject}};
  if (!p.extra.empty()) want.push_back({0x77, p.extra});
  if (!p.extra2.empty()) want.push_back({0x78, p.extra2});
  if (zfx_open(0) != 0) return "the base does not open";
  message m = {};
  m.index.header_offset = offset;
  std::string diff;
  if (zfx_getmsghdr(&m) != 0) {
    diff = "its header does not read";
  } else if (m.header_field_count != want.size()) {
    diff = std::to_string(m.header_field_count) + " header fields";
  } else {
    for (size_t i = 0; i < want.size() && diff.empty(); i++) {
      std::string got(m.header_field_data[i], m.header_fields[i].length);
      if (m.header_fields[i].type != want[i].first || got != want[i].second) diff = "field " + std::to_string(i) + " differs";
    }
  }
  zfx_releasemsg(m);
  zfx_close();
  return diff;
}

// Where each add stands when the power goes.
enum add_state { NOT_BEGUN, UNDER_WAY, RETURNED };

// A used base: messages deleted and freed, so that adds take freed header
// and data blocks (first fit) as well as new ones at the ends. The subjects
// of the messages it keeps.
std::vector<std::string> make_used_base() {
  sample_options o;
  o.messages = 300;
  o.seed = 15;
  o.deleted_every = 0;
  o.stale = false;
  sample_base s = make_sample_base(o);
  EXPECT_TRUE(s.made) << s.error;
  EXPECT_EQ(zfx_open(0), 0);
  std::set<std::string> freed;
  for (uint32_t n : {3u, 4u, 5u, 17u, 30u, 31u, 44u, 102u, 103u, 200u}) {
    EXPECT_EQ(delete_and_free(n), "") << n;
    freed.insert(s.live[n - 1]);
  }
  zfx_close();
  std::vector<std::string> before;
  for (const std::string& subject : s.live) {
    if (!freed.count(subject)) before.push_back(subject);
  }
  return before;
}

// Cuts `adds` (which adds the ADDS messages of add_spec and keeps state)
// at many of its changes, each outcome with several subsets of what was not
// flushed: after a rebuild the base is sound, every message it had is
// there once, every add that returned is there whole, every add under way
// at most once and whole, and no later one.
void cut_adds_everywhere(const base_files& base, const std::string& dir, const std::vector<std::string>& before,
                         const std::function<void()>& adds, const add_state* state, const char* label) {
  power_trace whole = power_run(0, adds);
  long changes = whole.changes;
  ASSERT_GT(changes, 3 * ADDS);
  unsigned points = 0, outcomes = 0, sound = 0, torn_total = 0, under_way_kept = 0;
  std::map<std::string, int> added;
  for (int k = 0; k < ADDS; k++) added[add_spec(k).subject] = k;
  // The first few changes, the last few and every k-th.
  for (long cut : choose_points(changes, {.first = 5, .last = 5, .step_share = CUT_POINTS})) {
    write_base_files(dir, base);
    power_trace t = power_run(cut, adds);
    ASSERT_TRUE(t.cut) << "cut " << cut;
    points++;
    std::string under_way;
    for (int k = 0; k < ADDS; k++) {
      if (state[k] == UNDER_WAY) under_way += " " + std::to_string(k);
    }
    for (unsigned subset = 0; subset < SUBSETS; subset++) {
      uint64_t seed = static_cast<uint64_t>(cut);
      power_outcome po = power_cut_apply(t, subset, seed);
      std::string what = "cut at change " + std::to_string(cut) + " of " + std::to_string(changes) + ", adds" +
                         under_way + " under way; " + power_describe(po, subset, seed);
      outcomes++;
      torn_total += po.writes_torn;
      run_result rebuilt = run_reknit({"BASE"}, dir);
      ASSERT_EQ(rebuilt.status, 0) << what << "\n" << rebuilt.out;
      check_options c;
      c.rebuilt = true;
      base_report r = check_base(c);
      EXPECT_TRUE(r.ok()) << what << "\n" << r.summary();
      std::map<std::string, int> found;
      for (const checked_message& m : r.messages) found[m.subject]++;
      bool all = r.ok();
      for (const std::string& subject : before) {
        EXPECT_EQ(found[subject], 1) << what << ": " << subject;
        all &= found[subject] == 1;
      }
      size_t expected_count = before.size();
      for (int k = 0; k < ADDS; k++) {
        const std::string subject = add_spec(k).subject;
        int want = state[k] == RETURNED ? 1 : 0;
        if (state[k] == UNDER_WAY) {
          EXPECT_LE(found[subject], 1) << what;
          under_way_kept += found[subject];
          want = found[subject];
        }
        EXPECT_EQ(found[subject], want) << what << ": " << subject;
        all &= found[subject] == want;
        expected_count += static_cast<size_t>(want);
      }
      // Every message kept has its body whole, where its header says, and
      // an added one its header as composed.
      bytes data = read_file(dir + "/BASE.ZDT");
      for (const checked_message& m : r.messages) {
        if (added.count(m.subject)) {
          std::string diff = header_differs(m.header_offset, added[m.subject]);
          EXPECT_EQ(diff, "") << what << ": the header of " << m.subject;
          all &= diff.empty();
        }
        bool whole_body = uint64_t{m.data_offset} + m.data_length <= data.size() &&
                          std::string(data.begin() + m.data_offset, data.begin() + m.data_offset + m.data_length) ==
                              sample_body(m.subject, m.data_length);
        EXPECT_TRUE(whole_body) << what << ": the body of " << m.subject;
        all &= whole_body;
      }
      EXPECT_EQ(r.messages.size(), expected_count) << what;
      sound += all;
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("power cuts during %s: %d adds (%ld changes in all) on a base of %zu messages with freed blocks\n"
              "  cut points: %u, subsets tried: %u (%u writes torn), adds under way kept: %u\n"
              "  sound after a rebuild with every returned add whole: %u of %u\n",
              label, ADDS, changes, before.size(), points, outcomes, torn_total, under_way_kept, sound, outcomes);
  EXPECT_EQ(sound, outcomes);
}

TEST_F(PowerCutTest, AnAddThatReturnedIsKeptWholeAfterACutAnywhere) {
  std::vector<std::string> before = make_used_base();
  ASSERT_FALSE(HasFailure());
  base_files base = read_base_files(dir_);
  add_state state[ADDS];
  auto adds = [&] {
    std::fill(state, state + ADDS, NOT_BEGUN);
    if (zfx_open(0) != 0) return;
    for (int k = 0; k < ADDS; k++) {
      state[k] = UNDER_WAY;
      post_outcome got = post_message(add_spec(k), 0);
      if (power_now().cut) return;
      state[k] = RETURNED;
      ASSERT_EQ(got.stage, POST_DONE) << k;
    }
  };
  cut_adds_everywhere(base, dir_, before, adds, state, "adds");
}

// The records of add_spec(k), composed as post_message composes them.
struct composed_adds {
  message m[ADDS] = {};
  std::vector<post_spec> specs;
  const void* body[ADDS] = {};
  const void* const* data[ADDS] = {};
  composed_adds() {
    for (int k = 0; k < ADDS; k++) {
      specs.push_back(add_spec(k));
      const post_spec& p = specs.back();
      zfx_newmsg(&m[k], p.index_time);
      std::vector<std::pair<uint16_t, const std::string*>> fields = {
          {HF_FROM, &p.from}, {HF_TO, &p.to}, {HF_SUBJECT, &p.subject}, {0x77, &p.extra}, {0x78, &p.extra2}};
      for (const auto& [type, text] : fields) {
        if (!text->empty()) zfx_addhfield(&m[k], type, static_cast<uint16_t>(text->size()), text->data());
      }
      if (!p.body.empty()) zfx_adddfield(&m[k], 0, static_cast<uint32_t>(p.body.size()));
    }
    for (int k = 0; k < ADDS; k++) {
      body[k] = specs[k].body.data();
      data[k] = &body[k];
    }
  }
  ~composed_adds() {
    for (message& x : m) zfx_releasemsg(x);
  }
};

// The same adds in batches (of 1, 4 and 7 messages) through a handle: a
// batch that returned is whole, each message of the batch under way is
// whole or absent.
TEST_F(PowerCutTest, ABatchThatReturnedIsKeptWholeAndTheOneUnderWayMessageByMessage) {
  std::vector<std::string> before = make_used_base();
  ASSERT_FALSE(HasFailure());
  base_files files = read_base_files(dir_);
  add_state state[ADDS];
  const int batches[] = {0, 1, 5, ADDS};
  auto adds = [&] {
    std::fill(state, state + ADDS, NOT_BEGUN);
    composed_adds c;
    zfx_base* h = nullptr;
    if (zfx_base_open(base().c_str(), nullptr, &h) != ZFX_OK) return;
    for (int i = 0; i + 1 < static_cast<int>(std::size(batches)); i++) {
      int from = batches[i], to = batches[i + 1];
      std::fill(state + from, state + to, UNDER_WAY);
      size_t posted = 0;
      int16_t r = zfx_post_records(h, c.m + from, c.data + from, static_cast<size_t>(to - from), nullptr, &posted);
      if (power_now().cut) break;
      ASSERT_EQ(r, ZFX_OK) << from;
      ASSERT_EQ(posted, static_cast<size_t>(to - from));
      std::fill(state + from, state + to, RETURNED);
    }
    zfx_base_close(h);
  };
  cut_adds_everywhere(files, dir_, before, adds, state, "batches");
}

// A base created anew over an old one, cut anywhere: after a rebuild, the
// old messages, every one with its body, or the new empty base with its
// own settings (never old headers whose data is gone, nor an emptied base
// that still has the old settings).
TEST_F(PowerCutTest, ACreationCutAnywhereLeavesTheOldBaseOrTheNew) {
  sample_options o;
  o.messages = 40;
  o.seed = 21;
  o.stale = false;
  sample_base s = make_sample_base(o);
  ASSERT_TRUE(s.made) << s.error;
  ASSERT_EQ(zfx_open(0), 0);
  ASSERT_EQ(zfx_addhistory(10, 1234, 0), 0);
  zfx_close();
  base_files base = read_base_files(dir_);
  auto create = [&] {
    if (zfx_open(0) == 0) zfx_initbase(5, 6, 7, STATUS_APPEND_ONLY, 0);
  };
  long changes = power_run(0, create).changes;
  unsigned outcomes = 0, old_kept = 0, emptied = 0;
  for (long cut = 1; cut <= changes; cut++) {
    write_base_files(dir_, base);
    power_trace t = power_run(cut, create);
    ASSERT_TRUE(t.cut);
    for (unsigned subset = 0; subset < 5 * SUBSETS; subset++) {
      power_outcome po = power_cut_apply(t, subset, static_cast<uint64_t>(cut));
      std::string what = "cut at change " + std::to_string(cut) + " of " + std::to_string(changes) + "; " +
                         power_describe(po, subset, static_cast<uint64_t>(cut));
      outcomes++;
      ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0) << what;
      check_options c;
      c.rebuilt = true;
      base_report r = check_base(c);
      EXPECT_TRUE(r.ok()) << what << "\n" << r.summary();
      std::vector<std::string> subjects;
      for (const checked_message& m : r.messages) subjects.push_back(m.subject);
      if (subjects.empty()) {
        const base_status& st = r.status;
        EXPECT_TRUE(st.setting_a == 5 && st.setting_b == 6 && st.setting_c == 7 && st.attributes == STATUS_APPEND_ONLY)
            << what << ": an empty base with the old settings";
        emptied++;
        continue;
      }
      EXPECT_EQ(subjects, s.live) << what;
      bytes data = read_file(file("ZDT"));
      for (const checked_message& m : r.messages) {
        EXPECT_TRUE(uint64_t{m.data_offset} + m.data_length <= data.size() &&
                    std::string(data.begin() + m.data_offset, data.begin() + m.data_offset + m.data_length) ==
                        sample_body(m.subject, m.data_length))
            << what << ": the body of " << m.subject;
      }
      old_kept++;
      if (HasFailure()) return;
    }
  }
  std::printf("power cuts while a base is created anew: %ld cut points, %u subsets tried:\n"
              "  the old base kept whole in %u, the new empty base in %u\n",
              changes, outcomes, old_kept, emptied);
  EXPECT_GT(old_kept, 0u);
  EXPECT_GT(emptied, 0u);
}

// The space an add takes can hold the header of a deleted message whose
// fields run on into the sectors the new header overwrites: cut while the
// new header is only partly on the disk, that old header must not read with
// the new bytes as its field lengths, or the rebuild steps over the live
// headers after it.
TEST_F(PowerCutTest, AnAddOverADeletedHeaderKeepsTheHeadersAfterIt) {
  // The new header runs on into the old one's second sector, or lies
  // within the first sector while its zero fill reaches over the old
  // header's last field descriptor in the second.
  struct row {
    size_t old_extra;  // the deleted header's field before its last one
    size_t extra;      // the new header's field, if any
  };
  for (const row& w : {row{300, 360}, row{130, 0}}) {
    SCOPED_TRACE("a new header with a field of " + std::to_string(w.extra) + " bytes");
    size_t extra = w.extra;
    header_spec deleted = simple_header(2, "Old", "Gone", "Deleted");
    deleted.attr = MSG_DELETED;
    deleted.fields.push_back({0x77, std::string(w.old_extra, 'o')});
    deleted.fields.push_back({0x78, "tail field"});  // its descriptor in the header's second sector
    bytes headers = header_bytes(simple_header(1, "First", "All", "Live 0"));
    append(headers, header_bytes(deleted));
    bytes map = {1, 0, 0};
    std::vector<std::string> live = {"Live 0"};
    for (int i = 1; i <= 150; i++) {
      live.push_back("Live " + std::to_string(i));
      append(headers, header_bytes(simple_header(2 + i, "Later", "All", live.back())));
      map.push_back(1);
    }
    bytes hdr = base_prefix(new_status());
    append(hdr, headers);
    write_file(file("ZHD"), hdr);
    write_file(file("ZHA"), map);
    base_files base = read_base_files(dir_);

    auto add = [&] {
      if (zfx_open(0) != 0) return;
      message m;
      zfx_newmsg(&m, 0);
      zfx_addhfield(&m, HF_FROM, 3, "New");
      zfx_addhfield(&m, HF_TO, 3, "All");
      zfx_addhfield(&m, HF_SUBJECT, 5, "Added");
      std::string text(extra, 'y');  // where the old header's next descriptor lay
      if (extra) zfx_addhfield(&m, 0x77, static_cast<uint16_t>(text.size()), text.data());
      base_status st;
      int16_t r = zfx_addmsg(&m, &st, STORE_FIRST_FIT, 0);
      if (!power_now().cut) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(m.index.header_offset, 288u);  // the deleted header's space
      }
      zfx_releasemsg(m);
    };
    long changes = power_run(0, add).changes;
    unsigned outcomes = 0, sound = 0;
    for (long cut = 1; cut <= changes; cut++) {
      write_base_files(dir_, base);
      power_trace t = power_run(cut, add);
      ASSERT_TRUE(t.cut);
      for (unsigned subset = 0; subset < 5 * SUBSETS; subset++) {
        power_outcome po = power_cut_apply(t, subset, static_cast<uint64_t>(cut));
        std::string what = "cut at change " + std::to_string(cut) + " of " + std::to_string(changes) + "; " +
                           power_describe(po, subset, static_cast<uint64_t>(cut));
        outcomes++;
        ASSERT_EQ(run_reknit({"BASE"}, dir_).status, 0) << what;
        check_options c;
        c.rebuilt = true;
        base_report r = check_base(c);
        std::vector<std::string> subjects;
        for (const checked_message& m : r.messages) {
          if (m.subject != "Added") subjects.push_back(m.subject);
        }
        EXPECT_TRUE(r.ok()) << what << "\n" << r.summary();
        EXPECT_EQ(subjects, live) << what;
        sound += r.ok() && subjects == live;
        if (HasFailure()) return;
      }
    }
    std::printf("power cuts during an add over a deleted header (a field of %zu bytes): %ld cut points, %u subsets "
                "tried, sound: %u of %u\n",
                extra, changes, outcomes, sound, outcomes);
  }
}

}  // namespace
#endif
