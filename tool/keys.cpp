// keys.cpp: index keys. Texts are keyed whole, however long, and without a
// working copy: lower-casing and the removal of reply prefixes happen as the
// bytes are fed to the CRC. Every text is a span of bytes, so that a record's
// strings and a header viewed in memory are keyed by the same code.
#include "keys.h"

#include <array>
#include <cstring>

namespace {

uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// The register after a byte is fed, for every register top byte and byte:
// feeding a zero byte first and two after the text makes the bit by bit
// register equal to this byte-at-a-time form of the same generator.
constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; bit++) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> CRC_TABLE = make_table();

// A text to key: n bytes from p.
struct key_text {
  const char* p;
  size_t n;
};

key_text of(const char* s) { return s ? key_text{s, std::strlen(s)} : key_text{"", 0}; }
key_text of(zfx_span s) { return {s.data, s.length}; }

uint16_t crc16_of(key_text t, bool fold) {
  uint16_t crc = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(t.p);
  for (size_t i = 0; i < t.n; i++) {
    uint8_t c = fold ? lower(p[i]) : p[i];
    crc = static_cast<uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ c) & 0xFF]);
  }
  return crc;
}

// The text after its leading reply prefixes.
key_text after_reply_prefix(key_text t) {
  for (;;) {
    if (t.n < 3 || lower(static_cast<uint8_t>(t.p[0])) != 'r' || lower(static_cast<uint8_t>(t.p[1])) != 'e' ||
        t.p[2] != ':')
      return t;
    t.p += 3;
    t.n -= 3;
    while (t.n > 0 && t.p[0] == ' ') {
      t.p++;
      t.n--;
    }
  }
}

// The low 16 bits of a decimal number text: leading white space, a sign,
// digits; the value wraps around in 32 bits.
uint16_t number_key(key_text t) {
  const char* p = t.p;
  const char* end = t.p + t.n;
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) p++;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  uint32_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; p++) value = value * 10 + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

// The three keys of an entry from the texts of its header.
void make_keys(key_text subject, key_text to, key_text from, key_text to_number, key_text from_number, bool mail_mode,
               index_entry* entry) {
  entry->subject_key = crc16_of(after_reply_prefix(subject), true);
  if (mail_mode) {
    entry->to_key = number_key(to_number);
    entry->from_key = number_key(from_number);
  } else {
    entry->to_key = crc16_of(to, true);
    entry->from_key = crc16_of(from, true);
  }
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

uint16_t crc16_str(const char* text) { return crc16_of(of(text), false); }

void strip_reply_prefix(char* text) {
  key_text t = of(text);
  key_text rest = after_reply_prefix(t);
  if (rest.p != t.p) std::memmove(text, rest.p, rest.n + 1);
}

void make_index_keys(message* msg, bool mail_mode) {
  make_keys(of(msg->subject), of(msg->to), of(msg->from), of(msg->to_number), of(msg->from_number), mail_mode,
            &msg->index);
}

void make_view_keys(const zfx_header_view& view, bool mail_mode, index_entry* entry) {
  make_keys(of(zfx_view_text(view, ZFX_SLOT_SUBJECT)), of(zfx_view_text(view, ZFX_SLOT_TO)),
            of(zfx_view_text(view, ZFX_SLOT_FROM)), of(zfx_view_text(view, ZFX_SLOT_TO_NUMBER)),
            of(zfx_view_text(view, ZFX_SLOT_FROM_NUMBER)), mail_mode, entry);
}
