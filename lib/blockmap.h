// blockmap.h: what the data map and the header map have in common.
//
// Both maps are arrays of fixed-width entries, one per 256-byte block, entry
// k at map offset k * width: the data map holds a u16 reference count per
// data block (width 2), the header map one byte per header block (width 1).
// An entry of 0 marks a free block. The functions here search and fill a map
// through its stream and return byte offsets counted in blocks of 256 from
// the start of the map's area (the data file, or headers_start).
#ifndef ZFX_BLOCKMAP_H
#define ZFX_BLOCKMAP_H

#include <cstdint>

#include "platform/platform.h"
#include "zfx.h"

// Header and data blocks are of one size, so the maps share their arithmetic.
constexpr uint32_t ZFX_BLOCK = HEADER_BLOCK_LEN;
static_assert(HEADER_BLOCK_LEN == DATA_BLOCK_LEN, "header and data blocks are of one size");

// Blocks that hold length bytes: length / 256, rounded up.
uint32_t zfx_blocks_for(uint32_t length);

// zfx_blockround(n) into *out; false when that does not fit in 32 bits.
bool zfx_block_ceil(uint64_t n, uint32_t* out);

// Reads one whole entry at the stream's position into *value (little-endian).
// False when no whole entry is there (end of the map, or a read error).
bool zfx_map_read(zp_stream* map, unsigned width, uint16_t* value);

// Writes count entries of value from the stream's position. False when a
// write failed; the entries before it stay written.
bool zfx_map_write(zp_stream* map, unsigned width, uint16_t value, uint32_t count);

// First fit: takes the first blocks entries of the earliest stretch of at
// least blocks free entries that lies wholly within the map, or else appends
// them after the map's last whole entry, writing value into each. The length
// of a free stretch is counted in 16 bits, so a count of 65,536 blocks or
// more is always appended. Returns the offset of the first block, or
// ZFX_NO_OFFSET when the map could not be read or written.
int32_t zfx_map_firstfit(zp_stream* map, unsigned width, uint16_t value, uint32_t blocks);

// End allocation: writes value into blocks entries after the map's last whole
// entry (over a partial entry, if any) and returns the offset of the first of
// them, or ZFX_NO_OFFSET when the map could not be written.
int32_t zfx_map_append(zp_stream* map, unsigned width, uint16_t value, uint32_t blocks);

#endif
