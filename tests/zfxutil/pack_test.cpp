// zfxutil pack: every live message kept once, in the order of its old number
// and numbered anew, its header and body byte for byte; nothing else left in
// the files; the index keyed as before; refused while another program has
// the base open, and for bad input, changing nothing. Kills and power cuts
// are pack_cut_test's.
#include <signal.h>
#include <sys/stat.h>

#include "base_check.h"
#include "built_base.h"
#include "number_map.h"
#include "pack_bases.h"
#include "platform/posix/syscalls.h"
#include "zfxutil_test.h"

namespace {

class PackCommandTest : public BaseTest {
 protected:
  run_result pack(const std::vector<std::string>& more = {}) {
    std::vector<std::string> a = {"pack", "BASE", "--wait", "0"};
    a.insert(a.end(), more.begin(), more.end());
    return run_zfxutil(a, dir_);
  }
  uint64_t sizes_of_the_files() {
    uint64_t n = 0;
    for (const auto& [exists, content] : read_base_files(dir_)) n += content.size();
    return n;
  }
  // The base as check_base finds it, with its subjects.
  std::vector<std::string> subjects(bool mail = false) {
    check_options c;
    c.rebuilt = true;
    c.mail_mode = mail;
    base_report r = check_base(c);
    EXPECT_TRUE(r.ok()) << r.summary();
    std::vector<std::string> s;
    for (const checked_message& m : r.messages) s.push_back(m.subject);
    return s;
  }
  // The base's files as reknit, then a second pack, leave them: each must
  // change nothing. "" or what changed.
  std::string rebuilds_and_packs_to_itself() {
    folder packed = snapshot(dir_);
    put_folder(path("again"), packed);
    if (run_reknit({"BASE"}, path("again")).status != 0) return "reknit failed";
    if (snapshot(path("again")) != packed) return "reknit changed the packed base";
    run_result r = run_zfxutil({"pack", "BASE"}, path("again"));
    if (r.status != 0 || last_line(r.out) != "0 bytes reclaimed") return "a second pack said: " + r.out + r.err;
    if (snapshot(path("again")) != packed) return "a second pack changed the packed base";
    return "";
  }
};

TEST_F(PackCommandTest, EveryLiveMessageIsKeptOnceInNumberOrderByteForByte) {
  ASSERT_EQ(make_used_base(150, 5), "");
  std::vector<carried> want = in_number_order(carried_messages());
  ASSERT_GT(want.size(), 100u);
  uint64_t before = sizes_of_the_files();
  folder names_before = snapshot(dir_);

  run_result r = pack({"--number-map", path("map.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  uint64_t after = sizes_of_the_files();
  EXPECT_EQ(last_line(r.out), std::to_string(before - after) + " bytes reclaimed") << r.out;
  EXPECT_TRUE(contains(r.out, "packed " + std::string("BASE") + ": " + std::to_string(want.size()) + " messages"))
      << r.out;

  std::vector<carried> got = carried_messages();
  ASSERT_EQ(got.size(), want.size());
  for (size_t k = 0; k < got.size(); k++) {
    EXPECT_EQ(got[k].number, k + 1);
    EXPECT_TRUE(got[k] == want[k]) << "message " << k + 1 << " (" << want[k].number << " before) differs";
  }
  // The late posts went into freed blocks early in the file; their numbers
  // put them last.
  std::vector<std::string> s = subjects();
  ASSERT_EQ(s.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(s.end() - 3, s.end()),
            (std::vector<std::string>{"posted late 0", "posted late 1", "posted late 2"}));

  // Nothing but the messages: headers back to back, bodies after one another.
  uint64_t headers = 0, data = 0;
  for (const carried& c : want) {
    headers += zfx_blockround(c.header.size());
    data += zfx_blockround(c.body.size());
  }
  EXPECT_EQ(static_cast<uint64_t>(file_size(file("ZHD"))), ZFX_STATUS_REGION_LEN + headers);
  EXPECT_EQ(static_cast<uint64_t>(file_size(file("ZDT"))), data);
  EXPECT_EQ(static_cast<uint64_t>(file_size(file("ZID"))), want.size() * ZFX_INDEX_ENTRY_LEN);

  std::vector<number_pair> pairs;
  ASSERT_EQ(read_number_map(path("map.txt"), &pairs), "");
  ASSERT_EQ(pairs.size(), want.size());
  for (size_t k = 0; k < pairs.size(); k++) {
    EXPECT_EQ(pairs[k].old_number, want[k].number);
    EXPECT_EQ(pairs[k].new_number, k + 1);
  }
  std::remove(path("map.txt").c_str());

  // The same files as before, no file of the switch left over.
  folder names_after = snapshot(dir_);
  for (const auto& [name, content] : names_before) EXPECT_TRUE(names_after.count(name)) << name;
  EXPECT_EQ(names_after.size(), names_before.size());
  run_result audit = run_zfxutil({"check", "BASE"}, dir_);
  EXPECT_EQ(audit.status, 0) << audit.out;
  EXPECT_EQ(rebuilds_and_packs_to_itself(), "");
}

// Built byte by byte: two messages of one old number (file order decides),
// two headers that share their data (one copy is kept, counted twice), data
// fields that reach past their run, a message without data, a deleted one
// and free blocks in between.
TEST_F(PackCommandTest, TiesSharedDataAndOddDataFieldsAreCarried) {
  bytes zhd = base_prefix(new_status()), zdt;
  for (int i = 0; i < 3000; i++) zdt.push_back(static_cast<uint8_t>(i * 7 + i / 256));
  auto add = [&](uint32_t number, const std::string& subject, uint32_t data_offset, std::vector<uint32_t> lengths,
                 uint16_t attr = 0) {
    header_spec h = simple_header(number, "From " + subject, "All", subject);
    h.data_offset = data_offset;
    h.data_lengths = lengths;
    h.attr = attr;
    h.index_time = 1700000000u + number;
    append(zhd, header_bytes(h));
  };
  add(7, "first seven", 0, {300});
  zhd.resize(zhd.size() + 512, 0);  // free blocks
  add(3, "three", 0, {300});        // the same data as "first seven"
  add(9, "deleted", 1024, {100}, MSG_DELETED);
  add(7, "second seven", 1024, {50, 60});
  add(1, "no data", 2048, {});
  add(5, "reaching past its run", 1536, {100, 100});
  size_t last = zhd.size() - 256;  // its second data field lies at 400, not 100
  set32(zhd, last + ZFX_MSG_HEADER_LEN + ZFX_DATA_FIELD_LEN + 2, 400);
  write_file(file("ZHD"), zhd);
  write_file(file("ZDT"), zdt);
  write_file(file("ZID"), {});
  std::vector<carried> want = in_number_order(carried_messages());
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(want[4].body.size(), 110u);

  run_result r = pack();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "left out: 1 deleted, 2 blocks holding no readable header")) << r.out;
  std::vector<carried> got = carried_messages();
  ASSERT_EQ(got.size(), 5u);
  for (size_t k = 0; k < 5; k++) EXPECT_TRUE(got[k] == want[k]) << k;
  EXPECT_EQ(subjects(), (std::vector<std::string>{"no data", "three", "reaching past its run", "first seven",
                                                  "second seven"}));
  // "three" and "first seven" share two blocks; "reaching past its run"
  // takes the two blocks its fields reach (one of them counted, as a
  // rebuild counts its run of 200 bytes); "second seven" one. No data: no
  // block, and the data offset it had.
  bytes hdr = read_file(file("ZHD"));
  EXPECT_EQ(get32(hdr, 32 + 64), 2048u);
  EXPECT_EQ(get32(hdr, 32 + 256 + 64), 0u);
  EXPECT_EQ(get32(hdr, 32 + 512 + 64), 512u);
  EXPECT_EQ(get32(hdr, 32 + 768 + 64), 0u);
  EXPECT_EQ(get32(hdr, 32 + 1024 + 64), 1024u);
  EXPECT_EQ(file_size(file("ZDT")), 1280);
  EXPECT_EQ(read_file(file("ZDA")), (bytes{2, 0, 2, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(run_zfxutil({"check", "BASE"}, dir_).status, 0);
  EXPECT_EQ(rebuilds_and_packs_to_itself(), "");
}

// A small base can take more bytes packed than before (a body of a few
// bytes gets its whole block, the maps are made as a rebuild makes them):
// pack says how many more, never a negative reclaim; one message, one
// block are said so.
TEST_F(PackCommandTest, ASmallBaseThatGrowsSaysByHowMuch) {
  ASSERT_EQ(run_zfxutil({"create", "BASE"}, dir_).status, 0);
  ASSERT_EQ(run_zfxutil({"post", "BASE", "--from", "A", "--to", "B", "--subject", "s"}, dir_, "hi\n").status, 0);
  uint64_t before = sizes_of_the_files();
  run_result r = pack();
  ASSERT_EQ(r.status, 0) << r.err;
  uint64_t after = sizes_of_the_files();
  ASSERT_GT(after, before);
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "packed BASE: 1 message, numbered 1 (sub-board keys); left out: 0 deleted, 0 blocks holding "
                           "no readable header");
  EXPECT_TRUE(contains(r.out, "  BASE.ZDT                    3 -> 256 bytes\n")) << r.out;
  EXPECT_EQ(lines.back(), std::to_string(after - before) + " bytes more after packing");

  // A block that holds no header, after it: left out, and reclaimed.
  bytes zhd = read_file(file("ZHD"));
  zhd.resize(zhd.size() + HEADER_BLOCK_LEN, 0);
  write_file(file("ZHD"), zhd);
  before = sizes_of_the_files();
  r = pack();
  ASSERT_EQ(r.status, 0) << r.err;
  lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(contains(lines.front(), "left out: 0 deleted, 1 block holding no readable header")) << r.out;
  EXPECT_EQ(lines.back(), std::to_string(before - sizes_of_the_files()) + " bytes reclaimed");
  EXPECT_EQ(rebuilds_and_packs_to_itself(), "");
}

TEST_F(PackCommandTest, TheIndexIsKeyedAsItWasUnlessTold) {
  sample_options o;
  o.messages = 40;
  o.stale = false;
  o.deleted_every = 0;
  o.mail_mode = true;
  ASSERT_TRUE(make_sample_base(o).made);
  folder mail_base = snapshot(dir_);
  auto restore = [&] { put_folder(dir_, mail_base); };
  ASSERT_EQ(pack().status, 0);
  subjects(true);  // sound with mail keys

  // One entry with the keys of a sub-board, the others a mail base's: pack
  // cannot tell and asks.
  restore();
  bytes zid = read_file(file("ZID")), zhd = read_file(file("ZHD"));
  message m = {};
  m.index.header_offset = get32(zid, 8);
  ASSERT_EQ(zfx_open(0), 0);
  ASSERT_EQ(zfx_getmsghdr(&m), 0);
  zfx_indexkeys(&m, ZFX_KEYS_BOARD);
  zfx_releasemsg(m);
  zfx_close();
  set16(zid, 0, m.index.to_key);
  set16(zid, 2, m.index.from_key);
  write_file(file("ZID"), zid);
  folder mixed = snapshot(dir_);
  run_result r = pack();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "the keys of a sub-board (1 entry) and of a mail base (39): say --board or --mail"))
      << r.err;
  EXPECT_EQ(snapshot(dir_), mixed);
  ASSERT_EQ(pack({"--mail"}).status, 0);
  subjects(true);
  restore();
  ASSERT_EQ(pack({"--board"}).status, 0);
  subjects(false);

  // An index that tells nothing (empty): the keys of a sub-board, as reknit.
  restore();
  write_file(file("ZID"), {});
  ASSERT_EQ(pack().status, 0);
  subjects(false);
}

TEST_F(PackCommandTest, AnAppendOnlyBaseKeepsNoMaps) {
  sample_options o;
  o.messages = 30;
  o.attributes = STATUS_APPEND_ONLY;
  sample_base s = make_sample_base(o);
  ASSERT_TRUE(s.made);
  write_file(file("ZHA"), {1, 2, 3});  // a stale map: nobody's to change
  bytes zda = read_file(file("ZDA"));
  std::vector<carried> want = in_number_order(carried_messages());
  run_result r = pack();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out, ".ZDA")) << r.out;
  EXPECT_EQ(read_file(file("ZDA")), zda);
  EXPECT_EQ(read_file(file("ZHA")), bytes({1, 2, 3}));
  EXPECT_TRUE(carried_messages() == want);
  EXPECT_EQ(run_zfxutil({"check", "BASE"}, dir_).status, 0);
  EXPECT_EQ(rebuilds_and_packs_to_itself(), "");
}

