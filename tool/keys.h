// keys.h: the three 16-bit keys of an index entry.
#ifndef REKNIT_KEYS_H
#define REKNIT_KEYS_H

#include <cstdint>

#include "header_view.h"
#include "zfx.h"

// Feeds one byte into a CRC register, bit 7 first (generator 0x1021).
void crc16_feed(uint8_t byte, uint16_t* crc);
// The CRC of a text: a zero byte, the text, two zero bytes. The same value
// as feeding those bytes one by one, taken a byte at a time from a table.
uint16_t crc16_str(const char* text);
// Removes leading "RE:" prefixes (any case), each with the spaces after it.
void strip_reply_prefix(char* text);

// Sets msg->index.subject_key, to_key and from_key: CRCs of the lower-cased
// subject (freed of reply prefixes) and names, or in mail mode the numeric
// values of the recipient's and sender's numbers.
void make_index_keys(message* msg, bool mail_mode);

// The same keys of a header viewed in memory, into entry.
void make_view_keys(const zfx_header_view& view, bool mail_mode, index_entry* entry);

#endif
