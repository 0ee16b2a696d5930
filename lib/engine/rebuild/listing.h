// listing.h: the texts of the rebuild's listing (zfx_rebuild_options'
// listing): a line for every header position, the failures of single
// headers, "\nDone.\n" and the failures at the end.
//
// They are put together by hand, byte for byte those of the formats
// "\r%2u%%  ", "#%-5lu (%06lX) %-25.25s ", "\n(%06lX) %s returned %d\n"
// and "\n%s returned %d\n": printf's reading of a format costs more than the
// rest of a position's work outside its system calls.
#ifndef ZFX_REBUILD_LISTING_H
#define ZFX_REBUILD_LISTING_H

#include <cstddef>
#include <cstdint>

#include "zfx.h"

// Text is appended at text + len; the caller keeps room for what it adds
// (LISTING_ROOM bytes per position).
struct listing_text {
  char* text;
  size_t len;
};

constexpr size_t LISTING_ROOM = 128;

// The progress percentage at offset of a scan up to limit: 100 divided by
// limit / offset, in double precision, truncated.
unsigned scan_percent(uint32_t limit, uint32_t offset);

// The progress text of a scan, remade only where its percentage changes.
// The percentage never falls as the offset grows, so the offsets that give
// the same one are a range, found once.
struct progress_text {
  uint32_t limit;
  uint64_t from;   // the text holds for offsets in [from, until)
  uint64_t until;
  char text[8];    // "\r%2u%%  "
  size_t len;
};

void progress_start(progress_text* p, uint32_t limit);
void add_progress(listing_text* t, progress_text* p, uint32_t offset);

// "#%-5lu (%06lX) %-25.25s ": the sender is the from_len bytes at from,
// among which there is no zero byte.
void add_listing(listing_text* t, uint32_t number, uint32_t offset, const char* from, size_t from_len);
// "\n(%06lX) %s returned %d\n": the operation that failed on the header at
// offset, and its code.
void add_position_failure(listing_text* t, uint32_t offset, const char* operation, int16_t code);
// "\n%s returned %d\n"
void add_failure(listing_text* t, const char* operation, int16_t code);
// A text without conversions.
void add_text(listing_text* t, const char* s);

// Hands the text to the listing of o (none when o.listing is null) and
// empties it.
void write_listing(listing_text* t, const zfx_rebuild_options& o);

#endif
