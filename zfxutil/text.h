// text.h: how zfxutil shows and takes the texts and times of a message.
#ifndef ZFXUTIL_TEXT_H
#define ZFXUTIL_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

// A message time (seconds since 1970, UTC) as "2026-12-22 13:20".
std::string format_date(uint32_t seconds);
// The same as "2026-12-22T13:20:00Z".
std::string format_iso_date(uint32_t seconds);
// Either form written at out, not ended by a zero: its length (at most
// DATE_TEXT_MAX).
constexpr size_t DATE_TEXT_MAX = 20;
size_t put_date(char* out, uint32_t seconds, bool iso);

// A date that an operator gives, in UTC: "2026-12-22", "2026-12-22 13:20"
// or "2026-12-22T13:20", each optionally with ":SS" seconds and a "Z" at
// the end, as seconds since 1970. False when it is none of these, names no
// day of the calendar, or lies outside 32 bits.
bool parse_date(const char* text, uint32_t* out);

// Days since 1970-01-01 to and from the proleptic Gregorian calendar.
struct civil_date {
  int64_t year;
  unsigned month, day;  // 1-12, 1-31
};
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
civil_date civil_from_days(int64_t days);

// A text for the console: control characters become '?'; null is "?".
std::string printable(const char* text);
// The same appended to out, cut to width bytes and padded with blanks to it
// when width is not 0.
void put_printable(std::string* out, const char* text, size_t width);

// A text as valid UTF-8, for JSON: valid UTF-8 passes through, every other
// byte is taken as Latin-1.
std::string utf8_text(const char* text);

// A count with its noun, for messages: "1 message", "0 messages", "3
// messages" (one for the count 1, many for every other). The nouns may carry
// words that agree with them: counted(n, "message was", "messages were").
std::string counted(uint64_t n, const char* one, const char* many);

// Whether haystack holds needle, ASCII letters compared without regard to
// case (an empty needle is held by every text).
bool contains_folded(const char* haystack, const char* needle);

#endif
