// datamap.cpp: the data map, one u16 reference count per 256-byte data
// block (0 = free), and the data offset for storing without the map.
#include "blockmap.h"
#include "fileset.h"

namespace {

constexpr uint16_t MOST_REFERENCES = 65535;

using change_fn = uint16_t (*)(uint16_t count, uint16_t amount);

// What a count update returns when one of its steps fails.
struct step_codes {
  int16_t no_map;
  int16_t seek;
  int16_t read;
  int16_t seek_back;
  int16_t write;
};

uint16_t lowered(uint16_t count, uint16_t amount) {
  return amount > count ? 0 : static_cast<uint16_t>(count - amount);
}

uint16_t raised(uint16_t count, uint16_t amount) {
  uint32_t sum = static_cast<uint32_t>(count) + amount;
  return sum > MOST_REFERENCES ? MOST_REFERENCES : static_cast<uint16_t>(sum);
}

// Entries changed in one piece while the map's buffer holds them.
constexpr uint32_t RUN_PIECE = 64;

// Changes the counts of the k entries from the map's position, all of them
// in the stream's buffer: one read, one seek back, one write. Each step is
// what the entry by entry way does for them, without reaching the system,
// so nothing can fail on the way. The entries changed.
uint32_t change_buffered(zp_stream* map, uint32_t k, uint16_t amount, change_fn change) {
  uint8_t e[RUN_PIECE * ZFX_DATA_MAP_ENTRY_LEN];
  uint32_t got = static_cast<uint32_t>(zp_stream_read(map, e, ZFX_DATA_MAP_ENTRY_LEN, k));
  for (uint32_t j = 0; j < got; j++) {
    uint8_t* entry = e + j * ZFX_DATA_MAP_ENTRY_LEN;
    uint16_t v = change(static_cast<uint16_t>(entry[0] | entry[1] << 8), amount);
    entry[0] = static_cast<uint8_t>(v);
    entry[1] = static_cast<uint8_t>(v >> 8);
  }
  if (got == 0) return 0;
  zp_stream_seek(map, -static_cast<int64_t>(got * ZFX_DATA_MAP_ENTRY_LEN), ZP_SEEK_CUR);
  return static_cast<uint32_t>(zp_stream_write(map, e, ZFX_DATA_MAP_ENTRY_LEN, got));
}

// Changes the count of every block of the run of length bytes that starts in
// the block holding offset: seek, read, seek back and write per block. Where
// the map's buffer already holds a stretch of the run's entries, the stretch
// is changed in one piece, with the same effect.
int16_t change_counts(zfx_base* b, uint32_t offset, uint32_t length, uint16_t amount, change_fn change,
                      const step_codes& codes) {
  zp_stream* map = b->set.da;
  if (!map) return codes.no_map;
  uint32_t blocks = zfx_datblkcount(length);
  zp_stream_clearerr(map);
  uint32_t first = offset / ZFX_BLOCK;
  for (uint32_t i = 0; i < blocks;) {
    int64_t at = static_cast<int64_t>(first + i) * ZFX_DATA_MAP_ENTRY_LEN;
    if (zp_stream_seek(map, at, ZP_SEEK_SET) != 0) return codes.seek;
    size_t held = zp_stream_buffered(map) / ZFX_DATA_MAP_ENTRY_LEN;
    uint32_t k = blocks - i;
    if (k > RUN_PIECE) k = RUN_PIECE;
    if (held >= 2 && k >= 2) {
      if (k > held) k = static_cast<uint32_t>(held);
      uint32_t done = change_buffered(map, k, amount, change);
      if (done > 0) {
        i += done;
        continue;
      }
      if (zp_stream_seek(map, at, ZP_SEEK_SET) != 0) return codes.seek;
    }
    uint16_t count;
    if (!zfx_map_read(map, ZFX_DATA_MAP_ENTRY_LEN, &count)) return codes.read;
    if (zp_stream_seek(map, -static_cast<int64_t>(ZFX_DATA_MAP_ENTRY_LEN), ZP_SEEK_CUR) != 0) return codes.seek_back;
    if (!zfx_map_write(map, ZFX_DATA_MAP_ENTRY_LEN, change(count, amount), 1)) return codes.write;
    i++;
  }
  return ZFX_FREE_OK;  // ZFX_REF_OK too
}

// A seek of the map fails only when entries written before could not be
// handed to the system, so for raising counts it counts as a failed write.
constexpr step_codes FREE_CODES = {.no_map = ZFX_FREE_SEEK,
                                   .seek = ZFX_FREE_SEEK,
                                   .read = ZFX_FREE_READ,
                                   .seek_back = ZFX_FREE_SEEK_BACK,
                                   .write = ZFX_FREE_WRITE};
constexpr step_codes ADD_CODES = {.no_map = ZFX_REF_READ,
                                  .seek = ZFX_REF_WRITE,
                                  .read = ZFX_REF_READ,
                                  .seek_back = ZFX_REF_WRITE,
                                  .write = ZFX_REF_WRITE};

}  // namespace

uint32_t zfx_datblkcount(uint32_t length) { return zfx_blocks_for(length); }

int32_t zb_allocdata(zfx_base* b, uint32_t length, uint16_t initial) {
  return zfx_map_firstfit(b->set.da, &b->data_map_cache, ZFX_DATA_MAP_ENTRY_LEN, initial, zfx_datblkcount(length));
}

int32_t zb_appenddata(zfx_base* b, uint32_t length, uint16_t initial) {
  return zfx_map_append(b->set.da, ZFX_DATA_MAP_ENTRY_LEN, initial, zfx_datblkcount(length));
}

int16_t zb_freedata(zfx_base* b, uint32_t offset, uint32_t length, uint16_t amount) {
  return change_counts(b, offset, length, amount, lowered, FREE_CODES);
}

int16_t zb_adddataref(zfx_base* b, uint32_t offset, uint32_t length, uint16_t amount) {
  return change_counts(b, offset, length, amount, raised, ADD_CODES);
}

int32_t zb_tailofdata(zfx_base* b) {
  zp_stream* dat = b->set.dat;
  if (!dat) return ZFX_NO_OFFSET;
  if (zp_stream_seek(dat, 0, ZP_SEEK_END) != 0) return ZFX_NO_OFFSET;
  int64_t n = zp_stream_tell(dat);
  if (n <= 0) return n == 0 ? 0 : ZFX_NO_OFFSET;
  uint32_t tail;
  if (!zfx_block_ceil(static_cast<uint64_t>(n), &tail)) return ZFX_NO_OFFSET;  // past every 32-bit offset
  return static_cast<int32_t>(tail);
}
