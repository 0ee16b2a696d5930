// Index keys: the CRC, reply prefixes, sub-board and mail keys.
#include <cstring>
#include <string>

#include "keys.h"
#include "zfx_test.h"

namespace {

// The bytes 0 and 0x80 go into one register in turn, so the last value also depends on the first
// feed having left it at 0. Eight shifts carry the set top bit of 0x80 from bit 0 up to bit 7.
TEST(Crc16, CheckValues) {
  EXPECT_EQ(crc16_str("123456789"), 0x31C3);
  EXPECT_EQ(crc16_str("abc"), 0x9DD6);
  EXPECT_EQ(crc16_str(""), 0);
  uint16_t reg = 0;
  crc16_feed(0, &reg);
  EXPECT_EQ(reg, 0);  // the leading zero byte changes nothing
  crc16_feed(0x80, &reg);
  EXPECT_EQ(reg, 0x0080);  // bits enter at bit 0, the top bit first
}

TEST(Crc16, BytesAboveAsciiAreTakenUnsigned) {
  // A high byte fed as a signed char would sign-extend into other bits.
  EXPECT_NE(crc16_str("\xE9"), crc16_str("\x69"));
  // The same framing by hand: a zero byte, the text, then two zero bytes that push its last 16
  // bits through the register.
  uint16_t reg = 0;
  for (uint8_t b : {0x00, 0xE9, 0x00, 0x00}) crc16_feed(b, &reg);
  EXPECT_EQ(crc16_str("\xE9"), reg);
}

// The byte-at-a-time table gives the register of feeding a zero byte, the
// text and two zero bytes bit by bit.
TEST(Crc16, TheTableGivesTheBitByBitValues) {
  uint32_t seed = 12345;
  for (int n = 0; n < 600; n++) {
    std::string text;
    // n from 0 to 254 gives the bytes 1 to 255. Zero is left out because it would end the C string
    // that crc16_str reads.
    if (n < 255) {
      text.push_back(static_cast<char>(n + 1));  // every byte alone
    } else {
      // Lengths run from 1 to 40. The fixed seed makes a failing n repeatable, and % 255 + 1 keeps
      // zero bytes out of the text.
      for (int i = 0; i < n % 40 + 1; i++) {
        seed = seed * 1103515245u + 12345u;
        text.push_back(static_cast<char>((seed >> 16) % 255 + 1));
      }
    }
    uint16_t reg = 0;
    crc16_feed(0, &reg);
    for (char c : text) crc16_feed(static_cast<uint8_t>(c), &reg);
    crc16_feed(0, &reg);
    crc16_feed(0, &reg);
    EXPECT_EQ(crc16_str(text.c_str()), reg) << n;
  }
}

// Only spaces are skipped after the colon, not a tab, and a prefix counts only at the very start,
// with the colon right behind the two letters.
TEST(ReplyPrefix, Cases) {
  struct row {
    const char* in;
    const char* out;
  } rows[] = {
      {"RE: abc", "abc"},
      {"Re: Re:abc", "abc"},
      {"rE:  RE:ABC", "ABC"},
      {"RE:", ""},
      {"re:   ", ""},
      {" RE: abc", " RE: abc"},
      {"RE :abc", "RE :abc"},
      {"RE:\tabc", "\tabc"},
      {"RE", "RE"},
      {"R", "R"},
      {"", ""},
      {"abc RE: x", "abc RE: x"},
  };
  for (const row& r : rows) {
    char text[64];
    // The prefix is stripped in place, so each literal is first copied to a writable buffer.
    std::strcpy(text, r.in);
    strip_reply_prefix(text);
    EXPECT_STREQ(text, r.out) << "[" << r.in << "]";
  }
}

// The message only borrows these pointers, and the tests pass literals through the casts: code
// that wrote to the texts would be undefined behaviour.
message with_texts(const char* from, const char* to, const char* subject, const char* from_number,
                   const char* to_number) {
  message m = {};
  m.from = const_cast<char*>(from);
  m.to = const_cast<char*>(to);
  m.subject = const_cast<char*>(subject);
  m.from_number = const_cast<char*>(from_number);
  m.to_number = const_cast<char*>(to_number);
  return m;
}

TEST(IndexKeys, SubjectsDifferingInCaseOrReplyPrefixesShareAKey) {
  for (const char* subject : {"abc", "ABC", "RE: abc", "Re: Re:abc", "RE:  RE:ABC"}) {
    message m = with_texts("x", "y", subject, nullptr, nullptr);
    make_index_keys(&m, false);
    // 0x9DD6 is the CRC of "abc", so the key is taken from the text stripped and in lower case.
    EXPECT_EQ(m.index.subject_key, 0x9DD6) << subject;
    make_index_keys(&m, true);
    EXPECT_EQ(m.index.subject_key, 0x9DD6) << subject << " in mail mode";
    EXPECT_STREQ(m.subject, subject);  // the record's text is unchanged
  }
  // Nothing is left after stripping, and the CRC of an empty text is 0.
  message m = with_texts("x", "y", "re:  ", nullptr, nullptr);
  make_index_keys(&m, false);
  EXPECT_EQ(m.index.subject_key, 0);
  // The leading space keeps the prefix in the key, but the letters are still lowered.
  m.subject = const_cast<char*>(" RE: abc");
  make_index_keys(&m, false);
  EXPECT_EQ(m.index.subject_key, crc16_str(" re: abc"));
  m.subject = const_cast<char*>("RE:\tX");
  make_index_keys(&m, false);
  EXPECT_EQ(m.index.subject_key, crc16_str("\tx"));
}

// Only the first message has numbers, yet the keys agree: outside mail mode the numbers play no
// part.
TEST(IndexKeys, SubBoardNamesAreCaseBlindCrcs) {
  message a = with_texts("Sysop", "RE: Bob", "s", "12", "34");
  message b = with_texts("SYSOP", "re: bob", "s", nullptr, nullptr);
  make_index_keys(&a, false);
  make_index_keys(&b, false);
  EXPECT_EQ(a.index.from_key, crc16_str("sysop"));
  EXPECT_EQ(a.index.from_key, b.index.from_key);
  EXPECT_EQ(a.index.to_key, crc16_str("re: bob"));  // names keep their prefix
  EXPECT_EQ(a.index.to_key, b.index.to_key);
}

// The key is the low 16 bits of the parsed number: 70000 - 65536 = 4464, and -65535 + 65536 = 1.
// Parsing skips leading white space, takes one sign and stops at the first non-digit, so "+-5"
// gives 0, as do an empty and an absent number.
TEST(IndexKeys, MailModeTakesTheNumbers) {
  struct row {
    const char* number;
    uint16_t key;
  } rows[] = {
      {" 12abc", 12}, {"-1", 0xFFFF}, {"70000", 4464}, {"65536", 0}, {"", 0}, {nullptr, 0},
      {"\t\n\v\f\r +7", 7}, {"+-5", 0}, {"x12", 0}, {"4294967297", 1}, {"-65535", 1},
  };
  for (const row& r : rows) {
    message m = with_texts("a", "b", "s", r.number, r.number);
    make_index_keys(&m, true);
    EXPECT_EQ(m.index.to_key, r.key) << (r.number ? r.number : "(absent)");
    EXPECT_EQ(m.index.from_key, r.key) << (r.number ? r.number : "(absent)");
  }
}

TEST(IndexKeys, LongTextsAreKeyedWhole) {
  std::string base(200, 'a');
  std::string other = base;
  // One changed byte always changes a 16-bit CRC of texts of equal length, so the unequal keys
  // below can't fail by a chance collision.
  other[150] = 'b';  // differs only past the 127th character
  message a = with_texts(base.c_str(), base.c_str(), base.c_str(), nullptr, nullptr);
  message b = with_texts(other.c_str(), other.c_str(), other.c_str(), nullptr, nullptr);
  make_index_keys(&a, false);
  make_index_keys(&b, false);
  EXPECT_EQ(a.index.subject_key, crc16_str(base.c_str()));
  EXPECT_NE(a.index.subject_key, b.index.subject_key);
  EXPECT_NE(a.index.to_key, b.index.to_key);
  EXPECT_NE(a.index.from_key, b.index.from_key);
}

}  // namespace
