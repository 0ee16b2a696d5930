// text.h: how zfxutil shows the texts and times of a message.
#ifndef ZFXUTIL_TEXT_H
#define ZFXUTIL_TEXT_H

#include <cstdint>
#include <string>

// A message time (seconds since 1970, UTC) as "2026-12-22 13:20".
std::string format_date(uint32_t seconds);
// The same as "2026-12-22T13:20:00Z".
std::string format_iso_date(uint32_t seconds);

// A text for the console: control characters become '?'; null is "?".
std::string printable(const char* text);

// A text as a JSON string with its quotes. Valid UTF-8 passes through;
// every other byte is taken as Latin-1. Null gives null.
std::string json_string(const char* text);

#endif
