// text.cpp: dates, console texts and JSON strings.
#include "text.h"

#include <cstdio>
#include <ctime>

namespace {

std::string format_time(uint32_t seconds, const char* format) {
  std::time_t t = static_cast<std::time_t>(seconds);
  const std::tm* tm = std::gmtime(&t);
  char out[64];
  if (!tm || std::strftime(out, sizeof out, format, tm) == 0) return "?";
  return out;
}

// The length of the valid UTF-8 sequence at p (1 to 4), or 0.
size_t utf8_length(const unsigned char* p) {
  unsigned char c = p[0];
  size_t n;
  uint32_t cp;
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
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

std::string format_date(uint32_t seconds) { return format_time(seconds, "%Y-%m-%d %H:%M"); }

std::string format_iso_date(uint32_t seconds) { return format_time(seconds, "%Y-%m-%dT%H:%M:%SZ"); }

std::string printable(const char* text) {
  if (!text) return "?";
  std::string out(text);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string json_string(const char* text) {
  if (!text) return "null";
  std::string out = "\"";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    unsigned char c = *p;
    char esc[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      p++;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      p++;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      p++;
    } else if (size_t n = utf8_length(p)) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      p++;
    }
  }
  out += '"';
  return out;
}