// Another process holds the base (as a board does, with its status lock,
// holding a map, or packing it itself): pack says so on one line, exits 1
// and changes nothing.
TEST_F(PackCommandTest, RefusedWhileAnotherProgramHasTheBaseOpen) {
  ASSERT_EQ(make_used_base(30, 2), "");
  struct row {
    const char* what;
    std::function<holder()> hold;
    const char* says;
  } rows[] = {
      {"the base open", [&] { return hold_open_elsewhere(file("ZHD"), ZP_DENY_NONE); }, "pack needs the base to itself"},
      {"the index open", [&] { return hold_open_elsewhere(file("ZID"), ZP_DENY_NONE); }, "pack needs the base to itself"},
      {"the status locked", [] { return hold_status_elsewhere(); }, "pack needs the base to itself"},
      {"the data map held", [&] { return hold_open_elsewhere(file("ZDA"), ZP_DENY_RW); }, "BASE.ZDA is in use"},
      {"the base open alone",
       [] { return start_holder([] { ASSERT_EQ(zfx_open_alone(0), ZFX_ALONE_OK); }); },
       "pack needs the base to itself"},
  };
  folder before = snapshot(dir_);
  for (const row& w : rows) {
    holder h = w.hold();
    run_result r = pack();
    release(h);
    EXPECT_EQ(r.status, 1) << w.what;
    EXPECT_TRUE(contains(r.err, w.says)) << w.what << ": " << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << w.what << ": " << r.err;
    EXPECT_EQ(snapshot(dir_), before) << w.what;
  }
  EXPECT_EQ(pack().status, 0);
}

