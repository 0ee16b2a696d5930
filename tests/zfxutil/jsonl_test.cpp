// jsonl_test.cpp: messages as JSON Lines: the line written, round trips of
// messages that are hard to carry, bad input, and any bytes read without
// harm.
#include <random>

#include "jsonl.h"
#include "message_samples.h"

namespace {

// Reads every message of the text: the messages, and the error that ended
// the reading ("" at the end of the text).
std::vector<message_text> read_all(const std::string& text, std::string* error) {
  // The reader type is deduced from the two functions passed, so both must work on the same one.
  // Messages read before an error are still returned, which the bad input test relies on.
  return read_every(text, error, line_reader_init, jsonl_read);
}

}  // namespace

// Compares the whole line character for character, so the order of the keys, the absence of spaces
// and the closing line feed all count as part of the format.
TEST(JsonLines, WritesOneObjectALine) {
  message_text m = simple_message("Anna", "All", "Hello", "Hi all.\n");
  // The length 2 is needed: built from the literal alone, the string would stop at the NUL and
  // hold one byte. Both bytes are valid UTF-8, so they come out as escaped text.
  m.header_fields.push_back({0x0001, std::string("\x01\x00", 2)});
  // The byte 0x84 cannot begin a UTF-8 character, so this field has to take the "base64" form: the
  // five bytes 4D 84 72 74 61 become "TYRydGE=".
  m.header_fields.push_back({0x0099, "M\x84rta"});
  EXPECT_EQ(jsonl_line(m),
            "{\"number\":12,\"time\":1700000000,\"attr\":0,\"version\":288,\"header_fields\":[{\"type\":0,\"text\":"
            "\"Anna\"},{\"type\":48,\"text\":\"All\"},{\"type\":96,\"text\":\"Hello\"},{\"type\":1,\"text\":"
            "\"\\u0001\\u0000\"},{\"type\":153,\"base64\":\"TYRydGE=\"}],\"data_fields\":[{\"type\":0,\"text\":"
            "\"Hi all.\\n\"}]}\n");
  // The line above left "carried" out while all its bytes were zero. Setting only the first and
  // the last byte makes the key appear, and shows that both ends are written in place.
  m.carried[0] = 0xAB;
  m.carried[CARRIED_LEN - 1] = 0x01;
  // Two digits a byte: "ab", then zeros for the bytes between, then "01". With the 92 digits that
  // the reader asks for, that is 88 zeros. The keys on both sides are in the pattern to fix where
  // "carried" stands.
  EXPECT_NE(jsonl_line(m).find(",\"version\":288,\"carried\":\"ab" + std::string(2 * CARRIED_LEN - 4, '0') +
                               "01\",\"header_fields\":"),
            std::string::npos)
      << jsonl_line(m);
}

// All samples go into one text before any is read, so this also checks that the reader finds where
// each message ends and carries nothing over into the next.
TEST(JsonLines, EveryMessageComesBackExactly) {
  std::string text;
  std::vector<sample> samples = tricky_messages();
  for (const sample& s : samples) {
    std::string line = jsonl_line(s.m);
    // The first line feed must be the last character. Sample bodies hold line feeds of their own,
    // and one written unescaped would split the object over two lines.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << s.name;
    text += line;
  }
  std::string error;
  std::vector<message_text> back = read_all(text, &error);
  EXPECT_EQ(error, "");
  // Stops the test on a wrong count, since the loop below indexes both vectors by the same i.
  ASSERT_EQ(back.size(), samples.size());
  for (size_t i = 0; i < samples.size(); i++)
    EXPECT_TRUE(same_message(back[i], samples[i].m)) << samples[i].name << "\n" << described(back[i]);
}

