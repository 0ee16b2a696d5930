// text.cpp: dates, console texts and texts for JSON.
#include "text.h"

#include <cstdio>
#include <cstring>

#include "codec.h"

namespace {

// n decimal digits of v at p.
char* put_digits(char* p, unsigned v, int n) {
  // Filled from the right, padding with zeros: 7 in two digits gives "07". Digits beyond n are
  // dropped.
  for (int i = n - 1; i >= 0; i--, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + n;
}

std::string format_time(uint32_t seconds, bool iso) {
  char out[DATE_TEXT_MAX];
  // put_date writes no terminating null, so the string is built from the returned length.
  return std::string(out, put_date(out, seconds, iso));
}

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// n digits at p as a number; false when they are not all digits.
bool digits(const char* p, int n, unsigned* out) {
  unsigned v = 0;
  for (int i = 0; i < n; i++) {
    // Stopping at the first non-digit also keeps the scan from passing a terminating null.
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(p[i] - '0');
  }
  *out = v;
  return true;
}

unsigned days_in_month(int64_t year, unsigned month) {
  static const unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year by the 400 rule, while 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

}  // namespace

// Days since 1970-01-01. Years are counted from March, which puts the leap day last: 1970-01-01
// becomes year 1969, day 306, and the result is 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 falls in
  // era -1 with yoe 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: 0 becomes era 4, yoe 369, doy 306, then mp 10 and so January 1;
// the year gains 1 because January and February close the March-based year.
civil_date civil_from_days(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::string format_date(uint32_t seconds) { return format_time(seconds, false); }

std::string format_iso_date(uint32_t seconds) { return format_time(seconds, true); }

// Writes 16 characters, or 20 with iso, which out must have room for.
size_t put_date(char* out, uint32_t seconds, bool iso) {
  // Written by hand: a listing formats one date a line, and snprintf's
  // parsing of the format costs more than the rest of the line.
  civil_date c = civil_from_days(seconds / 86400);
  uint32_t s = seconds % 86400;
  char* p = put_digits(out, static_cast<unsigned>(c.year), 4);  // 1970 to 2106
  *p++ = '-';
  p = put_digits(p, c.month, 2);
  *p++ = '-';
  p = put_digits(p, c.day, 2);
  *p++ = iso ? 'T' : ' ';
  p = put_digits(p, s / 3600, 2);
  *p++ = ':';
  p = put_digits(p, s / 60 % 60, 2);
  if (iso) {
    *p++ = ':';
    p = put_digits(p, s % 60, 2);
    *p++ = 'Z';
  }
  return static_cast<size_t>(p - out);
}

bool parse_date(const char* text, uint32_t* out) {
  size_t n = std::strlen(text);
  // A final Z is optional and dropped before the length checks, which accept 10, 16 or 19
  // characters.
  if (n > 0 && text[n - 1] == 'Z') n--;
  unsigned y, mo, d, h = 0, mi = 0, s = 0;
  // The length is tested first, so the fixed offsets stay inside the text.
  if (n < 10 || !digits(text, 4, &y) || text[4] != '-' || !digits(text + 5, 2, &mo) || text[7] != '-' ||
      !digits(text + 8, 2, &d))
    return false;
  if (n > 10) {
    if ((text[10] != ' ' && text[10] != 'T') || n < 16 || !digits(text + 11, 2, &h) || text[13] != ':' ||
        !digits(text + 14, 2, &mi))
      return false;
    if (n > 16 && (n != 19 || text[16] != ':' || !digits(text + 17, 2, &s))) return false;
  } else if (n != 10) {
    return false;
  }
  // The month is checked before days_in_month uses it as an index.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 59) return false;
  int64_t t = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  // The latest time that fits is 2106-02-07 06:28:15; on any failure *out is left untouched.
  if (t < 0 || t > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(t);
  return true;
}

std::string printable(const char* text) {
  std::string out;
  put_printable(&out, text, 0);
  return out;
}

void put_printable(std::string* out, const char* text, size_t width) {
  if (!text) text = "?";
  size_t n = 0;
  // Width 0 means no limit and no padding; otherwise exactly width bytes are added, cut or filled
  // with spaces.
  for (; text[n] && (width == 0 || n < width); n++) {
    unsigned char u = static_cast<unsigned char>(text[n]);
    out->push_back(u < 0x20 || u == 0x7F ? '?' : text[n]);
  }
  if (n < width) out->append(width - n, ' ');
}

std::string utf8_text(const char* text) {
  std::string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  size_t left = std::strlen(text);
  while (left > 0) {
    size_t n = utf8_sequence_length(p, left);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
    } else {
      n = 1;
      // A byte that starts no valid sequence is taken as Latin-1 and becomes two bytes: 0xE9 gives
      // 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (p[0] >> 6));
      out += static_cast<char>(0x80 | (p[0] & 0x3F));
    }
    p += n;
    left -= n;
  }
  return out;
}

bool contains_folded(const char* haystack, const char* needle) {
  size_t h = std::strlen(haystack), n = std::strlen(needle);
  // Adding n to at, rather than subtracting it from h, avoids unsigned wraparound when the needle
  // is longer. An empty needle matches at once.
  for (size_t at = 0; at + n <= h; at++) {
    size_t i = 0;
    while (i < n && fold(haystack[at + i]) == fold(needle[i])) i++;
    if (i == n) return true;
  }
  return false;
}

std::string counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}