TEST_F(PackCommandTest, BadInputGetsOneLineAndChangesNothing) {
  struct row {
    const char* what;
    std::function<void()> setup;  // after a used base is made
    std::vector<std::string> more;
    int status;
    const char* says;
  } rows[] = {
      {"no base", [&] { for (const std::string& e : base_extensions()) unlink(file(e.c_str()).c_str()); }, {}, 2,
       "no message base"},
      {"not a base", [&] { write_file(file("ZHD"), bytes(64, 'x')); }, {}, 2, "is not a message base"},
      {"no status",
       [&] {
         bytes h = base_prefix(new_status());
         h.resize(16);
         write_file(file("ZHD"), h);
       },
       {}, 2, "holds no status"},
      {"index missing", [&] { unlink(file("ZID").c_str()); }, {}, 2, "BASE.ZID is missing"},
      {"headers inside the status region",
       [&] {
         bytes h = read_file(file("ZHD"));
         set32(h, 16, 16);
         write_file(file("ZHD"), h);
       },
       {}, 1, "inside the status region"},
      {"data past the end", [&] { truncate(file("ZDT").c_str(), file_size(file("ZDT")) / 2); }, {}, 1,
       "past the end of the data file"},
      {"number map nowhere", [] {}, {"--number-map", "no/such/folder/map"}, 2, "cannot write the number map"},
      {"number map over the base", [] {}, {"--number-map", "BASE.ZID"}, 2, "would overwrite a file of the base"},
      {"number map over the base in other letters", [] {}, {"--number-map", "base.zhd"}, 2,
       "would overwrite a file of the base"},
      {"number map over a new file", [] {}, {"--number-map", "BASE.~HD"}, 2, "would overwrite a file of the base"},
      {"number map over the journal", [] {}, {"--number-map", "./BASE.~sw"}, 2, "would overwrite a file of the base"},
      {"both key kinds", [] {}, {"--mail", "--board"}, 2, "exclude each other"},
      {"two bases", [] {}, {"OTHER"}, 2, "usage: zfxutil pack BASE"},
      {"an unknown option", [] {}, {"--keep-order"}, 2, "unknown option"},
  };
  for (const row& w : rows) {
    for (const std::string& e : base_extensions()) unlink(file(e.c_str()).c_str());
    ASSERT_EQ(make_used_base(20, 3), "") << w.what;
    w.setup();
    folder before = snapshot(dir_);
    run_result r = pack(w.more);
    EXPECT_EQ(r.status, w.status) << w.what << ": " << r.err;
    EXPECT_TRUE(contains(r.err, w.says)) << w.what << ": " << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << w.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << w.what;
    EXPECT_EQ(snapshot(dir_), before) << w.what;
  }
}

