// blockmap.cpp: the first-fit search and the end allocation that the data
// map and the header map share.
#include "blockmap.h"

namespace {

// The free run is counted in 16 bits: a stretch of 65,536 blocks or more can
// never be matched, and the counter wraps to 0 after 65,536 free entries.
constexpr uint32_t RUN_LIMIT = 65536;

}  // namespace

uint64_t zfx_blockround(uint64_t length) {
  // Lengths within a block of the largest 64-bit value stay as they are.
  uint64_t partial = length % ZFX_BLOCK;
  if (partial == 0 || length > UINT64_MAX - ZFX_BLOCK) return length;
  return length - partial + ZFX_BLOCK;
}

uint32_t zfx_blocks_for(uint32_t length) { return static_cast<uint32_t>(zfx_blockround(length) / ZFX_BLOCK); }

bool zfx_block_ceil(uint64_t n, uint32_t* out) {
  uint64_t rounded = zfx_blockround(n);
  if (rounded > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(rounded);
  return true;
}

bool zfx_map_read(zp_stream* map, unsigned width, uint16_t* value) {
  unsigned char entry[2] = {0, 0};
  if (zp_stream_read(map, entry, width, 1) != 1) return false;
  *value = static_cast<uint16_t>(entry[0] | (width > 1 ? entry[1] << 8 : 0));
  return true;
}

bool zfx_map_write(zp_stream* map, unsigned width, uint16_t value, uint32_t count) {
  const unsigned char entry[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
  for (uint32_t i = 0; i < count; i++) {
    if (zp_stream_write(map, entry, width, 1) != 1) return false;
  }
  return true;
}

int32_t zfx_map_firstfit(zp_stream* map, unsigned width, uint16_t value, uint32_t blocks) {
  if (!map) return ZFX_NO_OFFSET;
  // Rewind. A failed seek here means entries written before could not be
  // handed to the system.
  int rewound = zp_stream_seek(map, 0, ZP_SEEK_SET);
  zp_stream_clearerr(map);
  if (rewound != 0) return ZFX_NO_OFFSET;

  uint32_t p = 0;
  uint16_t run = 0;
  while (!zp_stream_eof(map)) {
    uint16_t entry;
    if (!zfx_map_read(map, width, &entry)) {
      // The end of the map, unless the map could not be read: allocating
      // there would hand out blocks that are in use.
      if (zp_stream_error(map)) return ZFX_NO_OFFSET;
      break;
    }
    p += ZFX_BLOCK;
    run = entry == 0 ? static_cast<uint16_t>(run + 1) : 0;
    if (blocks < RUN_LIMIT && run == blocks) {
      p -= blocks * ZFX_BLOCK;
      break;
    }
  }

  zp_stream_clearerr(map);
  if (zp_stream_seek(map, static_cast<int64_t>(p / ZFX_BLOCK) * width, ZP_SEEK_SET) != 0) return ZFX_NO_OFFSET;
  if (!zfx_map_write(map, width, value, blocks)) return ZFX_NO_OFFSET;
  return static_cast<int32_t>(p);
}

int32_t zfx_map_append(zp_stream* map, unsigned width, uint16_t value, uint32_t blocks) {
  if (!map) return ZFX_NO_OFFSET;
  zp_stream_clearerr(map);
  if (zp_stream_seek(map, 0, ZP_SEEK_END) != 0) return ZFX_NO_OFFSET;
  int64_t entries = zp_stream_tell(map) / width;  // a partial last entry counts as absent
  if (zp_stream_seek(map, entries * width, ZP_SEEK_SET) != 0) return ZFX_NO_OFFSET;
  if (!zfx_map_write(map, width, value, blocks)) return ZFX_NO_OFFSET;
  return static_cast<int32_t>(static_cast<uint32_t>(entries) * ZFX_BLOCK);
}
