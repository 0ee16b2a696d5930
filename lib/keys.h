// keys.h: the index keys' parts, inside the library. zfx_indexkeys and
// zfx_crc16 (zfx.h) rest on them.
#ifndef ZFX_KEYS_H
#define ZFX_KEYS_H

#include <cstdint>

#include "header_view.h"
#include "zfx.h"

// Feeds one byte into a CRC register, bit 7 first (generator 0x1021).
void crc16_feed(uint8_t byte, uint16_t* crc);
// The CRC of a text: a zero byte, the text, two zero bytes. The same value
// as feeding those bytes one by one, taken from tables several bytes a step.
uint16_t crc16_str(const char* text);
// Removes leading "RE:" prefixes (any case), each with the spaces after it.
void strip_reply_prefix(char* text);

// zfx_indexkeys of a header viewed in memory, into entry.
void zfx_view_keys(const zfx_header_view& view, uint16_t mode, index_entry* entry);

#endif
