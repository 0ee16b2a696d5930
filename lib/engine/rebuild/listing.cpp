// listing.cpp: the rebuild's texts, put together by hand.
#include "listing.h"

#include <cstring>

namespace {

// v in decimal at q, at least width digits, filled on the left with fill;
// the end of the text.
char* put_decimal(char* q, unsigned long v, size_t width, char fill) {
  // Room for the longest 64-bit unsigned long, 20 digits, which the loop stores lowest digit
  // first.
  char digits[24];
  size_t n = 0;
  // The test comes after the body so that 0 still gives one digit.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t k = n; k < width; k++) *q++ = fill;
  while (n > 0) *q++ = digits[--n];
  return q;
}

// v in hexadecimal with capital letters, at least six digits.
char* put_hex6(char* q, uint32_t v) {
  // Six is only the minimum: 0x1234567 takes seven digits. The loop stops at eight, before the
  // shift would reach the width of v.
  int digits = 6;
  while (digits < 8 && (v >> (4 * digits)) != 0) digits++;
  for (int k = digits - 1; k >= 0; k--) *q++ = "0123456789ABCDEF"[(v >> (4 * k)) & 0xF];
  return q;
}

// Copies s without its terminating zero, so the caller has to go on from the returned end.
char* put_text(char* q, const char* s) {
  size_t n = std::strlen(s);
  std::memcpy(q, s, n);
  return q + n;
}

// "%s returned %d\n"
char* put_returned(char* q, const char* operation, int16_t code) {
  q = put_text(q, operation);
  q = put_text(q, " returned ");
  // The code is widened to long before it is negated, so -32768 comes out whole.
  if (code < 0) *q++ = '-';
  q = put_decimal(q, static_cast<unsigned long>(code < 0 ? -static_cast<long>(code) : code), 0, ' ');
  *q++ = '\n';
  return q;
}

}  // namespace

unsigned scan_percent(uint32_t limit, uint32_t offset) {
  // Offset 0 gives an infinite quotient and so 0 percent; limit 300 with offset 100 gives 3.0 and
  // so 33.
  double quotient = static_cast<double>(limit) / static_cast<double>(offset);
  return static_cast<unsigned>(100.0 / quotient);
}

void progress_start(progress_text* p, uint32_t limit) {
  p->limit = limit;
  // An empty range, so the first add_progress makes the text whatever its offset.
  p->from = p->until = 0;
  p->len = 0;
}

void add_progress(listing_text* t, progress_text* p, uint32_t offset) {
  if (offset < p->from || offset >= p->until) {
    unsigned percent = scan_percent(p->limit, offset);
    // The first offset past this one with another percentage: every offset
    // below the limit gives less than 100.
    uint64_t lo = offset, hi = p->limit;
    // The percentage at lo is always the wanted one, and hi is the limit or an offset with another
    // percentage. With limit 1000 and offset 0 this ends at hi = 10, the first offset that gives 1
    // percent.
    while (hi - lo > 1) {
      uint64_t mid = lo + (hi - lo) / 2;
      if (scan_percent(p->limit, static_cast<uint32_t>(mid)) == percent) lo = mid;
      else hi = mid;
    }
    p->from = offset;
    p->until = hi;
    char* q = p->text;
    *q++ = '\r';
    q = put_decimal(q, percent, 2, ' ');
    q = put_text(q, "%  ");
    p->len = static_cast<size_t>(q - p->text);
  }
  std::memcpy(t->text + t->len, p->text, p->len);
  t->len += p->len;
}

void add_listing(listing_text* t, uint32_t number, uint32_t offset, const char* from, size_t from_len) {
  constexpr size_t NAME = 25;
  char* q = t->text + t->len;
  *q++ = '#';
  char* start = q;
  q = put_decimal(q, number, 0, ' ');
  while (q - start < 5) *q++ = ' ';
  *q++ = ' ';
  *q++ = '(';
  q = put_hex6(q, offset);
  *q++ = ')';
  *q++ = ' ';
  // A longer sender is cut to 25 bytes; a shorter one is padded, and at least one blank follows
  // either.
  size_t n = from_len < NAME ? from_len : NAME;
  std::memcpy(q, from, n);
  std::memset(q + n, ' ', NAME + 1 - n);
  q += NAME + 1;
  t->len = static_cast<size_t>(q - t->text);
}

void add_position_failure(listing_text* t, uint32_t offset, const char* operation, int16_t code) {
  char* q = put_text(t->text + t->len, "\n(");
  q = put_hex6(q, offset);
  q = put_text(q, ") ");
  t->len = static_cast<size_t>(put_returned(q, operation, code) - t->text);
}

void add_failure(listing_text* t, const char* operation, int16_t code) {
  char* q = put_text(t->text + t->len, "\n");
  t->len = static_cast<size_t>(put_returned(q, operation, code) - t->text);
}

void add_text(listing_text* t, const char* s) {
  t->len = static_cast<size_t>(put_text(t->text + t->len, s) - t->text);
}

void write_listing(listing_text* t, const zfx_rebuild_options& o) {
  if (o.listing && t->len > 0) o.listing(o.context, t->text, t->len);
  // Emptied even without a listing callback, so the buffer never fills up across calls.
  t->len = 0;
}
