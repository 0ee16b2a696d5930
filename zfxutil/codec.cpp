// codec.cpp: UTF-8 checks, base64 and hex.
#include "codec.h"

#include <cstring>

namespace {

// A character's index is the six-bit value it stands for; base64_value is the inverse, so the two
// must change together.
const char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 digit, or -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

size_t utf8_sequence_length(const unsigned char* p, size_t left) {
  if (left == 0) return 0;
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // 0xC0 and 0xC1 could only begin overlong forms of code points below 0x80. Leaving them out here
  // is why the shortest-form check at the end needs no case for two bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to p[n - 1].
  if (left < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Shortest form and range: E0 80 80 decodes to 0, below 0x800, and F4 90 80 80 to 0x110000, past
  // the last code point; both are refused.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

bool valid_utf8(const std::string& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t left = s.size();
  while (left > 0) {
    // ASCII, the most of most texts, eight bytes at a time.
    uint64_t w;
    // The mask tests the top bit of each byte, so byte order does not matter; memcpy allows p to
    // be unaligned. Fewer than eight bytes left go through the sequence check.
    if (left >= 8 && (std::memcpy(&w, p, 8), (w & 0x8080808080808080u) == 0)) {
      p += 8;
      left -= 8;
      continue;
    }
    size_t n = utf8_sequence_length(p, left);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string base64_encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  for (size_t i = 0; i < n; i += 3) {
    // Bytes missing from the last group stay 0 in v, which gives the zero unused bits that
    // base64_decode insists on: the single byte 0x4D becomes "TQ==".
    uint32_t v = uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += BASE64_ALPHABET[(v >> 18) & 63];
    out += BASE64_ALPHABET[(v >> 12) & 63];
    out += i + 1 < n ? BASE64_ALPHABET[(v >> 6) & 63] : '=';
    out += i + 2 < n ? BASE64_ALPHABET[v & 63] : '=';
  }
  return out;
}

bool base64_decode(const std::string& text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group. An '=' anywhere else reaches base64_value,
    // which returns -1, so "A===" is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; k++) {
      int d = base64_value(static_cast<unsigned char>(text[i + k]));
      if (d < 0) return false;
      // The first digit fills bits 23 to 18, the fourth bits 5 to 0. "TQ==" gives 0x4D0000, while
      // "TR==" gives 0x4D1000 and fails the check below.
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    // The bits past the last byte must be 0: one text per byte string.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return false;
    bytes += static_cast<char>(v >> 16);
    if (pad < 2) bytes += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) bytes += static_cast<char>(v & 0xFF);
  }
  *out = std::move(bytes);
  return true;
}

std::string hex_encode(const uint8_t* bytes, size_t length) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (size_t i = 0; i < length; i++) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 15];
  }
  return out;
}

bool hex_decode(const std::string& text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  // Collected aside, so that a bad digit halfway leaves *out as it was.
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  *out = std::move(bytes);
  return true;
}

std::string quoted_excerpt(const std::string& text, size_t max) {
  // The cut may split a multi-byte character, which does no harm: the loop turns each of its
  // remaining bytes into '?'.
  std::string s = text.size() > max ? text.substr(0, max) + "..." : text;
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) c = '?';
  }
  return "\"" + s + "\"";
}
