// zfxutil export, import and read --json: an export imported into a new base
// gives the same messages, fields and data (both forms), mail programs read
// the mbox, bad input stops an import at the line it names and leaves what
// was added before it, and neither command passes a lock by.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "built_base.h"
#include "jsonl.h"
#include "message_samples.h"
#include "zfxutil_test.h"

namespace {

// Carries messages through the command line and back and compares what comes out with what went
// in. import_samples writes samples as JSON Lines and imports them into a new base; a test then
// exports that base, and records parses the text into messages again. Since a new base numbers
// from 1, sample i comes back as message i + 1. Other tests spoil the input or a header, or hold a
// lock, and check the status, the error text and what is left in the folder.
class ExportCommandTest : public BaseTest {
 protected:
  run_result z(const std::vector<std::string>& a, const std::string& input = "") { return run_zfxutil(a, dir_, input); }

  // The messages of a JSON Lines text.
  std::vector<message_text> records(const std::string& text) {
    std::vector<message_text> out;
    for (const std::string& line : lines_of(text)) {
      message_text m;
      std::string error;
      // ASSERT cannot be used in a function that returns a value, so a line that does not parse is
      // reported and its record still added, which keeps the records in step with the lines.
      EXPECT_EQ(jsonl_parse(line, &m, &error), TEXT_OK) << error;
      out.push_back(m);
    }
    return out;
  }