// The one object stands between an empty line and a line of spaces and ends in CR LF; only "time"
// and the three header fields are given.
TEST(JsonLines, ReadingTakesDefaultsBlankLinesAndCarriageReturns) {
  std::string text =
      "\n"
      "{\"time\":5,\"header_fields\":[{\"type\":0,\"text\":\"a\"},{\"type\":48,\"text\":\"b\"},{\"type\":96,\"base64\":\"\"}]}\r\n"
      "   \n";
  std::string error;
  std::vector<message_text> back = read_all(text, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(back.size(), 1u);
  // Number, attr, version and carried stay as a new message_text has them, so the reader must give
  // those same values for keys that are left out.
  message_text want;
  want.index_time = 5;
  want.header_fields = {{HF_FROM, "a"}, {HF_TO, "b"}, {HF_SUBJECT, ""}};
  EXPECT_TRUE(same_message(back[0], want)) << described(back[0]);
}

// Most limits are tried one step outside: 4294967296 for "time", 65536 for "attr", 271 for
// "version", a field of 65536 bytes. "QR==" has the right length and padding, but its spare low
// bits are 0001 instead of zero, so it is refused as well.
TEST(JsonLines, BadInputIsRefusedWithItsLineNumber) {
  // The smallest set of header fields that passes: sender (0), recipient (48) and subject (96). A
  // case built on it can fail only for what it adds or leaves out.
  const std::string fields = "\"header_fields\":[{\"type\":0,\"text\":\"a\"},{\"type\":48,\"text\":\"b\"},{\"type\":96,\"text\":\"c\"}]";
  const std::string good = "{\"time\":1," + fields + "}\n";
  struct {
    // A std::string, because one case holds a NUL: its 12 bytes have the NUL in column 11, which
    // is the column the error must name.
    std::string line;
    std::string error;
  } cases[] = {
      {"not json", "not JSON: column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {"{\"time\":1,", "not JSON: column 11: syntax error while parsing object key - unexpected end of input"},
      {"{\"time\":1,\"header_fields\":[{\"type\":0,\"text\":\"\xff\"}]}", "not JSON: column 46: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {std::string("{\"time\":1,\0}", 12), "not JSON: column 11: syntax error"},
      {"[1,2]", "not a JSON object"},
      {std::string(200000, '[') + std::string(200000, ']'), "not a JSON object"},  // deeper than any stack
      {"{\"time\":1," + std::string(200000, '['), "not JSON: column 11: syntax error"},
      {"{" + fields + "}", "no \"time\""},
      {"{\"time\":1}", "no \"header_fields\""},
      {"{\"time\":-1," + fields + "}", "\"time\" must be a whole number from 0 to 4294967295"},
      {"{\"time\":4294967296," + fields + "}", "\"time\" must be a whole number from 0 to 4294967295"},
      {"{\"time\":1.5," + fields + "}", "\"time\" must be a whole number from 0 to 4294967295"},
      {"{\"time\":\"1\"," + fields + "}", "\"time\" must be a whole number from 0 to 4294967295"},
      {"{\"time\":1,\"number\":-3," + fields + "}", "\"number\" must be a whole number from 0 to 4294967295"},
      {"{\"time\":1,\"attr\":65536," + fields + "}", "\"attr\" must be a whole number from 0 to 65535"},
      {"{\"time\":1,\"version\":271," + fields + "}", "\"version\" must be a whole number from 272 to 65535"},
      {"{\"time\":1,\"carried\":\"00\"," + fields + "}", "\"carried\" must be 92 hex digits"},
      {"{\"time\":1,\"carried\":\"" + std::string(91, '0') + "x\"," + fields + "}", "\"carried\" must be 92 hex digits"},
      {"{\"tme\":1," + fields + "}", "unknown key \"tme\""},
      {"{\"t\\n\u00e9\":1," + fields + "}", "unknown key \"t???\""},
      {"{\"time\":1,\"header_fields\":{}}", "\"header_fields\" is not an array"},
      {"{\"time\":1,\"header_fields\":[7]}", "header field 1 is not an object"},
      {"{\"time\":1,\"header_fields\":[{\"text\":\"a\"}]}", "header field 1 has no \"type\""},
      {"{\"time\":1,\"header_fields\":[{\"type\":65536,\"text\":\"a\"}]}",
       "header field 1: \"type\" must be a whole number from 0 to 65535"},
      {"{\"time\":1,\"header_fields\":[{\"type\":0}]}", "header field 1 has neither \"text\" nor \"base64\""},
      {"{\"time\":1,\"header_fields\":[{\"type\":0,\"text\":\"a\",\"base64\":\"\"}]}",
       "header field 1 has both \"text\" and \"base64\""},
      {"{\"time\":1,\"header_fields\":[{\"type\":0,\"text\":1}]}", "header field 1: \"text\" is not a string"},
      {"{\"time\":1,\"header_fields\":[{\"type\":0,\"bytes\":\"a\"}]}", "header field 1 has an unknown key \"bytes\""},
      {"{\"time\":1,\"header_fields\":[{\"type\":0,\"text\":\"a\"},{\"type\":0,\"base64\":\"abc\"}]}",
       "header field 2: \"base64\" is not padded base64 (RFC 4648)"},
      {"{\"time\":1,\"header_fields\":[{\"type\":0,\"base64\":\"QR==\"}]}",
       "header field 1: \"base64\" is not padded base64 (RFC 4648)"},
      {"{\"time\":1," + fields + ",\"data_fields\":[{\"type\":0,\"base64\":\"A===\"}]}",
       "data field 1: \"base64\" is not padded base64 (RFC 4648)"},
      {"{\"time\":1,\"header_fields\":[{\"type\":0,\"text\":\"" + std::string(65536, 'a') + "\"}]}",
       "header field 1 holds more than 65535 bytes"},
      {"{\"time\":1,\"header_fields\":[{\"type\":0,\"text\":\"a\"},{\"type\":96,\"text\":\"c\"}]}",
       "no recipient field (type 0x0030)"},
      {"{\"time\":1,\"header_fields\":[{\"type\":48,\"text\":\"a\"},{\"type\":96,\"text\":\"c\"}]}",
       "no sender field (type 0x0000)"},
  };
  for (const auto& c : cases) {
    std::string error;
    std::vector<message_text> back = read_all(good + "\n" + c.line + "\n" + good, &error);
    EXPECT_EQ(back.size(), 1u) << c.line.substr(0, 80);
    EXPECT_EQ(error.substr(0, 8 + c.error.size()), "line 3: " + c.error) << c.line.substr(0, 80);
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // Some bad lines are over 200000 bytes long; the bound shows that an error quotes no more than
    // a short piece of them.
    EXPECT_LT(error.size(), 300u) << error.substr(0, 300);
  }
}

// Lines broken at random, byte by byte: every one is read or refused, and
// what is read writes out as a line that reads back the same.
TEST(JsonLines, AnyBytesAreReadOrRefusedWithoutHarm) {
  std::vector<std::string> lines;
  for (const sample& s : tricky_messages()) lines.push_back(jsonl_line(s.m));
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(14);
  // JSON's own punctuation, the characters of numbers, escapes and literals, white space, and
  // bytes that break UTF-8: two continuation bytes, a lead byte and 0xFF.
  const char pieces[] = "{}[]\":,\\u0123456789eE+-.tfnal \t\r\n\x80\xbf\xc3\xff";
  int read = 0, refused = 0;
  for (int round = 0; round < 20000; round++) {
    std::string line = lines[rng() % lines.size()];
    // One to four edits. The test for an empty line must stay, because an erase can remove
    // everything and the remainder by a size of zero is undefined.
    for (int edits = 1 + rng() % 4; edits > 0 && !line.empty(); edits--) {
      size_t at = rng() % line.size();
      switch (rng() % 4) {
        // The minus 1 leaves out the NUL that ends the literal.
        case 0: line[at] = pieces[rng() % (sizeof pieces - 1)]; break;
        // An erase that reaches past the end just stops there.
        case 1: line.erase(at, 1 + rng() % 8); break;
        case 2: line.insert(at, 1, pieces[rng() % (sizeof pieces - 1)]); break;
        // Doubles up to 15 bytes in place, which can repeat a key, a bracket or half an escape.
        case 3: line.insert(at, line.substr(at, rng() % 16)); break;
      }
    }
    message_text m;
    std::string error;
    // The line goes straight to the parser without the line reader, so line feeds put into the
    // middle reach it too.
    if (jsonl_parse(line, &m, &error) != TEXT_OK) {
      ASSERT_FALSE(error.empty());
      ASSERT_EQ(error.find('\n'), std::string::npos) << error;
      refused++;
      continue;
    }
    read++;
    message_text again;
    // The broken line itself need not come back, since the same message can be spelled in several
    // ways. What must hold is that the message read from it survives being written and read again.
    ASSERT_EQ(jsonl_parse(jsonl_line(m), &again, &error), TEXT_OK) << error;
    ASSERT_TRUE(same_message(again, m)) << line;
  }
  // Without these two checks the loop would also pass if every line were refused, or if none were.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}
