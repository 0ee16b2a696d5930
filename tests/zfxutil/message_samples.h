// message_samples.h: messages that the export formats must carry exactly,
// and comparing message records.
#ifndef ZFXUTIL_MESSAGE_SAMPLES_H
#define ZFXUTIL_MESSAGE_SAMPLES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec.h"
#include "message_text.h"

// Builds message records that are awkward to write as text, and gives the tests the means to read
// them back and compare them. The tests write each record in their own form and pass the text to
// read_every, which runs it through a temporary file and the form's reader. same_message then
// compares the result with the record, and described shows the differences when they are unequal.
// The name in a sample is there for failure messages only. The functions are inline because
// several test programs' sources include them.
struct sample {
  const char* name;
  message_text m;
};

// Gives the three header fields in the order sender, recipient, subject and leaves attr, version
// and carried at their defaults.
inline message_text simple_message(const std::string& from, const std::string& to, const std::string& subject,
                                   const std::string& body) {
  message_text m;
  m.number = 12;
  m.index_time = 1700000000;  // 2023-11-14 22:13:20 UTC
  m.header_fields = {{HF_FROM, from}, {HF_TO, to}, {HF_SUBJECT, subject}};
  // An empty body makes no data field at all, which is not the same as one empty field; a sample
  // below has the latter.
  if (!body.empty()) m.data_fields = {{DATA_FIELD_BODY, body}};
  return m;
}

// These records also feed the random tests and the one that uses Python. A new one needs a sender,
// a recipient and a subject, because the readers refuse a message without the first two and the
// Python test uses all three unchecked.
inline std::vector<sample> tricky_messages() {
  std::vector<sample> s;
  s.push_back({"plain", simple_message("Anna Berg", "All", "Hello", "Hi all.\n")});
  s.push_back({"empty body, empty subject, quoted names", simple_message("J. Doe", "Bo \"the\" \\ Man", "", "")});
  s.push_back({"empty name", simple_message("", "All", "x", "y\n")});
  // Only lines of "From " with any number of ">" before it need quoting. "From" alone, "Fromage"
  // and the line that begins with a space must come through unchanged.
  s.push_back({"From lines in the body",
               simple_message("Anna", "All", "quoting",
                              "From the start\n>From once\n>>From twice\nFrom\nFromage\n >From not at the start\n"
                              "\nFrom after an empty line\nFrom the end")});
  // This and the next four samples differ mainly in their line ends. The mbox form adds a line
  // feed where one is lacking, so each must still come back with just the bytes it had.
  s.push_back({"no final line feed", simple_message("Anna", "All", "no LF", "last line")});
  s.push_back({"ends in CR", simple_message("Anna", "All", "CR", "line\r")});
  s.push_back({"only line feeds", simple_message("Anna", "All", "LF", "\n\n")});
  s.push_back({"one line feed", simple_message("Anna", "All", "LF", "\n")});
  s.push_back({"empty first line", simple_message("Anna", "All", "LF", "\nsecond\n")});
  s.push_back({"body of a header block", simple_message("Anna", "All", "hdr", "Subject: x\n\nFrom: y\n")});
  // The eight emoji take four bytes each, so the subject does not fit one encoded word and has to
  // be divided.
  s.push_back({"non-ASCII names",
               simple_message("\xc3\x85sa \xc3\x96" "berg", "Bj\xc3\xb6rn",
                              "Caf\xc3\xa9 \xe2\x98\x95 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e and "
                              "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
                              "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80 over several encoded words",
                              "Hej d\xc3\xa5!\n")});
  // None of these texts is valid UTF-8, so JSON must use base64 for them and mbox another charset.
  s.push_back({"8-bit names", simple_message("\x8fsa \x99" "berg", "M\x84rta", "R\x84ksm\x94rg\x86s",
                                             "8-bit body \x84\x94\x86\n")});
  {
    message_text m = simple_message("Anna", "All", "several fields", "");
    // The largest values that number and time can hold.
    m.number = 0xFFFFFFFF;
    m.index_time = 0xFFFFFFFF;
    m.attr = 0x0011;
    m.version = ZFX_OLDEST_VERSION;
    // Gives each byte another value, cut to 8 bits (index 7: 7 * 37 + 1 = 260, stored as 4), so
    // that a byte lost or moved is noticed.
    for (size_t i = 0; i < m.carried.size(); i++) m.carried[i] = static_cast<uint8_t>(i * 37 + 1);
    // Fields out of the usual order, repeated types, an empty one, unknown types and a NUL within
    // 17 counted bytes. The text that looks like an encoded word must come back as it stands, not
    // decoded to "A".
    m.header_fields = {{0x0030, "first recipient"},
                       {HF_FROM, "Anna"},
                       {0x0001, std::string("\x01\x00", 2)},
                       {0x0004, "12"},
                       {HF_RELAYED, ""},
                       {HF_FROM, "Relay"},
                       {0x0005, std::string("binary\0\xff\n\rFrom x\n", 17)},
                       {0x1234, "From unknown type"},
                       {0xFFFF, "  spaced  out  "},
                       {HF_TO, "All"},
                       {HF_SUBJECT, "first subject"},
                       {HF_SUBJECT, "several fields"},
                       {0x0049, "=?UTF-8?B?QQ==?="},
                       {0x0033, std::string(1000, '\xfe')}};
    // Lengths 5, 0 and 3: joined into one body the borders vanish, so they have to be recorded
    // apart from it.
    m.data_fields = {{DATA_FIELD_BODY, "text\n"}, {0x0007, ""}, {0x0008, std::string("\0\x01\x02", 3)}};
    s.push_back({"every kind of field", m});
  }
  {
    message_text m = simple_message("Anna", "All", "x", "");
    m.index_time = 0;
    m.data_fields = {{0x0002, "body of another type\n"}};
    s.push_back({"time 0, a body of another type", m});
  }
  {
    message_text m = simple_message("Anna", "All", "x", "");
    // One field of no bytes, which must not come back as no field.
    m.data_fields = {{DATA_FIELD_BODY, ""}};
    s.push_back({"one empty data field", m});
  }
  s.push_back({"long subjects",
               simple_message("A very long name that goes on and on and on and on and on past the line", "All",
                              "This subject is long enough that its header line has to be folded at least once, "
                              "maybe twice, before it ends here",
                              "x\n")});
  // A space at either end of a header value is easily lost, so these cannot be written plainly.
  s.push_back({"subjects that must be encoded", simple_message("Anna", " All", "  two  spaces ", "x\n")});
  // The last word is 100 characters long and has no space to fold at, yet header lines must stay
  // within 78.
  s.push_back({"a word longer than a line",
               simple_message("Anna", "All", "see https://example.com/" + std::string(80, 'a'), "x\n")});
  // A line feed written as it is would end the header line and make the rest of the subject a line
  // of its own.
  s.push_back({"a text with control characters", simple_message("Anna", "All", "tab\there\nnew line", "x\n")});
  return s;
}