  // A new base that holds the samples, numbered from 1, through import.
  void import_samples(const std::string& name, const std::vector<sample>& samples) {
    std::string lines;
    for (const sample& s : samples) lines += jsonl_line(s.m);
    ASSERT_EQ(z({"create", name}).status, 0);
    run_result r = z({"import", name}, lines);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported " + std::to_string(samples.size()) + " messages into " + name + " (numbers 1 to " +
                         std::to_string(samples.size()) + ")\n");
    EXPECT_EQ(r.err, "");  // no progress where standard error is no terminal
  }
};

TEST_F(ExportCommandTest, AnExportImportedGivesTheSameMessages) {
  std::vector<sample> samples = tricky_messages();
  import_samples("A", samples);
  run_result a = z({"export", "A", "--deleted"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  std::vector<message_text> back = records(a.out);
  ASSERT_EQ(back.size(), samples.size());
  for (size_t i = 0; i < samples.size(); i++) {
    message_text want = samples[i].m;
    want.number = static_cast<uint32_t>(i + 1);  // numbered anew
    EXPECT_TRUE(same_message(back[i], want)) << samples[i].name << "\n" << described(back[i]) << described(want);
    // read --json shows the same line.
    EXPECT_EQ(z({"read", "A", std::to_string(i + 1), "--json"}).out, lines_of(a.out)[i] + "\n") << samples[i].name;
  }
  EXPECT_EQ(z({"check", "A"}).status, 0);

  // Through a file in each form, into new bases: the same export again.
  for (const char* format : {"jsonl", "mbox"}) {
    std::string file = std::string("a.") + format, copy = std::string("COPY_") + format;
    run_result r = z({"export", "A", file, "--deleted", "--format", format});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "exported " + std::to_string(samples.size()) + " messages of A to " + file + "\n");
    ASSERT_EQ(z({"create", copy}).status, 0);
    // The format is given as one argument here and as two in the export above, so both spellings
    // are tried.
    r = z({"import", copy, file, "--format=" + std::string(format)});
    ASSERT_EQ(r.status, 0) << format << ": " << r.err;
    // Compared as JSON Lines whatever form the file had. The text can match to the byte, numbers
    // included, because the copy numbers its messages from 1 as A did.
    EXPECT_EQ(z({"export", copy, "--deleted"}).out, a.out) << format;
    EXPECT_EQ(z({"check", copy}).out, z({"check", "A"}).out) << format;
  }
}

// An import adds its messages in batches: batches of any size leave the
// files that adding the messages one by one leaves.
TEST_F(ExportCommandTest, ImportBatchesLeaveTheFilesOfMessagesAddedOneByOne) {
  std::vector<sample> samples = tricky_messages();
  import_samples("A", samples);
  ASSERT_EQ(z({"export", "A", "a.jsonl", "--deleted"}).status, 0);
  std::vector<bytes> one_by_one;
  // The size 1 has to stay first: the files of that run become the ones that the later sizes are
  // compared with.
  for (const char* batch : {"1", "2", "5", "1000"}) {
    std::string name = std::string("B") + batch;
    ASSERT_EQ(z({"create", name}).status, 0);
    run_result r = z({"import", name, "a.jsonl", "--batch", batch});
    ASSERT_EQ(r.status, 0) << batch << ": " << r.err;
    std::vector<bytes> files;
    // All five files are compared byte for byte, so where the storage was taken counts too, not
    // just the messages.
    for (const char* ext : {"ZHD", "ZDT", "ZID", "ZDA", "ZHA"}) files.push_back(read_file(path(name) + "." + ext));
    if (one_by_one.empty()) one_by_one = files;
    EXPECT_EQ(files, one_by_one) << "--batch " << batch;
  }
  // -3 begins like an option, yet it must be taken as the value of --batch and named in the error.
  for (const char* bad : {"0", "many", "-3"}) {
    run_result r = z({"import", "A", "a.jsonl", "--batch", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err, std::string("zfxutil import: --batch takes a number of messages from 1, not '") + bad + "'\n");
  }
}

TEST_F(ExportCommandTest, PostedMessagesComeBackWithTheirKeys) {
  ASSERT_EQ(z({"create", "MAIL"}).status, 0);
  // Each mail has its own sender number and a body of 300, 600 or 900 bytes, so keys or storage
  // given in the wrong order would show in the files.
  for (int i = 1; i <= 3; i++) {
    ASSERT_EQ(z({"post", "MAIL", "--mail", "--from", "U", "--from-number", std::to_string(i), "--to", "V", "--to-number",
                 "7", "--subject", "Re: " + std::to_string(i)},
                std::string(static_cast<size_t>(i * 300), 'b'))
                  .status,
              0);
  }
  ASSERT_EQ(z({"export", "MAIL", "mail.jsonl"}).status, 0);
  ASSERT_EQ(z({"create", "AGAIN"}).status, 0);
  ASSERT_EQ(z({"import", "AGAIN", "mail.jsonl", "--mail"}).status, 0);
  // Posts and imports key alike, and take the same storage: the same files.
  for (const char* ext : {"ZID", "ZDT", "ZDA", "ZHA"}) {
    EXPECT_EQ(read_file(path(std::string("AGAIN.") + ext)), read_file(path(std::string("MAIL.") + ext))) << ext;
  }
  EXPECT_EQ(z({"check", "AGAIN", "--mail"}).status, 0);
}

TEST_F(ExportCommandTest, MailProgramsReadTheMbox) {
  std::vector<sample> samples = {tricky_messages()[0], tricky_messages()[3], tricky_messages()[10]};
  import_samples("A", samples);
  ASSERT_EQ(z({"export", "A", "out.mbox", "--format", "mbox"}).status, 0);
  // The script prints one line for each message. Names, subjects and bodies go out as hex, so that
  // line breaks or unusual characters in them can neither split a line nor depend on the output's
  // encoding.
  std::string script = "import email.policy, mailbox, sys\n"
                      "for m in mailbox.mbox(sys.argv[1], create=False):\n"
                      "    msg = email.message_from_bytes(m.as_bytes(), policy=email.policy.default)\n"
                      "    print(msg['From'].addresses[0].display_name.encode().hex(), msg['Subject'].encode().hex(),\n"
                      "          msg.get_payload(decode=True).hex(), msg['X-Zfx-Number'])\n";
  run_result r = run_python(dir_, script, {"out.mbox"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (size_t i = 0; i < samples.size(); i++) {
    const message_text& m = samples[i].m;
    std::string body = message_body(m);
    // Python's mailbox shows "From " lines with the quote they got.
    std::string quoted;
    for (const std::string& line : lines_of(body)) {
      // For example "From x" becomes ">From x" and ">From x" becomes ">>From x". An empty line, or
      // one of nothing but >, gives npos, which has to be tested first: compare throws when its
      // position is past the end of the string.
      size_t gt = line.find_first_not_of('>');
      quoted += (gt != std::string::npos && line.compare(gt, 5, "From ") == 0 ? ">" : "") + line + "\n";
    }
    // The samples come from places 0, 3 and 10 of the list but were imported as 1, 2 and 3, and
    // that is what X-Zfx-Number must show.
    EXPECT_EQ(lines[i], hex_of(*message_sender(m)) + " " + hex_of(*message_subject(m)) + " " + hex_of(quoted) + " " +
                            std::to_string(i + 1))
        << samples[i].name;
  }
}

TEST_F(ExportCommandTest, WhatIsNotExported) {
  built_base b = build_base(sample_messages());  // 3 and 5 deleted
  b.zhd[b.header_at[1]] = 'X';                  // 2's header cannot be read
  write_base(b, base());
  run_result r = z({"export", "BASE"});
  // Status 1 although three messages did go out: an unreadable header does not stop the export,
  // but the caller must learn of it.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zfxutil export: message 2 (index entry 1) is not exported: its header cannot be read (zfx_getmsghdr "
            "returned -2)\n"
            "zfxutil export: 3 messages exported, 1 not (see zfxutil check)\n");
  std::vector<uint32_t> numbers;
  for (const message_text& m : records(r.out)) numbers.push_back(m.number);
  // Messages 3 and 5 are left out without a word, being deleted; the "1 not" in the summary is
  // message 2 alone.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 4, 6}));
  numbers.clear();
  for (const message_text& m : records(z({"export", "BASE", "--deleted"}).out)) numbers.push_back(m.number);
  // Message 5 appears although its storage was released, as its header can still be read; message
  // 2 stays out.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 3, 4, 5, 6}));

  // A file that is there is never overwritten; one that cannot be made is
  // reported with the system's reason.
  write_file(path("taken.jsonl"), bytes{'k'});
  folder before = snapshot(dir_);
  r = z({"export", "BASE", "taken.jsonl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil export: taken.jsonl exists already; an export never overwrites a file\n");
  r = z({"export", "BASE", "no/such/x.jsonl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zfxutil export: cannot create no/such/x.jsonl: No such file or directory\n");
  EXPECT_EQ(snapshot(dir_), before);
}

TEST_F(ExportCommandTest, BadInputStopsTheImportAtItsLine) {
  std::string good = jsonl_line(simple_message("Anna", "All", "one", "1\n")) +
                     jsonl_line(simple_message("Bo", "All", "two", "2\n"));
  std::string later = jsonl_line(simple_message("Carl", "All", "after", "3\n"));
  std::string good_mbox = "From a Tue Nov 14 22:13:20 2023\nFrom: Anna\nTo: All\nSubject: one\n\nx\n\n";
  struct bad_input {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    unsigned added;  // messages before the bad one
    std::string error;
  };
  const std::vector<bad_input> cases = {
      {"not JSON", {}, good + "{\"time\": 1,\n" + later, 2, "standard input, line 3: not JSON: column 12: syntax error"},
      {"no sender", {}, good + "\n{\"time\":1,\"header_fields\":[{\"type\":48,\"text\":\"All\"}]}\n" + later, 2,
       "standard input, line 4: no sender field (type 0x0000)"},
      {"a header too long", {},
       jsonl_line(simple_message("Anna", std::string(33000, 't'), "s", "")) + later, 0,
       "standard input, line 1: the message that begins here has a header longer than 32767 bytes"},
      {"an mbox without its From line", {"--format", "mbox"}, "Subject: x\n\nbody\n", 0,
       "standard input, line 1: an mbox file begins with a \"From \" line"},
      {"a bad number in mbox", {"--format", "mbox"}, good_mbox + "From b Tue Nov 14 22:13:20 2023\nFrom: B\nTo: C\n"
       "Subject: s\nX-Zfx-Number: twelve\n\nx\n", 1, "standard input, line 12: X-Zfx-Number is not a number"},
  };
  for (const bad_input& c : cases) {
    SCOPED_TRACE(c.name);
    // --force replaces the base that the case before left, so each case starts empty and its
    // numbers begin at 1.
    ASSERT_EQ(z({"create", "BASE", "--force"}).status, 0);
    std::vector<std::string> a = {"import", "BASE"};
    a.insert(a.end(), c.options.begin(), c.options.end());
    // A dry run adds nothing, and says the same.
    std::vector<std::string> dry = a;
    // The dry run comes first, while the base is still empty; it must stop at the same line with
    // the same error and write nothing.
    dry.push_back("--dry-run");
    folder before = snapshot(dir_);
    run_result r = z(dry, c.input);
    EXPECT_EQ(r.status, 2);
    std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_TRUE(contains(err[0], "zfxutil import: " + c.error)) << err[0];
    EXPECT_EQ(err[1], "zfxutil import: nothing was added (--dry-run)");
    EXPECT_EQ(snapshot(dir_), before);

    r = z(a, c.input);
    EXPECT_EQ(r.status, 2);
    err = lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_TRUE(contains(err[0], "zfxutil import: " + c.error)) << err[0];
    // The wording follows the count: one message "stays", several "stay" with their range of
    // numbers, and with none the line says that nothing was added.
    std::string stays = c.added == 1 ? "the message before it was added (number 1) and stays; nothing after it"
                                     : "the " + std::to_string(c.added) + " messages before it were added (numbers 1 "
                                       "to " + std::to_string(c.added) + ") and stay; nothing after them";
    EXPECT_EQ(err[1], "zfxutil import: " + (c.added == 0 ? std::string("nothing was added") : stays));
    // The list has one line for each message, so its length shows that neither the bad message nor
    // anything after it went in.
    EXPECT_EQ(lines_of(z({"list", "BASE"}).out).size(), c.added);
    EXPECT_EQ(z({"check", "BASE"}).status, 0);
  }
  run_result r = z({"import", "BASE", "--dry-run"}, good + later);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "3 messages read; none added (--dry-run)\n");
  r = z({"import", "BASE", "missing.jsonl"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zfxutil import: cannot read missing.jsonl: No such file or directory\n");
}

TEST_F(ExportCommandTest, ImportWaitsForTheStatusLockLikePost) {
  ASSERT_EQ(z({"create", "BASE"}).status, 0);
  folder before = snapshot(dir_);
  holder h = start_holder([&] {
    ASSERT_EQ(zfx_open(0), ZFX_OPEN_OK);
    ASSERT_EQ(zfx_lockzfxhdr(0), ZFX_LOCK_OK);
  });
  run_result r = z({"import", "BASE", "--wait", "0"}, jsonl_line(simple_message("A", "B", "c", "d")));
  release(h);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.err)[0], "zfxutil import: the base is busy: another program holds its status lock");
  EXPECT_EQ(snapshot(dir_), before);
}

// The progress line: drawn on a terminal, on standard error.
TEST_F(ExportCommandTest, ShowsProgressOnATerminal) {
  import_samples("A", tricky_messages());
  terminal t;
  ASSERT_TRUE(open_terminal(&t));
  pid_t pid = fork();
  // The child only arranges its descriptors and starts the program. It leaves by _exit, so that
  // the test program's exit handlers and buffered output do not run a second time, and 126 or 127
  // reaches the parent as a failed status.
  if (pid == 0) {
    int tty = open(t.name.c_str(), O_RDWR | O_NOCTTY);
    int null = open("/dev/null", O_WRONLY);
    if (tty < 0 || null < 0 || chdir(dir_.c_str()) != 0) _exit(126);
    // Only standard error is the terminal: the progress must be drawn there even when standard
    // output goes elsewhere.
    dup2(tty, 2);
    dup2(null, 1);
    execl(ZFXUTIL_PATH, ZFXUTIL_PATH, "export", "A", "--deleted", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string seen = terminal_seen(&t);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  size_t n = tricky_messages().size();
  EXPECT_TRUE(contains(seen, "export: 0 of " + std::to_string(n) + " (0%)")) << seen;
  EXPECT_TRUE(contains(seen, "export: " + std::to_string(n) + " of " + std::to_string(n) + " (100%)")) << seen;
}

}  // namespace
