// keys.cpp: the three 16-bit keys of an index entry, as a rebuild forms
// them. Texts are keyed whole, however long, and without a working copy:
// lower-casing and the removal of reply prefixes happen as the bytes are
// fed to the CRC.
#include "zfx.h"

namespace {

uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// Feeds one byte into the CRC register, bit 7 first (generator 0x1021).
void feed(uint8_t byte, uint16_t* crc) {
  uint16_t reg = *crc;
  for (int bit = 7; bit >= 0; bit--) {
    bool top = (reg & 0x8000) != 0;
    reg = static_cast<uint16_t>((reg << 1) | ((byte >> bit) & 1));
    if (top) reg ^= 0x1021;
  }
  *crc = reg;
}

// The text after its leading reply prefixes: "RE:" in any case, each with
// the spaces after it.
const char* after_reply_prefix(const char* text) {
  for (;;) {
    if (lower(text[0]) != 'r' || lower(text[1]) != 'e' || text[2] != ':') return text;
    text += 3;
    while (*text == ' ') text++;
  }
}

// A zero byte, the text, two zero bytes. The leading zero changes nothing;
// the two at the end push the text's last bits through the register.
uint16_t crc_of(const char* text, bool fold) {
  uint16_t crc = 0;
  feed(0, &crc);
  for (const char* p = text; *p; p++) {
    uint8_t c = static_cast<uint8_t>(*p);
    feed(fold ? lower(c) : c, &crc);
  }
  feed(0, &crc);
  feed(0, &crc);
  return crc;
}

uint16_t text_key(const char* text) { return crc_of(text ? text : "", true); }

// The low 16 bits of a decimal number text: leading white space, a sign,
// digits; the value wraps around in 32 bits. An absent text gives 0.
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

uint16_t zfx_crc16(const char* text) { return crc_of(text, false); }

void zfx_indexkeys(message* msg, uint16_t mode) {
  msg->index.subject_key = text_key(after_reply_prefix(msg->subject ? msg->subject : ""));
  if (mode != ZFX_KEYS_BOARD) {
    msg->index.to_key = number_key(msg->to_number);
    msg->index.from_key = number_key(msg->from_number);
  } else {
    msg->index.to_key = text_key(msg->to);
    msg->index.from_key = text_key(msg->from);
  }
}