// A pack killed in the middle of its switch: every other command (and
// reknit) is refused the base and changes nothing; the next pack finishes
// the switch, and the number map that the killed run wrote before it is
// the one that goes with the base.
TEST_F(PackCommandTest, APackCutShortIsFinishedByTheNextOneAndKeepsOthersOut) {
  ASSERT_EQ(make_used_base(40, 4), "");
  copy_folder(dir_, path("ref"));
  ASSERT_EQ(run_zfxutil({"pack", "BASE", "--number-map", "MAP"}, path("ref")).status, 0);
  int status = in_child([&] {
    zp_posix.rename = [](const char* from, const char* to) {
      static int renames = 0;
      if (++renames == 3) kill(getpid(), SIGKILL);
      return zp_posix_defaults.rename(from, to);
    };
    return zfxutil_here(pack_command, {base(), "--number-map", path("MAP"), "--wait", "0"});
  });
  ASSERT_EQ(status, 128 + SIGKILL);
  bytes journal = read_file(path("BASE.~SW"));
  EXPECT_EQ(std::string(journal.begin(), journal.end()), "zfx switch\nfiles ZDT ZID ZDA ZHA ZHD\ncheck 29097\n");

  folder cut_short = snapshot(dir_);
  run_result r = run_zfxutil({"list", "BASE"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil list: a pack of BASE is under way or was cut short: run 'zfxutil pack BASE' to finish it\n");
  EXPECT_EQ(run_reknit({"BASE"}, dir_).status, 1);
  EXPECT_EQ(snapshot(dir_), cut_short);

  r = pack({"--number-map", "MAP"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "finished the switch of a pack that was cut short: BASE is packed")) << r.out;
  EXPECT_EQ(snapshot(dir_), snapshot(path("ref")));
  r = run_zfxutil({"list", "BASE"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PackCommandTest, HelpDescribesTheCommand) {
  run_result r = run_zfxutil({"pack", "--help"}, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "usage: zfxutil pack BASE [--number-map FILE]")) << r.out;
  EXPECT_TRUE(contains(r.out, "run pack again")) << r.out;
  r = run_zfxutil({"--help"}, dir_);
  EXPECT_TRUE(contains(r.out, "  pack ")) << r.out;
}

}  // namespace
