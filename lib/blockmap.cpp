// blockmap.cpp: the first-fit search and the end allocation that the data
// map and the header map share.
#include "blockmap.h"

namespace {

// The free run is counted in 16 bits: a stretch of 65,536 blocks or more can
// never be matched, and the counter wraps to 0 after 65,536 free entries.
constexpr uint32_t RUN_LIMIT = 65536;

}  // namespace

uint32_t zfx_blocks_for(uint32_t length) { return length / ZFX_BLOCK + ((length & 0xFF) != 0 ? 1 : 0); }

bool zfx_block_ceil(uint64_t n, uint32_t* out) {
  uint64_t rounded = (n + (ZFX_BLOCK - 1)) / ZFX_BLOCK * ZFX_BLOCK;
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
  if (!map) return -1;
  // Rewind. A failed seek here means entries written before could not be
  // handed to the system.
  int rewound = zp_stream_seek(map, 0, ZP_SEEK_SET);
  zp_stream_clearerr(map);
  if (rewound != 0) return -1;

  uint32_t p = 0;
  uint16_t run = 0;
  while (!zp_stream_eof(map)) {
    uint16_t entry;
    if (!zfx_map_read(map, width, &entry)) {
      // The end of the map, unless the map could not be read: allocating
      // there would hand out blocks that are in use.
      if (zp_stream_error(map)) return -1;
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
  if (zp_stream_seek(map, static_cast<int64_t>(p / ZFX_BLOCK) * width, ZP_SEEK_SET) != 0) return -1;
  if (!zfx_map_write(map, width, value, blocks)) return -1;
  return static_cast<int32_t>(p);
}

int32_t zfx_map_append(zp_stream* map, unsigned width, uint16_t value, uint32_t blocks) {
  if (!map) return -1;
  zp_stream_clearerr(map);
  if (zp_stream_seek(map, 0, ZP_SEEK_END) != 0) return -1;
  int64_t entries = zp_stream_tell(map) / width;  // a partial last entry counts as absent
  if (zp_stream_seek(map, entries * width, ZP_SEEK_SET) != 0) return -1;
  if (!zfx_map_write(map, width, value, blocks)) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(entries) * ZFX_BLOCK);
}