inline std::string shown_bytes(const std::string& b) {
  std::string out = "\"";
  // Must be unsigned: a negative char would print as ffffff84 instead of 84.
  for (unsigned char c : b) {
    // The quote and the backslash are escaped too, so that an escape shown is never text from the
    // message.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char e[8];
      std::snprintf(e, sizeof e, "\\x%02x", c);
      out += e;
    }
  }
  return out + "\"";
}

// Shows each member that same_message compares, so a difference can be found in the output. The
// text ends in a line feed and two of them can be printed one after the other.
inline std::string described(const message_text& m) {
  std::string out = "number " + std::to_string(m.number) + ", time " + std::to_string(m.index_time) + ", attr " +
                    std::to_string(m.attr) + ", version " + std::to_string(m.version) + ", carried " +
                    hex_encode(m.carried.data(), m.carried.size()) + "\n";
  for (const field_bytes& f : m.header_fields) out += "  header " + std::to_string(f.type) + " " + shown_bytes(f.bytes) + "\n";
  for (const field_bytes& f : m.data_fields) out += "  data " + std::to_string(f.type) + " " + shown_bytes(f.bytes) + "\n";
  return out;
}

inline bool same_fields(const std::vector<field_bytes>& a, const std::vector<field_bytes>& b) {
  // Keeps b[i] in range below. Order counts: the same fields in another order are not equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].type != b[i].type || a[i].bytes != b[i].bytes) return false;
  }
  return true;
}

// A member added to message_text has to be added here as well, or its loss would go unnoticed.
inline bool same_message(const message_text& a, const message_text& b) {
  return a.number == b.number && a.index_time == b.index_time && a.attr == b.attr && a.version == b.version &&
         a.carried == b.carried && same_fields(a.header_fields, b.header_fields) &&
         same_fields(a.data_fields, b.data_fields);
}

// Text in a memory stream, for the readers.
inline std::FILE* stream_of(const std::string& text) {
  // std::tmpfile opens in binary mode, so CR LF and NUL bytes reach the reader unchanged, and the
  // file disappears when it is closed.
  std::FILE* f = std::tmpfile();
  if (!f) return nullptr;
  std::fwrite(text.data(), 1, text.size(), f);
  // Needed between writing and reading: it goes back to the start and makes the switch to reading
  // valid.
  std::rewind(f);
  return f;
}

// Reads every message of the text with a reader of either form (its set-up
// and its read): the messages, and the error that ended the reading (""
// at the end of the text).
template <typename Reader>
std::vector<message_text> read_every(const std::string& text, std::string* error, void (*init)(Reader*, std::FILE*),
                                     int (*next)(Reader*, message_text*, std::string*)) {
  std::vector<message_text> out;
  std::FILE* f = stream_of(text);
  Reader r;
  init(&r, f);
  // One record serves for all calls, so anything a reader fails to reset would turn up in the next
  // message.
  message_text m;
  int got;
  // Leaves "" for a text that is read to its end, whatever the caller's string held before.
  error->clear();
  while ((got = next(&r, &m, error)) == TEXT_OK) out.push_back(m);
  // The loop also stops on other results, and those are failures of the test, not of the input.
  EXPECT_TRUE(got == TEXT_END || got == TEXT_BAD_INPUT) << got;
  std::fclose(f);
  return out;
}

#endif
