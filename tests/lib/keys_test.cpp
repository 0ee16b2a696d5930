// The index keys as a rebuild forms them: the CRC, reply prefixes in
// subjects, sub-board and mail keys.
#include <cctype>
#include <cstring>
#include <string>

#include "zfx.h"
#include "zfx_test.h"

namespace {

// The CRC as defined, bit by bit: feeds one byte into the register, bit 7
// first (generator 0x1021). The library's tables must give what this gives.
void crc16_feed(uint8_t byte, uint16_t* crc) {
  uint16_t reg = *crc;
  for (int bit = 7; bit >= 0; bit--) {
    bool top = (reg & 0x8000) != 0;
    reg = static_cast<uint16_t>((reg << 1) | ((byte >> bit) & 1));
    if (top) reg ^= 0x1021;
  }
  *crc = reg;
}

TEST(Crc16, CheckValues) {
  EXPECT_EQ(zfx_crc16("123456789"), 0x31C3);
  EXPECT_EQ(zfx_crc16("abc"), 0x9DD6);
  EXPECT_EQ(zfx_crc16(""), 0);
  EXPECT_EQ(zfx_crc16("ABC"), 0x3994);  // the CRC itself is not case-blind
  // A high byte taken as a signed char would sign-extend into other bits.
  EXPECT_NE(zfx_crc16("\xE9"), zfx_crc16("\x69"));
  EXPECT_EQ(zfx_crc16("\xE9"), 0x6C07);
}

// The bit-by-bit register: bits enter at bit 0, the top bit first; the
// leading zero byte changes nothing.
TEST(Crc16, BitsEnterTheRegisterTopBitFirst) {
  uint16_t reg = 0;
  crc16_feed(0, &reg);
  EXPECT_EQ(reg, 0);
  crc16_feed(0x80, &reg);
  EXPECT_EQ(reg, 0x0080);
}

// The tables give the register of feeding a zero byte, the text and two
// zero bytes bit by bit, for every byte alone and for texts of every length
// around the tables' steps.
TEST(Crc16, TheTablesGiveTheBitByBitValues) {
  uint32_t seed = 12345;
  for (int n = 0; n < 600; n++) {
    std::string text;
    if (n < 255) {
      text.push_back(static_cast<char>(n + 1));
    } else {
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
    EXPECT_EQ(zfx_crc16(text.c_str()), reg) << n;
  }
}

// Subjects and what is left of them once their leading "RE:" prefixes (any
// case), each with the spaces after it, and only those, are taken off.
struct prefixed {
  const char* subject;
  const char* stripped;
};
const prefixed PREFIXED[] = {
    {"abc", "abc"},         {"ABC", "ABC"},         {"RE: abc", "abc"},      {"Re: Re:abc", "abc"},
    {"rE:  RE:ABC", "ABC"}, {"RE:", ""},            {"re:   ", ""},          {" RE: abc", " RE: abc"},
    {"RE :abc", "RE :abc"}, {"RE:\tabc", "\tabc"},  {"RE", "RE"},            {"R", "R"},
    {"", ""},               {"abc RE: x", "abc RE: x"},
};

message with_texts(const char* from, const char* to, const char* subject, const char* from_number = nullptr,
                   const char* to_number = nullptr) {
  message m = {};
  m.from = const_cast<char*>(from);
  m.to = const_cast<char*>(to);
  m.subject = const_cast<char*>(subject);
  m.from_number = const_cast<char*>(from_number);
  m.to_number = const_cast<char*>(to_number);
  return m;
}

uint16_t subject_key(const char* subject) {
  message m = with_texts("x", "y", subject);
  zfx_indexkeys(&m, ZFX_KEYS_BOARD);
  uint16_t board = m.index.subject_key;
  zfx_indexkeys(&m, ZFX_KEYS_MAIL);
  EXPECT_EQ(m.index.subject_key, board) << subject << ": the subject is keyed alike in both modes";
  EXPECT_STREQ(m.subject, subject);  // the record's text is unchanged
  return board;
}

// The subject is freed of its reply prefixes and lower-cased.
TEST(IndexKeys, SubjectsLoseTheirReplyPrefixes) {
  for (const prefixed& r : PREFIXED) {
    std::string keyed = r.stripped;
    for (char& c : keyed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(subject_key(r.subject), zfx_crc16(keyed.c_str())) << "[" << r.subject << "]";
  }
  EXPECT_EQ(subject_key("RE: abc"), 0x9DD6);
  EXPECT_EQ(subject_key(nullptr), 0);  // no subject counts as empty
}

TEST(IndexKeys, SubBoardNamesAreCaseBlindCrcs) {
  message a = with_texts("Sysop", "RE: Bob", "s", "12", "34");
  message b = with_texts("SYSOP", "re: bob", "s");
  zfx_indexkeys(&a, ZFX_KEYS_BOARD);
  zfx_indexkeys(&b, ZFX_KEYS_BOARD);
  EXPECT_EQ(a.index.from_key, zfx_crc16("sysop"));
  EXPECT_EQ(a.index.from_key, b.index.from_key);
  EXPECT_EQ(a.index.to_key, zfx_crc16("re: bob"));  // names keep their prefix
  EXPECT_EQ(a.index.to_key, b.index.to_key);
  message none = with_texts(nullptr, nullptr, nullptr);
  none.index.to_key = none.index.from_key = 0x7777;
  zfx_indexkeys(&none, ZFX_KEYS_BOARD);
  EXPECT_EQ(none.index.to_key, 0);
  EXPECT_EQ(none.index.from_key, 0);
}

// The low 16 bits of the decimal value: leading white space, one sign,
// digits; wrapping in 32 bits. Any mode but ZFX_KEYS_BOARD keys as mail.
TEST(IndexKeys, MailModeTakesTheNumbers) {
  struct row {
    const char* number;
    uint16_t key;
  } rows[] = {
      {" 12abc", 12}, {"-1", 0xFFFF}, {"70000", 4464}, {"65536", 0}, {"", 0}, {nullptr, 0},
      {"\t\n\v\f\r +7", 7}, {"+-5", 0}, {"x12", 0}, {"4294967297", 1}, {"-65535", 1},
  };
  for (const row& r : rows) {
    for (uint16_t mode : {ZFX_KEYS_MAIL, uint16_t{7}}) {
      message m = with_texts("a", "b", "s", r.number, r.number);
      zfx_indexkeys(&m, mode);
      EXPECT_EQ(m.index.to_key, r.key) << (r.number ? r.number : "(absent)") << " mode " << mode;
      EXPECT_EQ(m.index.from_key, r.key) << (r.number ? r.number : "(absent)") << " mode " << mode;
    }
  }
}

TEST(IndexKeys, LongTextsAreKeyedWhole) {
  std::string base(200, 'a');
  std::string other = base;
  other[150] = 'b';  // differs only past the 127th character
  message a = with_texts(base.c_str(), base.c_str(), base.c_str());
  message b = with_texts(other.c_str(), other.c_str(), other.c_str());
  zfx_indexkeys(&a, ZFX_KEYS_BOARD);
  zfx_indexkeys(&b, ZFX_KEYS_BOARD);
  EXPECT_EQ(a.index.subject_key, zfx_crc16(base.c_str()));
  EXPECT_NE(a.index.subject_key, b.index.subject_key);
  EXPECT_NE(a.index.to_key, b.index.to_key);
  EXPECT_NE(a.index.from_key, b.index.from_key);
}

// Only the three keys change.
TEST(IndexKeys, TheRestOfTheRecordStaysAsItWas) {
  message m = with_texts("a", "b", "c", "1", "2");
  m.index.attr = 0x1234;
  m.index.header_offset = 0x5678;
  m.index.number = 9;
  m.index.time = 10;
  m.header.number = 11;
  message before = m;
  zfx_indexkeys(&m, ZFX_KEYS_MAIL);
  before.index.to_key = m.index.to_key;
  before.index.from_key = m.index.from_key;
  before.index.subject_key = m.index.subject_key;
  EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
}

}  // namespace
