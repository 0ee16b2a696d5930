// zfxutil's command line: help, usage errors, the reading commands'
// refusals, each a single line on standard error, and counts of one said
// as one.
#include <algorithm>

#include "built_base.h"
#include "zfxutil_test.h"

namespace {

// The tests run zfxutil with dir_ as its folder and compare status, standard output and standard
// error, mostly to the letter, so a change of wording in the tool has to be repeated here. Status
// 2 stands for wrong arguments or a base that cannot be used at all, status 1 for a command that
// found its base but could not do all it was asked.
class CommandLineTest : public BaseTest {};

TEST_F(CommandLineTest, HelpForEveryCommand) {
  run_result r = run_zfxutil({"--help"}, dir_);
  EXPECT_EQ(r.status, 0);
  for (const char* c : {"create", "post", "import", "list", "read", "export", "info", "delete", "backup", "check"}) {
    // The two spaces in front and the one behind match the command as an entry in the list, not as
    // a word inside some description.
    EXPECT_TRUE(contains(r.out, std::string("  ") + c + " ")) << c;
    run_result h = run_zfxutil({c, "--help"}, dir_);
    EXPECT_EQ(h.status, 0) << c;
    // rfind with position 0 can match only at the very start, so this tests a prefix.
    EXPECT_EQ(h.out.rfind(std::string("usage: zfxutil ") + c + " BASE", 0), 0u) << h.out;
    EXPECT_TRUE(contains(h.out, "--wait SECONDS")) << c;
    EXPECT_EQ(h.err, "");
  }
  // Without any argument the usage text goes to standard error with status 2, whereas help that
  // was asked for goes to standard output with status 0.
  r = run_zfxutil({}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "usage: zfxutil COMMAND BASE [options]"));
}

