// mbox_test.cpp: the mbox form: what a message looks like, round trips of
// messages that are hard to carry, what Python's mailbox module reads from
// it, mbox files that mail programs write, bad input, and any bytes read
// without harm.
#include <random>

#include "mbox.h"
#include "message_samples.h"
#include "zfxutil_test.h"

namespace {

// Reads every message of the text: the messages, and the error that ended
// the reading ("" at the end of the text).
std::vector<message_text> read_all(const std::string& text, std::string* error) {
  // Takes a text of several entries as one stream, so the reader has to find each border between
  // messages by itself.
  return read_every(text, error, mbox_reader_init, mbox_read);
}

// Adds nothing between the entries: each must bring the empty line that closes it before the next
// "From " line.
std::string file_text(const std::vector<sample>& samples) {
  std::string text;
  for (const sample& s : samples) text += mbox_entry(s.m);
  return text;
}

// The text as a mail program shows it: UTF-8 as it is, other bytes as
// Latin-1.
std::string as_shown(const std::string& bytes) {
  // The choice is made for the whole text: one byte that breaks UTF-8 makes all of it Latin-1, as
  // a header or body has one charset.
  if (valid_utf8(bytes)) return bytes;
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Latin-1 bytes have the code points of the same value, so two UTF-8 bytes are enough. 0x84
      // becomes C2 84, and 0xE4 becomes C3 A4.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

// Two messages fix the format: one with plain names and a body ending in a line feed, one that
// needs encoding, quoting and the additional X-Zfx lines.
TEST(Mbox, WritesAMessageAsMailProgramsReadIt) {
  message_text m = simple_message("Anna Berg", "All", "Hello", "Hi all.\nFrom here on\n");
  // Put between sender and recipient, so the expected text shows that header lines keep the order
  // of the fields, even for a type with no mail header of its own.
  m.header_fields.insert(m.header_fields.begin() + 1, {0x0004, "12"});
  // Attr and version get no line here, and neither does the layout of the data, since one body
  // ending in a line feed needs none. The spaces in a name become dots in the made-up address.
  EXPECT_EQ(mbox_entry(m),
            "From Anna.Berg@zfx.invalid Tue Nov 14 22:13:20 2023\n"
            "Date: Tue, 14 Nov 2023 22:13:20 +0000\n"
            "From: Anna Berg <Anna.Berg@zfx.invalid>\n"
            "X-Zfx-Field: 0x0004 12\n"
            "To: All <All@zfx.invalid>\n"
            "Subject: Hello\n"
            "X-Zfx-Number: 12\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=UTF-8\n"
            "Content-Transfer-Encoding: 8bit\n"
            "\n"
            "Hi all.\n"
            ">From here on\n"
            "\n");

  // The sender is UTF-8 with quotes in it, the recipient has a dot and so must be quoted, and the
  // subject is not valid UTF-8 and so is labelled ISO-8859-1.
  message_text e = simple_message("\xc3\x85sa \"\xc3\x96\"", "J. Doe", "R\x84ksm\x94rg\x86s", "no line feed");
  e.attr = MSG_DELETED;
  e.version = 0x0110;
  // Time 0 also shows the two ways to pad a day: "Jan  1" in the "From " line and "01 Jan" in the
  // Date header.
  e.index_time = 0;
  e.header_fields.push_back({0x0001, std::string("\x01\x00", 2)});
  // An empty field still gets a line with its type alone, otherwise it would be lost on the way
  // back.
  e.header_fields.push_back({0x0048, ""});
  // The body has 12 bytes and the entry adds a line feed to it. "X-Zfx-Data: 0x0000:12" records
  // the true length, so that the reader can drop the added byte.
  EXPECT_EQ(mbox_entry(e),
            "From sa@zfx.invalid Thu Jan  1 00:00:00 1970\n"
            "Date: Thu, 01 Jan 1970 00:00:00 +0000\n"
            "From: =?UTF-8?B?w4VzYSAiw5Yi?= <sa@zfx.invalid>\n"
            "To: \"J. Doe\" <J.Doe@zfx.invalid>\n"
            "Subject: =?ISO-8859-1?B?UoRrc22UcmeGcw==?=\n"
            "X-Zfx-Field: 0x0001 =?UTF-8?B?AQA=?=\n"
            "X-Zfx-Field: 0x0048\n"
            "X-Zfx-Number: 12\n"
            "X-Zfx-Attr: 0x0010\n"
            "X-Zfx-Version: 0x0110\n"
            "X-Zfx-Data: 0x0000:12\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=UTF-8\n"
            "Content-Transfer-Encoding: 8bit\n"
            "\n"
            "no line feed\n"
            "\n");
}

TEST(Mbox, LongTextsAreFoldedAndEncodedInShortLines) {
  std::vector<sample> samples = tricky_messages();
  for (const sample& s : samples) {
    std::string entry = mbox_entry(s.m);
    // The first empty line ends the headers. Body lines are kept as they are and may be longer, so
    // only the part before it is checked.
    size_t body = entry.find("\n\n");
    for (const std::string& line : lines_of(entry.substr(0, body))) {
      // RFC 5322 advises at most 78 characters, not counting the line end. The "From " line is
      // part of the text and is held to the same limit.
      EXPECT_LE(line.size(), 78u) << s.name << ": " << line;
      // Printable ASCII only, so a tab is refused here as well as an 8-bit byte.
      for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << s.name << ": " << line;
    }
  }
}

// The samples follow each other in one file, so a body with "From " lines or odd endings that was
// written wrongly would also disturb the messages after it.
TEST(Mbox, EveryMessageComesBackExactly) {
  std::vector<sample> samples = tricky_messages();
  std::string error;
  std::vector<message_text> back = read_all(file_text(samples), &error);
  EXPECT_EQ(error, "");
  // A wrong count ends the test here, before the loop reads past the shorter vector.
  ASSERT_EQ(back.size(), samples.size());
  for (size_t i = 0; i < samples.size(); i++)
    EXPECT_TRUE(same_message(back[i], samples[i].m)) << samples[i].name << "\n" << described(back[i]);
}

// Python's mailbox module, as a mail program: the same messages, senders,
// recipients and subjects decoded as mail programs show them, the bodies
// (with the mboxrd quoting undone, and the line feed that a body without one
// gets).
class MboxPython : public BaseTest {
 protected:
  void write_text(const std::string& name, const std::string& text) { write_file(path(name), bytes(text.begin(), text.end())); }
  std::string read_text(const std::string& name) {
    bytes b = read_file(path(name));
    return std::string(b.begin(), b.end());
  }
  // Runs the Python script with the file's name as its argument: its
  // standard output, and a failure when it does not exit 0.
  std::string run_python(const std::string& script, const std::string& file) {
    // The leading :: is needed: inside the class the plain name finds this member, which hides the
    // free function and takes other arguments.
    run_result r = ::run_python(dir_, script, {file});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
};

TEST_F(MboxPython, MailboxReadsTheSendersSubjectsAndBodies) {
  std::vector<sample> samples = tricky_messages();
  write_text("out.mbox", file_text(samples));
  // Prints one line a message: sender, recipient, subject and body in hex, then the charset. Hex
  // keeps line feeds and spaces in the values from breaking the line apart. The re.sub takes one
  // ">" off lines such as ">>From ", because the mailbox module leaves that quoting in place.
  std::string script =
      "import email.policy, mailbox, re, sys\n"
      "box = mailbox.mbox(sys.argv[1], factory=None, create=False)\n"
      "for key in box.keys():\n"
      "    raw = box.get_bytes(key)\n"
      "    msg = email.message_from_bytes(raw, policy=email.policy.default)\n"
      "    body = msg.get_payload(decode=True)\n"
      "    body = re.sub(rb'(?m)^>(>*From )', rb'\\1', body)\n"
      "    names = [msg['From'].addresses[0].display_name, msg['To'].addresses[0].display_name]\n"
      "    out = [n.encode('utf-8').hex() for n in names + [str(msg['Subject'])]]\n"
      "    print(' '.join(out + [body.hex(), msg.get_content_charset()]))\n";
  std::string out = run_python(script, "out.mbox");
  std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), samples.size()) << out;
  for (size_t i = 0; i < samples.size(); i++) {
    const message_text& m = samples[i].m;
    std::string body = message_body(m);
    // Mirrors what the entry does to a body without a final line feed. An empty body gets none.
    if (!body.empty() && body.back() != '\n') body += '\n';
    // The three pointers are used unchecked, so each sample must have a sender, a recipient and a
    // subject.
    std::string want = hex_of(as_shown(*message_sender(m))) + " " + hex_of(as_shown(*message_recipient(m))) + " " +
                       hex_of(as_shown(*message_subject(m))) + " " + hex_of(body) +
                       (valid_utf8(body) ? " utf-8" : " iso-8859-1");
    // The charset in the expected line follows the body alone; the names and the subject carry
    // their own in their encoded words.
    EXPECT_EQ(lines[i], want) << samples[i].name;
  }
}

// What Python's mailbox module writes (mboxo: "From " quoted as ">From "),
// read back.
TEST_F(MboxPython, MailboxFilesAreRead) {
  std::string script =
      "import email.message, mailbox, sys\n"
      "box = mailbox.mbox(sys.argv[1])\n"
      "m = email.message.EmailMessage()\n"
      "m['From'] = '\\u00c5sa \\u00d6berg <asa@example.com>'\n"
      "m['To'] = 'Bo <bo@example.com>, Carl <carl@example.com>'\n"
      "m['Subject'] = 'Caf\\u00e9 \\u2615 ' + 'long ' * 20\n"
      "m['Date'] = 'Wed, 15 Nov 2023 00:13:20 +0200'\n"
      "m.set_content('Hello.\\nFrom a line\\n', cte='8bit')\n"
      "box.add(m)\n"
      "m = email.message.EmailMessage()\n"
      "m['From'] = 'carl@example.com'\n"
      "m['To'] = 'All'\n"
      "m['Subject'] = 'no date'\n"
      "m.set_content('x')\n"
      "msg = mailbox.mboxMessage(m)\n"
      "msg.set_from('carl@example.com', (2023, 11, 14, 22, 13, 20, 1, 318, 0))\n"
      "box.add(msg)\n"
      "box.close()\n";
  run_python(script, "in.mbox");
  std::string error;
  std::vector<message_text> back = read_all(read_text("in.mbox"), &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(back.size(), 2u);
  // The literal is split because b and e are hex digits and would otherwise be taken into the \x96
  // escape.
  EXPECT_EQ(*message_sender(back[0]), "\xc3\x85sa \xc3\x96" "berg");
  // Of several recipients, the first is taken.
  EXPECT_EQ(*message_recipient(back[0]), "Bo");
  std::string subject = "Caf\xc3\xa9 \xe2\x98\x95";
  // The script's subject ends in "long ", so the space is counted before each word here and one
  // more is added at the end. It must survive folding and encoding.
  for (int i = 0; i < 20; i++) subject += " long";
  subject += " ";
  EXPECT_EQ(*message_subject(back[0]), subject);
  // 00:13:20 at +0200 is 22:13:20 UTC on the day before.
  EXPECT_EQ(back[0].index_time, 1700000000u);
  // The module wrote ">From a line"; reading has taken the mark off again.
  EXPECT_EQ(message_body(back[0]), "Hello.\nFrom a line\n");
  // An address with no display name stands for the sender itself.
  EXPECT_EQ(*message_sender(back[1]), "carl@example.com");
  EXPECT_EQ(back[1].index_time, 1700000000u);
  // set_content ends the text with a line feed, so the body is two bytes.
  EXPECT_EQ(message_body(back[1]), "x\n");
}

// Mixes what other programs write: CR LF and LF line ends, header names in other cases, folded
// lines, encoded words, a quoted comma, a zone comment, a repeated Date, and a last message with
// no empty line at all.
TEST(Mbox, MailFromElsewhereIsRead) {
  std::string text =
      "From anna@example.com Tue Nov 14 22:13:20 2023\r\n"
      "Return-Path: <anna@example.com>\r\n"
      "Received: from a.example.com\r\n"
      "\tby b.example.com; Tue, 14 Nov 2023 23:13:20 +0100\r\n"
      "from: =?iso-8859-1?q?Anna_B=E4rg?= <anna@example.com>\r\n"
      "TO: \"Doe, John\" <john@example.com>, Bo <bo@example.com>\r\n"
      "Subject: Re: =?UTF-8?Q?caf=C3=A9?=\r\n"
      " =?UTF-8?B?IOKYlQ==?= =?bad?= ok\r\n"
      "Date: Tue, 14 Nov 2023 17:13:20 -0500 (EST)\r\n"
      "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      "Message-ID: <1@example.com>\r\n"
      "\r\n"
      "body line\r\n"
      ">From quoted\r\n"
      "\r\n"
      "From bo@example.com Tue Nov 14 22:13:21 2023\n"
      "From: <bo@example.com>\n"
      "To: anna@example.com (Anna)\n"
      "Subject: plain\n"
      "\n"
      "From nobody Tue Nov 14 22:13:22 2023\n"
      "From: A\n"
      "To: B\n"
      "Subject: headers only, no empty line\n";
  std::string error;
  std::vector<message_text> back = read_all(text, &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(back.size(), 3u);
  // The encoded word is decoded to its own bytes and not converted: =E4 stays the single byte E4.
  EXPECT_EQ(*message_sender(back[0]), "Anna B\xe4rg");
  // The comma inside the quotes belongs to the name; the one after the address ends the first
  // recipient.
  EXPECT_EQ(*message_recipient(back[0]), "Doe, John");
  // White space between two encoded words is dropped, here a folded line end. The space before the
  // cup is the first byte of the second word, 20 E2 98 95. "=?bad?=" is no encoded word and stays
  // as text.
  EXPECT_EQ(*message_subject(back[0]), "Re: caf\xc3\xa9 \xe2\x98\x95 =?bad?= ok");
  EXPECT_EQ(back[0].index_time, 1700000000u);  // the first Date counts
  // The body keeps its CR LF line ends, while the empty line before the next "From " line counts
  // as the end of the entry and not as text.
  EXPECT_EQ(message_body(back[0]), "body line\r\nFrom quoted\r\n");
  // Headers such as Received and Message-ID leave no field behind.
  EXPECT_EQ(back[0].header_fields.size(), 3u);
  EXPECT_EQ(*message_sender(back[1]), "bo@example.com");
  // With no angle brackets the value is kept whole, comment included.
  EXPECT_EQ(*message_recipient(back[1]), "anna@example.com (Anna)");
  EXPECT_EQ(back[1].index_time, 1700000001u);  // from the "From " line
  // Nothing stands between the empty line and the next entry, which gives no data field rather
  // than an empty one.
  EXPECT_TRUE(back[1].data_fields.empty());
  EXPECT_EQ(back[2].index_time, 1700000002u);
  EXPECT_TRUE(back[2].data_fields.empty());
}

// Local times are brought to UTC: 07:43:20 at +0930 and 14:13:20 PST are both 22:13:20. The form
// without seconds counts as second 0, 20 less than 1700000000, and its year 23 means 2023. The
// last case is the largest time that 32 bits hold.
TEST(Mbox, DatesInEveryFormMailUses) {
  struct {
    const char* date;
    uint32_t seconds;
  } cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 +0000", 1700000000},
      {"14 Nov 2023 22:13:20 GMT", 1700000000},
      {"Wed, 15 Nov 2023 07:43:20 +0930", 1700000000},
      {"Tue, 14 Nov 2023 14:13:20 PST", 1700000000},
      {"Tue, 14 Nov 23 22:13 UT", 1699999980},
      {"Thu, 29 Feb 2024 12:00:00 +0000", 1709208000},
      {"Thu, 1 Jan 1970 00:00:00 +0000", 0},
      {"Sun, 07 Feb 2106 06:28:15 +0000", 4294967295u},
  };
  for (const auto& c : cases) {
    std::string error;
    // The "From " line says second 0, so a Date that was passed over would show up as 0 in all
    // cases but the 1970 one.
    std::vector<message_text> back =
        read_all(std::string("From x Thu Jan  1 00:00:00 1970\nDate: ") + c.date + "\nFrom: a\nTo: b\nSubject: c\n\n", &error);
    ASSERT_EQ(back.size(), 1u) << c.date << ": " << error;
    EXPECT_EQ(back[0].index_time, c.seconds) << c.date;
  }
}

TEST(Mbox, BadInputIsRefusedWithItsLineNumber) {
  // Seven lines, counting the empty one that closes the entry.
  const std::string good = "From x Thu Jan  1 00:00:00 1970\nFrom: a\nTo: b\nSubject: c\n\nbody\n\n";
  const std::string head = "From x Thu Jan  1 00:00:00 1970\nFrom: a\nTo: b\nSubject: c\n";
  // The bad message begins on line 8, its fifth line is line 12.
  struct {
    std::string message;
    // The beginning of the error, here with the line number, since that differs from case to case.
    // "X-Zfx-Data: 0x0000:2 0x0001:1" counts 2 + 1 = 3 bytes, but "body" and its line feed are 5.
    std::string error;
  } cases[] = {
      {head + "no colon here\n\n", "line 12: not a header line (NAME: VALUE) \"no colon here\""},
      {"From x Thu Jan  1 00:00:00 1970\n folded\n\n", "line 9: a folded header line with no header before it"},
      {head + "Date: yesterday\n\n", "line 12: the Date \"yesterday\" is not an RFC 5322 date from 1970 to 2106"},
      {head + "Date: Wed, 31 Dec 1969 23:59:59 +0000\n\n", "line 12: the Date"},
      {head + "Date: Sun, 07 Feb 2106 06:28:16 +0000\n\n", "line 12: the Date"},
      {head + "Date: Tue, 14 Nov 2023 22:13:20 +9960\n\n", "line 12: the Date"},
      {"From x\nFrom: a\nTo: b\nSubject: c\n\n", "line 8: the message has no Date header and its \"From \" line no date"},
      {head + "X-Zfx-Number: 12a\n\n", "line 12: X-Zfx-Number is not a number from 0 to 4294967295"},
      {head + "X-Zfx-Number: 4294967296\n\n", "line 12: X-Zfx-Number is not a number"},
      {head + "X-Zfx-Number: 1\nX-Zfx-Number: 2\n\n", "line 13: a second X-Zfx-Number"},
      {head + "X-Zfx-Attr: 16\n\n", "line 12: X-Zfx-Attr is not 0x0000 to 0xFFFF"},
      {head + "X-Zfx-Attr: 0x10000\n\n", "line 12: X-Zfx-Attr is not 0x0000 to 0xFFFF"},
      {head + "X-Zfx-Version: 0x0100\n\n", "line 8: the message that begins here: header version below 0x0110"},
      {head + "X-Zfx-Field: 4 x\n\n", "line 12: X-Zfx-Field does not begin with a type (0x0000 to 0xFFFF)"},
      {head + "X-Zfx-Carried: 00ff\n\n", "line 12: X-Zfx-Carried is not 92 hex digits"},
      {head + "X-Zfx-Data: 0x0000\n\n", "line 12: X-Zfx-Data is not a list of TYPE:LENGTH"},
      {head + "X-Zfx-Data: 0x0000:2 0x0001:1\n\nbody\n\n", "line 12: X-Zfx-Data counts 3 bytes, the body holds 5"},
      {head + "X-Zfx-Data: 0x0000:9\n\nbody\n\n", "line 12: X-Zfx-Data counts 9 bytes, the body holds 5"},
      {"From x Thu Jan  1 00:00:00 1970\nFrom: a\nSubject: c\n\n",
       "line 8: the message that begins here: no recipient field (type 0x0030)"},
  };
  for (const auto& c : cases) {
    std::string error;
    // A good message follows the bad one too, so a count of 1 shows that reading stops at the
    // error instead of going on with the next entry.
    std::vector<message_text> back = read_all(good + c.message + good, &error);
    EXPECT_EQ(back.size(), 1u) << c.message;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.message;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  std::string error;
  // Here the text fails at its very first line, so no message comes back.
  EXPECT_TRUE(read_all("Subject: no separator\n", &error).empty());
  EXPECT_EQ(error, "line 1: an mbox file begins with a \"From \" line");
  // An empty text is an mbox file with no messages, not an error.
  EXPECT_TRUE(read_all("", &error).empty());
  EXPECT_EQ(error, "");
}

// Files broken at random: every message is read or refused, and what is
// read writes out as an entry that reads back the same.
TEST(Mbox, AnyBytesAreReadOrRefusedWithoutHarm) {
  std::vector<std::string> entries;
  for (const sample& s : tricky_messages()) entries.push_back(mbox_entry(s.m));
  std::mt19937 rng(14);
  // The characters that the form gives a meaning to: those of "From ", of quoting, encoded words,
  // addresses and numbers, with line ends and two bytes outside ASCII.
  const char pieces[] = "From >:=?_BQ\n\r \t0x:;<>\"\\,()\x80\xff";
  int read = 0, refused = 0;
  for (int round = 0; round < 5000; round++) {
    // Two entries, so that an edit can also damage the border between them, join them or leave the
    // second one to be read after a changed first.
    std::string text = entries[rng() % entries.size()] + entries[rng() % entries.size()];
    for (int edits = 1 + rng() % 4; edits > 0 && !text.empty(); edits--) {
      size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = pieces[rng() % (sizeof pieces - 1)]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        case 2: text.insert(at, 1, pieces[rng() % (sizeof pieces - 1)]); break;
        // Repeats up to 15 bytes, which can double a line end or part of a header name.
        case 3: text.insert(at, text.substr(at, rng() % 16)); break;
      }
    }
    std::string error;
    std::vector<message_text> back = read_all(text, &error);
    // A refusal does not end the round: the messages read before the error are still checked
    // below.
    if (!error.empty()) {
      ASSERT_EQ(error.find('\n'), std::string::npos) << error;
      refused++;
    }
    for (const message_text& m : back) {
      read++;
      // read_every clears the error first, so a refusal counted above cannot fail the check that
      // follows.
      std::vector<message_text> again = read_all(mbox_entry(m), &error);
      ASSERT_EQ(error, "") << text;
      // Exactly one message: a body line written without its quoting would come back as a second
      // entry or as an error.
      ASSERT_EQ(again.size(), 1u) << text;
      ASSERT_TRUE(same_message(again[0], m)) << text << "\n" << described(m) << described(again[0]);
    }
  }
  // Both outcomes must have occurred, or the rounds would have left one side untested.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}
