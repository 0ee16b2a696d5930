// keys.cpp: index keys. Texts are keyed whole, however long, and without a
// working copy: lower-casing and the removal of reply prefixes happen as the
// bytes are fed to the CRC.
#include "keys.h"

#include <cstring>

namespace {

uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// The text after its leading reply prefixes.
const char* after_reply_prefix(const char* text) {
  for (;;) {
    if (lower(text[0]) != 'r' || lower(text[1]) != 'e' || text[2] != ':') return text;
    text += 3;
    while (*text == ' ') text++;
  }
}

uint16_t crc16_text(const char* text, bool fold) {
  uint16_t crc = 0;
  crc16_feed(0, &crc);
  for (const char* p = text; *p; p++) {
    uint8_t c = static_cast<uint8_t>(*p);
    crc16_feed(fold ? lower(c) : c, &crc);
  }
  crc16_feed(0, &crc);
  crc16_feed(0, &crc);
  return crc;
}

uint16_t crc16_lower(const char* text) { return crc16_text(text, true); }

// The low 16 bits of a decimal number text: leading white space, a sign,
// digits; the value wraps around in 32 bits.
uint16_t number_key(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; p++) value = value * 10 + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

}  // namespace

void crc16_feed(uint8_t byte, uint16_t* crc) {
  uint16_t reg = *crc;
  for (int bit = 7; bit >= 0; bit--) {
    bool top = (reg & 0x8000) != 0;
    reg = static_cast<uint16_t>((reg << 1) | ((byte >> bit) & 1));
    if (top) reg ^= 0x1021;
  }
  *crc = reg;
}

uint16_t crc16_str(const char* text) { return crc16_text(text, false); }

void strip_reply_prefix(char* text) {
  const char* rest = after_reply_prefix(text);
  if (rest != text) std::memmove(text, rest, std::strlen(rest) + 1);
}

void make_index_keys(message* msg, bool mail_mode) {
  msg->index.subject_key = crc16_lower(after_reply_prefix(msg->subject ? msg->subject : ""));
  if (mail_mode) {
    msg->index.to_key = number_key(msg->to_number);
    msg->index.from_key = number_key(msg->from_number);
  } else {
    msg->index.to_key = crc16_lower(msg->to ? msg->to : "");
    msg->index.from_key = crc16_lower(msg->from ? msg->from : "");
  }
}