TEST_F(CommandLineTest, UsageErrors) {
  const std::string LIST_USAGE = "zfxutil list BASE [NUMBERS] [--from TEXT] [--to TEXT] [--since DATE] [--json]";
  struct usage_case {
    std::vector<std::string> args;
    std::string error;
  };
  // None of the bases named here exists, so these errors also show that the arguments are judged
  // before a base is looked for. "-1" appears twice because it is taken for an option until "--"
  // ends the options; only then is it judged as a message number.
  const std::vector<usage_case> cases = {
      {{"frob", "BASE"}, "zfxutil: unknown command 'frob' (see zfxutil --help)\n"},
      {{"list"}, "zfxutil list: usage: " + LIST_USAGE + " (see zfxutil list --help)\n"},
      {{"list", "A", "1", "2"}, "zfxutil list: usage: " + LIST_USAGE + " (see zfxutil list --help)\n"},
      {{"list", "A", "B"}, "zfxutil list: 'B' is not a number range (N, N-M or N-, numbers from 1, M not below N)\n"},
      {{"list", "A", "5-4"}, "zfxutil list: '5-4' is not a number range (N, N-M or N-, numbers from 1, M not below N)\n"},
      {{"list", "A", "--since", "2026-02-30"},
       "zfxutil list: --since takes a date in UTC (2026-12-22, 2026-12-22 13:20 or 2026-12-22T13:20:00), not "
       "'2026-02-30'\n"},
      {{"export", "A", "--format", "csv"}, "zfxutil export: --format takes jsonl or mbox, not 'csv'\n"},
      {{"import", "A", "--format=json"}, "zfxutil import: --format takes jsonl or mbox, not 'json'\n"},
      {{"info", "A", "B"}, "zfxutil info: usage: zfxutil info BASE [--json] (see zfxutil info --help)\n"},
      {{"list", "BASE", "-j"}, "zfxutil list: unknown option '-j' (see zfxutil list --help)\n"},
      {{"list", "BASE", "--json=yes"}, "zfxutil list: option '--json' takes no value\n"},
      {{"list", "BASE", "--wait", "soon"}, "zfxutil list: --wait takes a number of seconds from 0 to 32767, not 'soon'\n"},
      {{"check", "BASE", "--mail", "--board"}, "zfxutil check: --mail and --board exclude each other\n"},
      {{"read", "BASE", "-1"}, "zfxutil read: unknown option '-1' (see zfxutil read --help)\n"},
      {{"read", "BASE", "--", "-1"}, "zfxutil read: '-1' is not a message number (1 to 4294967295)\n"},
  };
  for (const usage_case& c : cases) {
    run_result r = run_zfxutil(c.args, dir_);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
  // Not one of the failed commands may leave a file behind.
  EXPECT_TRUE(snapshot(dir_).empty());
}

TEST_F(CommandLineTest, ReadingCommandsRefuseCleanly) {
  // No base: nothing is created by any command but create.
  for (const char* c : {"list", "read", "delete", "backup", "check", "info", "export", "import"}) {
    std::vector<std::string> a = {c, "BASE"};
    // These commands need a second argument. Without it they would stop at a usage error and never
    // get to look for the base.
    if (std::string(c) == "read" || std::string(c) == "delete") a.push_back("1");
    if (std::string(c) == "backup") a.push_back("copy");
    run_result r = run_zfxutil(a, dir_);
    EXPECT_EQ(r.status, 2) << c;
    EXPECT_EQ(r.err, std::string("zfxutil ") + c + ": no message base BASE (BASE.ZHD does not exist)\n");
  }
  EXPECT_TRUE(snapshot(dir_).empty());

  // A header that cannot be read, and a body cut short.
  built_base b = build_base(sample_messages());
  // Breaks the first byte of message 2's header and takes 10 of the 100 bytes of message 6, whose
  // data comes last in the file. Messages 1, 3, 4 and 5 are untouched.
  b.zhd[b.header_at[1]] = 'X';
  b.zdt.erase(b.zdt.end() - 10, b.zdt.end());
  write_base(b, base());
  folder before = snapshot(dir_);
  run_result r = run_zfxutil({"read", "BASE", "2"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil read: the header of message 2 (offset 0x000120) cannot be read (zfx_getmsghdr returned "
            "ZFX_READ_NOT_A_HEADER (-2))\n");
  r = run_zfxutil({"read", "BASE", "6"}, dir_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil read: the body of message 6 runs past the end of BASE.ZDT\n");
  // What there is of the body is shown.
  std::string shown(b.zdt.end() - 90, b.zdt.end());
  // 92 characters are the two line ends in front of the body and the 90 bytes that are left of it.
  // Nothing may follow them, not even a closing line end.
  EXPECT_EQ(r.out.substr(r.out.size() - 92), "\n\n" + shown) << r.out;
  // One unreadable header does not make the listing fail: message 2 keeps its place as the second
  // line, with question marks for its names.
  r = run_zfxutil({"list", "BASE"}, dir_);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(lines_of(r.out)[1], "?                     ?                     ?  [unreadable]")) << r.out;
  // The base's files without a status.
  write_file(path("SHORT.ZHD"), bytes{'Z', 'F', 'X', 0x1a, 0x20, 0x01, 0x20, 0});
  // With data and index files present, the short header file is refused with status 2. If one of
  // them were missing, check would report the problems with status 1 instead.
  write_file(path("SHORT.ZDT"), {});
  write_file(path("SHORT.ZID"), {});
  r = run_zfxutil({"list", "SHORT"}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zfxutil list: SHORT.ZHD is not a message base: it holds no status\n");
  r = run_zfxutil({"check", "SHORT"}, dir_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zfxutil check: SHORT.ZHD is not a message base: it holds no status\n");
  // The files of SHORT are added to the earlier snapshot, so that the last comparison covers both
  // bases and every command run since.
  before.insert({"SHORT.ZHD", read_file(path("SHORT.ZHD"))});
  before.insert({"SHORT.ZDT", {}});
  before.insert({"SHORT.ZID", {}});
  EXPECT_EQ(snapshot(dir_), before);
}

// Where a command counts messages, entries, blocks or bytes, a count of
// one takes its noun (and verb) in the singular: a base of one message
// with a body of one byte.
TEST_F(CommandLineTest, CountsOfOneAreSaidInTheSingular) {
  ASSERT_EQ(run_zfxutil({"create", "BASE"}, dir_).status, 0);
  ASSERT_EQ(run_zfxutil({"post", "BASE", "--from", "A", "--to", "B", "--subject", "s"}, dir_, "x").status, 0);
  // The two exports serve as input for the imports in the table below, so no sample text has to be
  // kept in step with the format.
  run_result e = run_zfxutil({"export", "BASE"}, dir_);
  ASSERT_EQ(e.status, 0) << e.err;
  std::string jsonl = e.out;
  e = run_zfxutil({"export", "BASE", "--format", "mbox"}, dir_);
  ASSERT_EQ(e.status, 0) << e.err;
  std::string mbox = e.out;
  size_t body = mbox.find("\n\nx\n");
  ASSERT_NE(body, std::string::npos) << mbox;
  // The body becomes "xyz" and a line end, 4 bytes, while the X-Zfx-Data header in front still
  // counts 1. That mismatch brings out the error message with both counts.
  std::string longer_body = mbox.substr(0, body) + "\n\nxyz\n";
  ASSERT_EQ(run_zfxutil({"create", "NEW"}, dir_).status, 0);
  struct singular_case {
    std::vector<std::string> args;
    std::string input;
    std::string line;  // one line of its output, or of its errors when it fails
  };
  // The order matters for NEW: the dry run and the failing import come first and must add nothing,
  // or the real import would not get number 1.
  const std::vector<singular_case> cases = {
      {{"read", "BASE", "1"}, "", "Body:        1 byte"},
      {{"info", "BASE"}, "", "messages:       1 in the status; 1 index entry, 1 live and 0 deleted"},
      {{"info", "BASE"}, "", "BASE.ZDT:       1 byte"},
      {{"info", "BASE"}, "", "data map:       1 block: 1 in use, 0 free (the file has 1 block)"},
      {{"check", "BASE"}, "", "clean: 1 index entry, 1 live and 0 deleted headers"},
      {{"export", "BASE", "one.jsonl"}, "", "exported 1 message of BASE to one.jsonl"},
      {{"import", "NEW", "--dry-run"}, jsonl, "1 message read; none added (--dry-run)"},
      {{"import", "NEW", "--format", "mbox"}, longer_body,
       "zfxutil import: standard input, line 7: X-Zfx-Data counts 1 byte, the body holds 4"},
      {{"import", "NEW"}, jsonl, "imported 1 message into NEW (number 1)"},
      {{"rebuild", "BASE"}, "", "rebuilt BASE: 1 message indexed"},
  };
  for (const singular_case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.line);
    run_result r = run_zfxutil(c.args, dir_, c.input);
    std::vector<std::string> lines = lines_of(r.status == 0 ? r.out : r.err);
    // The line has to match whole but may stand anywhere in the output, so the other lines of info
    // or read are free to change.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << r.out << r.err;
  }
}

}  // namespace
