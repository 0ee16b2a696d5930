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

// What a handle knows of one of its maps between holds of it: which whole
// entries are free, a bit each, so that first fit need not read the map
// from its start on every allocation. What it knows is true of the map's
// file as the stamp describes it, and is used again only when the file's
// stamp is the same when the map is held next (zp_same_stamp: the same
// file, length and change times, on a system where every change gives a
// later time), or within the hold in which it was made true, while nothing
// but first fit has written through the map's stream. Otherwise the map is
// read again, whole, in large reads.
struct zfx_map_cache {
  uint64_t* used = nullptr;     // a bit per whole entry, 1 = in use
  uint32_t words = 0;           // of used, allocated
  uint32_t entries = 0;         // whole entries in the map
  uint32_t first_free = 0;      // no free entry lies before it
  zp_stamp stamp = {};          // the map's file when the bits were last true
  bool known = false;           // the bits are true of the file as stamped
  const zp_stream* hold = nullptr;  // the stream of the hold that made them true
  uint64_t written = 0;         // zp_stream_written of it after first fit's last writes
  // Whether the map's file system gives exact stamps (-1: not known yet).
  // Where it does not, no stamp is taken at all: none could prove anything,
  // and on a network file system each is a round trip to the server.
  int8_t exact = -1;
};

// Forgets what the cache knows and gives its memory back.
void zfx_map_cache_free(zfx_map_cache* cache);
// A new hold of the map begins (its stream is not the one the cache knows).
void zfx_map_cache_hold(zfx_map_cache* cache);
// The hold of the map through stream map ends (before the stream closes):
// the bits stay known, stamped anew, when only first fit wrote through the
// stream in this hold, or when nothing was written.
void zfx_map_cache_release(zfx_map_cache* cache, zp_stream* map);

// First fit: takes the first blocks entries of the earliest stretch of at
// least blocks free entries that lies wholly within the map, or else appends
// them after the map's last whole entry, writing value into each. The length
// of a free stretch is counted in 16 bits, so a count of 65,536 blocks or
// more is always appended. The map is searched through the cache (which may
// be null: the map is then read whole for this allocation alone). Returns
// the offset of the first block, or ZFX_NO_OFFSET when the map could not be
// read or written.
int32_t zfx_map_firstfit(zp_stream* map, zfx_map_cache* cache, unsigned width, uint16_t value, uint32_t blocks);

// End allocation: writes value into blocks entries after the map's last whole
// entry (over a partial entry, if any) and returns the offset of the first of
// them, or ZFX_NO_OFFSET when the map could not be written.
int32_t zfx_map_append(zp_stream* map, unsigned width, uint16_t value, uint32_t blocks);

#endif
