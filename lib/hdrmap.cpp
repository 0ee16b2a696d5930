// hdrmap.cpp: the header map, one byte per 256-byte header block counted
// from headers_start (0 = free, 1 = used; any non-zero byte counts as used),
// and the header offset for storing without the map.
#include "blockmap.h"
#include "fileset.h"

namespace {

constexpr uint16_t USED = 1;
constexpr uint16_t FREE = 0;

}  // namespace

uint32_t zfx_hdrblkcount(uint32_t length) { return zfx_blocks_for(length); }

int32_t zb_allochdr(zfx_base* b, uint32_t length) {
  return zfx_map_firstfit(b->set.ha, &b->header_map_cache, ZFX_HEADER_MAP_ENTRY_LEN, USED, zfx_hdrblkcount(length));
}

int32_t zb_appendhdr(zfx_base* b, uint32_t length) {
  return zfx_map_append(b->set.ha, ZFX_HEADER_MAP_ENTRY_LEN, USED, zfx_hdrblkcount(length));
}

uint32_t zb_tailofhdrs(zfx_base* b, uint32_t start) {
  zp_stream* hdr = b->set.hdr;
  if (!hdr) return ZFX_NO_TAIL;
  if (zp_stream_seek(hdr, 0, ZP_SEEK_END) != 0) return ZFX_NO_TAIL;
  int64_t n = zp_stream_tell(hdr);
  if (n < 0) return ZFX_NO_TAIL;
  if (n < static_cast<int64_t>(start)) return 0;  // the next header goes at start
  uint32_t tail;
  if (!zfx_block_ceil(static_cast<uint64_t>(n) - start, &tail)) return ZFX_NO_TAIL;
  return tail;
}

int16_t zb_freehdr(zfx_base* b, uint32_t offset, uint32_t length) {
  zp_stream* map = b->set.ha;
  if (!map) return ZFX_FREE_HEADER_MAP;
  zp_stream_clearerr(map);
  uint32_t blocks = zfx_hdrblkcount(length);
  uint32_t first = offset / ZFX_BLOCK;
  if (blocks > 0) {
    // Blocks past the map's end: the entries skipped over become free too.
    if (zp_stream_seek(map, 0, ZP_SEEK_END) != 0) return ZFX_FREE_HEADER_MAP;
    int64_t end = zp_stream_tell(map);
    if (end < first && !zfx_map_write(map, ZFX_HEADER_MAP_ENTRY_LEN, FREE, static_cast<uint32_t>(first - end)))
      return ZFX_FREE_HEADER_MAP;
  }
  // A failed seek means entries written before were lost.
  if (zp_stream_seek(map, first, ZP_SEEK_SET) != 0) return ZFX_FREE_HEADER_MAP;
  if (!zfx_map_write(map, ZFX_HEADER_MAP_ENTRY_LEN, FREE, blocks)) return ZFX_FREE_HEADER_MAP;
  return ZFX_FREE_OK;
}
