// message_text_test.cpp: the message record of export and import: which
// fields it names sender, recipient and subject, what it refuses, how it
// takes a header that the library read and gives back a fixed part, and the
// byte encodings the formats share.
#include <cstring>

#include "codec.h"
#include "message_samples.h"
#include "zfx_test.h"

TEST(MessageText, NamesTheFieldsAsTheHeaderReaderFillsItsSlots) {
  message_text m;
  m.header_fields = {{HF_TO, "first to"}, {HF_FROM, "first from"}, {HF_SUBJECT, "first subject"},
                     {HF_FROM, "relay"},       {HF_TO, "last to"},  {HF_SUBJECT, "last subject"}};
  m.data_fields = {{DATA_FIELD_BODY, "one "}, {0x0005, ""}, {0x0006, "two"}};
  EXPECT_EQ(*message_sender(m), "first from");
  EXPECT_EQ(*message_recipient(m), "last to");
  EXPECT_EQ(*message_subject(m), "last subject");
  EXPECT_EQ(message_body(m), "one two");
  EXPECT_EQ(message_data_length(m), 7u);
  message_text none;
  EXPECT_EQ(message_sender(none), nullptr);
  EXPECT_EQ(message_recipient(none), nullptr);
  EXPECT_EQ(message_subject(none), nullptr);
}

TEST(MessageText, RefusesWhatNoBaseCanHold) {
  auto with = [](void (*change)(message_text*)) {
    message_text m = simple_message("a", "b", "c", "d");
    change(&m);
    return message_text_problem(m);
  };
  EXPECT_EQ(with([](message_text*) {}), "");
  EXPECT_EQ(with([](message_text* m) { m->header_fields.push_back({0x0005, std::string(65535, 'x')}); }), "");
  struct {
    void (*change)(message_text*);
    const char* problem;
  } cases[] = {
      {[](message_text* m) { m->header_fields.erase(m->header_fields.begin()); }, "no sender field (type 0x0000)"},
      {[](message_text* m) { m->header_fields.erase(m->header_fields.begin() + 1); }, "no recipient field (type 0x0030)"},
      {[](message_text* m) { m->header_fields.pop_back(); }, "no subject field (type 0x0060)"},
      {[](message_text* m) { m->header_fields.push_back({0x0005, std::string(65536, 'x')}); },
       "header field 4 holds more than 65535 bytes"},
      {[](message_text* m) { m->header_fields.resize(65536, {0x0005, ""}); }, "more than 65535 header fields"},
      {[](message_text* m) { m->data_fields.resize(65536); }, "more than 65535 data fields"},
      {[](message_text* m) { m->version = 0x010F; }, "header version below 0x0110, which no reader takes"},
  };
  for (const auto& c : cases) EXPECT_EQ(with(c.change), c.problem);
}

TEST(MessageText, TakesAReadHeaderAndGivesBackItsFixedPart) {
  // A record as the reader leaves it: every carried byte of the fixed part
  // set, fields of known and unknown types, two data fields.
  message m = {};
  uint8_t* fixed = reinterpret_cast<uint8_t*>(&m.header);
  for (size_t i = 0; i < sizeof m.header; i++) fixed[i] = static_cast<uint8_t>(i + 1);
  m.header.data_field_count = 0;
  ASSERT_EQ(zfx_addhfield(&m, HF_FROM, 4, "Anna"), 0);
  ASSERT_EQ(zfx_addhfield(&m, 0x0099, 3, "\x00\x01\xff"), 0);
  ASSERT_EQ(zfx_addhfield(&m, HF_TO, 0, nullptr), 0);
  ASSERT_EQ(zfx_adddfield(&m, DATA_FIELD_BODY, 10), 0);
  ASSERT_EQ(zfx_adddfield(&m, 0x0007, 5), 0);

  message_text t;
  message_text_from_header(m, &t);
  // (Copies: the packed fields cannot be bound to references.)
  EXPECT_EQ(t.number, uint32_t{m.header.number});
  EXPECT_EQ(t.index_time, uint32_t{m.header.index_time});
  EXPECT_EQ(t.attr, uint16_t{m.header.attr});
  EXPECT_EQ(t.version, uint16_t{m.header.version});
  // The carried bytes, in the order of the fixed part.
  std::string carried;
  carried.append(reinterpret_cast<const char*>(m.header.reserved_4), sizeof m.header.reserved_4);
  carried.append(reinterpret_cast<const char*>(m.header.reserved_12), sizeof m.header.reserved_12);
  carried.append(reinterpret_cast<const char*>(m.header.reserved_30), sizeof m.header.reserved_30);
  carried.append(reinterpret_cast<const char*>(m.header.reserved_36), sizeof m.header.reserved_36);
  EXPECT_EQ(std::string(t.carried.begin(), t.carried.end()), carried);
  EXPECT_EQ(CARRIED_LEN, 46u);
  ASSERT_EQ(t.header_fields.size(), 3u);
  EXPECT_EQ(t.header_fields[1].type, 0x0099);
  EXPECT_EQ(t.header_fields[1].bytes, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(t.header_fields[2].bytes, "");
  ASSERT_EQ(t.data_fields.size(), 2u);
  EXPECT_EQ(t.data_fields[1].type, 0x0007);
  EXPECT_EQ(t.data_fields[1].bytes, "");  // the caller reads the data

  // Back into a fixed part: every byte that the record carries, and only
  // those (id, length, data_offset and data_field_count are the composer's).
  msg_header h;
  std::memset(&h, 0, sizeof h);
  message_text_to_header(t, &h);
  const uint8_t* back = reinterpret_cast<const uint8_t*>(&h);
  for (size_t i = 0; i < sizeof h; i++) {
    bool composer = i < offsetof(msg_header, reserved_4) || (i >= offsetof(msg_header, length) && i < offsetof(msg_header, attr)) ||
                    i >= offsetof(msg_header, data_offset);
    EXPECT_EQ(back[i], composer ? 0 : fixed[i]) << "byte " << i;
  }
  zfx_releasemsg(m);
}

TEST(Codec, Utf8Base64AndHex) {
  struct {
    std::string bytes;
    bool utf8;
  } texts[] = {
      {"", true},
      {"plain", true},
      {std::string("nul\0", 4), true},
      {"\xc3\xa9\xe2\x98\x95\xf0\x9f\x98\x80", true},
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\x84\x94", false},          // 8-bit text
  };
  for (const auto& t : texts) EXPECT_EQ(valid_utf8(t.bytes), t.utf8) << shown_bytes(t.bytes);

  struct {
    std::string bytes, base64;
  } pairs[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& p : pairs) {
    EXPECT_EQ(base64_encode(p.bytes), p.base64);
    std::string back;
    EXPECT_TRUE(base64_decode(p.base64, &back));
    EXPECT_EQ(back, p.bytes);
  }
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9", "Zm9v\n", "=Zm9"}) {
    std::string back = "kept";
    EXPECT_FALSE(base64_decode(bad, &back)) << bad;
    EXPECT_EQ(back, "kept");
  }
  const uint8_t raw[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(raw, 3), "00abff");
  std::string back;
  EXPECT_TRUE(hex_decode("00ABff", &back));
  EXPECT_EQ(back, std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(hex_decode("abc", &back));
  EXPECT_FALSE(hex_decode("0g", &back));
}
