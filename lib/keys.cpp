// keys.cpp: the three 16-bit keys of an index entry, as a rebuild forms
// them. Texts are keyed whole, however long, and without a working copy:
// lower-casing and the removal of reply prefixes happen as the bytes are
// fed to the CRC. Every text is a span of bytes that ends at its first zero
// byte, so that a record's strings and the fields of a header viewed in
// memory are keyed by the same code.
#include "keys.h"

#include <cstring>

namespace {

constexpr uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// The CRC is taken a byte at a time through a table: entry i is the
// register change that a top byte i brings after eight steps of the
// generator. Feeding a zero byte first and two after the text makes the
// bit by bit register equal to this form. The generator is linear, so four
// bytes can be taken in one step: each brings the change of its own table,
// the one for a byte followed by k more (the first two also carry the
// register's bytes), and the changes combine by exclusive-or.
struct crc_tables {
  uint16_t after[4][256];  // after[k][i]: byte i, then k zero bytes
  uint8_t lower[256];
};

constexpr crc_tables make_tables() {
  crc_tables t{};
  for (unsigned i = 0; i < 256; i++) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; bit++) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t.after[0][i] = c;
    t.lower[i] = lower(static_cast<uint8_t>(i));
  }
  for (int k = 1; k < 4; k++) {
    for (unsigned i = 0; i < 256; i++) {
      uint16_t c = t.after[k - 1][i];
      t.after[k][i] = static_cast<uint16_t>(((c & 0xFF) << 8) ^ t.after[0][c >> 8]);
    }
  }
  return t;
}
constexpr crc_tables CRC = make_tables();

// A text to key: the bytes from p up to the first zero byte, n at most.
struct key_text {
  const char* p;
  size_t n;
};

key_text of(const char* s) { return s ? key_text{s, std::strlen(s)} : key_text{"", 0}; }

// A slot's field as it lies in the header: the reader's text of it ends at
// the first zero byte, or after the field's bytes.
key_text of(const zfx_header_view& view, zfx_slot slot) {
  if (!view.present[slot]) return {"", 0};
  return {view.slot[slot].data, view.slot[slot].length};
}

// Whether one of the four bytes of w is zero.
constexpr bool has_zero(uint32_t w) { return ((w - 0x01010101u) & ~w & 0x80808080u) != 0; }

template <bool fold>
uint16_t crc16_bytes(const uint8_t* p, size_t n) {
  auto byte = [](uint8_t c) -> unsigned { return fold ? CRC.lower[c] : c; };
  unsigned crc = 0;
  size_t i = 0;
  for (; n - i >= 4; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    if (has_zero(w)) break;
    unsigned x = crc ^ (byte(p[i]) << 8 | byte(p[i + 1]));
    crc = CRC.after[3][x >> 8] ^ CRC.after[2][x & 0xFF] ^ CRC.after[1][byte(p[i + 2])] ^ CRC.after[0][byte(p[i + 3])];
  }
  for (; i < n && p[i] != 0; i++) crc = ((crc << 8) & 0xFFFF) ^ CRC.after[0][((crc >> 8) ^ byte(p[i])) & 0xFF];
  return static_cast<uint16_t>(crc);
}

uint16_t crc16_of(key_text t, bool fold) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(t.p);
  return fold ? crc16_bytes<true>(p, t.n) : crc16_bytes<false>(p, t.n);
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
  size_t i = 0;
  while (i < t.n && (t.p[i] == ' ' || (t.p[i] >= '\t' && t.p[i] <= '\r'))) i++;
  bool negative = false;
  if (i < t.n && (t.p[i] == '+' || t.p[i] == '-')) negative = t.p[i++] == '-';
  uint32_t value = 0;
  for (; i < t.n && t.p[i] >= '0' && t.p[i] <= '9'; i++) value = value * 10 + static_cast<uint32_t>(t.p[i] - '0');
  if (negative) value = 0u - value;
  return static_cast<uint16_t>(value);
}

// The three keys of an entry from the texts of its header; any mode but
// ZFX_KEYS_BOARD keys a mail base.
void make_keys(key_text subject, key_text to, key_text from, key_text to_number, key_text from_number, uint16_t mode,
               index_entry* entry) {
  entry->subject_key = crc16_of(after_reply_prefix(subject), true);
  if (mode != ZFX_KEYS_BOARD) {
    entry->to_key = number_key(to_number);
    entry->from_key = number_key(from_number);
  } else {
    entry->to_key = crc16_of(to, true);
    entry->from_key = crc16_of(from, true);
  }
}

}  // namespace

uint16_t zfx_crc16(const char* text) { return crc16_of(of(text), false); }

void zfx_indexkeys(message* msg, uint16_t mode) {
  make_keys(of(msg->subject), of(msg->to), of(msg->from), of(msg->to_number), of(msg->from_number), mode,
            &msg->index);
}

void zfx_view_keys(const zfx_header_view& view, uint16_t mode, index_entry* entry) {
  make_keys(of(view, ZFX_SLOT_SUBJECT), of(view, ZFX_SLOT_TO), of(view, ZFX_SLOT_FROM), of(view, ZFX_SLOT_TO_NUMBER),
            of(view, ZFX_SLOT_FROM_NUMBER), mode, entry);
}
