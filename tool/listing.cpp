// listing.cpp: the scan's texts, put together by hand.
#include "listing.h"

#include <cstdio>

namespace {

// Builds each piece of output in a listing_text by appending at len; write_listing then sends it
// to stdout in one call and empties it for the next. Appending does not test for room, so the text
// must be written out before its array is full. No terminating zero is kept: len alone tells where
// the text ends.
void add_char(listing_text* t, char c) { t->text[t->len++] = c; }

// v in base 10 or 16 (capital letters), at least width digits, filled on
// the left with fill.
void add_number(listing_text* t, unsigned long v, unsigned base, size_t width, char fill) {
  char digits[24];
  size_t n = 0;
  // Digits come lowest first and are added in reverse below; the do-while gives 0 its one digit.
  do {
    digits[n++] = "0123456789ABCDEF"[v % base];
    v /= base;
  } while (v != 0);
  for (size_t k = n; k < width; k++) add_char(t, fill);
  while (n > 0) add_char(t, digits[--n]);
}

void pad_from(listing_text* t, size_t start, size_t width) {
  while (t->len - start < width) add_char(t, ' ');
}

}  // namespace

unsigned scan_percent(uint32_t limit, uint32_t offset) {
  // With limit 400 and offset 100 the quotient is 4, which gives 25; offset 0 makes it infinite,
  // which gives 0.
  double quotient = static_cast<double>(limit) / static_cast<double>(offset);
  return static_cast<unsigned>(100.0 / quotient);
}

void add_progress(listing_text* t, unsigned percent) {
  add_char(t, '\r');
  add_number(t, percent, 10, 2, ' ');
  add_text(t, "%  ");
}

void add_listing(listing_text* t, uint32_t number, uint32_t offset, const char* from, size_t from_len) {
  constexpr size_t NAME = 25;
  add_char(t, '#');
  size_t start = t->len;
  add_number(t, number, 10, 0, ' ');
  // The width counts from after the '#': number 12 gets three spaces, and one longer than five
  // digits is not cut.
  pad_from(t, start, 5);
  add_text(t, " (");
  add_number(t, offset, 16, 6, '0');
  add_text(t, ") ");
  start = t->len;
  for (size_t i = 0; i < NAME && i < from_len && from[i] != '\0'; i++) add_char(t, from[i]);
  pad_from(t, start, NAME);
  add_char(t, ' ');
}

void add_read_failure(listing_text* t, uint32_t offset, int16_t code) {
  add_text(t, "\n(");
  add_number(t, offset, 16, 6, '0');
  add_text(t, ") zfx_getmsghdr returned ");
  // The sign goes first because add_number takes an unsigned value: -3 is written as '-' and then
  // 3.
  if (code < 0) add_char(t, '-');
  add_number(t, static_cast<unsigned long>(code < 0 ? -static_cast<long>(code) : code), 10, 0, ' ');
  add_char(t, '\n');
}

void add_text(listing_text* t, const char* s) {
  while (*s) add_char(t, *s++);
}

void write_listing(listing_text* t) {
  std::fwrite(t->text, 1, t->len, stdout);
  t->len = 0;
}
